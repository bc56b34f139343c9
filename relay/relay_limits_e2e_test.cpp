// The relay's limits against clients that behave as an attacker would, with the relay as its own
// process on loopback: idle connections of freshly made keys, connections that never finish
// their handshake, and floods of one-shot address records. Other loopback addresses (127.0.0.2
// and up) stand for other machines; the real devices connect from 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/address_record.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_protocol.hpp"
#include "p2p/testing/support.hpp"
#include "relay/testing/raw_client.hpp"

namespace bc::relay {
namespace {

using namespace std::chrono_literals;
using p2p::Endpoint;
using p2p::EndpointOptions;
using p2p::RelayFrame;
using p2p::SecretKey;
using p2p::testing::Child;
using p2p::testing::Runtime;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> extra = {}) : child_(args(std::move(extra))) {
    auto line = child_.line();
    if (!line || !line->starts_with("relay://"))
      throw std::runtime_error("the relay did not start");
    url = *line;
    parsed = *p2p::parse_relay_url(url);
  }
  ~RelayProcess() { child_.terminate(); }
  std::string url;
  p2p::RelayUrl parsed;

 private:
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{BC_RELAY_BINARY, "--listen", "127.0.0.1:0", "--max-rate", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Child child_;
};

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

EndpointOptions device_options(const std::string& relay_url) {
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls = {relay_url};
  o.hole_punching = false;
  return o;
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
// gets only its own share; a device elsewhere still comes online.
TEST(RelayLimits, IdleProvenConnectionsFromOneAddressLeaveRoomForDevices) {
  RelayProcess relay;
  constexpr int kAttempts = 1024;  // every slot the relay has
  constexpr int kPerAddress = 32;  // the documented default share of one address
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kAttempts; ++i)
    if (auto c = proven(relay.parsed, "127.0.0.2", SecretKey::generate()))
      held.push_back(std::move(c));
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kPerAddress))
      << "one address held more than its share";

  Runtime rt;
  auto device = *Endpoint::bind(rt.executor(), device_options(relay.url));
  EXPECT_TRUE(rt.run(device.wait_online(15s)))
      << "a device could not come online with the attacker's connections held";
  // Another machine is not held back by the first one's share either.
  EXPECT_TRUE(proven(relay.parsed, "127.0.0.3", SecretKey::generate()))
      << "a second address was turned away";
  rt.run(device.close());
}

TEST(RelayLimits, ConnectionsPerAddressAreCappedAndTheirRateLimited) {
  {
    RelayProcess relay({"--max-per-address", "3", "--new-burst", "100"});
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
// lookup is answered after the publication, frames being handled in order).
void publish_from(const p2p::RelayUrl& url, const char* from, const SecretKey& key) {
  auto c = proven(url, from, key);
  if (!c) throw std::runtime_error(std::string("turned away from ") + from);
  p2p::PeerAddress a;
  a.id = key.public_key();
  a.direct_addresses = {{asio::ip::make_address("127.0.0.1"), 9}};
  if (!c->tls->write_frame(RelayFrame::publish, p2p::sign_address_record(key, a, p2p::unix_now())))
    throw std::runtime_error("cannot publish");
  if (lookup(*c, key.public_key()).empty()) throw std::runtime_error("the record was not kept");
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

  // One machine publishing more than its share keeps only its latest; the others' stay.
  std::vector<SecretKey> greedy;
  for (int k = 0; k < kPerAddress + 2; ++k) {
    greedy.push_back(SecretKey::generate());
    ASSERT_NO_THROW(publish_from(relay.parsed, "127.0.0.20", greedy.back()));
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
