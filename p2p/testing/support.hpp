// Test support: a background io_context to run coroutines on, and a child process speaking
// lines on its stdin/stdout (the test peer).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <future>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// posix_spawn takes the environment explicitly; passing this one gives the child the same
// variables as the test.
extern char** environ;

namespace bc::p2p::testing {

// The work guard keeps both io_.run() calls from returning while no coroutine is queued, so the
// pool is ready for each run().
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    // stop() makes run() return even with work outstanding, so the joins below don't wait for
    // unfinished coroutines.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the pool and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    // Shared because the coroutine on the pool and this caller both hold the promise.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io_, deliver(std::move(a), p), asio::detached);
    // Blocks the calling thread, so call it from outside the pool; a pool thread waiting here
    // could not help the coroutine along.
    return f.get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    // set_value() takes no argument for void, hence the two branches.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      p->set_value();
    } else {
      p->set_value(co_await std::move(a));
    }
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write
    // end of its own stdin, closing to_ would never give it end of file. The copies made by dup2
    // on 0 and 1 survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    // The pointers refer into args, which outlives the spawn call. args[0] must be a path, as
    // posix_spawn doesn't search PATH.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // Closing stdin asks it to leave; wait a little, then make sure.
      for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!exited()) {
        // Reached after about a second, 100 waits of 10 ms; the waitpid after the kill reaps the
        // process so that no zombie stays.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    close(from_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }

  // The next line, or nullopt after `timeout` or at end of file.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer comes before the clock, so a line already read is returned even with a zero
      // timeout. If one read brings "a\nb\nc", two calls return a and b without polling, and c
      // waits for its newline.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the time left is computed afresh.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends SIGTERM and waits up to `timeout` for the exit; the wait status, or nullopt if it is
  // still running (then it is killed).
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by the system; -1 keeps later calls and the
        // destructor from signalling it.
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

  bool exited() {
    if (pid_ <= 0) return true;
    // This reaps the child and discards its status, so a later terminate() returns nullopt.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace bc::p2p::testing
