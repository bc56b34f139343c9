/*
 * Checks the path from a provider's callbacks to the send registry's count and the broadcast
 * events, at two levels. The first tests drive a RequestProgressForwarder by hand, with tables of
 * updates and the count expected after each. The ServedFetch tests run a real provider and fetch
 * over an in-memory pipe and look at the same two outputs. The event channel is process-wide, so
 * each test subscribes at the point from which it wants to see events, and a receive that times
 * out stands for "no event".
 */
#include "core/transfer/transfer_events.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "blobs/fetch.hpp"
#include "blobs/pipe_stream.hpp"
#include "blobs/test_util.hpp"
#include "core/engine/test_support.hpp"
#include "core/transfer/send_progress.hpp"

namespace bc::core::transfer {

using engine::BroadcastReceiver;
using engine::Received;

namespace {

// Also the registered total of the overflow case, so that the registry's clamp cannot hide a base
// that wrapped around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One update fed to a forwarder, and the registry's count expected after it.
struct Update {
  enum Kind { started, progress, completed, aborted } kind;
  // The blob's size for started, the end offset within that blob for progress, and the request's
  // payload for completed and aborted.
  std::uint64_t value;
  std::uint64_t transferred;
};

// Each request tells when it began sending (with the count before it) and, once, how it ended:
// completed with its payload, or aborted with what it had carried.
TEST(TransferEventsTest, ForwarderCountsAcrossBlobsClampsAndSaturates) {
  using Kind = TransferEvent::Kind;
  const struct {
    std::string_view name;
    // The size the send is registered with, which caps the count but not the event: in the last
    // case 80 bytes complete against a total of 50, so the count stops at 50 while the event says
    // 80.
    std::uint64_t total;
    // In the first case the second start moves the base to 100, so offset 250 of the 300-byte blob
    // gives 350.
    std::vector<Update> updates;
    // A request has one started event however many blobs it starts, so the three starts of the
    // overflow case expect a single entry.
    std::vector<std::pair<Kind, std::uint64_t>> events;
  } cases[] = {
      {"two blobs, then completion",
       1000,
       {{Update::started, 100, 0},
        {Update::progress, 60, 60},
        {Update::progress, 100, 100},
        {Update::started, 300, 100},
        {Update::progress, 250, 350},
        {Update::completed, 400, 400}},
       {{Kind::started, 0}, {Kind::completed, 400}}},
      {"an offset past the blob counts up to its size",
       1000,
       {{Update::started, 100, 0}, {Update::progress, 900, 100}},
       {{Kind::started, 0}}},
      {"an overflowing base stays at the maximum",
       kMax,
       {{Update::started, kMax - 5, 0},
        {Update::started, 10, kMax - 5},
        {Update::started, 10, kMax},
        {Update::progress, 10, kMax}},
       {{Kind::started, 0}}},
      {"aborted: its event once, and no later progress",
       1000,
       {{Update::started, 100, 0},
        {Update::progress, 40, 40},
        {Update::aborted, 40, 40},
        {Update::progress, 90, 40},
        {Update::aborted, 40, 40},
        {Update::completed, 100, 40}},
       {{Kind::started, 0}, {Kind::aborted, 40}}},
      {"a completion clamps to the send's size",
       50,
       {{Update::started, 80, 0}, {Update::completed, 80, 50}},
       {{Kind::started, 0}, {Kind::completed, 80}}},
  };
  std::int64_t id = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // 64 characters, as a hex hash has. The last digit comes from the id, so the cases 7001 to
    // 7005 use different hashes; more than ten cases would repeat one.
    const std::string hash = std::string(63, 'e') + std::to_string(id % 10);
    progress_begin(id, hash, c.total);
    // Must come before the first update, as a subscriber gets only later events.
    auto events = transfer_events().subscribe();
    RequestProgressForwarder forwarder(hash, 31);
    for (const auto& u : c.updates) {
      blobs::TransferStats stats;
      stats.payload_bytes = u.value;
      switch (u.kind) {
        case Update::started:
          // The index and hash passed here have no effect: the forwarder counts under the hash it
          // was built with.
          forwarder.started(0, blobs::BlobHash{}, u.value);
          break;
        case Update::progress:
          forwarder.progress(u.value);
          break;
        case Update::completed:
          forwarder.completed(stats);
          break;
        case Update::aborted:
          forwarder.aborted(stats);
          break;
      }
      EXPECT_EQ(progress_get(id)->transferred, u.transferred);
    }
    asio::io_context io;
    std::vector<TransferEvent> expected;
    for (const auto& [kind, bytes] : c.events) {
      // Started and aborted events carry the forwarder's request id, 31; a completion leaves it at
      // 0.
      expected.push_back(TransferEvent{hash, bytes, kind, kind == Kind::completed ? 0u : 31u});
    }
    std::vector<TransferEvent> seen;
    for (;;) {
      // Drains the channel until a wait of 20 ms brings nothing, so a surplus event also ends up
      // in the list and fails the comparison.
      auto got = blobs::run_sync(io, events.receive_for(std::chrono::milliseconds(20)));
      if (!got) {
        EXPECT_TRUE(got.error().is_timed_out());
        break;
      }
      seen.push_back(*got);
    }
    EXPECT_EQ(seen, expected);
    progress_end(id, hash);
  }
}

TEST(TransferEventsTest, ACompletionWithoutSubscriberIsLost) {
  RequestProgressForwarder forwarder(std::string(64, '0'));
  forwarder.completed(blobs::TransferStats{5, 5, 1});  // nobody listens: dropped
  // Subscribes only after the completion, so the receive below has to time out.
  auto events = transfer_events().subscribe();
  asio::io_context io;
  auto got = blobs::run_sync(io, events.receive_for(std::chrono::milliseconds(20)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_timed_out());
}

// A real provider over the engine's provider events serves a real fetch between two stores.
class ServedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = blobs::Store::open(dir_.path() / "a");
    auto b = blobs::Store::open(dir_.path() / "b");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the stores
    // without checking them again.
    ASSERT_TRUE(a && b);
    sender_ = *a;
    receiver_ = *b;
    provider_ = std::make_unique<blobs::Provider>(sender_, spawn_provider_event_loop());
  }

  blobs::Result<blobs::FetchStats> fetch(const blobs::BlobHash& root, blobs::BlobFormat format) {
    auto [client, server] = blobs::make_pipe(io_.get_executor(), 4);
    // The serving side is only queued here; it runs on the same io context while run_sync drives
    // the fetch, so both ends of the pipe advance together.
    asio::co_spawn(io_, provider_->serve_stream(*server), asio::detached);
    return blobs::run_sync(io_, blobs::fetch(*receiver_, *client, root, format));
  }

  Received<TransferEvent> next(BroadcastReceiver<TransferEvent>& events) {
    return blobs::run_sync(io_, events.receive_for(std::chrono::milliseconds(50)));
  }

  // Members are destroyed in reverse order, so the provider and the stores go before the directory
  // the stores were opened in.
  engine::testing::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<blobs::Store> sender_, receiver_;
  std::unique_ptr<blobs::Provider> provider_;
};

TEST_F(ServedFetch, EachServedRequestMovesTheProgressAndEndsInOneEvent) {
  const auto data = blobs::test_bytes(300'000, 9);
  auto blob = sender_->import_bytes(data);
  ASSERT_TRUE(blob);
  auto tag = sender_->temp_tag(blob->hash, blobs::BlobFormat::raw);
  ASSERT_TRUE(tag);
  const auto hash = blob->hash.to_hex();
  progress_begin(8001, hash, data.size());
  auto events = transfer_events().subscribe();

  ASSERT_TRUE(fetch(blob->hash, blobs::BlobFormat::raw));
  // The count has reached the full 300,000 bytes, and the send is still registered until
  // progress_end.
  EXPECT_EQ(*progress_get(8001), (SendProgress{"sending", 8001, data.size(), data.size()}));
  // Each request tells first that it began, then that it completed.
  auto began = next(events);
  ASSERT_TRUE(began);
  EXPECT_EQ(began->kind, TransferEvent::Kind::started);
  EXPECT_EQ(began->hash, hash);
  auto first = next(events);
  ASSERT_TRUE(first);
  // The comparison covers every field, so it also requires the completed kind and request id 0.
  EXPECT_EQ(*first, (TransferEvent{hash, data.size()}));

  // A second peer fetching the same ticket into a store of its own: another event, same hash.
  auto other = blobs::Store::open(dir_.path() / "c");
  ASSERT_TRUE(other);
  auto [client, server] = blobs::make_pipe(io_.get_executor(), 4);
  // Wired by hand because the fixture's fetch() writes into receiver_, which already took this
  // blob.
  asio::co_spawn(io_, provider_->serve_stream(*server), asio::detached);
  ASSERT_TRUE(
      blobs::run_sync(io_, blobs::fetch(**other, *client, blob->hash, blobs::BlobFormat::raw)));
  auto began_again = next(events);
  ASSERT_TRUE(began_again);
  EXPECT_EQ(began_again->kind, TransferEvent::Kind::started);
  // Both requests are for the same hash, so the id is what tells their started events apart.
  EXPECT_NE(began_again->request, began->request);
  auto second = next(events);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (TransferEvent{hash, data.size()}));
  // Nothing may follow the second completion: two requests make exactly four events.
  EXPECT_TRUE(next(events).error().is_timed_out());
  progress_end(8001, hash);
}

TEST_F(ServedFetch, ACollectionCountsEveryBlobOfTheRequest) {
  std::vector<blobs::CollectionEntry> entries;
  std::uint64_t file_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    // The files are 20,000, 21,000 and 22,000 bytes, so file_bytes ends at 63,000.
    const auto data = blobs::test_bytes(20'000 + i * 1000, 20 + i);
    auto b = sender_->import_bytes(data);
    ASSERT_TRUE(b);
    file_bytes += data.size();
    entries.push_back({"f" + std::to_string(i), b->hash});
  }
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, blobs::BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  const auto hash = root->to_hex();
  // The announced size is what the sender counts (the files); the sequence and meta blob make
  // the served payload larger, and the registry shows at most the announced size.
  progress_begin(8101, hash, file_bytes);
  auto events = transfer_events().subscribe();
  ASSERT_TRUE(fetch(*root, blobs::BlobFormat::hash_seq));
  auto began = next(events);
  ASSERT_TRUE(began);
  EXPECT_EQ(began->kind, TransferEvent::Kind::started);
  // The completion directly follows the one started event, although the request carries several
  // blobs: the later blobs move the count without an event of their own.
  auto event = next(events);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, TransferEvent::Kind::completed);
  EXPECT_EQ(event->hash, hash);
  EXPECT_GT(event->payload_bytes, file_bytes);
  // The event gives the whole payload, above 63,000, while the registry stays at the registered
  // 63,000.
  EXPECT_EQ(progress_get(8101)->transferred, file_bytes);
  progress_end(8101, hash);
}

}  // namespace
}  // namespace bc::core::transfer
