// Test-only helpers: a private temporary directory and environment variables that are restored
// when the test ends. Header-only; included by *_test.cpp files alone.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

}  // namespace bc::core::engine::testing
