// Test support: small networks of namespaces that a test builds for itself as root.
//
// Each namespace is held open by a process waiting on its stdin: when the Namespace object, or
// the whole test process, goes away, the namespace goes with it, taking every interface and
// rule along. Interfaces are made in the namespace the test runs in (the suite runs in one of
// its own) under names unique to the process, and moved at once into the test's namespaces.
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter and ip (and nft for NAT);
// Lab::usable() says what is missing where it cannot run. No packet leaves these namespaces.
#pragma once

#include <fcntl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/testing/support.hpp"

namespace bc::p2p::testing::netns {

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
  Child holder_;
};

// The tools, the namespaces, and the commands run in them.
class Lab {
 public:
  // "" when namespaces can be built here (the tools named are found too), else why not.
  std::string usable(const std::vector<std::string>& tools) {
    if (geteuid() != 0) return "network namespaces need root here";
    for (const auto& tool : tools) {
      auto p = find_tool(tool);
      if (!p) return tool + " is missing (scripts/install-deps installs it)";
      tools_[tool] = *p;
    }
    for (const char* tool : {"unshare", "nsenter", "ip"}) {
      auto p = find_tool(tool);
      if (!p) return std::string(tool) + " is missing (scripts/install-deps installs it)";
      tools_[tool] = *p;
    }
    auto probe = run({tools_["unshare"], "--net", "/bin/true"});
    if (!probe.ok()) return "network namespaces are not permitted here (" + probe.output + ")";
    return {};
  }

  Namespace& add(const std::string& name) {
    auto& ns = spaces_[name];
    ns = std::make_unique<Namespace>(tools_["unshare"]);
    // Loopback is down in a new namespace. Duplicate address detection is off for the
    // interfaces moved in later (they take the namespace's defaults): while an address is
    // tentative, its link-local one included, neighbour discovery holds packets back for a
    // second or two, which a real network got past long before a transfer starts.
    if (auto why = in(*ns, {"ip", "link", "set", "lo", "up"}); !why.empty()) throw std::runtime_error(why);
    in(*ns, {"/bin/sh", "-c",
             "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad; "
             "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad"});
    return *ns;
  }
  Namespace& operator[](const std::string& name) { return *spaces_.at(name); }

  // A name for an interface, unique to this process while it passes through the namespace the
  // test runs in (other tests may build networks at the same time).
  std::string ifname(const std::string& stem) const {
    return stem + std::to_string(getpid() % 100000);
  }

  // A veth pair between two namespaces, each end named as given; "" on success, else why not.
  std::string veth(const Namespace& a, const std::string& a_name, const Namespace& b,
                   const std::string& b_name) {
    const std::string& ip = tools_["ip"];
    for (auto cmd : std::vector<std::vector<std::string>>{
             {ip, "link", "add", a_name, "type", "veth", "peer", "name", b_name},
             {ip, "link", "set", a_name, "netns", a.pid()},
             {ip, "link", "set", b_name, "netns", b.pid()}}) {
      auto o = run(cmd);
      if (!o.ok()) return "ip " + cmd[1] + " " + cmd[2] + ": " + o.output;
    }
    return {};
  }

  // Runs a tool inside a namespace; "" on success, else what it said.
  std::string in(const Namespace& ns, std::vector<std::string> args) {
    std::vector<std::string> full{tools_["nsenter"], ns.net()};
    if (tools_.contains(args[0])) args[0] = tools_[args[0]];
    full.insert(full.end(), args.begin(), args.end());
    auto o = run(full);
    return o.ok() ? std::string() : args[0] + " " + (args.size() > 1 ? args[1] : "") + ": " + o.output;
  }

  struct Step {
    const Namespace* ns;
    std::vector<std::string> args;
  };
  // Runs each step in turn; "" when all held, else what the first refusal said.
  std::string steps(const std::vector<Step>& list) {
    for (const auto& s : list)
      if (auto why = in(*s.ns, s.args); !why.empty()) return why;
    return {};
  }

  std::unique_ptr<Child> start_in(const Namespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {tools_["nsenter"], ns.net()});
    return std::make_unique<Child>(args);
  }

  const std::string& tool(const std::string& name) { return tools_[name]; }

  // Forgets every connection a router in `ns` tracks, with its NAT mappings, as a reboot would
  // (no conntrack tool needed: one netlink request, made from a thread that enters `ns`);
  // "" on success, else why not.
  static std::string flush_conntrack(const Namespace& ns) {
    std::string why;
    std::thread([&] {
      const std::string path = "/proc/" + ns.pid() + "/ns/net";
      int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        why = "cannot enter " + path;
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
      int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
      if (fd < 0) {
        why = "no netfilter netlink socket";
        return;
      }
      // IPCTNL_MSG_CT_DELETE with no attributes: the whole table (IPv4).
      struct {
        nlmsghdr nh;
        nfgenmsg nf;
      } req{};
      req.nh.nlmsg_len = sizeof(req);
      req.nh.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
      req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
      req.nh.nlmsg_seq = 1;
      req.nf.nfgen_family = AF_INET;
      req.nf.version = NFNETLINK_V0;
      sockaddr_nl kernel{};
      kernel.nl_family = AF_NETLINK;
      if (::sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
          0) {
        why = "the conntrack flush was not sent";
      } else {
        char answer[512];
        auto n = ::recv(fd, answer, sizeof(answer), 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) ||
            h->nlmsg_type != NLMSG_ERROR ||
            reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error != 0)
          why = "the kernel refused the conntrack flush";
      }
      ::close(fd);
    }).join();
    return why;
  }

 private:
  std::map<std::string, std::string> tools_;
  std::map<std::string, std::unique_ptr<Namespace>> spaces_;
};

}  // namespace bc::p2p::testing::netns
