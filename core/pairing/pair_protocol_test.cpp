/*
 * Exercises the pairing exchange at three levels: the JSON writers and readers alone, the expiry
 * arithmetic, and whole exchanges over loopback connections. In the last group a fixture runs the
 * showing side behind a router, and each request passes from the requester endpoint through the
 * shared code slot into the contact store and the notification channel, where the tests read the
 * results. The requesting side is also run against answerers that stay silent or send a scripted
 * reply. The code slot and the wait timings are process-wide, so whatever a test sets there has to
 * be undone before the next one.
 */
#include "core/pairing/pair_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/addressing/endpoint_address.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"
#include "core/pairing/pairing_slot.hpp"
#include "core/pairing/show_code.hpp"
#include "core/testing/test_keys.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/in_flight.hpp"

namespace bc::core::pairing {

using engine::Result;

namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, and a freshly generated key gives each endpoint its own
// id, so several can live in one test. A failed bind throws because gtest's ASSERT macros cannot
// be used in a function that returns a value.
p2p::Endpoint loopback_endpoint() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                      std::move(options));
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

TEST(PairMessagesTest, WritersUseFieldOrderAndNullForNoError) {
  EXPECT_EQ(write_pair_request_json({"Desk \"1\"", "qzaddr", "abc"}),
            R"({"name":"Desk \"1\"","addr":"qzaddr","nonce":"abc"})");
  EXPECT_EQ(write_pair_reply_json({true, "Ä", "qzaddr", std::nullopt}),
            R"({"ok":true,"name":"Ä","addr":"qzaddr","error":null})");
  EXPECT_EQ(
      write_pair_reply_json({false, "", "", std::string(kNoCodeShown)}),
      R"({"ok":false,"name":"","addr":"","error":"no pairing code is being shown on that device"})");
}

TEST(PairMessagesTest, ReadersAcceptOrdersExtrasAndArraysAndRefuseTheRest) {
  // The array form has no names to match, so its length must be exact: two or four values are
  // refused. In the object form a repeated name matters only for known members; "x" may appear
  // twice, and a null is not taken for a string.
  const std::pair<const char*, bool> requests[] = {
      {R"({"name":"n","addr":"a","nonce":"k"})", true},
      {R"( {"nonce":"k","x":{"y":1},"addr":"a","name":"n"} )", true},
      {R"(["n","a","k"])", true},
      {R"(["n","a"])", false},
      {R"(["n","a","k","z"])", false},
      {R"({"name":"n","addr":"a"})", false},
      {R"({"name":"n","name":"m","addr":"a","nonce":"k"})", false},
      // Skipped members are skipped whatever they hold, a key given twice among them included.
      {R"({"name":"n","addr":"a","nonce":"k","x":{"y":1,"y":2}})", true},
      {R"({"x":1,"name":"n","x":[{"z":0,"z":0}],"addr":"a","nonce":"k"})", true},
      {R"({"name":null,"addr":"a","nonce":"k"})", false},
      {R"({"name":"n","addr":"a","nonce":"k"} x)", false},
      {"", false},
  };
  for (const auto& [text, ok] : requests) {
    EXPECT_EQ(read_pair_request_json(text).has_value(), ok) << text;
  }
  // The two forms differ on a missing error: the object may leave it out, but the array needs all
  // four values, with null in the last place. A second "error" is refused even when the first was
  // null.
  const std::pair<const char*, bool> replies[] = {
      {R"({"ok":false,"name":"","addr":""})", true},
      {R"({"ok":true,"name":"n","addr":"a","error":null})", true},
      {R"([false,"","","why"])", true},
      {R"([false,"","",null])", true},
      {R"([false,"",""])", false},
      {R"({"ok":true,"name":"n"})", false},
      {R"({"ok":"yes","name":"n","addr":"a"})", false},
      {R"({"ok":true,"name":"n","addr":"a","error":5})", false},
      {R"({"ok":true,"name":"n","addr":"a","v":{"w":1,"w":1},"v":2})", true},
      {R"({"ok":true,"ok":true,"name":"n","addr":"a"})", false},
      {R"({"ok":false,"name":"","addr":"","error":null,"error":"x"})", false},
  };
  for (const auto& [text, ok] : replies) {
    EXPECT_EQ(read_pair_reply_json(text).has_value(), ok) << text;
  }
  // Checks that the fourth array value really lands in the error field, which the table above,
  // looking only at success, would not show.
  auto refused = read_pair_reply_json(R"([false,"","","why"])");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "why");
}

// The expiry is a point on the steady clock, so setting the wall clock back a day does not keep
// a 30 s code on show for a day.
TEST(PairExpiryTest, ShortLifetimesBecomeThirtySecondsAndHugeOnesAreRefused) {
  using namespace std::chrono;
  const steady_clock::time_point now = steady_clock::now();
  // Lifetimes are raised to at least 30 seconds and otherwise kept: 1 becomes 30, while 31 stays
  // 31.
  for (const auto& [ttl, expected] :
       {std::pair<std::uint64_t, int>{0, 30}, {1, 30}, {30, 30}, {31, 31}, {300, 300}}) {
    auto at = pairing_expiry(now, ttl);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at - now, seconds(expected)) << ttl;
  }
  // The second value still fits a signed 64-bit count of seconds, so a range check on that
  // conversion alone would let it through; both must give no expiry instead of a wrapped one.
  EXPECT_FALSE(pairing_expiry(now, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(pairing_expiry(now, std::numeric_limits<std::int64_t>::max()));
}

// The showing side on an endpoint of its own, serving serve_pair_request; the requester is
// another endpoint. Both share this process's data directory and PAIRING_CODE.
class PairServingTest : public ::testing::Test {
 protected:
  // The router is started last, once the pair routine is registered. The routine captures nothing
  // and owns its connection, so it does not depend on the fixture's lifetime; it only turns the
  // engine's error into the transport's error type.
  PairServingTest()
      : answerer_(loopback_endpoint()), requester_(loopback_endpoint()), router_(answerer_) {
    router_.accept(
        std::string(kPairAlpn), [](p2p::Connection c) -> asio::awaitable<p2p::Result<void>> {
          auto served = co_await serve_pair_request(std::move(c));
          if (!served)
            co_return p2p::fail(p2p::ErrorCode::io, std::string(served.error().message()));
          co_return p2p::Result<void>{};
        });
    router_.start();
  }
  // The code slot outlives the fixture, so it is emptied here; a code left on show would break a
  // later test that expects none. The router stops before the endpoint it serves is closed.
  ~PairServingTest() override {
    stop_pairing_code();
    router_.stop();
    engine::block_on(answerer_.close());
    engine::block_on(requester_.close());
  }
  // Shows a code; the receiving end of its notifications.
  PairedReceiver show(std::string secret, std::chrono::steady_clock::time_point expires_at) {
    // The code keeps its own copy of the sender, so the channel stays usable after this function
    // returns. The expiry is taken as given, without the 30 second minimum, which lets a test show
    // a code that has already run out.
    auto [sender, receiver] = engine::make_bounded_channel<PairedDevice>(8);
    put_pairing_code(
        PairingCode{Secret(std::move(secret)), "Desk", "qzaddr-desk", sender, expires_at});
    return receiver;
  }
  Result<PairOutcome> request(PairRequest r) {
    return engine::block_on(request_pairing(requester_, answerer_.address(), std::move(r)));
  }
  std::string own_code() const { return addressing::address_code_of(requester_.address()); }
  std::vector<contacts::Contact> devices() {
    // A failed read is reported and then yields an empty list, so callers can check the size
    // without handling an error.
    auto list = contacts::list_contacts(*engine::history_db_path(), contacts::kDeviceKind);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<contacts::Contact>{};
  }

  // Declared first so that the temporary data directory exists before the endpoints and router are
  // built and is destroyed after them.
  engine::testing::TempDataDir data_;
  p2p::Endpoint answerer_;
  p2p::Endpoint requester_;
  p2p::Router router_;
};

TEST_F(PairServingTest, AcceptedRequestStoresTheRequesterAndNotifiesOnce) {
  auto events = show("0123456789abcdef0123", std::chrono::steady_clock::now() + 60s);
  auto outcome = request({"  Laptop  ", own_code(), "0123456789abcdef0123"});
  ASSERT_TRUE(outcome) << outcome.error().full_text();
  EXPECT_TRUE(outcome->reply.ok);
  EXPECT_EQ(outcome->reply.name, "Desk");
  EXPECT_EQ(outcome->reply.addr, "qzaddr-desk");
  EXPECT_EQ(outcome->reply.error, std::nullopt);
  EXPECT_EQ(outcome->remote_device_id, answerer_.id().to_hex());
  auto note = engine::block_on(events.receive_for(5s));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->name, "  Laptop  ");  // as sent; the store trims
  // The notification repeats the address code the requester sent, since it names the proven id,
  // whereas the store keeps the id itself in hex.
  EXPECT_EQ(note->device_id, own_code());
  const auto stored = devices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Laptop");
  EXPECT_EQ(stored[0].canonical_id, requester_.id().to_hex());

  // A blank name is stored as "Device"; an address code of a third device is not believed.
  auto again = request({" ", testing::key_code(7), "0123456789abcdef0123"});
  // No new code was shown in between, so this also proves that a successful pairing leaves the
  // code on show for further devices.
  ASSERT_TRUE(again);
  auto second = engine::block_on(events.receive_for(5s));
  ASSERT_TRUE(second);
  // Reading "Device" here also shows that the first request sent a single notification; a
  // duplicate would arrive first and still carry "  Laptop  ".
  EXPECT_EQ(second->name, "Device");
  EXPECT_EQ(second->device_id, requester_.id().to_hex());
  // Still one contact: the proven id is the same as before, so the second pairing renames the
  // existing entry.
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].name, "Device");
}

TEST_F(PairServingTest, RefusalsForNoCodeAWrongSecretAndAnExpiredCode) {
  // A refusal is a successful exchange whose reply says no, so the outcome itself must hold a
  // value; the reason is read from the reply's error.
  auto refused = [&](std::string nonce) {
    auto outcome = request({"Laptop", own_code(), std::move(nonce)});
    EXPECT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_FALSE(outcome->reply.ok);
    EXPECT_EQ(outcome->reply.name, "");
    return outcome->reply.error.value_or("<none>");
  };
  EXPECT_EQ(refused("0123456789abcdef0123"), kNoCodeShown);
  auto events = show("0123456789abcdef0123", std::chrono::steady_clock::now() + 60s);
  // The secret has 20 characters. The cases are an empty nonce, one of 19, one of 21, and one of
  // the right length that differs only in its last character, so both the length check and the
  // comparison are reached.
  for (const char* wrong :
       {"", "0123456789abcdef012", "0123456789abcdef01234", "0123456789abcdef0124"}) {
    EXPECT_EQ(refused(wrong), kCodeExpired) << wrong;
  }
  {
    // The lock is confined to this block because serving the next request takes the same mutex;
    // holding it across that request would stall the answer.
    std::lock_guard lock(PAIRING_CODE.mutex);
    EXPECT_TRUE(PAIRING_CODE.code.has_value());  // a wrong secret leaves the code on show
  }
  // An expiry of now is already reached when the request arrives, so no sleep is needed. The
  // correct secret still gets the no-code refusal, as expiry is decided before the nonce is
  // compared.
  show("0123456789abcdef0123", std::chrono::steady_clock::now());
  EXPECT_EQ(refused("0123456789abcdef0123"), kNoCodeShown);
  {
    std::lock_guard lock(PAIRING_CODE.mutex);
    EXPECT_FALSE(PAIRING_CODE.code.has_value());  // found expired, dropped
  }
  EXPECT_TRUE(devices().empty());
}

TEST_F(PairServingTest, RequestingOwnCodeAndSilentAnswerersFail) {
  auto own = engine::block_on(request_pairing(requester_, requester_.address(), {"a", "b", "c"}));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "could not reach the other device");

  // A device that accepts the protocol but never answers.
  p2p::Endpoint mute = loopback_endpoint();
  p2p::Router mute_router(mute);
  mute_router.accept(std::string(kPairAlpn),
                     [](p2p::Connection c) -> asio::awaitable<p2p::Result<void>> {
                       (void)co_await c.closed();
                       co_return p2p::Result<void>{};
                     });
  mute_router.start();
  PairTimings quick;
  // Only the wait for the reply is shortened, from 20 seconds to 300 ms; connecting keeps its full
  // allowance, so the failure comes from the silent answerer. The defaults are restored before the
  // assertions, which may leave the test early.
  quick.read_reply = 300ms;
  pair_testing::set_timings(quick);
  auto silent = engine::block_on(request_pairing(requester_, mute.address(), {"a", "b", "c"}));
  pair_testing::set_timings(std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "the other device did not finish pairing");
  mute_router.stop();
  engine::block_on(mute.close());
}

// Names that the name rule refuses for one's own device, as another device may still send them.
std::vector<std::string> odd_names() {
  // The longest name still fits the read limit of 16384 bytes: with two added spaces, 32 bytes of
  // JSON around the values and a 20-byte secret it comes to 16054, leaving 330 for the address
  // code.
  return {"Lap\ntop", "\x1b[31mred", "Desk\xC2\x9B", std::string(65, 'a'), std::string(16000, 'a')};
}

// The requester's name is stored as it came (trimmed by the contact store) and told to the page
// as sent: what a device may call itself is for that device to check.
TEST_F(PairServingTest, ARequesterIsStoredUnderTheNameItSent) {
  auto events = show("0123456789abcdef0123", std::chrono::steady_clock::now() + 60s);
  for (const auto& name : odd_names()) {
    SCOPED_TRACE(name.substr(0, 20));
    auto outcome = request({" " + name + " ", own_code(), "0123456789abcdef0123"});
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_TRUE(outcome->reply.ok);
    auto note = engine::block_on(events.receive_for(5s));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->name, " " + name + " ");
    const auto stored = devices();
    // All rounds come from one device, so the list stays at one entry whose name is replaced each
    // time.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, name);
  }
}

// Taking the connection by value keeps it in the coroutine's own frame for as long as the wait
// lasts.
asio::awaitable<p2p::Result<p2p::CloseInfo>> wait_closed(p2p::Connection connection) {
  co_return co_await connection.closed();
}

// A device that takes any request, answers with the scripted reply and notes how the
// connection was closed.
class ScriptedAnswerer {
 public:
  ScriptedAnswerer() : endpoint_(loopback_endpoint()), router_(endpoint_) {
    router_.accept(std::string(kPairAlpn),
                   [this](p2p::Connection c) -> asio::awaitable<p2p::Result<void>> {
                     // Marks this coroutine as running until it returns; the destructor waits for
                     // that, because the body uses members through the captured pointer.
                     auto running = in_flight_.enter();
                     auto stream = co_await c.accept_bi();
                     if (!stream) co_return p2p::Result<void>{};
                     (void)co_await stream->read_to_end(PAIR_READ_LIMIT);
                     // A local copy, so the mutex is not held across the writes below and the span
                     // handed to them stays valid even if a new reply is set meanwhile.
                     const std::string reply = this->reply();
                     (void)co_await stream->write_all(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
                     (void)co_await stream->finish();
                     auto waiting = wait_closed(c);
                     auto closed = co_await engine::with_timeout(15s, std::move(waiting));
                     std::lock_guard lock(mutex_);
                     // The outer check is for the timeout, the inner for the wait's own result.
                     // Either failure still records a default entry, so positions in the list keep
                     // matching the order of the connections.
                     closes_.push_back(closed && *closed ? **closed : p2p::CloseInfo{});
                     co_return p2p::Result<void>{};
                   });
    router_.start();
  }
  // Stopping the router and closing the endpoint come first so that routines still waiting on a
  // connection can end; only then is it checked that none is left using the members.
  ~ScriptedAnswerer() {
    router_.stop();
    engine::block_on(endpoint_.close());
    EXPECT_TRUE(in_flight_.wait_idle());
  }
  void answer(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::string reply() {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  // The close of the n-th connection, waiting a little for it.
  std::optional<p2p::CloseInfo> close(std::size_t n) {
    // The requester may return before this side has noted the close, hence the polling: 500 rounds
    // of 20 ms, about 10 seconds at most. The lock is released before each sleep so the routine
    // can add its entry.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (closes_.size() > n) return closes_[n];
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  p2p::PeerAddress address() const { return endpoint_.address(); }

 private:
  p2p::Endpoint endpoint_;
  p2p::Router router_;
  std::mutex mutex_;
  std::string reply_;                   // guarded by mutex_
  std::vector<p2p::CloseInfo> closes_;  // guarded by mutex_
  p2p::testing::InFlight in_flight_;
};

// The requesting side returns any reply it could read, whatever name it carries (storing it is
// the caller's, where a blank one is refused), and closes as "paired" whenever it read one.
TEST_F(PairServingTest, TheRequesterReturnsEveryParsedReplyAndClosesAsPaired) {
  ScriptedAnswerer answerer;
  auto names = odd_names();
  names.push_back("   ");
  // Counts connections across the whole test, as the answerer keeps its closes in one growing
  // list.
  std::size_t n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    answerer.answer(write_pair_reply_json(PairReply{true, name, "qzaddr-x", std::nullopt}));
    auto outcome = engine::block_on(
        request_pairing(requester_, answerer.address(), {"Laptop", own_code(), "secret"}));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_TRUE(outcome->reply.ok);
    EXPECT_EQ(outcome->reply.name, name);
    auto closed = answerer.close(n++);
    ASSERT_TRUE(closed);
    // Seen from the answerer, the close must come from the peer, which shows that the requester
    // ended the connection itself and did not just drop it.
    EXPECT_EQ(closed->kind, p2p::CloseInfo::Kind::peer);
    EXPECT_EQ(closed->code, 0u);
    EXPECT_EQ(closed->reason, kPairedReason);
  }
  // A refusal carries an empty name, which is fine.
  answerer.answer(write_pair_reply_json(PairReply{false, "", "", "no"}));
  auto refused = engine::block_on(
      request_pairing(requester_, answerer.address(), {"Laptop", own_code(), "secret"}));
  ASSERT_TRUE(refused) << refused.error().full_text();
  EXPECT_FALSE(refused->reply.ok);
  auto closed = answerer.close(n++);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, kPairedReason);
  // A reply that does not read is no reply.
  answerer.answer(R"({"ok":true})");
  auto bad = engine::block_on(
      request_pairing(requester_, answerer.address(), {"Laptop", own_code(), "secret"}));
  // The reply lacks its name and address, so the request fails even though "ok" was true.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad pairing reply");
}

}  // namespace
}  // namespace bc::core::pairing
