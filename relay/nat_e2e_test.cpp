// Two private networks with a NAT between them, built by this test from network namespaces:
//
//   [inside]  10.1.0.2 --- 10.1.0.1 [router] 203.0.113.1 --- 203.0.113.2 [outside]
//   peer A (serves)             masquerades inside -> outside;    relay, peer B (dials)
//                               forwards nothing unsolicited in
//
// B dials A by A's address (its relay and its private addresses, which B cannot reach). The
// connection comes up through the relay, hole punching finds the NAT's mapping for A, and the
// connection moves to a direct path through the NAT on both sides.
//
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter, ip and nft; skipped with a
// message saying what is missing otherwise. Works from inside a network namespace too (the
// suite runs in one): the veth pairs are made here and moved at once into the test's own
// namespaces, which die with their holder processes, taking every interface and rule along.
// No packet leaves those namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/testing/support.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Child;

std::optional<std::string> find_tool(const std::string& name) {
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
Outcome run(const std::vector<std::string>& args) {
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
    auto line = holder_.line(10s);
    if (!line || *line != "ready") throw std::runtime_error("no namespace holder");
  }
  std::string pid() const { return std::to_string(holder_.pid()); }
  std::string net() const { return "--net=/proc/" + pid() + "/ns/net"; }

 private:
  Child holder_;
};

class NatNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "network namespaces need root here: the NAT test does not run";
    for (const char* tool : {"unshare", "nsenter", "ip", "nft"}) {
      auto p = find_tool(tool);
      if (!p) GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it): the NAT test does not run";
      tools_[tool] = *p;
    }
    auto probe = run({tools_["unshare"], "--net", "/bin/true"});
    if (!probe.ok())
      GTEST_SKIP() << "network namespaces are not permitted here (" << probe.output
                   << "): the NAT test does not run";
    inside_ = std::make_unique<Namespace>(tools_["unshare"]);
    router_ = std::make_unique<Namespace>(tools_["unshare"]);
    outside_ = std::make_unique<Namespace>(tools_["unshare"]);
    dir_ = std::filesystem::temp_directory_path() / ("bc-nat-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    if (auto why = build(); !why.empty()) {
      // Built by us, with a tool that refused: most likely a kernel without nf_tables.
      GTEST_SKIP() << "the NAT could not be built: " << why;
    }
  }
  void TearDown() override {
    outside_.reset();
    router_.reset();
    inside_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs a tool inside a namespace; "" on success, else what it said.
  std::string in(const Namespace& ns, std::vector<std::string> args) {
    std::vector<std::string> full{tools_["nsenter"], ns.net()};
    if (args[0] == "ip" || args[0] == "nft") args[0] = tools_[args[0]];
    full.insert(full.end(), args.begin(), args.end());
    auto o = run(full);
    return o.ok() ? std::string() : args[0] + " " + (args.size() > 1 ? args[1] : "") + ": " + o.output;
  }

  std::string build() {
    // Unique names while the interfaces pass through the namespace this test runs in.
    std::string tag = std::to_string(getpid() % 100000);
    std::string a = "bcna" + tag, ra = "bcra" + tag, b = "bcnb" + tag, rb = "bcrb" + tag;
    const std::string& ip = tools_["ip"];
    for (auto cmd : std::vector<std::vector<std::string>>{
             {ip, "link", "add", a, "type", "veth", "peer", "name", ra},
             {ip, "link", "set", a, "netns", inside_->pid()},
             {ip, "link", "set", ra, "netns", router_->pid()},
             {ip, "link", "add", b, "type", "veth", "peer", "name", rb},
             {ip, "link", "set", b, "netns", outside_->pid()},
             {ip, "link", "set", rb, "netns", router_->pid()}}) {
      auto o = run(cmd);
      if (!o.ok()) return "ip " + cmd[1] + " " + cmd[2] + ": " + o.output;
    }
    std::ofstream(dir_ / "nat.nft") << "table ip brindlecove_nat {\n"
                                       "  chain postrouting {\n"
                                       "    type nat hook postrouting priority 100;\n"
                                       "    oifname \"" << rb << "\" masquerade\n"
                                       "  }\n"
                                       "  chain forward {\n"
                                       "    type filter hook forward priority 0; policy drop;\n"
                                       "    ct state established,related accept\n"
                                       "    iifname \"" << ra << "\" oifname \"" << rb << "\" accept\n"
                                       "  }\n"
                                       "}\n";
    struct Step {
      const Namespace* ns;
      std::vector<std::string> args;
    };
    for (const auto& s : std::vector<Step>{
             {inside_.get(), {"ip", "link", "set", "lo", "up"}},
             {inside_.get(), {"ip", "addr", "add", "10.1.0.2/24", "dev", a}},
             {inside_.get(), {"ip", "link", "set", a, "up"}},
             {inside_.get(), {"ip", "route", "add", "default", "via", "10.1.0.1"}},
             {router_.get(), {"ip", "link", "set", "lo", "up"}},
             {router_.get(), {"ip", "addr", "add", "10.1.0.1/24", "dev", ra}},
             {router_.get(), {"ip", "link", "set", ra, "up"}},
             {router_.get(), {"ip", "addr", "add", "203.0.113.1/24", "dev", rb}},
             {router_.get(), {"ip", "link", "set", rb, "up"}},
             {router_.get(), {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}},
             {router_.get(), {"nft", "-f", (dir_ / "nat.nft").string()}},
             {outside_.get(), {"ip", "link", "set", "lo", "up"}},
             {outside_.get(), {"ip", "addr", "add", "203.0.113.2/24", "dev", b}},
             {outside_.get(), {"ip", "link", "set", b, "up"}},
             // B could route to the inside; the router's forwarding rules are what stop it.
             {outside_.get(), {"ip", "route", "add", "10.1.0.0/24", "via", "203.0.113.1"}}}) {
      if (auto why = in(*s.ns, s.args); !why.empty()) return why;
    }
    return {};
  }

  std::unique_ptr<Child> start_in(const Namespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {tools_["nsenter"], ns.net()});
    return std::make_unique<Child>(args);
  }

  // Sends `command` until `want` starts the answer, for up to `limit`.
  std::optional<std::string> poll(Child& c, const std::string& command, const std::string& want,
                                  std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      c.send(command);
      auto line = c.line(5s);
      if (!line) return std::nullopt;
      if (line->starts_with(want)) return line;
      last = *line;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "still \"" << last << "\" after " << command;
    return std::nullopt;
  }

  std::map<std::string, std::string> tools_;
  std::unique_ptr<Namespace> inside_, router_, outside_;
  std::filesystem::path dir_;
};

TEST_F(NatNetwork, AConnectionStartsOnTheRelayAndMovesToADirectPathThroughTheNat) {
  auto relay = start_in(*outside_, {BC_RELAY_BINARY, "--listen", "203.0.113.2:0", "--max-rate", "0"});
  auto url = relay->line();
  ASSERT_TRUE(url && url->starts_with("relay://")) << "the relay did not start";

  auto a = start_in(*inside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto a_line = a->line();
  ASSERT_TRUE(a_line && a_line->starts_with("ADDRESS ")) << "peer A did not start";
  std::string a_address = a_line->substr(8);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_NE(a_address.find("10.1.0.2:"), std::string::npos) << a_address;

  auto b = start_in(*outside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto b_line = b->line();
  ASSERT_TRUE(b_line && b_line->starts_with("ADDRESS ")) << "peer B did not start";
  ASSERT_NE(b_line->find("relay="), std::string::npos) << "peer B is not online: " << *b_line;

  // A's private addresses are out of B's reach; only the relay answers.
  b->send("dial test/hold " + a_address);
  auto connected = b->line(30s);
  ASSERT_TRUE(connected) << "no answer to the dial";
  EXPECT_TRUE(connected->starts_with("CONNECTED relayed ")) << *connected;

  // B sees A at the router's outside address (the NAT's mapping), A sees B as it is.
  auto b_path = poll(*b, "paths", "PATH direct 203.0.113.1:");
  EXPECT_TRUE(b_path) << "the dialler stayed on the relay";
  auto a_path = poll(*a, "inpaths", "PATH direct 203.0.113.2:");
  EXPECT_TRUE(a_path) << "the accepting side stayed on the relay";

  b->send("echo through the NAT");
  auto echoed = b->line(20s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ECHO through the NAT");
  auto still = poll(*b, "paths", "PATH direct 203.0.113.1:", 5s);
  EXPECT_TRUE(still);
  std::printf("dialler: %s\naccepting side: %s\n", b_path.value_or("-").c_str(),
              a_path.value_or("-").c_str());
}

// The control: the NAT lets nothing in that the inside did not ask for, so a dial of A's private
// address alone fails, while the relay gets through.
TEST_F(NatNetwork, TheNatLetsNoUnaskedDialIn) {
  auto relay = start_in(*outside_, {BC_RELAY_BINARY, "--listen", "203.0.113.2:0", "--max-rate", "0"});
  auto url = relay->line();
  ASSERT_TRUE(url && url->starts_with("relay://")) << "the relay did not start";
  auto a = start_in(*inside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--relay", *url});
  auto a_line = a->line();
  ASSERT_TRUE(a_line && a_line->starts_with("ADDRESS ")) << "peer A did not start";
  auto a_address = p2p::parse_peer_address(a_line->substr(8));
  ASSERT_TRUE(a_address);
  auto b = start_in(*outside_, {BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0", "--handshake-ms", "2000"});
  ASSERT_TRUE(b->line());

  auto direct_only = *a_address;
  direct_only.relay_url.reset();
  b->send("dial test/hold " + p2p::format_peer_address(direct_only));
  auto answer = b->line(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("FAILED ")) << *answer;
}

}  // namespace
}  // namespace bc::relay
