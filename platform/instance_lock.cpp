/*
 * Takes the lock by opening the file and calling flock on the descriptor, which the returned
 * object then owns; closing that descriptor is the whole release.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace bc::platform {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Leaves the source with nothing to close, so one descriptor has one owner.
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // O_NOFOLLOW makes a symbolic link at the final component fail to open.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(LockFailure{LockRefusal::failed, {errno, std::system_category()}});
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(LockFailure{LockRefusal::held_elsewhere, {}});
    return std::unexpected(LockFailure{LockRefusal::failed, {err, std::system_category()}});
  }
  return InstanceLock(fd);
}

}  // namespace bc::platform
