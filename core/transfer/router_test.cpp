/*
 * Drives the router over real loopback endpoints, from start_router() on its own up to the
 * process-wide cell behind get_router(). echo_offer() plays the serving side and exchange() the
 * dialling side, with the test bodies run to completion by block_on(). Installed routines outlive
 * a test, so each test that dials sets the offer routine it relies on. The last test walks through
 * the cell's states in order: failed store, bound but not accepting, started once, serving.
 */
#include "core/transfer/router.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <string>
#include <tuple>

#include "blobs/protocol.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"
#include "core/transfer/endpoint.hpp"

namespace bc::core::transfer {

using engine::block_on;
using engine::fail;
using engine::Result;
using engine::Runtime;
using engine::sleep_for;

namespace {

p2p::Endpoint loopback_endpoint() {
  // Each call generates a new key, so the server and client of a test are distinct devices.
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  // Port 0 lets the system pick a free port, so several endpoints can be bound at once; address()
  // then tells the dialling side where to go.
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint =
      p2p::Endpoint::bind(Runtime::instance().io_context().get_executor(), std::move(options));
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

std::span<const std::uint8_t> bytes(std::string_view text) {
  // A view, not a copy: the text must outlive the write. The callers pass a string literal or a
  // parameter held in the coroutine's frame.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An offer exchange reduced to its shape: one stream in, read to the end, one answer out. The
// payload "fail" makes the routine fail after answering nothing.
asio::awaitable<Result<void>> echo_offer(p2p::Connection connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return fail(stream.error().message);
  auto payload = co_await stream->read_to_end(1024);
  if (!payload) co_return fail(payload.error().message);
  if (std::string(payload->begin(), payload->end()) == "fail") co_return fail("bad offer payload");
  if (auto w = co_await stream->write_all(bytes("accept")); !w) co_return fail(w.error().message);
  // After finishing the stream the routine waits for the connection to close, so it keeps the
  // connection it owns until the dialling side has had time to read the answer.
  if (auto f = co_await stream->finish(); !f) co_return fail(f.error().message);
  (void)co_await connection.closed();
  co_return Result<void>{};
}

// One offer exchange as the dialling side sees it: the answer text, or the error's message.
asio::awaitable<std::string> exchange(p2p::Connection connection, std::string payload) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return "open: " + stream.error().message;
  if (auto w = co_await stream->write_all(bytes(payload)); !w)
    co_return "write: " + w.error().message;
  // Must come before the read: the serving side reads to the end of the stream before answering,
  // so without finish() both sides would wait for each other.
  if (auto f = co_await stream->finish(); !f) co_return "finish: " + f.error().message;
  auto answer = co_await stream->read_to_end(1024);
  // Each failure text names its step, and none of them can equal "accept", which the tests compare
  // against.
  if (!answer) co_return "read: " + answer.error().message;
  co_return std::string(answer->begin(), answer->end());
}

TEST(Router, HandlersWriteTheirBareTypeName) {
  EXPECT_EQ(OfferHandler::debug_text(), "OfferHandler");
  EXPECT_EQ(PairHandler::debug_text(), "PairHandler");
  EXPECT_EQ(ProfileHandler::debug_text(), "ProfileHandler");
}

TEST(Router, AFailingHandlerClosesOnlyItsOwnConnection) {
  set_offer_routine(echo_offer);
  auto server = loopback_endpoint();
  auto client = loopback_endpoint();
  // The null provider leaves the blob protocol out; only handlers with an installed routine are
  // registered.
  auto router = start_router(server, nullptr);
  block_on([&]() -> asio::awaitable<void> {
    auto good = co_await client.connect(server.address(), std::string(OfferHandler::protocol));
    auto bad = co_await client.connect(server.address(), std::string(OfferHandler::protocol));
    EXPECT_TRUE(good && bad);
    // A plain check with co_return, because the ASSERT macros use a return statement, which a
    // coroutine does not allow.
    if (!good || !bad) co_return;
    auto failed = co_await exchange(*bad, "fail");
    // The failure may surface at different steps of exchange(), so only the absence of the answer
    // is checked, not the error's wording.
    EXPECT_NE(failed, "accept");
    auto closed = co_await bad->closed();
    EXPECT_TRUE(closed);
    if (closed) {
      // The close has to come from the serving side and carry code 1, not be a local close or a
      // lost connection.
      EXPECT_EQ(closed->kind, p2p::CloseInfo::Kind::peer) << closed->describe();
      EXPECT_EQ(closed->code, 1u) << closed->describe();
    }
    // The other connection, opened before the failure, and a new one are both still served.
    EXPECT_EQ(co_await exchange(*good, "an offer"), "accept");
    auto later = co_await client.connect(server.address(), std::string(OfferHandler::protocol));
    EXPECT_TRUE(later);
    if (later) {
      EXPECT_EQ(co_await exchange(*later, "another offer"), "accept");
    }
    good->close(0, "");
    if (later) later->close(0, "");
    // Lets the router's serving tasks see the closes before the process tears down.
    co_await sleep_for(std::chrono::milliseconds(200));
  }());
}

TEST(Router, RegistersOnlyTheProtocolsThatHaveARoutine) {
  set_offer_routine(echo_offer);
  // Clears whatever an earlier test in the same process may have installed, so that the pair
  // protocol has a handler type but no routine.
  set_pair_routine(nullptr);
  auto server = loopback_endpoint();
  auto client = loopback_endpoint();
  auto router = start_router(server, nullptr);
  block_on([&]() -> asio::awaitable<void> {
    for (const char* name : {"brindlecove/pair/1", "brindlecove/nonsense/1", "bc-blobs/1"}) {
      auto refused = co_await client.connect(server.address(), name);
      EXPECT_FALSE(refused) << name;
    }
    auto offer = co_await client.connect(server.address(), "brindlecove/offer/1");
    EXPECT_TRUE(offer) << offer.error().message;
    if (offer) offer->close(0, "");
  }());
}

// ROUTER and ENDPOINT are process-wide and filled only once, so the whole life of the cell is one
// test.
TEST(Router, AcceptsNothingUntilStartedAndStartsOneRouterForAllCallers) {
  engine::testing::TempDataDir data;
  data.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
  engine::testing::TempDir store_dir;
  std::atomic<int> loops = 0;
  set_offer_routine(echo_offer);
  // The first source fails to open, which stops get_router() after the endpoint is made and before
  // the router is.
  set_blob_protocol_source({
      .open_store = []() -> asio::awaitable<Result<std::shared_ptr<blobs::Store>>> {
        co_return fail("the store is held elsewhere");
      },
      .provider_events = [&loops]() -> std::shared_ptr<blobs::ProviderEvents> {
        ++loops;
        return nullptr;
      },
  });
  auto unopened = block_on(get_router());
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().full_text(), "the store is held elsewhere");
  EXPECT_NE(ENDPOINT.get(), nullptr);
  EXPECT_EQ(ROUTER.get(), nullptr);
  // Still zero because provider_events is called only inside create_router(), which a failed open
  // never reaches.
  EXPECT_EQ(loops.load(), 0);

  // Replacing the source is enough for a retry: get_router() reads it anew on each call, and the
  // failed attempt left nothing in ROUTER.
  set_blob_protocol_source({
      .open_store =
          [dir = store_dir.path()]() -> asio::awaitable<Result<std::shared_ptr<blobs::Store>>> {
        auto store = blobs::Store::open(dir / "store");
        if (!store) co_return fail(store.error().message());
        co_return std::move(*store);
      },
      .provider_events = [&loops]() -> std::shared_ptr<blobs::ProviderEvents> {
        ++loops;
        return nullptr;
      },
  });
  auto client = loopback_endpoint();
  auto endpoint = block_on(get_endpoint());
  ASSERT_TRUE(endpoint) << endpoint.error().full_text();
  // The offer routine is installed and the endpoint is bound, yet both names are refused, because
  // no router has been started on the endpoint.
  for (auto name : {OfferHandler::protocol, blobs::kTransferProtocolName}) {
    auto refused = block_on(client.connect(endpoint->address(), std::string(name)));
    EXPECT_FALSE(refused) << name;
  }
  EXPECT_EQ(ROUTER.get(), nullptr);

  using namespace asio::experimental::awaitable_operators;
  auto [a, b] =
      block_on([]() -> asio::awaitable<std::tuple<Result<p2p::Router>, Result<p2p::Router>>> {
        // The && operator runs both calls concurrently and yields both results as a tuple. An
        // error is a returned value here, not an exception, so a failure of one call would not
        // cancel the other.
        co_return co_await (get_router() && get_router());
      }());
  ASSERT_TRUE(a) << a.error().full_text();
  ASSERT_TRUE(b) << b.error().full_text();
  ASSERT_NE(ROUTER.get(), nullptr);
  // get_router() returns copies, so identity is checked through the address of the endpoint they
  // refer to: it matches only if the copies share one router.
  EXPECT_EQ(&a->endpoint(), &ROUTER.get()->endpoint());
  EXPECT_EQ(&b->endpoint(), &ROUTER.get()->endpoint());
  EXPECT_EQ(a->endpoint().id(), endpoint->id());
  auto again = block_on(get_router());
  ASSERT_TRUE(again);
  EXPECT_EQ(&again->endpoint(), &ROUTER.get()->endpoint());
  // The failed attempt added 0, the two concurrent calls 1 together, and the repeated call 0.
  EXPECT_EQ(loops.load(), 1);

  block_on([&]() -> asio::awaitable<void> {
    auto offer = co_await client.connect(endpoint->address(), std::string(OfferHandler::protocol));
    EXPECT_TRUE(offer) << offer.error().message;
    if (offer) {
      EXPECT_EQ(co_await exchange(*offer, "an offer"), "accept");
      offer->close(0, "");
    }
    auto blob =
        co_await client.connect(endpoint->address(), std::string(blobs::kTransferProtocolName));
    EXPECT_TRUE(blob) << blob.error().message;
    if (blob) blob->close(0, "");
    // The same client now reaches the two names refused earlier, while a name nobody registered is
    // still turned away.
    auto unknown = co_await client.connect(endpoint->address(), "brindlecove/unknown/1");
    EXPECT_FALSE(unknown);
  }());
}

}  // namespace
}  // namespace bc::core::transfer
