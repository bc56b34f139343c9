#include "relay/probe_responder.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/detail/reflexive.hpp"

namespace bc::relay {
namespace {

using p2p::detail::kReflexiveProbeSize;

struct Socket {
  int fd;
  asio::ip::udp::endpoint local;
  explicit Socket(const char* address = "127.0.0.1") {
    asio::ip::udp::endpoint at(asio::ip::make_address(address), 0);
    fd = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(fd, at.data(), static_cast<socklen_t>(at.size()));
    socklen_t len = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd, local.data(), &len);
    local.resize(len);
  }
  ~Socket() { ::close(fd); }
  void send_to(const asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram within `ms`, or nothing.
  std::optional<std::vector<std::uint8_t>> receive(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(4096);
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

// The relay's UDP port answers a probe with where it came from, no larger than the probe, and
// answers nothing else: a relay must not be a reflector for arbitrary datagrams.
TEST(ProbeResponder, AnswersProbesWithTheirSourceAndNothingElse) {
  auto r = ProbeResponder::start({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(r) << r.error().message;
  const auto at = (*r)->local();

  Socket client;
  p2p::detail::ReflexiveNonce nonce{};
  nonce[0] = 7;
  nonce[15] = 9;
  auto probe = p2p::detail::make_reflexive_probe(nonce);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool answered;
  };
  std::vector<std::uint8_t> short_probe(probe.begin(), probe.end() - 1);
  std::vector<std::uint8_t> long_probe(probe.begin(), probe.end());
  long_probe.push_back(0);
  auto answer_shaped = p2p::detail::make_reflexive_answer(nonce, client.local);
  std::vector<Case> cases{
      {"a probe", {probe.begin(), probe.end()}, true},
      {"a probe one byte short", short_probe, false},
      {"a probe one byte long", long_probe, false},
      {"an answer sent back at it", {answer_shaped.begin(), answer_shaped.end()}, false},
      {"a QUIC-looking datagram", std::vector<std::uint8_t>(1200, 0xC0), false},
  };
  for (const auto& c : cases) {
    client.send_to(at, c.bytes);
    auto got = client.receive(c.answered ? 2000 : 200);
    if (!c.answered) {
      EXPECT_FALSE(got) << c.what << " was answered";
      continue;
    }
    ASSERT_TRUE(got) << c.what << " was not answered";
    EXPECT_EQ(got->size(), kReflexiveProbeSize);
    EXPECT_LE(got->size(), c.bytes.size());
    auto answer = p2p::detail::read_reflexive_answer(got->data(), got->size());
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->nonce, nonce);
    EXPECT_EQ(answer->seen, client.local);
  }
  EXPECT_EQ((*r)->answered(), 1u);
}

TEST(ReflexivePackets, AnAnswerNamesAnIpv6SourceAndAMappedIpv4OneAsIpv4) {
  p2p::detail::ReflexiveNonce nonce{};
  struct Case {
    std::string seen, expected;
  };
  for (const auto& c : std::vector<Case>{{"2001:db8::5", "2001:db8::5"},
                                         {"::ffff:198.51.100.7", "198.51.100.7"},
                                         {"203.0.113.9", "203.0.113.9"}}) {
    auto p = p2p::detail::make_reflexive_answer(nonce, {asio::ip::make_address(c.seen), 4433});
    auto a = p2p::detail::read_reflexive_answer(p.data(), p.size());
    ASSERT_TRUE(a) << c.seen;
    EXPECT_EQ(a->seen, asio::ip::udp::endpoint(asio::ip::make_address(c.expected), 4433)) << c.seen;
    // Neither packet is taken for the other, nor for a hole punch.
    EXPECT_FALSE(p2p::detail::read_reflexive_probe(p.data(), p.size()));
  }
}

// A relay given its key answers the signed probe with an answer its key signed, which an
// endpoint takes only with that key; the unsigned form is still answered for older endpoints.
TEST(ProbeResponder, SignsItsAnswerToASignedProbeWithTheRelaysKey) {
  auto key = p2p::SecretKey::generate();
  auto r = ProbeResponder::start({asio::ip::make_address("127.0.0.1"), 0}, &key);
  ASSERT_TRUE(r) << r.error().message;
  Socket client;
  p2p::detail::ReflexiveNonce nonce{};
  nonce[3] = 0x42;
  auto probe = p2p::detail::make_signed_probe(nonce);
  client.send_to((*r)->local(), {probe.begin(), probe.end()});
  auto got = client.receive(2000);
  ASSERT_TRUE(got) << "the signed probe was not answered";
  EXPECT_EQ(got->size(), probe.size()) << "the answer is not the probe's size";
  ASSERT_TRUE(p2p::detail::is_reflexive_answer(got->data(), got->size()));
  auto answer = p2p::detail::read_signed_answer(got->data(), got->size(), key.public_key());
  ASSERT_TRUE(answer) << "the relay's own key does not verify its answer";
  EXPECT_EQ(answer->nonce, nonce);
  EXPECT_EQ(answer->seen, client.local);
  EXPECT_FALSE(p2p::detail::read_signed_answer(got->data(), got->size(),
                                               p2p::SecretKey::generate().public_key()))
      << "another key verified the answer";
  // Any byte changed, the answer is refused (the address, the port, the nonce, the signature).
  for (std::size_t at : {9u, 26u, 41u, 43u, 100u}) {
    auto forged = *got;
    forged[at] ^= 1;
    EXPECT_FALSE(p2p::detail::read_signed_answer(forged.data(), forged.size(), key.public_key()))
        << "a change at byte " << at << " went unnoticed";
  }
  // Nor is a signed answer taken for a probe of either form, or for the unsigned answer.
  EXPECT_FALSE(p2p::detail::read_signed_probe(got->data(), got->size()));
  EXPECT_FALSE(p2p::detail::read_reflexive_answer(got->data(), got->size()));

  auto plain = p2p::detail::make_reflexive_probe(nonce);
  client.send_to((*r)->local(), {plain.begin(), plain.end()});
  auto old = client.receive(2000);
  ASSERT_TRUE(old) << "the unsigned probe of an older endpoint was not answered";
  EXPECT_TRUE(p2p::detail::read_reflexive_answer(old->data(), old->size()));
}

// The bound probe's answer names, besides the source the relay saw, where the probe went as the
// relay saw it (the datagram's destination address and the port), under the same signature: an
// endpoint holds it against its relay's URL. IPv4 and IPv6 alike.
TEST(ProbeResponder, AnswersABoundProbeNamingWhereItWasSent) {
  auto key = p2p::SecretKey::generate();
  for (const char* at : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(at);
    auto r = ProbeResponder::start({asio::ip::make_address(at), 0}, &key);
    ASSERT_TRUE(r) << r.error().message;
    Socket client(at);
    p2p::detail::ReflexiveNonce nonce{};
    nonce[5] = 0x17;
    auto probe = p2p::detail::make_bound_probe(nonce);
    client.send_to((*r)->local(), {probe.begin(), probe.end()});
    auto got = client.receive(2000);
    ASSERT_TRUE(got) << "the bound probe was not answered";
    EXPECT_EQ(got->size(), probe.size()) << "the answer is not the probe's size";
    ASSERT_TRUE(p2p::detail::is_reflexive_answer(got->data(), got->size()));
    auto answer = p2p::detail::read_bound_answer(got->data(), got->size(), key.public_key());
    ASSERT_TRUE(answer) << "the relay's own key does not verify its answer";
    EXPECT_EQ(answer->nonce, nonce);
    EXPECT_EQ(answer->seen, client.local);
    ASSERT_TRUE(answer->to);
    EXPECT_EQ(*answer->to, (*r)->local());
    EXPECT_TRUE(p2p::detail::same_place(*answer->to, (*r)->local()));
    EXPECT_FALSE(p2p::detail::read_bound_answer(got->data(), got->size(),
                                                p2p::SecretKey::generate().public_key()))
        << "another key verified the answer";
    // Any byte changed, the answer is refused: the nonce, what the relay saw (family, address,
    // port), where the probe went (family, address, port), the signature.
    for (std::size_t byte : {9u, 24u, 26u, 41u, 43u, 44u, 58u, 61u, 100u}) {
      auto forged = *got;
      forged[byte] ^= 1;
      EXPECT_FALSE(p2p::detail::read_bound_answer(forged.data(), forged.size(), key.public_key()))
          << "a change at byte " << byte << " went unnoticed";
    }
    // Nor is it taken for a probe or an answer of another form, or they for it.
    EXPECT_FALSE(p2p::detail::read_bound_probe(got->data(), got->size()));
    EXPECT_FALSE(p2p::detail::read_signed_answer(got->data(), got->size(), key.public_key()));
    EXPECT_FALSE(p2p::detail::read_reflexive_answer(got->data(), got->size()));
    auto older = p2p::detail::make_signed_probe(nonce);
    client.send_to((*r)->local(), {older.begin(), older.end()});
    auto old = client.receive(2000);
    ASSERT_TRUE(old) << "the signed probe of an older endpoint was not answered";
    EXPECT_TRUE(p2p::detail::read_signed_answer(old->data(), old->size(), key.public_key()));
    EXPECT_FALSE(p2p::detail::read_bound_answer(old->data(), old->size(), key.public_key()));
  }
}

TEST(ReflexivePackets, APlaceIsTheSameAddressAndPort) {
  const auto at = [](const char* ip, unsigned short port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    asio::ip::udp::endpoint a, b;
    bool same;
  };
  const Case cases[] = {
      {at("203.0.113.7", 4433), at("203.0.113.7", 4433), true},
      {at("203.0.113.7", 4433), at("203.0.113.7", 4434), false},
      {at("203.0.113.7", 4433), at("203.0.113.8", 4433), false},
      {at("::ffff:203.0.113.7", 4433), at("203.0.113.7", 4433), true},
      {at("2001:db8::1", 4433), at("2001:db8::1", 4433), true},
      {at("2001:db8::1", 4433), at("2001:db8::2", 4433), false},
      {at("fe80::1%1", 4433), at("fe80::1", 4433), true},
      {at("::1", 4433), at("127.0.0.1", 4433), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p2p::detail::same_place(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(p2p::detail::same_place(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// A relay on a cloud machine sees its own private address as where a probe arrived (a one-to-one
// NAT keeps the port): that answer is the relay's when the relay says it listens there. Another
// port, another public address, a private relay's other private address, or a private address
// the relay does not name (a second holder of its key on its port) is someone else's.
TEST(ReflexivePackets, AnAnswerIsTheRelaysAtItsPlaceOrItsPortBehindAOneToOneNat) {
  const auto at = [](const char* ip, unsigned short port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    asio::ip::udp::endpoint to, relay;
    std::vector<asio::ip::udp::endpoint> listening;
    bool taken;
  };
  const std::vector<asio::ip::udp::endpoint> none;
  const std::vector<asio::ip::udp::endpoint> cloud{at("10.0.3.9", 4433)};
  const std::vector<asio::ip::udp::endpoint> every_address{at("127.0.0.1", 4433),
                                                           at("172.31.2.4", 4433)};
  const Case cases[] = {
      {at("203.0.113.7", 4433), at("203.0.113.7", 4433), none, true},
      {at("10.0.3.9", 4433), at("203.0.113.7", 4433), cloud, true},
      {at("172.31.2.4", 4433), at("203.0.113.7", 4433), every_address, true},
      {at("fd00::5", 4433), at("2001:db8::1", 4433), {at("fd00::5", 4433)}, true},
      {at("10.0.3.9", 4433), at("203.0.113.7", 4433), none, false},
      {at("10.0.3.9", 4433), at("203.0.113.7", 4433), {at("203.0.113.7", 4433)}, false},
      {at("10.0.3.10", 4433), at("203.0.113.7", 4433), cloud, false},
      {at("10.0.3.9", 4433), at("203.0.113.7", 4433), {at("10.0.3.9", 4434)}, false},
      {at("fd00::6", 4433), at("2001:db8::1", 4433), {at("fd00::5", 4433)}, false},
      {at("10.0.3.9", 4434), at("203.0.113.7", 4433), cloud, false},
      {at("203.0.113.8", 4433), at("203.0.113.7", 4433), {at("203.0.113.8", 4433)}, false},
      {at("10.0.3.9", 4433), at("192.168.1.2", 4433), cloud, false},
      {at("127.0.0.5", 4433), at("127.0.0.1", 4433), {at("127.0.0.5", 4433)}, false},
      {at("203.0.113.7", 4433), at("10.0.3.9", 4433), none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p2p::detail::answered_at_relay(c.to, c.relay, c.listening), c.taken)
        << c.to << " at " << c.relay;
}

// How many of a device's kProbes probes (one each 20 ms from 127.0.0.1: more than a household
// sends, yet within a network's share with 64 others asking) the responder answers while
// `networks` /24s flood it evenly, some 12,000 probes a second in all: three times what all of
// them may have answered, each network three times its share. Slow enough for the responder to
// read it all on a busy machine, so that the budget chooses, not a full queue of the kernel's.
constexpr int kProbes = 60;

int answered_beside_flooding_networks(int networks) {
  auto r = ProbeResponder::start({asio::ip::make_address("127.0.0.1"), 0});
  if (!r) return -1;
  const auto at = (*r)->local();
  std::vector<std::unique_ptr<Socket>> flooders;
  for (int n = 1; n <= networks; ++n)
    flooders.push_back(std::make_unique<Socket>(("127.0." + std::to_string(n) + ".1").c_str()));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const auto probe = p2p::detail::make_reflexive_probe({});
    const std::vector<std::uint8_t> bytes(probe.begin(), probe.end());
    // Their answers go unread.
    const int per_turn = (123 + networks - 1) / networks;
    for (auto next = std::chrono::steady_clock::now(); !stop;
         next += std::chrono::milliseconds(10)) {
      for (auto& f : flooders)
        for (int i = 0; i < per_turn; ++i) f->send_to(at, bytes);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a whole second of flood behind
  Socket device;
  std::atomic<int> answered{0};
  std::atomic<bool> sent_all{false};
  std::thread reading([&] {
    std::vector<bool> seen(kProbes);
    // Until half a second passes after the last probe with no answer.
    for (int idle = 0; idle < 10 && answered < kProbes;) {
      auto got = device.receive(50);
      if (!got) {
        if (sent_all) ++idle;
        continue;
      }
      auto a = p2p::detail::read_reflexive_answer(got->data(), got->size());
      if (!a || a->nonce[1] != 0x5c || a->nonce[0] >= kProbes || seen[a->nonce[0]]) continue;
      seen[a->nonce[0]] = true;
      ++answered;
    }
  });
  for (int i = 0; i < kProbes; ++i) {
    p2p::detail::ReflexiveNonce nonce{};
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = 0x5c;
    const auto probe = p2p::detail::make_reflexive_probe(nonce);
    device.send_to(at, {probe.begin(), probe.end()});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sent_all = true;
  reading.join();
  stop = true;
  flood.join();
  return answered;
}

// The answers of a second are shared among the networks that ask: however many flood, each
// keeps a share no other network spends, so a device's few probes are answered. With one budget
// for all beside 256 a network, 16 or more flooding /24s spent it early in each second (here 22-26
// of the 60 answered, with 16, 17, 24 or 64 of them).
TEST(ProbeResponder, ADevicesProbesAreAnsweredHoweverManyNetworksFlood) {
  for (int networks : {3, 16, 17, 24, 64}) {
    const int answered = answered_beside_flooding_networks(networks);
    std::printf("%d flooding networks: %d of %d probes answered\n", networks, answered, kProbes);
    EXPECT_GE(answered * 100, kProbes * 95) << networks << " flooding networks";
  }
}

// A relay started without its key (as a test may) does not answer the signed form at all: an
// unsigned answer to it would be taken for nothing.
TEST(ProbeResponder, WithoutAKeyLeavesTheSignedProbeUnanswered) {
  auto r = ProbeResponder::start({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(r) << r.error().message;
  Socket client;
  auto probe = p2p::detail::make_signed_probe({});
  client.send_to((*r)->local(), {probe.begin(), probe.end()});
  EXPECT_FALSE(client.receive(200));
}

}  // namespace
}  // namespace bc::relay
