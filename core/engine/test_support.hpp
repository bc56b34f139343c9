// Test-only helpers: a private temporary directory and environment variables that are restored
// when the test ends; a small file system that can be filled. Header-only; included by *_test.cpp
// files alone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bc::core::engine::testing {

// A fresh directory under the system temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "bc-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Where a test keeps its database file.
  std::filesystem::path db() const { return path_ / "history.db"; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An engine data directory of its own: APPDATA points into a temporary directory, so the data
// directory is <temp>/brindlecove. The device-name variables are cleared.
class TempDataDir {
 public:
  TempDataDir() {
    env_.set("APPDATA", temp_.path().string());
    env_.set("HOME", temp_.path().string());
    env_.unset("BRINDLECOVE_DEVICE_NAME");
    env_.unset("HOSTNAME");
    env_.unset("COMPUTERNAME");
  }
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_.path() / "brindlecove"; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir temp_;
  ScopedEnv env_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives the calling thread a mount namespace of its own whose new mounts the rest of the machine
// does not see (processes started from this thread see them); nullopt on success, else why not.
// Needs root. In a chroot the root is no mount point and cannot be made private (EINVAL): there
// the caller checks each mount it makes with kept_to_this_namespace().
inline std::optional<std::string> enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return std::nullopt;
  if (errno == EINVAL) return std::nullopt;
  return std::string("making mounts private: ") + std::strerror(errno);
}

// Whether the mount just made at `where` stayed in this namespace: a mount made under a shared
// one is shared itself (it went to the parent's peers too). When it did not stay, it is taken
// down again (which reaches the same peers) and the answer says why.
inline std::optional<std::string> kept_to_this_namespace(const std::filesystem::path& where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    fields >> id >> parent >> device >> root >> point >> options;
    if (point != where.string()) continue;
    bool shared = false;
    while (fields >> field && field != "-") shared = shared || field.rfind("shared:", 0) == 0;
    if (!shared) return std::nullopt;
    ::umount2(where.c_str(), MNT_DETACH);
    return std::string("a mount at ") + where.string() +
           " would be seen outside this namespace (its parent mount is shared, as in a chroot)";
  }
  return std::nullopt;
}

// A small tmpfs mounted at `where` in a mount namespace of the calling thread's own (processes
// started from this thread see it; the rest of the machine does not), unmounted when the guard
// goes. Needs root: refused() says why where the system does not allow it, and the caller skips.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& where, std::uint64_t bytes) : where_(where) {
    if (auto why = enter_private_mount_namespace()) {
      refused_ = std::move(why);
      return;
    }
    std::filesystem::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    if (auto why = kept_to_this_namespace(std::filesystem::canonical(where))) {
      refused_ = std::move(why);
      return;
    }
    mounted_ = true;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::optional<std::string> refused_;
};

// Fills the file system holding `folder` with the new file `filler` until about `left` bytes
// stay free for this user; false when there is less than that already or a write fails.
inline bool fill_leaving(const std::filesystem::path& folder, std::uint64_t left,
                         const std::filesystem::path& filler) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (free <= left) return false;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  std::uint64_t to_write = free - left;
  bool written = true;
  while (written && to_write > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to_write, block.size()));
    written = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    to_write -= n;
  }
  ::close(fd);
  return written;
}

}  // namespace bc::core::engine::testing
