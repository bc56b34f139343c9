// Test-only: what the offer tests share. A fixture with its own data directory, the fake
// service on loopback (BRINDLECOVE_SERVER), the engine's endpoint bound to 127.0.0.1 only, the
// wake switch, started sends over a real blob store, and a recipient endpoint on loopback whose
// offer routine the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blobs/store.hpp"
#include "core/addressing/address_code.hpp"
#include "core/cloud/wake_sender.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/offer_protocol.hpp"
#include "core/signal/unknown_offers.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "p2p/testing/in_flight.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::core::signal::testing {

using addressing::DeviceId;
using addressing::parse_socket_address;
using addressing::PeerAddress;
using engine::Result;
using offers::Offer;

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so several endpoints can live side by side. Each call
// generates its own key, which makes every endpoint a different device.
inline p2p::Endpoint loopback_endpoint() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                      std::move(options));
  // Throws because GoogleTest's fatal assertions only work in functions that return void.
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

// The address of an endpoint as the engine's records hold it.
inline PeerAddress peer_address_of(const p2p::Endpoint& endpoint) {
  PeerAddress address;
  address.id = DeviceId(endpoint.id().bytes());
  // The two socket address types are bridged through their text form. An address whose text does
  // not parse is left out without an error.
  for (const auto& socket : endpoint.address().direct_addresses) {
    auto parsed = parse_socket_address(p2p::format_socket_address(socket));
    if (parsed) address.addrs.insert(*parsed);
  }
  return address;
}

// Only a view: the text must outlive the span, also across a co_await. In serve the answer is a
// local of the coroutine, which meets that.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Offer plain_offer(std::string name = "photo.jpg", std::uint64_t size = 1234) {
  Offer offer;
  offer.request_id = "req-1";
  offer.name = std::move(name);
  offer.size = size;
  offer.file_count = 1;
  offer.ticket = "blobticket";
  return offer;
}

// A device that answers offers with a scripted text and keeps what it was sent.
class ScriptedRecipient {
 public:
  // The handler captures `this` and is registered before the router starts. The destructor has to
  // wait for running handlers for the same reason.
  ScriptedRecipient() : endpoint_(loopback_endpoint()), router_(endpoint_) {
    router_.accept(std::string(OFFER_ALPN), [this](p2p::Connection c) { return serve(c); });
    router_.start();
  }
  // The order matters: stop the router, close the endpoint, then wait until the serve calls have
  // ended, because they use the members through `this`. A wait that fails is reported as a test
  // failure.
  ~ScriptedRecipient() {
    router_.stop();
    engine::block_on(endpoint_.close());
    EXPECT_TRUE(in_flight_.wait_idle());
  }

  // May be called while the recipient runs. serve picks the answer up only after it has read an
  // offer, so a change counts for each offer not yet read by then.
  void answer_with(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy taken under the lock, so a test can look through it while further offers
  // arrive.
  std::vector<std::string> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  // Counted before a stream is accepted, so this can exceed the number of offers when a sender
  // connects but delivers nothing.
  int connections() const { return connections_.load(); }
  PeerAddress address() const { return peer_address_of(endpoint_); }
  std::string id() const { return endpoint_.id().to_hex(); }
  // How the last served connection ended, as the recipient saw it.
  std::optional<p2p::CloseInfo> last_close() const {
    std::lock_guard lock(mutex_);
    return last_close_;
  }

 private:
  // Serves one connection: read the whole offer, record it, send the scripted answer, then wait
  // for the close. The read completes only when the sender finishes its side of the stream, and a
  // failure at an early step returns before anything is recorded.
  asio::awaitable<p2p::Result<void>> serve(p2p::Connection connection) {
    // Held until the coroutine ends; this is what the destructor's wait_idle waits for.
    auto running = in_flight_.enter();
    ++connections_;
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return std::unexpected(stream.error());
    auto payload = co_await stream->read_to_end(OFFER_READ_LIMIT);
    if (!payload) co_return std::unexpected(payload.error());
    std::string answer;
    {
      // The lock covers only the copying and is released before the next co_await, since the
      // coroutine may resume on another thread and a std::mutex must be unlocked by the thread
      // that locked it. The offer is stored before the answer goes out, so a sender that has its
      // answer can already be found in offers().
      std::lock_guard lock(mutex_);
      offers_.emplace_back(payload->begin(), payload->end());
      answer = answer_;
    }
    auto written = co_await stream->write_all(as_bytes(answer));
    if (!written) co_return std::unexpected(written.error());
    (void)co_await stream->finish();
    // Holds the connection until it is closed. last_close() can therefore still be empty shortly
    // after the sender got its answer.
    auto closed = co_await connection.closed();
    if (closed) {
      std::lock_guard lock(mutex_);
      last_close_ = *closed;
    }
    co_return p2p::Result<void>{};
  }

  // router_ is built from endpoint_, so endpoint_ has to be declared first.
  p2p::Endpoint endpoint_;
  p2p::Router router_;
  mutable std::mutex mutex_;
  std::string answer_ = "accept";             // guarded by mutex_
  std::vector<std::string> offers_;           // guarded by mutex_
  std::optional<p2p::CloseInfo> last_close_;  // guarded by mutex_
  // Atomic because tests read it without taking mutex_.
  std::atomic<int> connections_{0};
  p2p::testing::InFlight in_flight_;
};

// Base of the offer tests. SetUp changes settings that belong to the whole process, not to the
// fixture, so whatever it overrides there needs a matching line in TearDown.
class OfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests share a process (one_process): each starts with no stranger's offers counted.
    unknown_offers_testing::reset();
    data_.env().set("BRINDLECOVE_SERVER", fake_.origin());
    data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    auto store = blobs::Store::open(store_dir_.path() / "store");
    ASSERT_TRUE(store);
    store_ = *store;
    // Replaces the engine's starter with one that hands back a dummy handle and an empty address,
    // so that start_transfer brings up no real router.
    transfer::set_router_starter([]() -> asio::awaitable<Result<transfer::ServingRouter>> {
      co_return transfer::ServingRouter{std::make_shared<int>(0),
                                        [] { return p2p::PeerAddress{}; }};
    });
    // Short limits keep tests with a silent peer quick: no single step here waits longer than 2
    // seconds.
    OfferTimings quick;
    quick.dial_own_account = 1s;
    quick.dial = 2s;
    quick.open_stream = 2s;
    quick.write_offer = 2s;
    quick.read_answer = 2s;
    quick.accept_stream = 500ms;
    quick.read_offer = 500ms;
    quick.close_after_decision = 1s;
    quick.close_after_not_accepting = 500ms;
    offer_testing::set_timings(quick);
    wake_pause(10ms);
  }
  // GoogleTest also runs this after a fatal assertion in SetUp or in the test, so the overrides do
  // not leak into the next test of the process.
  void TearDown() override {
    offer_testing::set_timings(std::nullopt);
    transfer::set_router_starter(transfer::engine_router_starter());
    wake_pause(std::nullopt);
  }
  static void wake_pause(std::optional<std::chrono::milliseconds> pause) {
    cloud::wake_testing::set_poll_pause(pause);
  }

  // The cached feature document with the wake switch, fresh so that no refresh starts.
  static void set_wake_switch(bool on) {
    const std::string doc = on ? R"({"wake_delivery":true})" : R"({"wake_delivery":false})";
    ASSERT_TRUE(engine::set_setting("features_cache", doc));
    ASSERT_TRUE(engine::set_setting("features_fetched_at", std::to_string(std::time(nullptr))));
  }
  void enroll(const std::string& device) {
    ASSERT_TRUE(engine::set_setting("cloud_token", fake_.issue_token(device)));
  }
  // Both settings are needed: the cached account counts only when the id and the handle are
  // stored.
  static void set_own_account(const std::string& account) {
    ASSERT_TRUE(engine::set_setting("account_id", account));
    ASSERT_TRUE(engine::set_setting("account_handle", "me"));
  }
  // Lets the fake notify `device` (as its wake listener).
  void listening(const std::string& device) {
    fake_.with_state([&](bc::tests::FakeState& s) { s.wake_listeners.insert(device); });
  }
  // Once an offer is parked, gives it `status` (and `error`) from another thread.
  std::thread decide_parked(std::string status, std::optional<std::string> error = std::nullopt) {
    // The caller must join the thread before the fixture goes away, as it uses `this`. It looks up
    // to 2000 times with 5 ms between looks, about 10 seconds, and then gives up without a
    // failure. On the first look that finds offers, all of them get the status.
    return std::thread([this, status, error] {
      for (int i = 0; i < 2000; ++i) {
        bool done = false;
        fake_.with_state([&](bc::tests::FakeState& s) {
          for (auto& [id, o] : s.offers) {
            o.status = status;
            o.error = error;
            done = true;
          }
        });
        if (done) return;
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  transfer::OutgoingTransfer start_transfer(std::uint64_t size = 1234) {
    // Fills the blob with a counter, 64 bytes of 1 for the first transfer and of 2 for the second,
    // so that their contents and hashes differ. `size` is only the announced size and has no tie
    // to these 64 bytes.
    std::vector<std::uint8_t> bytes(64, static_cast<std::uint8_t>(++shares_));
    auto imported = store_->import_bytes(bytes);
    EXPECT_TRUE(imported);
    auto tag = store_->temp_tag(imported->hash, blobs::BlobFormat::raw);
    EXPECT_TRUE(tag);
    auto started = engine::block_on(transfer::start_send(std::move(*tag), imported->hash,
                                                         blobs::BlobFormat::raw, false, size, 1,
                                                         "photo.jpg", "/home/u/photo.jpg"));
    if (!started) throw std::runtime_error(started.error().full_text());
    return std::move(*started);
  }

  engine::testing::TempDataDir data_;
  // Declared before store_, so the fixture lets go of the store before the directory object is
  // destroyed.
  engine::testing::TempDir store_dir_;
  bc::tests::FakeService fake_;
  std::shared_ptr<blobs::Store> store_;
  int shares_ = 0;
};

}  // namespace bc::core::signal::testing
