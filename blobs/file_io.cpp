#include "blobs/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace bc::blobs {

Result<void> pread_exact(int fd, uint8_t* buf, size_t len, uint64_t offset,
                         const std::filesystem::path& path, std::string_view ended) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) return fail(Errc::changed, std::string(ended) + path.string());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> pwrite_exact(int fd, const uint8_t* buf, size_t len, uint64_t offset,
                          const std::filesystem::path& path, std::string_view what) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(what, path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace bc::blobs
