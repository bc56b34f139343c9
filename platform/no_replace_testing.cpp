/*
 * Answers renameat2 inside the executable, turning down calls that carry RENAME_NOREPLACE while a
 * shared atomic holds a nonzero errno. That value starts from the environment, set_flag_error
 * overwrites it, and the calls turned down are counted.
 */
#include "platform/no_replace_testing.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace bc::platform::no_replace_testing {

namespace {

int from_environment() {
  const char* value = std::getenv("BRINDLECOVE_TEST_RENAME_FLAG_ERROR");
  if (value == nullptr) return 0;
  const std::string_view name = value;
  if (name == "EINVAL") return EINVAL;
  if (name == "ENOSYS") return ENOSYS;
  if (name == "EOPNOTSUPP") return EOPNOTSUPP;
  return 0;
}

std::atomic<int>& flag() {
  // Built on first use, so the environment is read once; a later set_flag_error(0) clears a value
  // that came from there too.
  static std::atomic<int> error{from_environment()};
  return error;
}

std::atomic<std::uint64_t> refused{0};

}  // namespace

void set_flag_error(int error) { flag().store(error); }

std::uint64_t refused_count() { return refused.load(); }

}  // namespace bc::platform::no_replace_testing

// Takes the place of the C library's wrapper in a test executable.
extern "C" int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) noexcept {
  using namespace bc::platform::no_replace_testing;
  if ((flags & RENAME_NOREPLACE) != 0) {
    if (const int error = flag().load(); error != 0) {
      refused.fetch_add(1);
      errno = error;
      return -1;
    }
  }
  // A direct system call, because calling renameat2 by name would come back into this function.
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}
