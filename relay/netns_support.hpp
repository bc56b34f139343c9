// For tests that build networks of their own from network namespaces: running tools without a
// shell, and namespaces that die with the process holding them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/testing/support.hpp"

namespace bc::relay::netns {

inline std::optional<std::string> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
  bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs a program from an argument vector (no shell) and collects what it prints.
inline Outcome run(const std::vector<std::string>& args) {
  Outcome out;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rv = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rv != 0) {
    ::close(p[0]);
    out.output = "cannot start " + args[0];
    return out;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof(buf))) > 0) out.output.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  waitpid(pid, &out.status, 0);
  return out;
}

// A network namespace held open by a process that waits for its stdin to close: when this
// object, or the whole test process, goes away, the namespace goes with it.
class Namespace {
 public:
  explicit Namespace(const std::string& unshare)
      : holder_({unshare, "--net", "/bin/sh", "-c", "echo ready; read line"}) {
    auto line = holder_.line(std::chrono::seconds(10));
    if (!line || *line != "ready") throw std::runtime_error("no namespace holder");
  }
  std::string pid() const { return std::to_string(holder_.pid()); }
  std::string net() const { return "--net=/proc/" + pid() + "/ns/net"; }

 private:
  p2p::testing::Child holder_;
};

}  // namespace bc::relay::netns
