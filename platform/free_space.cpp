/*
 * Multiplies two statvfs fields after widening both to 64 bits, so the product doesn't wrap where
 * they are narrower; failure returns errno.
 */
#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace bc::platform {

std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace bc::platform
