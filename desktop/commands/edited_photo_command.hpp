// Body of save_edited: stores a picture the page's editor exported as a new file beside the
// user's pictures, never over an earlier one.
//
// save_edited(dataB64, name): the extension is "png" when `dataB64` begins with "data:image/png",
//   else "jpg"; the payload is the text after the last "," (all of it without a comma), trimmed,
//   decoded as strict padded standard base64 (an empty payload gives an empty file). The folder is
//   "Glassmeadow" inside the Pictures folder of the XDG user directories (HOME set), else inside
//   "Pictures" of USERPROFILE, else the temporary folder itself; it is created with its parents.
//   The file is "{stem} (edited).{ext}", or "{stem} (edited N).{ext}" for the first free N from 2
//   to 9999, where the stem comes from `name` without / \ : * ? " < > | and without NUL and the
//   other control characters (see edited_stem). Each
//   candidate is claimed with an exclusive create, so two saves at the same moment never pick
//   the same file; when every name is taken the call fails and nothing is written. Answers the
//   written file's full path.
#pragma once

#include <string>
#include <string_view>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

// The stem of the cleaned name: without its last dot and what follows (a name ending in a dot
// loses that dot); a name without a dot, or whose only dot is its first character, stays whole;
// "", "." and ".." give "edit". A stem of more than 237 bytes is cut to that many at a character
// boundary, so that "{stem} (edited 9999).jpg" still fits in one Linux name (255 bytes).
std::string edited_stem(std::string_view name);

// The candidate file name for `n` (1 = the plain "(edited)" name).
std::string edited_file_name(std::string_view stem, std::string_view ext, int n);

BodyResult save_edited(Context& context, const Args& args);

}  // namespace bc::desktop::commands
