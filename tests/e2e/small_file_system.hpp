// A small file system of its own for a test (a tmpfs, mounted as root), taken down with the test:
// a full disk, or a disk of a chosen size, without touching the machine's own.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace bc::tests::e2e {

class SmallFileSystem {
 public:
  // `size` as mount(8) takes it: "80m", "2g".
  SmallFileSystem(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return at_; }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  std::uint64_t size_bytes() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace bc::tests::e2e
