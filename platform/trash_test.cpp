#include "platform/trash.hpp"

#include "platform/no_replace_testing.hpp"
#include "tests/skip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

struct Tmp {
  Tmp() {
    std::string t = (fs::temp_directory_path() / "bc-trash-XXXXXX").string();
    path = ::mkdtemp(t.data());
    old_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
  }
  ~Tmp() {
    if (old_data_home.empty())
      ::unsetenv("XDG_DATA_HOME");
    else
      ::setenv("XDG_DATA_HOME", old_data_home.c_str(), 1);
    fs::remove_all(path);
  }
  fs::path path;
  std::string old_data_home;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Trash, MovesTheEntryIntoFilesWithItsInfo) {
  Tmp tmp;
  const fs::path file = tmp.path / "my report.txt";
  std::ofstream(file) << "x";
  auto moved = move_to_trash(file);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(*moved, tmp.path / "data/Trash/files/my report.txt");
  const std::string info = read_all(tmp.path / "data/Trash/info/my report.txt.trashinfo");
  EXPECT_EQ(
      info.rfind(
          "[Trash Info]\nPath=" + (tmp.path / "my%20report.txt").string() + "\nDeletionDate=", 0),
      0u)
      << info;

  // A second entry of the same name takes the next free name; nothing in the trash is replaced.
  std::ofstream(file) << "y";
  auto again = move_to_trash(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->filename(), "my report (2).txt");
  EXPECT_EQ(read_all(tmp.path / "data/Trash/files/my report.txt"), "x");
  EXPECT_TRUE(fs::exists(tmp.path / "data/Trash/info/my report (2).txt.trashinfo"));
}

TEST(Trash, ALinkIsTrashedItselfNotItsTarget) {
  Tmp tmp;
  fs::create_directory(tmp.path / "target");
  std::ofstream(tmp.path / "target/keep.txt") << "keep";
  fs::create_directory_symlink(tmp.path / "target", tmp.path / "link");
  ASSERT_TRUE(move_to_trash(tmp.path / "link"));
  EXPECT_TRUE(fs::is_symlink(tmp.path / "data/Trash/files/link"));
  EXPECT_EQ(read_all(tmp.path / "target/keep.txt"), "keep");
}

TEST(Trash, MissingPathsAndRootsAreRefused) {
  Tmp tmp;
  auto missing = move_to_trash(tmp.path / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(move_to_trash("/"));
  EXPECT_FALSE(move_to_trash("relative.txt"));
  // A refused move leaves no info file behind.
  EXPECT_FALSE(fs::exists(tmp.path / "data/Trash/info/nothing-here.trashinfo"));
}

// From here on the kernel answers renameat2 with RENAME_NOREPLACE as a file system without the
// flag does (EINVAL), to the C library's wrapper and to a system call made past it alike. There
// is no way back, so only a child process calls this. False where no such filter can be put in
// place (or a probe shows it does not hold).
bool refuse_the_flag_in_the_kernel() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  // The flags are the fifth argument; on these little-endian machines its low half comes first.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  // Paths that do not exist: the kernel itself would answer ENOENT, the filter answers first.
  errno = 0;
  const long probed = ::syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-bc-probe", AT_FDCWD,
                                "/nonexistent-bc-probed", RENAME_NOREPLACE);
  return probed == -1 && errno == EINVAL;
#else
  return false;
#endif
}

// Runs `steps` in a child process whose kernel refuses the flag (above) and gives back their
// report ("" when everything held); nullopt when the child could not refuse the flag.
std::optional<std::string> where_the_kernel_refuses_the_flag(
    const std::function<std::string()>& steps) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + std::string(std::strerror(errno));
  if (child == 0) {
    ::close(fds[0]);
    const std::string report = refuse_the_flag_in_the_kernel() ? steps() : std::string("\x01");
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + written, report.size() - written);
      if (n <= 0) ::_exit(2);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + report;
  if (report == "\x01") return std::nullopt;
  return report;
}

// Two entries of one name into the trash: what did not hold, one line each ("" when all did).
std::string trash_two_of_one_name() {
  std::string failures;
  auto expect = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  Tmp tmp;
  const fs::path file = tmp.path / "notes.txt";
  std::ofstream(file) << "first";
  auto moved = move_to_trash(file);
  if (!moved) return "first move: " + moved.error();
  std::ofstream(file) << "second";
  auto again = move_to_trash(file);
  if (!again) return "second move: " + again.error();
  expect(again->filename() == "notes (2).txt", "second name: " + again->filename().string());
  expect(read_all(*moved) == "first", "first entry: " + read_all(*moved));
  expect(read_all(*again) == "second", "second entry: " + read_all(*again));
  expect(!fs::exists(file), "the file is still there");
  return failures;
}

// Where the file system lacks RENAME_NOREPLACE (a network home folder), the entry still goes to
// the trash, and a taken name in the trash still takes the next free one: with the flag refused
// at the C library's wrapper (no_replace_testing), and by the kernel itself, so that a system
// call made past the wrapper meets the refusal too.
TEST(Trash, WorksWithoutTheNoReplaceFlag) {
  {
    no_replace_testing::ScopedFlagError flag(EINVAL);
    EXPECT_EQ(trash_two_of_one_name(), "");
  }
  const auto in_child = where_the_kernel_refuses_the_flag(trash_two_of_one_name);
  if (!in_child) BC_SKIP_UNLESS_CI() << "this kernel takes no seccomp filter";
  EXPECT_EQ(*in_child, "");
}

}  // namespace
}  // namespace bc::platform
