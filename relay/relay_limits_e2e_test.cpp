// The relay's limits against clients that behave as an attacker would, with the relay as its own
// process on loopback: idle connections of freshly made keys, connections that never finish
// their handshake, floods of one-shot address records and of address probes, a program holding
// the relay's UDP port; and the same limits against a household of honest devices. Other
// loopback addresses (127.0.0.2 and up; the whole of 127/8 is loopback) stand for other
// machines; the real devices connect from 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/address_record.hpp"
#include "p2p/detail/reflexive.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/netns.hpp"
#include "p2p/testing/support.hpp"
#include "relay/testing/raw_client.hpp"
#include "relay/testing/relay_process.hpp"
#include "tests/skip.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::Endpoint;
using p2p::EndpointOptions;
using p2p::RelayFrame;
using p2p::SecretKey;
using p2p::testing::Child;
using p2p::testing::Runtime;
using testing::device_options;
using testing::in_own_network;
using testing::RawClient;
using testing::relay_beside_its_udp_port_holder;
using testing::RelayProcess;
using testing::UdpSocket;
using Clock = std::chrono::steady_clock;

// A client from `from` that proved `key`, or nothing when the relay turned it away.
std::unique_ptr<RawClient> proven(const p2p::RelayUrl& url, const char* from,
                                  const SecretKey& key) {
  try {
    auto c = std::make_unique<RawClient>(url, from);
    if (!c->prove(key)) return nullptr;
    return c;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// A client from `from` that got as far as the challenge, or nothing when turned away.
std::unique_ptr<RawClient> challenged(const p2p::RelayUrl& url, const char* from) {
  try {
    return std::make_unique<RawClient>(url, from);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// `id`'s record as the relay has it, empty when it has none.
std::vector<std::uint8_t> lookup(RawClient& c, const p2p::EndpointId& id) {
  std::array<std::uint8_t, 4> n{0, 0, 0, 1};
  if (!c.tls->write_frame(RelayFrame::lookup, n, id.bytes())) throw std::runtime_error("write");
  auto f = c.tls->read_frame();
  if (!f || f->type != RelayFrame::record || f->payload.size() < 4)
    throw std::runtime_error("no answer to the lookup");
  return {f->payload.begin() + 4, f->payload.end()};
}

// Whether the relay has closed the connection: it reads as ended or reset.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0 || (p.revents & (POLLHUP | POLLERR));
}

// The relay as it ships (no limit given on its command line): one machine opening connections
// of freshly made keys, each proven and then silent, as many as the relay used to hold in all,
// gets only what its rate lets it open; a device elsewhere still comes online.
TEST(RelayLimits, IdleProvenConnectionsFromOneAddressLeaveRoomForDevices) {
  RelayProcess relay;
  constexpr int kAttempts = 1024;  // every slot the relay has
  constexpr int kBurst = 32;       // the documented default burst of one address, then 2 a second
  std::vector<std::unique_ptr<RawClient>> held;
  auto start = Clock::now();
  for (int i = 0; i < kAttempts; ++i)
    if (auto c = proven(relay.parsed, "127.0.0.2", SecretKey::generate()))
      held.push_back(std::move(c));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(held.size(), static_cast<std::size_t>(kBurst)) << "the burst was not let in";
  EXPECT_LE(held.size(), static_cast<std::size_t>(kBurst + 2 * took + 1))
      << "one address opened more than its rate allows in " << took << " s";

  Runtime rt;
  auto device = *Endpoint::bind(rt.executor(), device_options(relay.url));
  EXPECT_TRUE(rt.run(device.wait_online(15s)))
      << "a device could not come online with the attacker's connections held";
  // Another machine is not held back by the first one's share either.
  EXPECT_TRUE(proven(relay.parsed, "127.0.0.3", SecretKey::generate()))
      << "a second address was turned away";
  rt.run(device.close());
}

// Under pressure (half of --max-clients open, here 3 of 6) one address opens no more than its
// share; its rate applies always.
TEST(RelayLimits, ConnectionsPerAddressAreCappedAndTheirRateLimited) {
  {
    RelayProcess relay({"--max-per-address", "3", "--new-burst", "100", "--max-clients", "6"});
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(proven(relay.parsed, "127.0.0.2", SecretKey::generate()));
      ASSERT_TRUE(held.back()) << "connection " << i << " within the cap was turned away";
    }
    EXPECT_FALSE(challenged(relay.parsed, "127.0.0.2")) << "a connection beyond the cap was let in";
    EXPECT_TRUE(challenged(relay.parsed, "127.0.0.3"))
        << "the cap of one address held back another";
    // A closed connection gives its place back, once the relay has seen it close.
    held.pop_back();
    std::unique_ptr<RawClient> again;
    for (auto deadline = Clock::now() + 10s; !again && Clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      again = proven(relay.parsed, "127.0.0.2", SecretKey::generate());
    EXPECT_TRUE(again) << "the place of a closed connection was not given back";
  }
  {
    // A rate so low that no token comes back while the test runs: the burst is all there is.
    RelayProcess relay({"--new-per-second", "0.01", "--new-burst", "3"});
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(challenged(relay.parsed, "127.0.0.4"))
          << "connection " << i << " within the burst was turned away";
    EXPECT_FALSE(challenged(relay.parsed, "127.0.0.4"))
        << "a connection beyond the burst was let in";
    EXPECT_TRUE(challenged(relay.parsed, "127.0.0.5"))
        << "the rate of one address held back another";
  }
}

TEST(RelayLimits, AnAuthenticatedClientThatSendsNothingIsDroppedAfterTheIdleTime) {
  RelayProcess relay({"--idle-timeout", "1.5"});
  auto start = Clock::now();
  auto silent = proven(relay.parsed, "127.0.0.2", SecretKey::generate());
  auto busy_key = SecretKey::generate();
  auto busy = proven(relay.parsed, "127.0.0.2", busy_key);
  ASSERT_TRUE(silent && busy);
  // The busy client asks something every tenth of a second, for two idle times: it stays.
  std::thread asking([&] {
    while (Clock::now() - start < 3s) {
      ASSERT_NO_THROW(lookup(*busy, busy_key.public_key()))
          << "a client that keeps talking was dropped";
      std::this_thread::sleep_for(100ms);
    }
  });
  auto f = silent->tls->read_frame();  // its own limit is 20 s
  auto waited = Clock::now() - start;
  asking.join();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message.find("timed out"), std::string::npos)
      << "the relay kept the silent client; it gave up by itself: " << f.error().message;
  EXPECT_GE(waited, 1400ms) << "dropped before the idle time was up";
  // Once it stops talking, the busy one goes the same way.
  auto g = busy->tls->read_frame();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message.find("timed out"), std::string::npos) << g.error().message;
}

// One deadline from the connection on, whatever the client is in the middle of: a TCP connection
// that sends nothing, one that starts a ClientHello and trickles it a byte at a time (each byte
// well inside any per-read limit), and one that finishes TLS and trickles its proof.
TEST(RelayLimits, TheHandshakeDeadlineHoldsWhileBytesTrickleIn) {
  RelayProcess relay({"--handshake-timeout", "1"});
  auto start = Clock::now();
  auto tcp = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, relay.parsed.address.data(),
                  static_cast<socklen_t>(relay.parsed.address.size())) != 0)
      throw std::runtime_error("cannot connect to the relay");
    return fd;
  };
  int silent = tcp(), hello = tcp();
  // A TLS record header announcing a ClientHello of 200 bytes, then the start of one.
  const std::vector<std::uint8_t> client_hello{0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00, 0xc4,
                                               0x03, 0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x10,
                                               0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
  auto key = SecretKey::generate();
  RawClient proof(relay.parsed);
  auto sig = p2p::relay_sign(key, p2p::relay_auth_message(proof.challenge, proof.exporter));
  std::vector<std::uint8_t> auth;
  p2p::append_relay_frame(auth, RelayFrame::auth, key.public_key().bytes(), sig);

  struct Case {
    const char* what;
    int fd;
    std::function<void(std::size_t)> trickle;  // sends byte i, if any
    std::optional<Clock::duration> closed;
  } cases[] = {
      {"a connection that sends nothing", silent, [](std::size_t) {}, {}},
      {"a ClientHello sent a byte at a time",
       hello,
       [&](std::size_t i) {
         if (i < client_hello.size()) (void)::send(hello, &client_hello[i], 1, MSG_NOSIGNAL);
       },
       {}},
      {"a proof sent a byte at a time",
       proof.tls->fd(),
       [&](std::size_t i) {
         if (i < auth.size()) (void)proof.tls->write(std::span(&auth[i], 1));
       },
       {}},
  };
  // Far short of what GnuTLS's own handshake limit (40 s) or a trickled proof would take.
  for (std::size_t i = 0; Clock::now() - start < 8s; ++i) {
    bool open = false;
    for (auto& c : cases) {
      if (c.closed) continue;
      if (closed_by_peer(c.fd)) {
        c.closed = Clock::now() - start;
        continue;
      }
      open = true;
      c.trickle(i);
    }
    if (!open) break;
    std::this_thread::sleep_for(250ms);
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(c.closed) << c.what << " was still open after 8 s";
    if (c.closed) {
      EXPECT_GE(*c.closed, 900ms) << c.what << " was closed before its time";
    }
  }
  ::close(silent);
  ::close(hello);
}

// Publishes a fresh record for `key` from `from`, and waits until the relay has it (its own
// lookup is answered after the publication, frames being handled in order). The client that did,
// for a caller that keeps it connected; one that drops it has published a one-shot record.
std::unique_ptr<RawClient> publish_from(const p2p::RelayUrl& url, const char* from,
                                        const SecretKey& key) {
  auto c = proven(url, from, key);
  if (!c) throw std::runtime_error(std::string("turned away from ") + from);
  p2p::PeerAddress a;
  a.id = key.public_key();
  a.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 9}};
  if (!c->tls->write_frame(RelayFrame::publish, p2p::sign_address_record(key, a, p2p::unix_now())))
    throw std::runtime_error("cannot publish");
  if (lookup(*c, key.public_key()).empty()) throw std::runtime_error("the record was not kept");
  return c;
}

// `id`'s record from the relay, once it has one (a device publishes right after it comes online);
// empty when none came by `deadline` (10 s from now unless given).
std::vector<std::uint8_t> await_record(RawClient& asker, const p2p::EndpointId& id,
                                       std::optional<Clock::time_point> deadline = {}) {
  std::vector<std::uint8_t> found;
  if (!deadline) deadline = Clock::now() + 10s;
  while (found.empty() && Clock::now() < *deadline) {
    found = lookup(asker, id);
    if (found.empty()) std::this_thread::sleep_for(20ms);
  }
  return found;
}

TEST(RelayLimits, AFloodOfOneShotRecordsCannotKeepADeviceUnfindable) {
  constexpr int kTable = 8, kPerAddress = 3;
  RelayProcess relay({"--max-records", std::to_string(kTable), "--records-per-address",
                      std::to_string(kPerAddress)});
  // Six machines, each publishing its share of one-shot keys: more than the table holds.
  std::vector<SecretKey> flood;
  for (int m = 0; m < 6; ++m) {
    std::string from = "127.0.0." + std::to_string(10 + m);
    for (int k = 0; k < kPerAddress; ++k) {
      flood.push_back(SecretKey::generate());
      ASSERT_NO_THROW(publish_from(relay.parsed, from.c_str(), flood.back()));
    }
  }
  auto asker_key = SecretKey::generate();
  auto asker = proven(relay.parsed, "127.0.0.30", asker_key);
  ASSERT_TRUE(asker);
  // The table keeps the latest it was given; the oldest made room.
  for (std::size_t i = 0; i < flood.size(); ++i)
    EXPECT_EQ(lookup(*asker, flood[i].public_key()).empty(), i + kTable < flood.size())
        << "record " << i << " of " << flood.size();

  // One machine publishing more than its share keeps only its latest; the others' stay. Its
  // clients stay connected, so that which of its records has a connection decides nothing.
  std::vector<SecretKey> greedy;
  std::vector<std::unique_ptr<RawClient>> greedy_clients;
  for (int k = 0; k < kPerAddress + 2; ++k) {
    greedy.push_back(SecretKey::generate());
    ASSERT_NO_THROW(
        greedy_clients.push_back(publish_from(relay.parsed, "127.0.0.20", greedy.back())));
  }
  for (std::size_t i = 0; i < greedy.size(); ++i)
    EXPECT_EQ(lookup(*asker, greedy[i].public_key()).empty(), i < 2) << "greedy record " << i;
  EXPECT_FALSE(lookup(*asker, flood.back().public_key()).empty())
      << "one machine's records pushed out another's";

  // A device new to the relay publishes and is found by its id.
  Runtime rt;
  auto device = *Endpoint::bind(rt.executor(), device_options(relay.url));
  ASSERT_TRUE(rt.run(device.wait_online(15s)));
  std::vector<std::uint8_t> found;
  for (auto deadline = Clock::now() + 10s; found.empty() && Clock::now() < deadline;) {
    found = lookup(*asker, device.id());
    if (found.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(found.empty()) << "the relay knows no address of the device";
  auto checked = p2p::verify_address_record(found, device.id(), p2p::unix_now());
  ASSERT_TRUE(checked) << checked.error().message;
  rt.run(device.close());
}

// A household, an office or a carrier-grade NAT's pool address: forty devices behind one
// address, more than the share one address keeps once the relay is under pressure, come online
// through the relay as it ships, and each is found by its id.
TEST(RelayLimits, FortyDevicesBehindOneAddressAreAllOnlineAndFindable) {
  RelayProcess relay;
  constexpr int kDevices = 40;
  Runtime rt;
  std::vector<Endpoint> devices;
  for (int i = 0; i < kDevices; ++i)
    devices.push_back(*Endpoint::bind(rt.executor(), device_options(relay.url)));
  // Together, as they reconnect after a restart of the relay too; all within one 15 s.
  auto until = Clock::now() + 15s;
  auto left = [&] {
    return std::max(0ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  int online = 0;
  for (auto& d : devices) online += rt.run(d.wait_online(left())) ? 1 : 0;
  EXPECT_EQ(online, kDevices) << "devices behind one address were kept offline";
  auto asker = proven(relay.parsed, "127.0.0.2", SecretKey::generate());
  ASSERT_TRUE(asker);
  int found = 0;
  until = Clock::now() + 10s;
  for (auto& d : devices) found += await_record(*asker, d.id(), until).empty() ? 0 : 1;
  EXPECT_EQ(found, kDevices) << "devices behind one address could not be found by id";
  for (auto& d : devices) rt.run(d.close());
}

// Thirty-three machines holding proven idle connections of fresh keys, as many as each may (with
// the slots and shares scaled down, 33 shares of 4 are more than 128 slots, as 33 of 32 are more
// than the 1024 the relay ships with): a device still comes online, and stays online while they
// go on trying.
TEST(RelayLimits, ThirtyThreeAttackingMachinesLeaveRoomForADevice) {
  RelayProcess relay({"--max-clients", "128", "--max-per-address", "4"});
  constexpr int kMachines = 33;
  auto machine = [](int m) { return "127.0.1." + std::to_string(1 + m); };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int m = 0; m < kMachines; ++m)
    for (int i = 0; i < 32; ++i) {
      auto c = proven(relay.parsed, machine(m).c_str(), SecretKey::generate());
      if (!c) break;
      held.push_back(std::move(c));
    }
  ASSERT_GE(held.size(), 128u) << "the attack did not fill the relay";

  Runtime rt;
  auto device = *Endpoint::bind(rt.executor(), device_options(relay.url));
  auto start = Clock::now();
  ASSERT_TRUE(rt.run(device.wait_online(15s)))
      << "a device could not come online with 33 machines holding the slots";
  std::printf("online in %.0f ms with %zu connections held\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count(), held.size());
  // They go on: every machine tries again, keeping what it is let in.
  for (int round = 0; round < 3; ++round)
    for (int m = 0; m < kMachines; ++m)
      if (auto c = proven(relay.parsed, machine(m).c_str(), SecretKey::generate()))
        held.push_back(std::move(c));
  EXPECT_TRUE(device.online()) << "the device was pushed off by machines trying again";
  // And it is found by its id by someone who got in as well.
  auto asker = proven(relay.parsed, "127.0.0.2", SecretKey::generate());
  ASSERT_TRUE(asker) << "a machine holding nothing was kept out";
  EXPECT_FALSE(await_record(*asker, device.id()).empty());
  EXPECT_TRUE(device.online());
  rt.run(device.close());
}

// The thirty-three attacking machines again, over IPv6 and each on a /64 of its own, all of them
// in one home's /56 (which holds 256): they count as the one household they are, and a device
// elsewhere comes online.
TEST(RelayLimits, ThirtyThreeSlash64sOfOneSlash56LeaveRoomForADevice) {
  std::vector<std::string> attackers;
  for (int m = 1; m <= 33; ++m) {
    char a[64];
    std::snprintf(a, sizeof(a), "2001:db8:0:%x::1", m);
    attackers.push_back(a);
  }
  auto why = in_own_network(attackers, [&] {
    RelayProcess relay({"--listen", "[::1]:0", "--max-clients", "128", "--max-per-address", "4"});
    std::vector<std::unique_ptr<RawClient>> held;
    auto start = Clock::now();
    for (const auto& from : attackers)
      for (int i = 0; i < 32; ++i) {
        auto c = proven(relay.parsed, from.c_str(), SecretKey::generate());
        if (!c) break;
        held.push_back(std::move(c));
      }
    // One source's burst (32), then its rate (2 a second).
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(held.size(), static_cast<std::size_t>(32 + 2 * took + 1))
        << "one /56 opened " << held.size() << " connections in " << took << " s";
    Runtime rt;
    auto o = device_options(relay.url);
    o.bind_addresses = {{asio::ip::make_address("::1"), 0}};
    auto device = *Endpoint::bind(rt.executor(), std::move(o));
    EXPECT_TRUE(rt.run(device.wait_online(15s)))
        << "a device could not come online with 33 /64s of one /56 holding the slots";
    rt.run(device.close());
  });
  if (!why.empty()) BC_SKIP_UNLESS_CI() << why;
}

// Which connection a full relay closes to let another source in: of the source holding most,
// first one that has not proven a key, then the one idle longest; never one of a source that
// holds no more than the newcomer's would.
TEST(RelayLimits, AFullRelayShedsTheHandshakingThenTheIdlestOfTheSourceHoldingMost) {
  RelayProcess relay({"--max-clients", "4", "--max-per-address", "4"});
  // The older of the two keeps talking; the newer one is silent after its proof.
  auto a_key = SecretKey::generate();
  auto a_busy = proven(relay.parsed, "127.0.0.2", a_key);
  auto a_idle = proven(relay.parsed, "127.0.0.2", SecretKey::generate());
  ASSERT_TRUE(a_idle && a_busy);
  auto a_handshaking = challenged(relay.parsed, "127.0.0.2");  // TLS done, no proof yet
  auto b = proven(relay.parsed, "127.0.0.3", SecretKey::generate());
  ASSERT_TRUE(a_handshaking && b);
  auto open = [](RawClient& c) { return !closed_by_peer(c.tls->fd()); };
  // Closed by the relay once it has shed it; `c` stays open all the while when not.
  auto await_closed = [&](RawClient& c) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms))
      if (!open(c)) return true;
    return false;
  };

  auto c = proven(relay.parsed, "127.0.0.4", SecretKey::generate());
  ASSERT_TRUE(c) << "a source holding nothing was kept out of a full relay";
  EXPECT_TRUE(await_closed(*a_handshaking)) << "the connection without a proof was kept";
  EXPECT_TRUE(open(*a_idle) && open(*a_busy) && open(*b));

  std::this_thread::sleep_for(50ms);
  ASSERT_NO_THROW(lookup(*a_busy, a_key.public_key()));  // heard from just now
  auto d = proven(relay.parsed, "127.0.0.5", SecretKey::generate());
  ASSERT_TRUE(d) << "a source holding nothing was kept out while another held two";
  EXPECT_TRUE(await_closed(*a_idle)) << "the idlest connection was kept";
  EXPECT_TRUE(open(*a_busy) && open(*b) && open(*c));

  // Every source holds one: none gives up its only one for a newcomer.
  EXPECT_FALSE(challenged(relay.parsed, "127.0.0.6"));
  EXPECT_TRUE(open(*a_busy) && open(*b) && open(*c) && open(*d));
}

// An online device's neighbour (the same address) publishing one-shot keys, more than its address
// may keep, while the table is under pressure: the neighbour's records make room for each other,
// never the device's, whose key keeps its connection.
TEST(RelayLimits, ANeighboursOneShotRecordsLeaveAnOnlineDevicesRecord) {
  constexpr int kTable = 16, kPerAddress = 4;
  RelayProcess relay({"--max-records", std::to_string(kTable), "--records-per-address",
                      std::to_string(kPerAddress)});
  // Other machines fill half the table, where shares start to count.
  for (int m = 0; m < kTable / 2; ++m)
    ASSERT_NO_THROW(publish_from(relay.parsed, ("127.0.0." + std::to_string(40 + m)).c_str(),
                                 SecretKey::generate()));
  Runtime rt;
  auto device = *Endpoint::bind(rt.executor(), device_options(relay.url));
  ASSERT_TRUE(rt.run(device.wait_online(15s)));
  auto asker = proven(relay.parsed, "127.0.0.30", SecretKey::generate());
  ASSERT_TRUE(asker);
  ASSERT_FALSE(await_record(*asker, device.id()).empty());
  std::vector<SecretKey> neighbour;
  for (int k = 0; k < 3 * kPerAddress; ++k) {
    neighbour.push_back(SecretKey::generate());
    std::unique_ptr<RawClient> one_shot;
    ASSERT_NO_THROW(one_shot = publish_from(relay.parsed, "127.0.0.1", neighbour.back()));
    // It leaves, and waits until the relay has closed its side: the relay has seen it go before
    // the next one comes.
    ::shutdown(one_shot->tls->fd(), SHUT_WR);
    ASSERT_FALSE(one_shot->tls->read_frame());
  }
  EXPECT_FALSE(lookup(*asker, device.id()).empty())
      << "a neighbour's one-shot records pushed out an online device's";
  // The neighbour still keeps its share, its latest.
  EXPECT_FALSE(lookup(*asker, neighbour.back().public_key()).empty());
  EXPECT_TRUE(lookup(*asker, neighbour.front().public_key()).empty())
      << "the neighbour kept more than its share";
  rt.run(device.close());
}

// Three networks flooding the relay's UDP port with well-formed probes, many times what it
// answers in all in a second: a device elsewhere still has at least nine in ten of its probes
// answered.
TEST(RelayLimits, AProbeFloodFromThreeNetworksLeavesADeviceItsAnswers) {
  RelayProcess relay;
  asio::ip::udp::endpoint port(relay.parsed.address.address(), relay.parsed.address.port());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::vector<std::thread> floods;
  for (const char* from : {"127.0.1.1", "127.0.2.1", "127.0.3.1"})
    floods.emplace_back([&, from] {
      UdpSocket s(from);
      auto probe = p2p::detail::make_reflexive_probe({});
      while (!stop) {
        // Short bursts: what matters is the rate, not overflowing the relay's socket buffer,
        // which would drop the device's probes before the relay saw them.
        for (int i = 0; i < 8; ++i) s.send_to(port, probe);
        flooded += 8;
        std::this_thread::sleep_for(200us);
      }
    });
  std::this_thread::sleep_for(300ms);  // the flood is under way
  UdpSocket device("127.0.0.1");
  constexpr int kProbes = 40;
  int answered = 0;
  auto start = Clock::now();
  for (int i = 0; i < kProbes; ++i) {
    p2p::detail::ReflexiveNonce nonce{};
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = 0x5a;
    auto probe = p2p::detail::make_reflexive_probe(nonce);
    device.send_to(port, probe);
    for (auto until = Clock::now() + 250ms; Clock::now() < until;) {
      auto got = device.receive(50);
      if (!got) continue;
      auto a = p2p::detail::read_reflexive_answer(got->first.data(), got->first.size());
      if (a && a->nonce == nonce) {
        ++answered;
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : floods) t.join();
  std::printf("%d of %d probes answered under a flood of %.0f probes a second\n", answered, kProbes,
              static_cast<double>(flooded.load()) / (secs + 0.3));
  EXPECT_GE(answered * 10, kProbes * 9) << "the flood took the device's answers";
}

// How many of a device's 100 probes from `device_at` the relay's UDP `port` answers while
// `flooders` send probes to it as fast as they can, in batches; prints it with the flood's rate.
int probes_answered_under_a_batched_flood(const asio::ip::udp::endpoint& port,
                                          const std::vector<const char*>& flooders,
                                          const char* device_at) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flooded{0};
  std::vector<std::thread> floods;
  for (const char* from : flooders)
    floods.emplace_back([&, from] {
      UdpSocket s(from);
      auto probe = p2p::detail::make_reflexive_probe({});
      constexpr unsigned kBatch = 64;
      std::array<iovec, kBatch> iov;
      std::array<mmsghdr, kBatch> msgs{};
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {probe.data(), probe.size()};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(port.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(port.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      std::uint64_t n = 0;
      while (!stop) {
        int sent = ::sendmmsg(s.fd, msgs.data(), kBatch, 0);
        if (sent > 0) n += static_cast<unsigned>(sent);
      }
      flooded += n;
    });
  // The floods' answers are theirs to read or lose; the device reads only its own socket.
  std::this_thread::sleep_for(300ms);  // the flood is under way
  UdpSocket device(device_at);
  constexpr int kProbes = 100;
  std::atomic<int> answered{0};
  std::atomic<bool> sent_all{false};
  std::thread reading([&] {
    std::vector<bool> seen(kProbes);
    // After the last probe, until a second passes with no answer.
    for (int idle = 0; idle < (sent_all ? 20 : 1000000) && answered < kProbes;) {
      auto got = device.receive(50);
      if (!got) {
        if (sent_all) ++idle;
        continue;
      }
      idle = 0;
      auto a = p2p::detail::read_reflexive_answer(got->first.data(), got->first.size());
      if (!a || a->nonce[1] != 0x5b || a->nonce[0] >= kProbes || seen[a->nonce[0]]) continue;
      seen[a->nonce[0]] = true;
      ++answered;
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < kProbes; ++i) {
    p2p::detail::ReflexiveNonce nonce{};
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[1] = 0x5b;
    device.send_to(port, p2p::detail::make_reflexive_probe(nonce));
    std::this_thread::sleep_for(10ms);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sent_all = true;
  reading.join();
  stop = true;
  for (auto& t : floods) t.join();
  std::printf("%d of %d probes answered under a flood of %.0f probes a second\n", answered.load(),
              kProbes, static_cast<double>(flooded.load()) / (secs + 0.3));
  return answered;
}

// The same three networks sending as fast as they can, in batches, so that the relay's socket
// would fill many times over: which probes are answered is still the budgets' choice, so a device
// elsewhere has nearly all of its own answered, however fast this machine lets the floods send.
TEST(RelayLimits, AProbeFloodThatWouldFillTheSocketLeavesADeviceItsAnswers) {
  RelayProcess relay;
  // Two senders in each network, each from an address and socket of its own.
  int answered = probes_answered_under_a_batched_flood(
      {relay.parsed.address.address(), relay.parsed.address.port()},
      {"127.0.1.1", "127.0.1.2", "127.0.2.1", "127.0.2.2", "127.0.3.1", "127.0.3.2"}, "127.0.0.1");
  EXPECT_GE(answered, 90) << "the socket's queue, not the budgets, chose";
}

// The same over IPv6, where a network is a /56: three of them flood, from two /64s each.
TEST(RelayLimits, AProbeFloodThatWouldFillTheSocketLeavesADeviceItsAnswersOverIpv6) {
  const std::vector<std::string> flooders = {"2001:db8:1::1", "2001:db8:1:1::1",
                                             "2001:db8:2::1", "2001:db8:2:1::1",
                                             "2001:db8:3::1", "2001:db8:3:1::1"};
  const std::string device = "2001:db8:4::1";
  std::vector<std::string> addresses = flooders;
  addresses.push_back(device);
  auto why = in_own_network(addresses, [&] {
    RelayProcess relay({"--listen", "[" + device + "]:0"});
    std::vector<const char*> from;
    for (const auto& f : flooders) from.push_back(f.c_str());
    int answered = probes_answered_under_a_batched_flood(
        {relay.parsed.address.address(), relay.parsed.address.port()}, from, device.c_str());
    EXPECT_GE(answered, 90) << "the socket's queue, not the budgets, chose";
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

// A limit that does not read as one stops the relay at its start rather than leaving it without
// that limit.
TEST(RelayLimits, LimitsThatDoNotReadAreRefusedAtStart) {
  struct Case {
    std::vector<std::string> args;
    bool starts;
  } cases[] = {
      {{"--max-per-address", "0"}, false},
      {{"--max-clients", "-1"}, false},
      {{"--new-burst", "many"}, false},
      {{"--new-per-second", "-2"}, false},
      {{"--new-per-second", "1e3"}, false},
      {{"--handshake-timeout", "0"}, false},
      {{"--handshake-timeout", "nan"}, false},
      {{"--idle-timeout", "inf"}, false},
      {{"--idle-timeout", "100000"}, false},
      {{"--max-records", "0"}, false},
      {{"--records-per-address", ""}, false},
      {{"--new-per-second", "0.5", "--handshake-timeout", "2.5", "--idle-timeout", "0.25"}, true},
      {{"--new-per-second", "0", "--max-records", "1", "--records-per-address", "1"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{BC_RELAY_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    Child relay(args);
    auto line = relay.line(10s);
    EXPECT_EQ(line && line->starts_with("relay://"), c.starts) << shown;
    auto status = relay.terminate();
    ASSERT_TRUE(status) << shown;
    if (!c.starts) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
          << shown << "ended with status " << *status;
    }
  }
}

}  // namespace
}  // namespace bc::relay
