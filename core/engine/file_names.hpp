// Rules that keep names and paths from peers, packages and users harmless on disk.
//
// sanitize_file_name: keeps the text after the last '/' or '\'; of that, drops a drive prefix (an
// ASCII letter and ':' as its first two characters) and turns every other ':' into U+FF1A (which
// looks the same and which every receiver takes: a Linux name such as "Screenshot 10:22:33.png"
// keeps its whole name instead of becoming "33.png"); drops control characters (U+0000..U+001F,
// U+007F..U+009F); trims white space, then leading and trailing '.', then white space again, and
// again until neither end has white space or a dot; keeps the first 120 characters of what is
// left (of a longer name with an extension, the first 120 less the extension's, then the
// extension, so that the name still opens as what it is: the text from its last '.' when that is
// not the first character and has at most kLongestKeptExtension bytes, with the short parts of an
// extension of several before it, such as ".tar" of ".tar.gz"); where a cut fell, drops a joiner
// (U+200D) left at its end and trims again; then, when more than kCleanNameBytes bytes are left,
// fits the name to that many (fit_file_name) and trims again; "download" when nothing is left.
// Never fails and never returns an empty, "." or ".." name, one containing a separator, ':' or
// NUL, or one of more than kCleanNameBytes bytes (so that even its " (9999)" form fits in one
// Linux name).
//
// is_safe_relative_path: true only for a non-empty relative path made of ordinary names, with no
// backslash, ':' or NUL anywhere, no root, no leading "." component and no ".." component (inner
// "." components, doubled and trailing separators are fine).
//
// cut_utf8: the longest start of `text` of at most `max_bytes` bytes that ends on a character
// boundary (never inside a UTF-8 sequence); the whole text when it fits.
//
// fit_file_name: `name` when it has at most `max_bytes` bytes; else its extension (as
// sanitize_file_name keeps it, when it has fewer than `max_bytes` bytes) kept whole and the part
// before it cut with cut_utf8, or the whole name cut when it has no such extension; a joiner
// (U+200D) left at the end of the cut goes too. Nothing is trimmed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bc::core::engine {

// The longest name of one entry that Linux file systems take, in bytes.
inline constexpr std::size_t kNameByteLimit = 255;
// What a cleaned name keeps at most: room is left for the longest numbered form of the free-name
// rules (" (9999)", see unique_destination.hpp).
inline constexpr std::size_t kCleanNameBytes = kNameByteLimit - std::string_view(" (9999)").size();
// An extension longer than this is no extension worth keeping when a name must be shortened.
inline constexpr std::size_t kLongestKeptExtension = 32;

std::string sanitize_file_name(std::string_view name);
bool is_safe_relative_path(std::string_view path);

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);
std::string fit_file_name(std::string_view name, std::size_t max_bytes);

}  // namespace bc::core::engine
