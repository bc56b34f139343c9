// The first 100 bytes of a database file, put right from what the rest of the file shows.
//
// A torn write or a stray one over the header leaves every other page sound, yet SQLite reads
// nothing of a file whose magic string, page size or format numbers are wrong. What each field
// must hold is either fixed ("SQLite format 3", the payload fractions 64/32/32, zeros where the
// format keeps them) or shown by the file: the page size is the smallest one at which the file is
// a whole number of pages and page 1 parses as the schema's b-tree page (its cells lie from the
// end of a page down, so a smaller size puts them past the page and a larger one is not needed);
// a schema format, text encoding or read/write version out of range takes the value this build
// writes; the page count is the file's size in pages.
//
// repaired_header(file): the header put right, none when nothing in it needed it (or the file is
//   shorter than one smallest page, or cannot be read).
//
// Thread: any.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

namespace bc::core::engine {

using DatabaseHeader = std::array<unsigned char, 100>;

std::optional<DatabaseHeader> repaired_header(const std::filesystem::path& file);

}  // namespace bc::core::engine
