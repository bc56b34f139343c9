/*
 * Runs sends against a real blob store and history database, with only the router replaced, and
 * checks what each send leaves in its handle, the database, the progress registry and the store.
 * Content goes from share() through start_send into a handle, which a test then finishes, moves or
 * releases. Completions are put straight into transfer_events(), so nothing here needs a network.
 * The router starter is process-wide state: SetUp installs one that points into the fixture, and
 * TearDown must clear it before the fixture goes.
 */
#include "core/transfer/outgoing_transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blobs/test_util.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/history/testing.hpp"
#include "core/packages/package_tables.hpp"
#include "core/transfer/send_progress.hpp"
#include "p2p/identity.hpp"

namespace bc::core::transfer {

using addressing::blob_ticket_from_address;
using addressing::read_blob_ticket;
using engine::block_on;
using engine::fail;
using engine::history_db_path;
using engine::Result;

namespace {

using core::history::testing::raw_db;
using core::history::testing::sql_int;
using core::history::testing::sql_text;

// A real store and history in a data directory of their own, and a router stand-in whose share
// count shows whether handles still hold it.
class OutgoingTransferTest : public ::testing::Test {
 public:
  // Also called in the middle of a test, by the table of failures, to reopen the store in the same
  // directory and put the starter back.
  void SetUp() override {
    auto s = blobs::Store::open(data_.root() / "store");
    ASSERT_TRUE(s);
    store_ = *s;
    address_ =
        p2p::PeerAddress{key_.public_key(),
                         std::nullopt,
                         {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433)}};
    // The starter reads router_error_ and router_ through `this` on each call. A test can
    // therefore make it fail after SetUp, and the starter itself adds nothing to the share count
    // of router_.
    set_router_starter([this]() -> asio::awaitable<Result<ServingRouter>> {
      if (router_error_) co_return fail(*router_error_);
      co_return ServingRouter{router_, [this] { return address_; }};
    });
  }
  void TearDown() override { set_router_starter({}); }

  struct Shared {
    blobs::TempTag tag;
    blobs::BlobHash hash;
  };
  // The hash travels beside the tag because the tag is moved into the send while the tests still
  // need the hash. The checks are EXPECT since ASSERT cannot be used in a function that returns a
  // value.
  Shared share(std::size_t bytes, std::uint32_t seed) {
    auto b = store_->import_bytes(blobs::test_bytes(bytes, seed));
    EXPECT_TRUE(b);
    auto tag = store_->temp_tag(b->hash, blobs::BlobFormat::raw);
    EXPECT_TRUE(tag);
    return {std::move(*tag), b->hash};
  }
  // The size is passed on as given and not measured from the content, so a test that shares 2000
  // bytes has to pass 2000 here as well.
  Result<OutgoingTransfer> send(Shared s, std::uint64_t size = 1000) {
    return block_on(start_send(std::move(s.tag), s.hash, blobs::BlobFormat::raw, false, size, 1,
                               "a.txt", "/home/u/a.txt"));
  }
  // A started send as an owner the test can release at a chosen point.
  std::optional<OutgoingTransfer> started(Shared s, std::uint64_t size = 1000) {
    auto r = send(std::move(s), size);
    if (!r) {
      // Records the failure with its full text; the nullopt then ends the caller at its
      // ASSERT_TRUE.
      ADD_FAILURE() << r.error().full_text();
      return std::nullopt;
    }
    return std::optional<OutgoingTransfer>(std::move(*r));
  }
  std::filesystem::path db() { return *history_db_path(); }
  std::string row_status(std::int64_t id) {
    auto conn = raw_db(db());
    return sql_text(conn, "SELECT status FROM transfers WHERE id = " + std::to_string(id));
  }

  // Declared first and so destroyed last: the fixture's share of the store is dropped before the
  // directory below it goes.
  engine::testing::TempDataDir data_;
  std::shared_ptr<blobs::Store> store_;
  p2p::SecretKey key_ = p2p::SecretKey::generate();
  p2p::PeerAddress address_;
  std::shared_ptr<const void> router_ = std::make_shared<int>(1);
  std::optional<std::string> router_error_;
};

TEST_F(OutgoingTransferTest, StartRecordsTheSendAndFinishingMarksItDone) {
  auto s = share(1000, 1);
  // Copied out before `s` is moved into the send.
  const auto hash = s.hash;
  auto t = started(std::move(s));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->pending);
  EXPECT_EQ(t->hash, hash.to_hex());
  EXPECT_EQ(t->size, 1000u);
  EXPECT_EQ(t->file_count, 1u);
  EXPECT_FALSE(t->is_folder);
  EXPECT_FALSE(t->package_id);
  EXPECT_TRUE(store_->is_served(hash, blobs::BlobFormat::raw));
  // One share is the fixture's and one the handle's. The count falls back to 1 once the handle is
  // released.
  EXPECT_EQ(router_.use_count(), 2);
  {
    auto conn = raw_db(db());
    const auto where = " FROM transfers WHERE id = " + std::to_string(t->history_id);
    EXPECT_EQ(sql_text(conn, "SELECT direction" + where), "send");
    EXPECT_EQ(sql_text(conn, "SELECT status" + where), "active");
    EXPECT_EQ(sql_text(conn, "SELECT file_name" + where), "a.txt");
    EXPECT_EQ(sql_text(conn, "SELECT path" + where), "/home/u/a.txt");
    EXPECT_EQ(sql_text(conn, "SELECT hash" + where), hash.to_hex());
    EXPECT_EQ(sql_int(conn, "SELECT size" + where), 1000);
  }
  // A new send starts at 0 of 1000 bytes, in the state "preparing".
  EXPECT_EQ(*progress_get(t->history_id), (SendProgress{"preparing", t->history_id, 0, 1000}));
  auto ticket = read_blob_ticket(t->ticket);
  ASSERT_TRUE(ticket) << ticket.error().full_text();
  EXPECT_EQ(*ticket, blob_ticket_from_address(address_, hash, blobs::BlobFormat::raw));

  // Another hash completes first, a fetch of this one begins and one ends unfinished, then this
  // one completes twice: the wait ends at the first completion.
  transfer_events().send({std::string(64, '9'), 5});
  transfer_events().send({t->hash, 0, TransferEvent::Kind::started, 1});
  transfer_events().send({t->hash, 300, TransferEvent::Kind::aborted, 1});
  transfer_events().send({t->hash, 700});
  transfer_events().send({t->hash, 800});
  // All five events were sent before this wait began, and the subscription kept them. Each carries
  // a different byte count, so a wrong result tells which event ended the wait: 5 is the other
  // hash, 300 the aborted fetch, 800 the second completion.
  auto done = block_on(wait_for_transfer_event(*t, std::chrono::seconds(5)));
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_EQ(*done, std::optional<std::uint64_t>(700));

  finish_outgoing_transfer(*t);
  EXPECT_FALSE(t->pending);
  EXPECT_EQ(row_status(t->history_id), "done");
  EXPECT_FALSE(progress_get(t->history_id));
  set_transfer_peer_by_id(*t, "peer", "Peer");  // finished: nothing recorded
  {
    auto conn = raw_db(db());
    // COALESCE turns a NULL peer into text, so "no peer recorded" can be compared like any other
    // value.
    EXPECT_EQ(sql_text(conn, "SELECT COALESCE(peer_id, '<none>') FROM transfers WHERE id = " +
                                 std::to_string(t->history_id)),
              "<none>");
  }
  const auto id = t->history_id;
  t.reset();  // releasing a finished handle leaves "done"
  EXPECT_EQ(row_status(id), "done");
  EXPECT_FALSE(store_->is_served(hash, blobs::BlobFormat::raw));
  EXPECT_EQ(router_.use_count(), 1);
}

TEST_F(OutgoingTransferTest, ReleasingAPendingSendStopsItAndItsPackage) {
  auto s = share(2000, 2);
  const auto hash = s.hash;
  auto t = started(std::move(s), 2000);
  ASSERT_TRUE(t);
  packages::PackageManifest manifest;
  // start_send leaves package_id empty, so the test inserts a package and links it to the handle
  // by hand.
  manifest.id = std::string(32, 'a');
  ASSERT_TRUE(packages::insert_package_with_items(db(), manifest, "", "", "send", ""));
  t->package_id = manifest.id;
  set_transfer_peer_by_id(*t, "peer-1", "Peer One");
  const auto id = t->history_id;
  {
    auto conn = raw_db(db());
    EXPECT_EQ(sql_text(conn, "SELECT peer_name FROM transfers WHERE id = " + std::to_string(id)),
              "Peer One");
  }

  // Moving the handle moves the ownership: only the last owner's release stops the send.
  OutgoingTransfer moved = std::move(*t);
  // Destroys the moved-from handle, which no longer owns the send: the row stays "active" and the
  // progress entry stays too.
  t.reset();
  EXPECT_EQ(row_status(id), "active");
  EXPECT_TRUE(progress_get(id));

  { OutgoingTransfer gone = std::move(moved); }
  // The stop happened when `gone` left its block. `moved` is an empty shell by then, so its own
  // destruction at the end of the test releases nothing more.
  EXPECT_EQ(row_status(id), "stopped");
  auto conn = raw_db(db());
  EXPECT_EQ(sql_text(conn, "SELECT status FROM packages WHERE id = '" + manifest.id + "'"),
            "stopped");
  EXPECT_FALSE(progress_get(id));
  EXPECT_FALSE(store_->is_served(hash, blobs::BlobFormat::raw));
  EXPECT_EQ(router_.use_count(), 1);
}

TEST_F(OutgoingTransferTest, ASendWithoutAHistoryRowStillHasAWorkingTicket) {
  std::filesystem::create_directories(db());  // history.db cannot be opened: the insert fails
  auto s = share(500, 3);
  const auto hash = s.hash;
  auto t = started(std::move(s), 500);
  ASSERT_TRUE(t);
  // Without a row the send is not pending, so the finish, the peer update and the release below
  // have nothing to record. The tag and the ticket do not depend on the row.
  EXPECT_FALSE(t->pending);
  auto ticket = read_blob_ticket(t->ticket);
  ASSERT_TRUE(ticket) << ticket.error().full_text();
  EXPECT_EQ(ticket->hash, hash);
  EXPECT_TRUE(store_->is_served(hash, blobs::BlobFormat::raw));
  finish_outgoing_transfer(*t);
  set_transfer_peer_by_id(*t, "p", "P");
  t.reset();
  EXPECT_FALSE(store_->is_served(hash, blobs::BlobFormat::raw));
}

TEST_F(OutgoingTransferTest, FailuresBeforeTheRowRecordNothingAndReleaseTheTag) {
  // Each case breaks one step that comes before the row is inserted and gives the exact full text
  // of the error expected from it.
  const struct {
    std::string_view name;
    std::function<void(OutgoingTransferTest&, engine::testing::ScopedEnv&)> arrange;
    std::string message;
  } cases[] = {
      {"router",
       [](OutgoingTransferTest& f, engine::testing::ScopedEnv&) {
         f.router_error_ = "no endpoint";
       },
       "no endpoint"},
      {"no starter",
       [](OutgoingTransferTest&, engine::testing::ScopedEnv&) { set_router_starter({}); },
       "the router is not available"},
      {"data directory",
       [](OutgoingTransferTest&, engine::testing::ScopedEnv& env) {
         // Both variables go, so that neither can still lead to a data directory.
         env.unset("APPDATA");
         env.unset("HOME");
       },
       "cannot determine a data directory"},
  };
  // Incremented before use, giving seeds 11, 12 and 13: each case has content of its own, so an
  // is_served check cannot be met by a blob of another case.
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::testing::ScopedEnv env;
    c.arrange(*this, env);
    auto s = share(300, ++seed);
    const auto hash = s.hash;
    auto t = send(std::move(s), 300);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().full_text(), c.message);
    EXPECT_FALSE(store_->is_served(hash, blobs::BlobFormat::raw));
    EXPECT_EQ(router_.use_count(), 1);
    // The subscription is made before the data directory is looked up, so a failure there has to
    // drop it again.
    EXPECT_EQ(transfer_events().receiver_count(), 0u);
    router_error_.reset();
    // Brings back the starter that the "no starter" case removed.
    SetUp();
  }
  // Checked once after all cases: none of them came as far as creating the database.
  EXPECT_FALSE(std::filesystem::exists(data_.data_dir() / "history.db"));
}

// Events of other hashes keep coming faster than the time-out; the wait still ends at its
// deadline (a wait whose deadline moved would never return).
TEST_F(OutgoingTransferTest, OtherEventsDoNotExtendTheDeadline) {
  auto t = started(share(100, 4), 100);
  ASSERT_TRUE(t);
  std::atomic<bool> stop = false;
  std::thread noise([&] {
    while (!stop) {
      // One event about every 2 ms gives well over a hundred chances to move the deadline within
      // the 300 ms wait.
      transfer_events().send({std::string(64, '1'), 1});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto waited = block_on(wait_for_transfer_event(*t, std::chrono::milliseconds(300)));
  // The thread is joined before the first ASSERT. An ASSERT that returned earlier would destroy a
  // joinable std::thread, which ends the process.
  stop = true;
  noise.join();
  ASSERT_TRUE(waited) << waited.error().full_text();
  // A time-out is a success without a value, not an error: the Result holds an empty optional.
  EXPECT_EQ(*waited, std::nullopt);
  const auto id = t->history_id;
  t.reset();  // the wait timed out: the release marks the send stopped
  EXPECT_EQ(row_status(id), "stopped");
}

}  // namespace
}  // namespace bc::core::transfer
