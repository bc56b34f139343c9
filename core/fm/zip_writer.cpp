// The archive writer: our own local headers and central directory around zlib's raw DEFLATE.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/engine/unicode.hpp"
#include "core/fm/fm_ops.hpp"
#include "core/fm/zip_archive.hpp"

namespace bc::core::fm {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;

namespace {

namespace fs = std::filesystem;

// Doubles as the marker a 32-bit field carries when its real value sits in a zip64 record. A real
// value of exactly 0xFFFFFFFF therefore can't be stored directly, which is why the comparisons
// against it use >=.
constexpr std::uint32_t kThreshold = 0xFFFFFFFFu;
constexpr std::uint16_t kVersionNeeded = 45;               // 4.5: zip64
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 45u;  // Unix
// The upper 16 bits hold a Unix mode, here a regular file with rw-r--r--. Source permissions
// aren't carried over.
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::size_t kBufferSize = 1 << 20;

// ZIP fields are little-endian. Shifting bytes out one by one gives the same result on every host,
// so 0x1234 goes out as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct WriteFailure {
  bool system = false;  // a failed write of entry data shows the system's text
  int err = 0;
};

// Appends an archive to a descriptor the caller owns. The calls run begin_entry, then any number
// of writes, for each file, and finish at the end. Sizes and CRC are known only after compression,
// so each local header goes out with placeholders that finish_entry patches in the file. This
// needs a seekable descriptor positioned at the start of an empty file, because recorded offsets
// count from 0.
class ZipWriter {
 public:
  explicit ZipWriter(int fd) : fd_(fd) {
    // The 65,536 bytes of slack let pump give deflate at least that much output room without
    // reallocating. Its flush test is built on this capacity.
    out_.reserve(kBufferSize + 65536);
    std::memset(&zs_, 0, sizeof zs_);
    // Negative window bits select raw DEFLATE with a 32 KiB window. ZIP keeps its own CRC and
    // sizes, so zlib's header and trailer must not appear in the entry data.
    ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZipWriter() {
    if (ready_) deflateEnd(&zs_);
  }

  bool has_name(const std::string& name) const { return names_.contains(name); }

  Result<void> begin_entry(const std::string& name) {
    if (!ready_) return fail(format_zip_error(ZipErrorKind::io));
    // The previous entry is closed before the duplicate check, so a refused name still leaves
    // everything before it complete and ready for finish to list.
    if (auto done = finish_entry(); !done) return done;
    if (names_.contains(name)) {
      return fail(format_zip_error(ZipErrorKind::invalid, "Duplicate filename: " + name));
    }
    Entry e;
    e.name = name;
    // Bytes still in the buffer count too, since they precede this header in the file.
    e.offset = offset_ + out_.size();
    e.utf8 = !is_ascii(name);
    const bool offset_extra = e.offset > 0xFFFFFFFEu;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, kVersionNeeded);
    // Bit 11 declares the name to be UTF-8. Pure ASCII names read the same either way and leave it
    // clear.
    put16(h, e.utf8 ? (1u << 11) : 0);
    put16(h, 8);
    put16(h, kDosTime);
    put16(h, kDosDate);
    put32(h, 0);           // CRC-32, written in place when the entry ends
    put32(h, kThreshold);  // the sizes live in the zip64 field
    put32(h, kThreshold);
    put16(h, static_cast<std::uint16_t>(name.size()));
    // The extra field is a 4-byte tag and length plus two 8-byte sizes, 20 bytes in all, or 28
    // when the offset is added.
    put16(h, static_cast<std::uint16_t>(4 + (offset_extra ? 24 : 16)));
    h += name;
    put16(h, 0x0001);
    put16(h, offset_extra ? 24 : 16);
    // Taken at the exact point where the two size slots begin. For a 7-byte name at offset 0 that
    // is 30 + 7 + 4 = 41.
    e.sizes_at = e.offset + h.size();
    put64(h, 0);
    put64(h, 0);
    if (offset_extra) put64(h, e.offset);
    // The CRC follows a 4-byte signature and five 16-bit fields, hence 14.
    e.crc_at = e.offset + 14;
    out_ += h;
    // One deflate stream serves all entries. The reset drops the previous entry's history so that
    // each one can be decompressed by itself.
    if (deflateReset(&zs_) != Z_OK) return fail(format_zip_error(ZipErrorKind::io));
    names_.insert(name);
    entries_.push_back(std::move(e));
    open_ = true;
    return {};
  }

  // Needs a successful begin_entry first, since it works on the last element of entries_. The
  // length must fit zlib's uInt; the caller here passes at most 1 MiB.
  Result<void> write(const unsigned char* data, std::size_t len) {
    Entry& e = entries_.back();
    e.crc = static_cast<std::uint32_t>(crc32_z(e.crc, data, len));
    e.usize += len;
    // zlib's next_in may be declared without const, but deflate only reads the input.
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = static_cast<uInt>(len);
    return pump(Z_NO_FLUSH, true);
  }

  Result<void> finish() {
    if (auto done = finish_entry(); !done) return done;
    const std::uint64_t cd_start = offset_ + out_.size();
    for (const Entry& e : entries_) {
      std::string x;
      // Only values whose 32-bit field holds the marker may appear here, and in this order,
      // because readers match them by position. A 5 GiB file that compresses to 1 GiB at offset 0
      // stores just its uncompressed size, giving an extra field of 4 + 8 = 12 bytes.
      if (e.usize >= kThreshold) put64(x, e.usize);
      if (e.csize >= kThreshold) put64(x, e.csize);
      if (e.offset >= kThreshold) put64(x, e.offset);
      std::string h;
      put32(h, 0x02014b50);
      put16(h, kVersionMadeBy);
      put16(h, kVersionNeeded);
      put16(h, e.utf8 ? (1u << 11) : 0);
      put16(h, 8);
      put16(h, kDosTime);
      put16(h, kDosDate);
      put32(h, e.crc);
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.csize, kThreshold)));
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.usize, kThreshold)));
      put16(h, static_cast<std::uint16_t>(e.name.size()));
      put16(h, static_cast<std::uint16_t>(x.empty() ? 0 : 4 + x.size()));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, kExternalAttributes);
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.offset, kThreshold)));
      h += e.name;
      if (!x.empty()) {
        put16(h, 0x0001);
        put16(h, static_cast<std::uint16_t>(x.size()));
        h += x;
      }
      out_ += h;
      // Writing out in steps keeps a directory with very many entries from piling up in memory.
      if (out_.size() >= kBufferSize) {
        if (auto f = flush(); !f) return fail(format_zip_error(ZipErrorKind::io));
      }
    }
    const std::uint64_t cd_end = offset_ + out_.size();
    const std::uint64_t cd_size = cd_end - cd_start;
    const std::uint64_t count = entries_.size();
    std::string t;
    // The classic end record has 16 bits for the count and 32 for size and start. If one of them
    // reaches its maximum, the zip64 record and its locator must come first.
    const bool zip64 = count >= 0xFFFF || cd_size >= kThreshold || cd_start >= kThreshold;
    if (zip64) {
      put32(t, 0x06064b50);
      // The record's length without its signature and this length field: 2 + 2 + 4 + 4 + 4 × 8 =
      // 44.
      put64(t, 44);
      put16(t, kVersionMadeBy);
      put16(t, kVersionNeeded);
      put32(t, 0);
      put32(t, 0);
      put64(t, count);
      put64(t, count);
      put64(t, cd_size);
      put64(t, cd_start);
      put32(t, 0x07064b50);
      put32(t, 0);
      // The locator points at the zip64 record, which starts right where the directory ends.
      put64(t, cd_end);
      put32(t, 1);
    }
    put32(t, 0x06054b50);
    put16(t, 0);
    put16(t, 0);
    put16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(t, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kThreshold)));
    put32(t, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_start, kThreshold)));
    put16(t, 0);
    out_ += t;
    if (auto f = flush(); !f) return fail(format_zip_error(ZipErrorKind::io));
    return {};
  }

 private:
  // What the central directory needs about an entry once its data is gone from memory, plus the
  // absolute file positions of the header fields to patch.
  struct Entry {
    std::string name;
    std::uint64_t offset = 0, crc_at = 0, sizes_at = 0;
    std::uint32_t crc = 0;
    std::uint64_t usize = 0, csize = 0;
    bool utf8 = false;
  };

  // Runs deflate until its input is used (and, with Z_FINISH, its stream ended), moving output
  // into the buffer and the buffer to the file when full.
  Result<void> pump(int mode, bool data_write) {
    for (;;) {
      // Flushing once less than 64 KiB is free guarantees that deflate gets a non-empty output
      // area on each pass.
      if (out_.size() + 65536 > out_.capacity()) {
        if (auto f = flush(); !f) {
          // Only a failure while file data is being written shows the operating system's message;
          // one while closing an entry is reported as a plain archive i/o error.
          return fail(data_write ? os_error_text(f.error().err)
                                 : format_zip_error(ZipErrorKind::io));
        }
      }
      const std::size_t before = out_.size();
      const std::size_t room = out_.capacity() - before;
      // The string is stretched over its whole capacity so deflate can write straight into it,
      // then cut back to the bytes really produced.
      out_.resize(out_.capacity());
      zs_.next_out = reinterpret_cast<unsigned char*>(out_.data() + before);
      zs_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&zs_, mode);
      const std::size_t produced = room - zs_.avail_out;
      out_.resize(before + produced);
      entries_.back().csize += produced;
      if (rc == Z_STREAM_ERROR) return fail(format_zip_error(ZipErrorKind::io));
      if (mode == Z_FINISH) {
        // Any other result means the output filled up before the stream ended, so the loop goes
        // round with fresh room.
        if (rc == Z_STREAM_END) return {};
      } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
        return {};
      }
    }
  }

  Result<void> finish_entry() {
    if (!open_) return {};
    // Cleared before the work starts, so a failed attempt isn't repeated by a later begin_entry or
    // finish.
    open_ = false;
    zs_.avail_in = 0;
    if (auto done = pump(Z_FINISH, false); !done) return done;
    // The header has to be in the file before it is patched. Were it still buffered, the later
    // sequential write would put the placeholders over the patched values.
    if (auto f = flush(); !f) return fail(format_zip_error(ZipErrorKind::io));
    const Entry& e = entries_.back();
    std::string crc;
    put32(crc, e.crc);
    std::string sizes;
    put64(sizes, e.usize);
    put64(sizes, e.csize);
    // pwrite leaves the descriptor's position alone, so the next flush still appends at the end.
    if (::pwrite(fd_, crc.data(), crc.size(), static_cast<off_t>(e.crc_at)) != 4 ||
        ::pwrite(fd_, sizes.data(), sizes.size(), static_cast<off_t>(e.sizes_at)) != 16) {
      return fail(format_zip_error(ZipErrorKind::io));
    }
    return {};
  }

  std::expected<void, WriteFailure> flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in and the loop can't spin forever.
        const int err = n < 0 ? errno : EIO;
        return std::unexpected(WriteFailure{true, err});
      }
      done += static_cast<std::size_t>(n);
    }
    offset_ += out_.size();
    // The string keeps its capacity when cleared, which pump's free-space test relies on.
    out_.clear();
    return {};
  }

  int fd_;
  std::uint64_t offset_ = 0;  // bytes already in the file
  std::string out_;
  z_stream zs_{};
  bool ready_ = false;
  bool open_ = false;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
};

std::optional<std::string> final_name_text(const fs::path& path) {
  auto name = final_name(path);
  if (!name) return std::nullopt;
  return engine::path_to_text(*name);
}

// The selected folder itself is followed when it is a link (`top`); the folders below it never.
void walk_entries(const fs::path& folder, const std::string& prefix, InodeId skip,
                  ZipEntryList& out, bool top) {
  const int dfd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  // A folder that can't be opened contributes no entries and raises no error.
  if (!dir) {
    if (dfd >= 0) ::close(dfd);
    return;
  }
  struct Child {
    std::string raw;
    bool is_dir;
  };
  // Children are gathered and the folder closed before descending, so deep trees don't hold one
  // descriptor per level.
  std::vector<Child> children;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are examined, not followed, so they match neither branch below and stay out of the
    // archive, as do sockets, pipes and devices.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      children.push_back({std::string(n), true});
    } else if (S_ISREG(st.st_mode)) {
      // The archive already exists when the walk runs, so a destination inside the selected folder
      // would otherwise make it read its own growing output.
      if (st.st_dev == skip.dev && st.st_ino == skip.ino) continue;  // the archive itself
      children.push_back({std::string(n), false});
    }
  }
  ::closedir(dir);
  for (const Child& c : children) {
    // Only the entry name is converted; the raw bytes are kept for opening the file. Different raw
    // names can become equal here, and begin_entry then refuses the second one.
    std::string text = engine::lossy_utf8(c.raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    // Folders get no entry of their own and exist only as prefixes of their files, so an empty
    // folder leaves no trace.
    if (c.is_dir) {
      walk_entries(folder / c.raw, prefix + text + "/", skip, out, false);
    } else {
      out.emplace_back(folder / c.raw, prefix + text);
    }
  }
}

}  // namespace

// The description is used only for the invalid and unsupported kinds; the others have fixed texts.
std::string format_zip_error(ZipErrorKind kind, std::string_view description) {
  switch (kind) {
    case ZipErrorKind::io:
      return "i/o error";
    case ZipErrorKind::invalid:
      return format_template("invalid Zip archive: {}", {description});
    case ZipErrorKind::unsupported:
      return format_template("unsupported Zip archive: {}", {description});
    case ZipErrorKind::file_not_found:
      return "specified file not found in archive";
    case ZipErrorKind::invalid_password:
      return "provided password is incorrect";
  }
  return "i/o error";
}

// Error 2, for example, gives "No such file or directory (os error 2)" on Linux.
std::string os_error_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

ZipEntryList zip_entry_names(const fs::path& folder, std::string_view final_name, InodeId skip) {
  ZipEntryList out;
  walk_entries(folder, std::string(final_name) + "/", skip, out, true);
  return out;
}

Result<std::string> write_zip_archive(const std::vector<std::string>& paths,
                                      const fs::path& dest_dir, std::string_view name) {
  std::string stem(engine::trim_white_space(name));
  while (stem.ends_with(".zip")) stem.resize(stem.size() - 4);
  // The explicit length 3 brings the NUL into the search set. A name of just ".zip" is empty by
  // now and is refused too.
  if (stem.empty() || stem.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail(kArchiveNameNotAllowed);
  }
  for (const auto& p : paths) {
    // System calls take C strings and would stop at the NUL, acting on a different, shorter path.
    if (p.find('\0') != std::string::npos)
      return fail(std::string("a path or name holds a NUL character"));
  }

  // The archive is created exclusively under the first free name: nothing is ever truncated.
  int fd = -1;
  fs::path archive;
  for (int n = 1; n <= 9999 && fd < 0; ++n) {
    const std::string file = n == 1 ? stem + ".zip" : stem + " (" + std::to_string(n) + ").zip";
    archive = dest_dir / engine::path_from_text(file);
    struct stat st {};
    // A cheap skip for names in use; O_EXCL below is what decides. A name taken in between, or a
    // dangling link that stat can't resolve, yields EEXIST and moves on to the next number.
    if (::stat(archive.c_str(), &st) == 0) continue;
    fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(std::string("no free archive name for \"" + stem + ".zip\""));
  struct stat self {};
  ::fstat(fd, &self);
  const InodeId skip{static_cast<unsigned long long>(self.st_dev),
                     static_cast<unsigned long long>(self.st_ino)};

  // Holds the first error only. Later ones, including those from finish, don't replace it.
  std::optional<EngineError> failure;
  {
    ZipWriter writer(fd);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    for (const auto& text : paths) {
      const fs::path path = engine::path_from_text(text);
      auto final_name = final_name_text(path);
      if (!final_name) {
        failure = EngineError::message(kBadPath);
        break;
      }
      ZipEntryList list;
      struct stat st {};
      // stat follows links, so a selected link to a folder is walked and a link to a file is
      // stored as that file's content. A missing path takes the other branch and fails at open
      // with the system's message.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        list = zip_entry_names(path, *final_name, skip);
      } else {
        list.emplace_back(path, *final_name);
      }
      for (const auto& [source, entry_name] : list) {
        // The entry is begun before its source is opened, so a source that can't be opened still
        // leaves an empty entry in the archive.
        if (auto begun = writer.begin_entry(entry_name); !begun) {
          failure = std::move(begun.error());
          break;
        }
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
          failure = EngineError::message(os_error_text(errno));
          break;
        }
        for (;;) {
          const ssize_t n = ::read(in, buffer.get(), kBufferSize);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            failure = EngineError::message(os_error_text(errno));
            break;
          }
          if (n == 0) break;
          if (auto w = writer.write(buffer.get(), static_cast<std::size_t>(n)); !w) {
            failure = std::move(w.error());
            break;
          }
        }
        ::close(in);
        if (failure) break;
      }
      if (failure) break;
    }
    // The writer is finished as on success, so the archive lists what was written.
    if (auto done = writer.finish(); !done && !failure) failure = std::move(done.error());
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0 && !failure)
    failure = EngineError::message(format_zip_error(ZipErrorKind::io));
  if (failure) return fail(std::move(*failure));
  // The path is returned because the name may differ from the requested one, such as "a (2).zip"
  // when "a.zip" was taken.
  return engine::path_to_text(archive);
}

}  // namespace bc::core::fm
