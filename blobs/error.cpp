/*
 * Turns the errno value of a failed call into an Error, giving EEXIST, ENOSPC and EDQUOT codes
 * apart from Errc::io so that callers can branch on them.
 */
#include "blobs/error.hpp"

#include <cerrno>
#include <cstring>

namespace bc::blobs {

Error io_error(std::string_view what, const std::filesystem::path& path, int errno_value) {
  std::string text = "cannot ";
  text += what;
  text += ' ';
  text += path.string();
  text += ": ";
  text += std::strerror(errno_value);
  const bool no_space = errno_value == ENOSPC || errno_value == EDQUOT;
  if (errno_value == EEXIST) return Error(Errc::exists, std::move(text));
  return Error(no_space ? Errc::no_space : Errc::io, std::move(text));
}

}  // namespace bc::blobs
