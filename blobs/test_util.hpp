// Helpers shared by the blob store's tests: a temporary folder removed on destruction and
// whole-file read/write. Test code only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

// Lets synchronous tests drive coroutines, exchange lines with a helper process and compare files
// byte for byte. Input comes from a seeded generator, so one size and seed give the same bytes on
// each run. Child and TempDir tie a process and a folder to a scope, cleaning up in their
// destructors.
extern char** environ;

namespace bc::blobs {

// Runs one coroutine to completion on `io` and returns its value.
template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  // An io_context that ran out of work stays stopped, and run() would return at once; restarting
  // lets tests call this repeatedly on one `io`.
  io.restart();
  io.run();
  // Empty when the task threw (detached drops the exception) or is still suspended with no work
  // left to resume it.
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> test_bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  // The + 1 gives seed 0 a nonzero state, since xorshift never leaves 0: x = 1 becomes 0x42021, so
  // the first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// A child process with pipes on its stdin and stdout.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    // Must precede wait(): a child reading until end of input exits only after this.
    close_stdin();
    if (pid_ > 0) wait();
    if (stdout_ >= 0) ::close(stdout_);
  }
  // One line of the child's output without its newline; nullopt at end of output.
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = ::read(stdout_, &c, 1);
      // A read error counts as end of output; a last line without a newline is still returned.
      if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
      if (c == '\n') return line;
      line += c;
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    // Keeps the destructor from waiting again for a reaped pid.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so path_ is taken only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-blobs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, a failed removal doesn't throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// How many entries of `dir` have names ending with `suffix`.
inline size_t files_in(const std::filesystem::path& dir, const std::string& suffix) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().string().ends_with(suffix)) ++n;
  return n;
}

// A file that can't be opened reads as empty.
inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bc::blobs
