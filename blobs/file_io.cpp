#include "blobs/file_io.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Moves bytes between the file, from `offset` on, and `slices` in order with gathering calls of
// `call` (preadv or pwritev), each continued where a short one stopped. Returns 0 when every
// slice is done, an errno value for a failed call, or -1 for a call that moved nothing.
template <class Slice, class Call>
int over_slices(std::span<const Slice> slices, uint64_t offset, Call call) {
  constexpr size_t kMostAtOnce = 1024;  // IOV_MAX on Linux
  iovec iov[kMostAtOnce];
  size_t next = 0;  // the first slice not yet done whole
  size_t skip = 0;  // bytes of it done already
  for (;;) {
    while (next < slices.size() && slices[next].size() == skip) {
      ++next;
      skip = 0;
    }
    if (next == slices.size()) return 0;
    size_t count = 0;
    for (size_t i = next; i < slices.size() && count < kMostAtOnce; ++i, ++count) {
      const size_t from = i == next ? skip : 0;
      iov[count] = {const_cast<uint8_t*>(slices[i].data()) + from, slices[i].size() - from};
    }
    const ssize_t n = call(iov, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    offset += static_cast<uint64_t>(n);
    for (size_t left = static_cast<size_t>(n); left > 0 && next < slices.size();) {
      const size_t take = std::min(left, slices[next].size() - skip);
      skip += take;
      left -= take;
      if (skip == slices[next].size()) {
        ++next;
        skip = 0;
      }
    }
  }
}

}  // namespace

Result<void> preadv_exact(int fd, std::span<const std::span<uint8_t>> slices, uint64_t offset,
                          const std::filesystem::path& path, std::string_view ended) {
  const int err = over_slices(slices, offset, [fd](const iovec* iov, int count, off_t at) {
    return ::preadv(fd, iov, count, at);
  });
  if (err == -1) return fail(Errc::changed, std::string(ended) + path.string());
  if (err != 0) return std::unexpected(io_error("read", path, err));
  return {};
}

Result<void> pwritev_exact(int fd, std::span<const std::span<const uint8_t>> slices,
                           uint64_t offset, const std::filesystem::path& path,
                           std::string_view what) {
  const int err = over_slices(slices, offset, [fd](const iovec* iov, int count, off_t at) {
    return ::pwritev(fd, iov, count, at);
  });
  if (err != 0) return std::unexpected(io_error(what, path, err == -1 ? EIO : err));
  return {};
}

}  // namespace bc::blobs
