// UTF-8 text rules shared by names, paths and records.
//
// White space means the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Characters are Unicode scalar
// values. Functions taking "text" expect valid UTF-8; on ill-formed input they treat each
// ill-formed byte as one character that is not white space, and never read out of bounds.
//
// lossy_utf8 replaces each maximal ill-formed subsequence by U+FFFD (the Unicode recommended
// practice), as paths are stored.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::core::engine {

bool is_white_space(char32_t c);
bool is_valid_utf8(std::string_view bytes);

// Removes white space at both ends / at the front / at the end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);
// The first `count` scalar values (all of the text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Decodes the scalar at `pos` and advances `pos`; none (advancing one byte) when ill-formed.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// All scalar values of valid UTF-8 text; none when the text is ill-formed.
std::optional<std::u32string> to_scalars(std::string_view text);

std::string lossy_utf8(std::string_view bytes);
// A path's native bytes as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
// A path made from UTF-8 text (the bytes are used as they are on Linux).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace bc::core::engine
