// Test-only: makes renameat2(RENAME_NOREPLACE) answer as a file system without the flag does, so
// that tests reach the fallback of move_no_replace (platform/no_replace.hpp) on any machine, and
// see what any other caller of the flag would do there. Linked into test executables alone (the
// object library bc_platform_testing, which every bc_test and the test device link): it defines
// the C library's renameat2 for the executable, failing a call that asks for RENAME_NOREPLACE
// with the errno set here and passing every other call to the kernel. The product has no such
// definition and no switch.
//
// A device process started with BRINDLECOVE_TEST_RENAME_FLAG_ERROR=EINVAL (or ENOSYS,
// EOPNOTSUPP) fails the flag from its start. Thread: any.
#pragma once

#include <cstdint>

namespace bc::platform::no_replace_testing {

// 0: the flag works as the system answers.
void set_flag_error(int error);
// How many calls met the failing flag since the start (to show a test reached the fallback).
std::uint64_t refused_count();

// Fails the flag with `error` for its lifetime.
class ScopedFlagError {
 public:
  explicit ScopedFlagError(int error) { set_flag_error(error); }
  ~ScopedFlagError() { set_flag_error(0); }
  ScopedFlagError(const ScopedFlagError&) = delete;
  ScopedFlagError& operator=(const ScopedFlagError&) = delete;
};

}  // namespace bc::platform::no_replace_testing
