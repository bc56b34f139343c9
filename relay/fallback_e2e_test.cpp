// Every connection leaves a dead path, however it started, and goes back to a direct one when it
// carries again. Test peers (the real endpoint, one process each) in network namespaces this
// test builds:
//
//   [home1] 10.1.0.2 --+
//                      +- 10.1.0.1 [router1] 198.51.100.2 - 198.51.100.1 [public] 203.0.113.1
//   [mate]  10.1.0.3 --+   (a LAN bridge)                      relay             |
//   [home2] 10.2.0.2 - 10.2.0.1 [router2] 203.0.113.2 -------------------------------+
//
// Each router masquerades its side keeping a socket's port (or, per_destination, a port per
// destination: no direct path between the homes) and lets in nothing unasked. home1 and mate
// share a LAN, so a dial between them goes direct at once; a peer in public is reached directly
// from behind a router; the homes come up through the relay and punch.
//
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter, ip and nft; skipped with
// the reason otherwise. No packet leaves these namespaces.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <thread>

#include "p2p/testing/netns.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::Child;
using p2p::testing::netns::Namespace;

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = lab_.usable({"nft"}); !why.empty())
      GTEST_SKIP() << why << ": the path tests do not run";
    dir_ = std::filesystem::temp_directory_path() / ("bc-fallback-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string router_rules(const std::string& name, const std::string& lan, const std::string& wan,
                           bool per_destination) {
    auto path = dir_ / (name + ".nft");
    std::ofstream(path) << "table ip brindlecove_home {\n"
                           "  chain postrouting {\n"
                           "    type nat hook postrouting priority 100;\n"
                           "    oifname \""
                        << wan << "\" masquerade" << (per_destination ? " random" : "")
                        << "\n"
                           "  }\n"
                           "  chain forward {\n"
                           "    type filter hook forward priority 0; policy drop;\n"
                           "    ct state established,related accept\n"
                           "    iifname \""
                        << lan << "\" oifname \"" << lan
                        << "\" accept\n"
                           "    iifname \""
                        << lan << "\" oifname \"" << wan
                        << "\" accept\n"
                           "  }\n"
                           "  chain input {\n"
                           "    type filter hook input priority 0; policy accept;\n"
                           "    iifname \""
                        << wan
                        << "\" ct state established,related accept\n"
                           "    iifname \""
                        << wan
                        << "\" drop\n"
                           "  }\n"
                           "}\n";
    return path.string();
  }

  // Builds the network; "" or why it could not be.
  std::string build(bool per_destination = false) {
    home1_ = &lab_.add("home1");
    mate_ = &lab_.add("mate");
    router1_ = &lab_.add("router1");
    public_ = &lab_.add("public");
    router2_ = &lab_.add("router2");
    home2_ = &lab_.add("home2");
    h1_ = lab_.ifname("bbh1");
    hm_ = lab_.ifname("bbhm");
    h2_ = lab_.ifname("bbh2");
    r1w_ = lab_.ifname("bbw1");
    r2w_ = lab_.ifname("bbw2");
    const std::string b1 = lab_.ifname("bbb1"), bm = lab_.ifname("bbbm"), br = lab_.ifname("bbbr"),
                      p1 = lab_.ifname("bbp1"), p2 = lab_.ifname("bbp2"),
                      r2l = lab_.ifname("bbl2");
    if (auto why = lab_.veth(*home1_, h1_, *router1_, b1); !why.empty()) return why;
    if (auto why = lab_.veth(*mate_, hm_, *router1_, bm); !why.empty()) return why;
    if (auto why = lab_.veth(*router1_, r1w_, *public_, p1); !why.empty()) return why;
    if (auto why = lab_.veth(*home2_, h2_, *router2_, r2l); !why.empty()) return why;
    if (auto why = lab_.veth(*router2_, r2w_, *public_, p2); !why.empty()) return why;
    const std::string forward = "echo 1 > /proc/sys/net/ipv4/ip_forward";
    return lab_.steps({
        {router1_, {"ip", "link", "add", br, "type", "bridge"}},
        {router1_, {"ip", "link", "set", b1, "master", br}},
        {router1_, {"ip", "link", "set", bm, "master", br}},
        {router1_, {"ip", "link", "set", b1, "up"}},
        {router1_, {"ip", "link", "set", bm, "up"}},
        {router1_, {"ip", "addr", "add", "10.1.0.1/24", "dev", br}},
        {router1_, {"ip", "link", "set", br, "up"}},
        {home1_, {"ip", "addr", "add", "10.1.0.2/24", "dev", h1_}},
        {home1_, {"ip", "link", "set", h1_, "up"}},
        {home1_, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
        {mate_, {"ip", "addr", "add", "10.1.0.3/24", "dev", hm_}},
        {mate_, {"ip", "link", "set", hm_, "up"}},
        {mate_, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
        {router1_, {"ip", "addr", "add", "198.51.100.2/24", "dev", r1w_}},
        {router1_, {"ip", "link", "set", r1w_, "up"}},
        {router1_, {"ip", "route", "add", "default", "via", "198.51.100.1"}},
        {router1_, {"/bin/sh", "-c", forward}},
        {router1_, {"nft", "-f", router_rules("router1", br, r1w_, per_destination)}},
        {public_, {"ip", "addr", "add", "198.51.100.1/24", "dev", p1}},
        {public_, {"ip", "link", "set", p1, "up"}},
        {public_, {"ip", "addr", "add", "203.0.113.1/24", "dev", p2}},
        {public_, {"ip", "link", "set", p2, "up"}},
        {public_, {"/bin/sh", "-c", forward}},
        {router2_, {"ip", "addr", "add", "10.2.0.1/24", "dev", r2l}},
        {router2_, {"ip", "link", "set", r2l, "up"}},
        {router2_, {"ip", "addr", "add", "203.0.113.2/24", "dev", r2w_}},
        {router2_, {"ip", "link", "set", r2w_, "up"}},
        {router2_, {"ip", "route", "add", "default", "via", "203.0.113.1"}},
        {router2_, {"/bin/sh", "-c", forward}},
        {router2_, {"nft", "-f", router_rules("router2", r2l, r2w_, per_destination)}},
        {home2_, {"ip", "addr", "add", "10.2.0.2/24", "dev", h2_}},
        {home2_, {"ip", "link", "set", h2_, "up"}},
        {home2_, {"ip", "route", "add", "default", "via", "10.2.0.1"}},
    });
  }

  std::string start_relay() {
    relay_ = lab_.start_in(*public_,
                           {BC_RELAY_BINARY, "--listen", "198.51.100.1:0", "--max-rate", "0"});
    auto url = relay_->line();
    return url && url->starts_with("relay://") ? *url : std::string();
  }

  // A test peer in `ns` bound to every interface, with `relay` (none when empty); its printed
  // address, empty when it did not start.
  std::string start_peer(std::unique_ptr<Child>& peer, const Namespace& ns,
                         const std::string& relay, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{BC_P2P_TEST_PEER, "serve", "--bind", "0.0.0.0:0",
                                  "--idle-ms", "20000"};
    if (!relay.empty()) args.insert(args.end(), {"--relay", relay});
    args.insert(args.end(), extra.begin(), extra.end());
    peer = lab_.start_in(ns, args);
    auto line = peer->line();
    return line && line->starts_with("ADDRESS ") ? line->substr(8) : std::string();
  }

  // Sends `command` until the answer starts with `want`, for up to `limit`; the last answer.
  static std::string poll(Child& c, const std::string& command, const std::string& want,
                          std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      c.send(command);
      auto line = c.line(5s);
      if (!line) return "no answer";
      last = *line;
      if (line->starts_with(want)) return last;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  // "PATH <kind> <remote>" without the packet size.
  static std::string route(const std::string& path) { return path.substr(0, path.rfind(' ')); }

  static std::string echo(Child& c, const std::string& text) {
    c.send("echo " + text);
    auto answer = c.line(40s);
    return answer ? *answer : "no answer";
  }

  // The namespace renumbers its address on the LAN, as after a move to another Wi-Fi: what is
  // sent to the old one goes nowhere, its relay connection from it too.
  std::string renumber(const Namespace& ns, const std::string& dev, const std::string& from,
                       const std::string& to) {
    return lab_.steps({{&ns, {"ip", "addr", "del", from + "/24", "dev", dev}},
                       {&ns, {"ip", "addr", "add", to + "/24", "dev", dev}},
                       {&ns, {"ip", "route", "replace", "default", "via", "10.1.0.1"}}});
  }

  // The router comes back from a reboot mapping to other ports.
  std::string move_mapping(const Namespace& router, const std::string& wan) {
    if (auto why = lab_.steps(
            {{&router, {"nft", "flush", "chain", "ip", "brindlecove_home", "postrouting"}},
             {&router,
              {"nft", "add", "rule", "ip", "brindlecove_home", "postrouting", "oifname", wan,
               "meta", "l4proto", "{", "tcp", ",", "udp", "}", "masquerade", "to", ":20000-29999"}},
             {&router,
              {"nft", "add", "rule", "ip", "brindlecove_home", "postrouting", "oifname", wan,
               "masquerade"}}});
        !why.empty())
      return why;
    return p2p::testing::netns::Lab::flush_conntrack(router);
  }

  p2p::testing::netns::Lab lab_;
  Namespace *home1_ = nullptr, *mate_ = nullptr, *router1_ = nullptr, *public_ = nullptr,
            *router2_ = nullptr, *home2_ = nullptr;
  std::string h1_, hm_, h2_, r1w_, r2w_;
  std::unique_ptr<Child> relay_;
  std::filesystem::path dir_;
};

#define BUILD_OR_SKIP(...)                                               \
  do {                                                                   \
    if (auto why = build(__VA_ARGS__); !why.empty()) {                   \
      GTEST_SKIP() << "the network could not be built: " << why;         \
    }                                                                    \
  } while (0)

// How a connection starts, and what takes its path away.
enum class Case {
  lan_accepting_side_moves,   // direct from the dial on one LAN; the side dialled renumbers
  lan_dialling_side_moves,    // the same, the dialling side renumbers
  public_peers_router_moves,  // dialled directly at a public peer; the dialler's router reboots
  crossing_router_moves,      // two homes dial each other at once; one router reboots
};

struct Fallback {
  const char* name;
  Case c;
};
void PrintTo(const Fallback& f, std::ostream* os) { *os << f.name; }

class LeavesADeadPath : public Paths, public ::testing::WithParamInterface<Fallback> {};

// Whatever its start, each connection is still there after its path died: it left it for the
// relay or a new direct path. Held on a dead path, it would end at its idle timeout (20 s) and
// the echo fail. The peers are strangers to each other, and a stranger's connection with no
// stream open is closed after 5 s: the crossing case's second connection carries nothing until
// its own echo at the end, which a loaded machine reached more than 5 s after the dial ("closed
// by the peer (code 0: idle)"). Only the idle timeout may end a connection here.
TEST_P(LeavesADeadPath, AndCarriesOn) {
  BUILD_OR_SKIP();
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  const Case c = GetParam().c;
  std::unique_ptr<Child> a, b;
  const Namespace* a_ns = c == Case::public_peers_router_moves ? public_ : home1_;
  const Namespace* b_ns = c == Case::crossing_router_moves || c == Case::public_peers_router_moves
                              ? home2_
                              : mate_;
  const std::vector<std::string> no_stranger_sweep{"--stranger-idle-ms", "0"};
  auto a_address = start_peer(a, *a_ns, url, no_stranger_sweep);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  if (c == Case::public_peers_router_moves) {
    // The public peer's address on the dialler's side: the peer answers from the address a
    // packet reached it at only where it listens on that address alone.
    const auto relay_end = a_address.find(' ', a_address.find("relay="));
    const auto port = a_address.substr(a_address.rfind(':'));
    a_address = a_address.substr(0, relay_end) + " 203.0.113.1" + port;
  }
  auto b_address = start_peer(b, *b_ns, url, no_stranger_sweep);
  ASSERT_NE(b_address.find("relay="), std::string::npos) << "peer B is not online: " << b_address;

  b->send("dial test/hold " + a_address);
  if (c == Case::crossing_router_moves) a->send("dial test/hold " + b_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected && connected->starts_with("CONNECTED ")) << connected.value_or("none");
  if (c == Case::crossing_router_moves) {
    auto other = a->line(20s);
    ASSERT_TRUE(other && other->starts_with("CONNECTED ")) << other.value_or("none");
    // Direct, from the dial or by punching.
    ASSERT_TRUE(poll(*b, "paths", "PATH direct", 10s).starts_with("PATH direct"));
    ASSERT_TRUE(poll(*a, "paths", "PATH direct", 10s).starts_with("PATH direct"));
  } else if (c == Case::public_peers_router_moves) {
    // A dial with a relay path holds a public address back while the relay comes up, so the
    // connection starts relayed and punching takes it direct.
    ASSERT_TRUE(poll(*b, "paths", "PATH direct", 10s).starts_with("PATH direct"));
  } else {
    ASSERT_TRUE(connected->starts_with("CONNECTED direct ")) << *connected;
  }
  ASSERT_EQ(echo(*b, "before"), "ECHO before");

  switch (c) {
    case Case::lan_accepting_side_moves:
      ASSERT_EQ(renumber(*home1_, h1_, "10.1.0.2", "10.1.0.12"), "");
      break;
    case Case::lan_dialling_side_moves:
      ASSERT_EQ(renumber(*mate_, hm_, "10.1.0.3", "10.1.0.13"), "");
      break;
    case Case::public_peers_router_moves:
      ASSERT_EQ(move_mapping(*router2_, r2w_), "");
      break;
    case Case::crossing_router_moves:
      ASSERT_EQ(move_mapping(*router1_, r1w_), "");
      break;
  }
  EXPECT_EQ(echo(*b, "after the change"), "ECHO after the change");
  if (c == Case::crossing_router_moves) {
    EXPECT_EQ(echo(*a, "the other way"), "ECHO the other way");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, LeavesADeadPath,
    ::testing::Values(Fallback{"DirectOnALanTheAcceptingSideMoves", Case::lan_accepting_side_moves},
                      Fallback{"DirectOnALanTheDiallingSideMoves", Case::lan_dialling_side_moves},
                      Fallback{"DirectToAPublicPeerItsPeersRouterReboots",
                               Case::public_peers_router_moves},
                      Fallback{"TwoCrossingConnectionsOneRouterReboots",
                               Case::crossing_router_moves}),
    [](const ::testing::TestParamInfo<Fallback>& p) { return std::string(p.param.name); });

// What keeps a punched connection off its direct path for a while.
enum class Away { path_cut, dialler_stopped, accepting_side_stopped };

struct Return {
  const char* name;
  Away away;
};
void PrintTo(const Return& r, std::ostream* os) { *os << r.name; }

class GoesBackDirect : public Paths, public ::testing::WithParamInterface<Return> {
 protected:
  static constexpr std::uint64_t kFetched = 300'000'000;
};

// A connection between the homes runs direct; then the path between them carries nothing for a
// few seconds (its UDP dropped in the public namespace), or one side is stopped as a closed lid
// stops it. Once the path carries again (or the side is back), the connection is direct again:
// not kept on the relay for good, nor shunned as a narrowed path.
TEST_P(GoesBackDirect, WhenThePathCarriesAgain) {
  BUILD_OR_SKIP();
  auto url = start_relay();
  ASSERT_FALSE(url.empty()) << "the relay did not start";
  std::unique_ptr<Child> a, b;
  auto a_address = start_peer(a, *home1_, url);
  ASSERT_NE(a_address.find("relay="), std::string::npos) << "peer A is not online: " << a_address;
  ASSERT_FALSE(start_peer(b, *home2_, url).empty()) << "peer B did not start";
  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected && connected->starts_with("CONNECTED ")) << connected.value_or("none");
  ASSERT_TRUE(poll(*b, "paths", "PATH direct", 10s).starts_with("PATH direct"));

  const Away away = GetParam().away;
  if (away == Away::path_cut) {
    const auto cut = dir_ / "cut.nft";
    std::ofstream(cut) << "table ip brindlecove_cut {\n"
                          "  chain forward {\n"
                          "    type filter hook forward priority -10;\n"
                          "    ip saddr 198.51.100.2 ip daddr 203.0.113.2 meta l4proto udp drop\n"
                          "    ip saddr 203.0.113.2 ip daddr 198.51.100.2 meta l4proto udp drop\n"
                          "  }\n"
                          "}\n";
    ASSERT_EQ(lab_.steps({{public_, {"nft", "-f", cut.string()}}}), "");
    // The connection leaves the cut path for the relay (the echo goes that way meanwhile).
    ASSERT_TRUE(poll(*b, "paths", "PATH relayed", 10s).starts_with("PATH relayed"));
    EXPECT_EQ(echo(*b, "while cut"), "ECHO while cut");
    // Cut past the punching the move to the relay began (3.5 s of punches, then the probes).
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(2s);
      ASSERT_EQ(echo(*b, "still cut"), "ECHO still cut");
    }
    ASSERT_EQ(lab_.steps({{public_, {"nft", "delete", "table", "ip", "brindlecove_cut"}}}), "");
  } else {
    // In the middle of a transfer to the dialler, one side is stopped past the dead-path limit
    // (1.5 s), so that the other finds the path dead and says so.
    b->send("fetch " + std::to_string(kFetched));
    std::this_thread::sleep_for(200ms);
    const pid_t stopped = (away == Away::dialler_stopped ? b : a)->pid();
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(kill(stopped, SIGCONT), 0);
  }
  // Rounds begin again a few seconds after the connection left the path; the first after the
  // path is back finds it. (An echo each time keeps the connection in use: the other side closes
  // a stranger's connection that has had no stream for 5 s.)
  std::string path;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    if (away == Away::path_cut) {
      ASSERT_EQ(echo(*b, "meanwhile"), "ECHO meanwhile");
    }
    path = poll(*b, "paths", "PATH", 1s);
    if (path.starts_with("PATH direct")) break;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(path.starts_with("PATH direct")) << "the connection stayed on " << path;
  if (away != Away::path_cut) {
    std::optional<std::string> fetched;
    while ((fetched = b->line(60s)) && fetched->starts_with("PATH")) {
    }
    EXPECT_TRUE(fetched && fetched->starts_with("FETCHED ")) << fetched.value_or("no answer");
  }
  EXPECT_EQ(echo(*b, "afterwards"), "ECHO afterwards");
}

INSTANTIATE_TEST_SUITE_P(
    Aways, GoesBackDirect,
    ::testing::Values(Return{"ThePathIsCut", Away::path_cut},
                      Return{"TheDiallerIsStopped", Away::dialler_stopped},
                      Return{"TheAcceptingSideIsStopped", Away::accepting_side_stopped}),
    [](const ::testing::TestParamInfo<Return>& p) { return std::string(p.param.name); });

// Where the peer stops for a few seconds while a transfer waits on it, nothing came back for
// packets of any size: no narrowing, and the packets keep their width afterwards, on a direct
// path and on the relay's (whose TCP carries any size).
struct Width {
  const char* name;
  bool relayed;
};
void PrintTo(const Width& w, std::ostream* os) { *os << w.name; }

class KeepsItsWidth : public Paths, public ::testing::WithParamInterface<Width> {};

TEST_P(KeepsItsWidth, AfterThePeerWasStopped) {
  const bool relayed = GetParam().relayed;
  BUILD_OR_SKIP(relayed);
  std::string url;
  if (relayed) {
    url = start_relay();
    ASSERT_FALSE(url.empty()) << "the relay did not start";
  }
  std::unique_ptr<Child> a, b;
  const Namespace& b_ns = relayed ? *home2_ : *mate_;
  // On the relay's path alone: no probes of direct addresses meanwhile.
  const std::vector<std::string> extra =
      relayed ? std::vector<std::string>{"--no-punch"} : std::vector<std::string>{};
  auto a_address = start_peer(a, *home1_, url, extra);
  ASSERT_FALSE(a_address.empty()) << "peer A did not start";
  ASSERT_FALSE(start_peer(b, b_ns, url, extra).empty()) << "peer B did not start";
  b->send("dial test/hold " + a_address);
  auto connected = b->line(20s);
  ASSERT_TRUE(connected && connected->starts_with(relayed ? "CONNECTED relayed" : "CONNECTED direct"))
      << connected.value_or("none");
  // Path-MTU discovery has run its course: the width is what the path carries.
  b->send("send 3000000");
  auto sent = b->line(30s);
  ASSERT_TRUE(sent && sent->starts_with("SENT ")) << sent.value_or("none");
  const auto before = poll(*b, "paths", "PATH", 1s);
  ASSERT_TRUE(before.starts_with("PATH")) << before;

  // The bytes go out while the receiving side is stopped, unanswered for its whole stop.
  ASSERT_EQ(kill(a->pid(), SIGSTOP), 0);
  b->send("send 3000000");
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(a->pid(), SIGCONT), 0);
  sent = b->line(30s);
  ASSERT_TRUE(sent && sent->starts_with("SENT ")) << sent.value_or("none");
  EXPECT_EQ(poll(*b, "paths", "PATH", 1s), before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KeepsItsWidth,
    ::testing::Values(Width{"OnADirectPath", false}, Width{"OnTheRelaysPath", true}),
    [](const ::testing::TestParamInfo<Width>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace bc::relay
