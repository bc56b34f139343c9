// Rules that keep names and paths from peers, packages and users harmless on disk.
//
// sanitize_file_name: keeps the text after the last '/' or '\', then after the last ':'; drops
// control characters (U+0000..U+001F, U+007F..U+009F); keeps the first 120 characters; trims white
// space, then leading and trailing '.', then white space again, and again until neither end has
// white space or a dot; "download" when nothing is left. Never fails and never returns an empty,
// "." or ".." name or one containing a separator or NUL.
//
// is_safe_relative_path: true only for a non-empty relative path made of ordinary names, with no
// backslash, ':' or NUL anywhere, no root, no leading "." component and no ".." component (inner
// "." components, doubled and trailing separators are fine).
#pragma once

#include <string>
#include <string_view>

namespace bc::core::engine {

std::string sanitize_file_name(std::string_view name);
bool is_safe_relative_path(std::string_view path);

}  // namespace bc::core::engine
