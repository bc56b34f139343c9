// The relay server in this process, with hand-made clients on loopback: forwarding by id and
// the per-client queue limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "p2p/address_record.hpp"
#include "relay/relay_server.hpp"
#include "relay/testing/raw_client.hpp"

namespace bc::relay {
namespace {

using p2p::RelayFrame;
using p2p::SecretKey;
using testing::RawClient;

std::unique_ptr<RelayServer> start_server(std::size_t max_queued) {
  RelayServerOptions o(SecretKey::generate());
  o.max_rate = 0;
  o.max_queued = max_queued;
  auto s = RelayServer::start(std::move(o));
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

std::unique_ptr<RawClient> authenticated(const RelayServer& server, const SecretKey& key) {
  auto c = std::make_unique<RawClient>(*p2p::parse_relay_url(server.url()));
  if (!c->prove(key)) throw std::runtime_error("not accepted");
  return c;
}

TEST(RelayServer, ForwardsByIdWithTheSourceIdAndDropsForUnknownIds) {
  auto server = start_server(1 << 20);
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = authenticated(*server, ka);
  auto b = authenticated(*server, kb);
  std::vector<std::uint8_t> dgram(1200, 0xab);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::send, kb.public_key().bytes(), dgram));
  auto f = b->tls->read_frame();
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->type, RelayFrame::receive);
  ASSERT_EQ(f->payload.size(), 32 + dgram.size());
  auto a_id = ka.public_key();
  EXPECT_TRUE(std::equal(a_id.bytes().begin(), a_id.bytes().end(), f->payload.begin()));
  EXPECT_TRUE(std::equal(dgram.begin(), dgram.end(), f->payload.begin() + 32));

  auto nobody = SecretKey::generate().public_key();
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::send, nobody.bytes(), dgram));
  // A round trip through b proves the relay has handled the datagram before it.
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::send, kb.public_key().bytes(), dgram));
  ASSERT_TRUE(b->tls->read_frame());
  // The count follows the hand-over to b's queue, so b may read the frame a moment before it.
  auto st = server->stats();
  for (int i = 0; i < 500 && st.forwarded < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = server->stats();
  }
  EXPECT_EQ(st.forwarded, 2u);
  EXPECT_EQ(st.dropped, 1u);
  EXPECT_EQ(st.authenticated, 2u);
}

// The socket's time limit holds: a client that never answers the challenge is let go once the
// handshake time is up, rather than holding its thread for good.
TEST(RelayServer, LetsGoOfAClientThatNeverProvesItsKey) {
  RelayServerOptions o(SecretKey::generate());
  o.max_rate = 0;
  o.handshake_timeout = std::chrono::milliseconds(300);
  auto server = RelayServer::start(std::move(o));
  ASSERT_TRUE(server) << server.error().message;
  RawClient silent(*p2p::parse_relay_url((*server)->url()));
  const auto start = std::chrono::steady_clock::now();
  auto f = silent.tls->read_frame();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, p2p::ErrorCode::connection_closed) << f.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the relay kept waiting for the proof";
  // The session shuts its socket inside the timed-out read, so the client can see the end before
  // the server has counted the refusal: wait for the count rather than read it once.
  auto st = (*server)->stats();
  for (int i = 0; i < 500 && st.refused < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = (*server)->stats();
  }
  EXPECT_EQ(st.refused, 1u);
}

TEST(RelayServer, DropsBeyondTheQueueOfAClientThatDoesNotReadAndKeepsServingIt) {
  constexpr std::size_t kCap = 64 * 1024;
  auto server = start_server(kCap);
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = authenticated(*server, ka);
  auto b = authenticated(*server, kb);
  // Far more than the cap plus what the kernel buffers between the relay and b can hold.
  constexpr int kCount = 40'000;
  std::vector<std::uint8_t> dgram(1000, 0x11);
  std::vector<std::uint8_t> packed;
  for (int i = 0; i < kCount; ++i) {
    p2p::append_relay_frame(packed, RelayFrame::send, kb.public_key().bytes(), dgram);
    if (packed.size() > 32 * 1024) {
      ASSERT_TRUE(a->tls->write(packed));
      packed.clear();
    }
  }
  ASSERT_TRUE(a->tls->write(packed));
  // Wait until the relay has decided about every datagram of the flood.
  for (;;) {
    auto st = server->stats();
    if (st.forwarded + st.dropped >= static_cast<std::uint64_t>(kCount)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto st = server->stats();
  EXPECT_GT(st.dropped, 0u) << "nothing was dropped for a client that does not read";
  // b now gets exactly what was forwarded, whole and in order of arrival.
  for (std::uint64_t i = 0; i < st.forwarded; ++i) {
    auto f = b->tls->read_frame();
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_EQ(f->type, RelayFrame::receive);
    ASSERT_EQ(f->payload.size(), 32 + dgram.size());
  }
  // Once it reads again it is served again: a datagram from a third client comes through.
  auto kc = SecretKey::generate();
  auto c = authenticated(*server, kc);
  ASSERT_TRUE(c->tls->write_frame(RelayFrame::send, kb.public_key().bytes(), dgram));
  auto f = b->tls->read_frame();
  ASSERT_TRUE(f) << f.error().message;
  auto c_id = kc.public_key();
  EXPECT_TRUE(std::equal(c_id.bytes().begin(), c_id.bytes().end(), f->payload.begin()));
  EXPECT_EQ(server->stats().dropped, st.dropped);
}

TEST(RelayServer, ANewConnectionWithTheSameIdReplacesTheOld) {
  auto server = start_server(1 << 20);
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = authenticated(*server, ka);
  auto old_b = authenticated(*server, kb);
  auto new_b = authenticated(*server, kb);
  EXPECT_FALSE(old_b->tls->read_frame()) << "the replaced connection stays open";
  std::vector<std::uint8_t> dgram(100, 1);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::send, kb.public_key().bytes(), dgram));
  auto f = new_b->tls->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 132u);
}

TEST(RelayServer, StopClosesEveryClient) {
  auto server = start_server(1 << 20);
  auto a = authenticated(*server, SecretKey::generate());
  RawClient unproven(*p2p::parse_relay_url(server->url()));
  server->stop();
  EXPECT_FALSE(a->tls->read_frame());
  EXPECT_FALSE(unproven.tls->read_frame());
}

// Asks the relay for `id`'s record over a raw client: the record bytes, empty when there is none.
std::vector<std::uint8_t> lookup(RawClient& c, const p2p::EndpointId& id, std::uint8_t number = 7) {
  std::array<std::uint8_t, 4> n{0, 0, 0, number};
  if (!c.tls->write_frame(RelayFrame::lookup, n, id.bytes())) throw std::runtime_error("write");
  auto f = c.tls->read_frame();
  if (!f || f->type != RelayFrame::record || f->payload.size() < 4 ||
      !std::equal(n.begin(), n.end(), f->payload.begin()))
    throw std::runtime_error("no answer to the lookup");
  return {f->payload.begin() + 4, f->payload.end()};
}

p2p::PeerAddress address_of(const SecretKey& k, unsigned short port) {
  p2p::PeerAddress a;
  a.id = k.public_key();
  a.direct_addresses = {{asio::ip::make_address("127.0.0.1"), port}};
  return a;
}

TEST(RelayServer, KeepsTheRecordAClientPublishesForItselfAndAnswersLookups) {
  auto server = start_server(1 << 20);
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = authenticated(*server, ka);
  auto b = authenticated(*server, kb);
  EXPECT_TRUE(lookup(*b, ka.public_key()).empty()) << "a record before any was published";

  auto now = p2p::unix_now();
  auto rec = p2p::sign_address_record(ka, address_of(ka, 4000), now);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::publish, rec));
  // The relay handles a's frames in order: a's own lookup answered means the record is in.
  EXPECT_EQ(lookup(*a, ka.public_key()), rec);
  EXPECT_EQ(lookup(*b, ka.public_key(), 9), rec);

  // An older record (a replay) does not replace the newer one; a newer one does.
  auto older = p2p::sign_address_record(ka, address_of(ka, 4001), now - 60);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::publish, older));
  EXPECT_EQ(lookup(*a, ka.public_key()), rec);
  auto newer = p2p::sign_address_record(ka, address_of(ka, 4002), now + 1);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::publish, newer));
  EXPECT_EQ(lookup(*a, ka.public_key()), newer);
  EXPECT_EQ(server->stats().records_published, 2u);
}

// Asked for its own key, the relay names where it listens, in a record it signs itself, and never
// one someone else holding its key published there.
TEST(RelayServer, AnswersALookupOfItsOwnKeyWithWhereItListens) {
  auto key = SecretKey::generate();
  RelayServerOptions o(key);
  o.max_rate = 0;
  auto started = RelayServer::start(std::move(o));
  ASSERT_TRUE(started) << started.error().message;
  auto& server = **started;
  auto asker = authenticated(server, SecretKey::generate());
  // A second holder of the key, proving it to this relay and naming an address of its choosing.
  auto second = authenticated(server, key);
  const asio::ip::udp::endpoint chosen(asio::ip::make_address("198.51.100.1"), 9);
  const auto now = p2p::unix_now();
  ASSERT_TRUE(second->tls->write_frame(
      RelayFrame::publish,
      p2p::sign_address_record(key, p2p::PeerAddress{key.public_key(), std::nullopt, {chosen}},
                               now + 1)));
  (void)lookup(*second, key.public_key());  // its publication handled
  for (int ask = 0; ask < 2; ++ask) {
    auto record = p2p::verify_address_record(lookup(*asker, key.public_key()), key.public_key(),
                                             p2p::unix_now());
    ASSERT_TRUE(record) << record.error().message;
    const asio::ip::udp::endpoint listening(server.local().address(), server.local().port());
    EXPECT_EQ(record->address.direct_addresses, std::vector{listening});
    EXPECT_FALSE(record->address.relay_url);
  }
}

TEST(RelayServer, RefusesRecordsThatAreNotTheSendersOwnFreshAndSigned) {
  auto server = start_server(1 << 20);
  auto victim = SecretKey::generate(), attacker = SecretKey::generate();
  auto a = authenticated(*server, attacker);
  auto now = p2p::unix_now();
  auto bent = p2p::sign_address_record(victim, address_of(victim, 4000), now);
  bent[40] ^= 1;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
  } cases[] = {
      {"the victim's genuine record, sent by someone else",
       p2p::sign_address_record(victim, address_of(victim, 4000), now)},
      {"an altered record", bent},
      {"garbage", std::vector<std::uint8_t>(100, 0x42)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(a->tls->write_frame(RelayFrame::publish, c.record));
    EXPECT_TRUE(lookup(*a, victim.public_key()).empty()) << c.what;
  }
  auto stale = p2p::sign_address_record(attacker, address_of(attacker, 4000),
                                        now - p2p::kAddressRecordLifetime.count() - 10);
  ASSERT_TRUE(a->tls->write_frame(RelayFrame::publish, stale));
  EXPECT_TRUE(lookup(*a, attacker.public_key()).empty()) << "a stale record";
  EXPECT_EQ(server->stats().records_refused, 4u);
  EXPECT_EQ(server->stats().records_published, 0u);
}

// The table full, the record stored longest ago goes; a device that republishes is stored anew
// and so outlives one-shot keys published after its first record. One address keeps its share.
TEST(RelayServer, EvictsTheOldestRecordWhenFullAndHoldsEachAddressToItsShare) {
  RelayServerOptions o(SecretKey::generate());
  o.max_rate = 0;
  o.max_records = 4;
  o.records_per_address = 2;
  auto started = RelayServer::start(std::move(o));
  ASSERT_TRUE(started) << started.error().message;
  auto& server = **started;
  auto url = *p2p::parse_relay_url(server.url());
  auto now = p2p::unix_now();
  // Publishes from `from` under a fresh key (or `key`), and returns the key once the relay has it.
  auto publish = [&](const char* from, std::optional<SecretKey> key = std::nullopt) {
    SecretKey k = key ? *key : SecretKey::generate();
    RawClient c(url, from);
    if (!c.prove(k)) throw std::runtime_error("not accepted");
    if (!c.tls->write_frame(RelayFrame::publish,
                            p2p::sign_address_record(k, address_of(k, 4000), now)))
      throw std::runtime_error("write");
    if (lookup(c, k.public_key()).empty()) throw std::runtime_error("not kept");
    return k;
  };
  auto device = publish("127.0.0.2");
  auto first = publish("127.0.0.3");
  auto second = publish("127.0.0.4");
  publish("127.0.0.2", device);  // its republish, a few minutes on
  auto third = publish("127.0.0.5");
  auto fourth = publish("127.0.0.6");  // the table is full: the oldest, `first`, goes
  auto asker = authenticated(server, SecretKey::generate());
  EXPECT_TRUE(lookup(*asker, first.public_key()).empty()) << "the oldest record was kept";
  for (const auto* k : {&device, &second, &third, &fourth})
    EXPECT_FALSE(lookup(*asker, k->public_key()).empty()) << k->public_key().to_hex();

  // A third record from 127.0.0.2 takes the place of that address's own oldest, the device's.
  auto a1 = publish("127.0.0.2");
  auto a2 = publish("127.0.0.2");
  EXPECT_TRUE(lookup(*asker, device.public_key()).empty());
  EXPECT_FALSE(lookup(*asker, a1.public_key()).empty());
  EXPECT_FALSE(lookup(*asker, a2.public_key()).empty());
  auto st = server.stats();
  EXPECT_EQ(st.records_published, 8u);
  EXPECT_EQ(st.records_evicted, 3u);  // first; second (the table full again); the device
  EXPECT_EQ(st.records_refused, 0u);
}

// A source is what one household may hold: an IPv4 address, or an IPv6 /56 (a home is given a
// /56, and the 256 /64s in it cost whoever has it nothing).
TEST(RelayServer, SourcesAreIpv4AddressesAndIpv6Slash56s) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", true},
      {"198.51.100.7", "198.51.100.8", false},
      {"2001:db8:0:1::1", "2001:db8:0:1::2", true},
      {"2001:db8:0:1::1", "2001:db8:0:2::1", true},   // another /64 of the same /56
      {"2001:db8:0:1::1", "2001:db8:0:ff::1", true},  // the last of them
      {"2001:db8:0:1::1", "2001:db8:0:100::1", false},
      {"::ffff:198.51.100.7", "198.51.100.7", true},
      {"::ffff:198.51.100.7", "198.51.100.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_of(asio::ip::make_address(c.a)) == source_of(asio::ip::make_address(c.b)),
              c.same)
        << c.a << " and " << c.b;
}

}  // namespace
}  // namespace bc::relay
