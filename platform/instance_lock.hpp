// The single-instance lock: an exclusive, non-blocking flock on one file.
//
// Contract: `acquire_instance_lock(path)` opens (creating when missing, mode 0600, never
// truncating) the file close-on-exec, so no launched program inherits the lock, and tries
// LOCK_EX|LOCK_NB on it. The lock belongs to the open file description: it lasts while the
// returned `InstanceLock` lives (the process's life in the shell) and the kernel drops it when the
// process ends, also on a crash, so a leftover file never blocks a start. Two acquisitions in the
// same process also exclude each other. Thread-safe: no shared state.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace bc::platform {

class InstanceLock {
 public:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

enum class LockRefusal {
  held_elsewhere,  // another open of the file holds the lock (the would-block kind)
  failed,          // opening or locking failed for another reason; see `error`
};

struct LockFailure {
  LockRefusal kind;
  std::error_code error;  // empty for held_elsewhere
};

std::expected<InstanceLock, LockFailure> acquire_instance_lock(const std::filesystem::path& path);

}  // namespace bc::platform
