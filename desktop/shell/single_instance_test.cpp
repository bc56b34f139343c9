// The real program, started twice on one data directory, offscreen: the second start shows the
// first one's window through the activation stamp and ends with 0; SIGTERM ends the first with 0;
// the vault key file made by the first run is read back, unchanged, by the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-e2e-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct App {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

App start_app(const std::filesystem::path& root) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("BRINDLECOVE_BENCH_FIRST_PAINT", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execl(BC_APP_PATH, BC_APP_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Reads the program's output until `line` arrived (or its output ended).
bool wait_for_line(int fd, const std::string& line) {
  std::string seen;
  char buf[256];
  while (seen.find(line) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SingleInstance, SecondStartAsksTheFirstAndExitsZeroAndTheKeySurvivesARestart) {
  TempDir root;
  std::filesystem::create_directories(root.path / "run");
  std::filesystem::permissions(root.path / "run", std::filesystem::perms::owner_all);
  const auto data = root.path / "appdata" / "brindlecove";

  App first = start_app(root.path);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(wait_for_line(first.out, "first-paint ok"));
  ASSERT_TRUE(std::filesystem::exists(data / "vault.key.dpapi"));
  const std::string key_blob = read_file(data / "vault.key.dpapi");

  for (int round = 0; round < 2; ++round) {
    App second = start_app(root.path);
    EXPECT_EQ(wait_exit(second.pid), 0);
    EXPECT_FALSE(wait_for_line(second.out, "first-paint"));  // it never showed a page
    ::close(second.out);
    // The first one noticed the new stamp and showed its window.
    EXPECT_TRUE(wait_for_line(first.out, "activated"));
  }
  const std::string stamp = read_file(data / "desktop.activate");
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(stamp.empty());

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(wait_exit(first.pid), 0);
  ::close(first.out);

  // The lock went with the process: the next start runs, with the same key file.
  App again = start_app(root.path);
  ASSERT_TRUE(wait_for_line(again.out, "first-paint ok"));
  EXPECT_EQ(read_file(data / "vault.key.dpapi"), key_blob);
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again.pid), 0);
  ::close(again.out);
}

}  // namespace
