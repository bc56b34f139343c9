// Zip archives of the file manager: packing selected files and folders into a new archive, and
// unpacking one archive into a new folder.
//
// Writing (`write_zip_archive`): the archive takes the first free name among "{stem}.zip" and
// "{stem} ({n}).zip" and is created exclusively. Every entry is DEFLATE level 6 (raw, window bits
// 15, memory level 8, default strategy), dated 1980-01-01 00:00:00, Unix mode 0100644 (external
// attributes 0x81A40000, made on Unix), version needed 4.5, and its local header carries a zip64
// extra field (0x0001) with both sizes (and its own offset past 0xFFFFFFFE). The local headers are
// ours: written before the data with placeholders, then the CRC and sizes are written in place.
// A selected folder gives one entry per plain file below it ("{folder}/{relative path}", walk
// order); links below it and folders give none, and the archive being written is never packed.
//
// Reading (`extract_zip_archive`): libzip reads the central directory; the output folder
// ("{stem}", then "{stem} ({n})") is created exclusively and each entry is written below it
// through descriptors opened one component at a time without following links. Names are UTF-8
// when flagged, CP437 otherwise. Absolute names, drive prefixes and names that climb out are
// refused ("Invalid file path"), as are link entries whose target is absolute or leads outside the
// folder; a path through a link an earlier entry made is refused ("Invalid symlink target path" /
// "Invalid base path"); encrypted entries stop the extraction ("Password required to decrypt
// file"); stored and DEFLATE entries are read, their CRC-32 checked. An archive path that names
// no regular file is refused before anything is read or made: a folder with the system's "Is a
// directory" text, a pipe, socket or device with "'{}' is neither a file nor a folder".
//
// Failures are EngineErrors whose message is the page's text (format_zip_error, or the system's
// "{} (os error {})" of EngineError::from_errno). A selected entry that is neither a file nor a
// folder (a pipe, a socket, a device) is refused with "'{}' is neither a file nor a folder". What
// was written before a failure stays. Any thread; no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::fm {

using engine::Result;

enum class ZipErrorKind { io, invalid, unsupported, file_not_found, invalid_password };

// "i/o error", "invalid Zip archive: {}", "unsupported Zip archive: {}", "specified file not
// found in archive", "provided password is incorrect".
std::string format_zip_error(ZipErrorKind kind, std::string_view description = {});

inline constexpr std::string_view kArchiveNameNotAllowed = "that archive name is not allowed";
inline constexpr std::string_view kBadPath = "bad path";

// (source file, entry name) for every plain file below `folder`, in walk order. Files with the
// device and inode `skip` (the archive being written) are left out.
using ZipEntryList = std::vector<std::pair<std::filesystem::path, std::string>>;
struct InodeId {
  unsigned long long dev = 0, ino = 0;
};
ZipEntryList zip_entry_names(const std::filesystem::path& folder, std::string_view final_name,
                             InodeId skip = {});

Result<std::string> write_zip_archive(const std::vector<std::string>& paths,
                                      const std::filesystem::path& dest_dir, std::string_view name);

Result<std::string> extract_zip_archive(const std::filesystem::path& archive,
                                        const std::filesystem::path& dest_dir);

}  // namespace bc::core::fm
