/*
 * Tests the exchange JSON and both ends of the profile protocol over real endpoints on 127.0.0.1.
 * The fetching side talks to a ScriptedPeer that returns chosen bytes, and the serving side is
 * asked by a raw requester that sends chosen bytes, so both meet messages the real counterpart
 * would not write. The test thread drives coroutines to their end with block_on while the handlers
 * run on the runtime. An in-flight counter lets the destructors wait for handlers before the
 * members they use are destroyed.
 */
#include "core/profile/profile_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/addressing/endpoint_address.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/in_flight.hpp"

namespace bc::core::profile {

using engine::Result;

namespace {

using namespace std::chrono_literals;

// Port 0 has the system pick a free port, so several endpoints can be bound side by side. A failed
// bind throws, because the helper is used in constructor initialisers, where there is no Result to
// return.
p2p::Endpoint loopback_endpoint() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                      std::move(options));
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

// A borrowed view: the text must stay alive until the write that uses it has been awaited.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ExchangeTest, WritesCompactlyAndReadsStrictly) {
  EXPECT_EQ(write_exchange_json({1, "My device"}), R"({"version":1,"name":"My device"})");
  // Each text is paired with whether it must read. Version 2 reads because the reader checks only
  // the range, and 256 is the first value past it. Repeated "k" and "x" are accepted since those
  // keys are ignored, while a repeated "name" is refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"version":1,"name":"n"})", true},
      {R"({"name":"n","version":2,"x":[1]})", true},
      {R"({"version":1})", false},
      {R"({"version":1.0,"name":"n"})", false},
      {R"({"version":-1,"name":"n"})", false},
      {R"({"version":256,"name":"n"})", false},
      {R"({"version":1,"name":"n","name":"m"})", false},
      {R"({"version":1,"x":{"k":1,"k":2},"name":"n","x":0})", true},
      {R"({"version":1,"name":"n"} x)", false},
      {R"([1,"n"])", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_exchange_json(text).has_value(), ok) << text;
}

// A peer that answers every profile request with scripted bytes.
class ScriptedPeer {
 public:
  // The router is built from the endpoint, so endpoint_ must stay declared before router_. The
  // handler is registered before start() so that the first connection finds it.
  ScriptedPeer() : endpoint_(loopback_endpoint()), router_(endpoint_) {
    router_.accept(std::string(kProfileAlpn), [this](p2p::Connection c) { return serve(c); });
    router_.start();
  }
  // The handlers hold `this` and use mutex_ and answer_, so the body waits for them last, while
  // those members still exist.
  ~ScriptedPeer() {
    router_.stop();
    engine::block_on(endpoint_.close());
    EXPECT_TRUE(in_flight_.wait_idle());
  }
  void answer(std::string bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
  }
  // An address code rather than a bare id, so the requester is also told where to dial.
  std::string code() const { return addressing::address_code_of(endpoint_.address()); }

 private:
  asio::awaitable<p2p::Result<void>> serve(p2p::Connection connection) {
    // Held until the coroutine ends, so wait_idle() accounts for this handler on every return
    // path.
    auto running = in_flight_.enter();
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return std::unexpected(stream.error());
    // Read to its end and then dropped: the scripted answer does not depend on what was asked.
    auto request = co_await stream->read_to_end(PROFILE_READ_LIMIT);
    if (!request) co_return std::unexpected(request.error());
    std::string answer;
    {
      // Copied out so that the lock is not held across a co_await: the coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      answer = answer_;
    }
    auto written = co_await stream->write_all(bytes_of(answer));
    if (!written) co_return std::unexpected(written.error());
    (void)co_await stream->finish();
    co_return p2p::Result<void>{};
  }
  p2p::Endpoint endpoint_;
  p2p::Router router_;
  std::mutex mutex_;
  std::string answer_;  // guarded by mutex_
  p2p::testing::InFlight in_flight_;
};

class ProfileFetchTest : public ::testing::Test {
 protected:
  ProfileFetchTest() : requester_(loopback_endpoint()) {}
  // Runs before the members are destroyed, so the requester closes while the peer is still up.
  ~ProfileFetchTest() override { engine::block_on(requester_.close()); }
  // The contact is never stored, as fetch_device_profile only reads its fields. The id 7 and the
  // name "Old" are there to come back unchanged in the result.
  Result<FetchedProfile> fetch(std::string reference) {
    contacts::Contact contact;
    contact.id = 7;
    contact.device_name = "Old";
    contact.device_id = std::move(reference);
    return engine::block_on(fetch_device_profile(contact, "Desk", requester_));
  }
  // Uses EXPECT because gtest's fatal assertions need a function returning void. An unexpected
  // success is recorded as a failure and gives an empty text, which matches none of the expected
  // messages.
  std::string error_of(std::string answer) {
    peer_.answer(std::move(answer));
    auto fetched = fetch(peer_.code());
    EXPECT_FALSE(fetched);
    return fetched ? "" : std::string(fetched.error().message());
  }
  engine::testing::TempDataDir data_;
  p2p::Endpoint requester_;
  ScriptedPeer peer_;
};

TEST_F(ProfileFetchTest, ReadsAValidatedNameUpToTheLimit) {
  peer_.answer(R"({"version":1,"name":"  Laptop  "})");
  auto fetched = fetch(peer_.code());
  ASSERT_TRUE(fetched) << fetched.error().full_text();
  EXPECT_EQ(fetched->stored_name, "Old");
  EXPECT_EQ(fetched->contact_id, 7);
  EXPECT_EQ(fetched->name, "Laptop");

  std::string exact = R"({"version":1,"name":"n","pad":")";
  // The prefix is 31 bytes and the closing quote and brace are 2, so 4063 p's bring the document
  // to exactly 4096. The reader ignores the "pad" key.
  exact += std::string(PROFILE_READ_LIMIT - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), PROFILE_READ_LIMIT);
  peer_.answer(exact);
  EXPECT_TRUE(fetch(peer_.code()));
  // Takes off the 2 closing bytes and adds 3, giving 4097: still well-formed JSON, so its size
  // alone makes it fail.
  peer_.answer(exact.substr(0, exact.size() - 2) + "p\"}");
  EXPECT_FALSE(fetch(peer_.code()));
}

TEST_F(ProfileFetchTest, RefusesBadAnswersWithTheirMessages) {
  EXPECT_EQ(error_of(R"({"version":2,"name":"n"})"), "device profile needs a newer Brindlecove");
  EXPECT_EQ(error_of(R"({"version":0,"name":"n"})"), "device profile needs a newer Brindlecove");
  // message() gives the outer text only; the reader's own error is wrapped beneath it.
  EXPECT_EQ(error_of(R"({"version":1})"), "device returned a bad profile");
  // 65 characters is one past the limit; the single space below is trimmed to nothing and so
  // counts as no name.
  EXPECT_EQ(error_of(R"({"version":1,"name":")" + std::string(65, 'a') + "\"}"),
            "name is limited to 64 characters");
  EXPECT_EQ(error_of(R"({"version":1,"name":" "})"), "needs a name");
  // Fails while the reference is parsed, before anything is dialled, so the peer plays no part.
  auto unreadable = fetch("not a device");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "not a device ID or address code");
}

// The answering side on the engine's own router routine, asked by a raw requester.
class ProfileServeTest : public ::testing::Test {
 protected:
  ProfileServeTest()
      : answerer_(loopback_endpoint()), requester_(loopback_endpoint()), router_(answerer_) {
    // serve_profile_request asks for this name on each request, so a test can change it later
    // without a new fixture.
    data_.env().set("BRINDLECOVE_DEVICE_NAME", "Desk");
    router_.accept(
        std::string(kProfileAlpn), [this](p2p::Connection c) -> asio::awaitable<p2p::Result<void>> {
          auto running = in_flight_.enter();
          auto served = co_await serve_profile_request(std::move(c));
          {
            std::lock_guard lock(mutex_);
            last_error_ = served ? "" : std::string(served.error().message());
          }
          // As the engine's router does: a failed routine closes its connection.
          if (!served)
            co_return p2p::fail(p2p::ErrorCode::io, std::string(served.error().message()));
          co_return p2p::Result<void>{};
        });
    router_.start();
  }
  ~ProfileServeTest() override {
    router_.stop();
    engine::block_on(answerer_.close());
    engine::block_on(requester_.close());
    EXPECT_TRUE(in_flight_.wait_idle());
  }
  // Stores the requester's id in hex, the same form serve_profile_request looks up from the
  // connection.
  void pair_requester(const std::string& name) {
    auto stored = contacts::upsert_contact(*engine::history_db_path(), name,
                                           requester_.id().to_hex(), contacts::kDeviceKind);
    ASSERT_TRUE(stored);
  }
  // Sends `request` and answers what came back (empty when nothing did).
  std::string ask(std::string request) {
    // The lambda captures nothing and takes what it needs by value: a coroutine's parameters live
    // in its frame, while captures live in the closure object, which the coroutine must not
    // outlive.
    return engine::block_on([](p2p::Endpoint from, p2p::PeerAddress to,
                               std::string body) -> asio::awaitable<std::string> {
      auto connection = co_await from.connect(std::move(to), std::string(kProfileAlpn));
      if (!connection) co_return "";
      auto stream = co_await connection->open_bi();
      if (!stream) co_return "";
      (void)co_await stream->write_all(bytes_of(body));
      (void)co_await stream->finish();
      // The results of the write and the finish are ignored, since an answerer that refuses may
      // close the connection meanwhile; this read decides the outcome.
      auto answer = co_await stream->read_to_end(PROFILE_READ_LIMIT);
      connection->close(0, kProfileRefreshed);
      if (!answer) co_return "";
      co_return std::string(answer->begin(), answer->end());
    }(requester_, answerer_.address(), std::move(request)));
  }
  std::string stored_name() {
    auto found =
        contacts::find_device_contact(*engine::history_db_path(), requester_.id().to_hex());
    return found && *found ? (*found)->device_name : "<none>";
  }
  // Polls because ask() can return before the handler has recorded its outcome. It gives up after
  // 100 waits of 20 ms, about 2 s, and sleeps with the lock released so that the handler can
  // write.
  std::string last_error() {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (last_error_) return *last_error_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "<not served>";
  }

  engine::testing::TempDataDir data_;
  p2p::Endpoint answerer_;
  p2p::Endpoint requester_;
  p2p::Router router_;
  std::mutex mutex_;
  // Empty until a request has been served, then "" for success or the error's message.
  std::optional<std::string> last_error_;  // guarded by mutex_
  p2p::testing::InFlight in_flight_;
};

TEST_F(ProfileServeTest, AnswersPairedDevicesAfterStoringTheirName) {
  EXPECT_EQ(ask(R"({"version":1,"name":"Laptop"})"), "");
  EXPECT_EQ(last_error(), "profile request came from an unpaired device");
  EXPECT_EQ(stored_name(), "<none>");

  pair_requester("Laptop");
  EXPECT_EQ(ask(R"({"version":1,"name":"  Laptop Pro "})"), R"({"version":1,"name":"Desk"})");
  EXPECT_EQ(stored_name(), "Laptop Pro");
  for (const char* bad :
       {R"({"version":2,"name":"X"})", R"({"version":0,"name":"X"})", R"({"name":"X"})"}) {
    {
      std::lock_guard lock(mutex_);
      // Cleared so that last_error() waits for this request and does not return the previous
      // outcome.
      last_error_.reset();
    }
    EXPECT_EQ(ask(bad), "") << bad;
    EXPECT_NE(last_error(), "") << bad;
    EXPECT_EQ(stored_name(), "Laptop Pro");
  }
  // An own name that fails the name rule: the requester's name is stored, nothing is answered.
  data_.env().set("BRINDLECOVE_DEVICE_NAME", std::string(70, 'd'));
  EXPECT_EQ(ask(R"({"version":1,"name":"Renamed"})"), "");
  EXPECT_EQ(stored_name(), "Renamed");
}

}  // namespace
}  // namespace bc::core::profile
