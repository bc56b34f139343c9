// Receiving from a sender in the same process over loopback QUIC: a file, a nested folder, a
// package; unsafe names; an unreachable sender; the history row of each outcome.
#include "core/transfer/receive_transfer.hpp"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "blobs/test_util.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/data_dir.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_records.hpp"
#include "core/packages/package_tables.hpp"
#include "core/transfer/receive_test_support.hpp"
#include "core/transfer/staging_folders.hpp"
#include "platform/no_replace_testing.hpp"

namespace bc::core::transfer {

using addressing::DeviceId;
using addressing::SocketAddress;
using engine::Result;

namespace {

namespace fs = std::filesystem;
using engine::testing::read_file;
using engine::testing::write_file;
using namespace std::chrono_literals;

struct Row {
  std::string direction, file_name, path, hash, status, error, peer_id, peer_name, package_id;
  std::int64_t size = 0;
};

// The only receive row of the database.
Row receive_row(const fs::path& db_path) {
  auto db = core::history::testing::raw_db(db_path);
  Row r;
  const std::string where = " FROM transfers WHERE direction = 'receive'";
  EXPECT_EQ(core::history::testing::sql_int(db, "SELECT COUNT(*)" + where), 1);
  r.direction = core::history::testing::sql_text(db, "SELECT direction" + where);
  r.file_name = core::history::testing::sql_text(db, "SELECT file_name" + where);
  r.path = core::history::testing::sql_text(db, "SELECT path" + where);
  r.hash = core::history::testing::sql_text(db, "SELECT hash" + where);
  r.status = core::history::testing::sql_text(db, "SELECT status" + where);
  r.error = core::history::testing::sql_text(db, "SELECT COALESCE(error, '')" + where);
  r.peer_id = core::history::testing::sql_text(db, "SELECT COALESCE(peer_id, '')" + where);
  r.peer_name = core::history::testing::sql_text(db, "SELECT COALESCE(peer_name, '')" + where);
  r.package_id = core::history::testing::sql_text(db, "SELECT COALESCE(package_id, '')" + where);
  r.size = core::history::testing::sql_int(db, "SELECT size" + where);
  return r;
}

std::int64_t receive_rows(const fs::path& db_path) {
  if (!fs::exists(db_path)) return 0;
  auto db = core::history::testing::raw_db(db_path);
  return core::history::testing::sql_int(
      db, "SELECT COUNT(*) FROM transfers WHERE direction = 'receive'");
}

// Everything below `folder`, as relative paths.
std::set<std::string> tree_of(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(folder).generic_string());
  }
  return out;
}

Result<std::uint64_t> receive(std::string ticket, fs::path destination,
                              std::optional<TransferSender> sender = std::nullopt,
                              std::optional<std::string> package_id = std::nullopt,
                              ReceiveProgress progress = {}, ReceiveGuards guards = {},
                              ReceiveWaiting waiting = {}) {
  return engine::block_on(receive_transfer(
      std::move(ticket), std::move(destination), std::move(sender), std::move(package_id),
      std::move(progress), std::move(guards), std::move(waiting)));
}

class ReceiveTransfer : public testing::ReceiveTest {};

TEST_F(ReceiveTransfer, AFileArrivesByteForByteAndItsRowIsDone) {
  const auto content = blobs::test_bytes(3'000'000, 5);
  const fs::path source = root() / "out" / "photo.jpg";
  write_file(source, std::string(content.begin(), content.end()));
  auto send = sender_.share_file(source);

  std::vector<std::uint64_t> reports;
  bool total_wrong = false;
  const fs::path destination = root() / "in" / "photo.jpg";
  fs::create_directories(destination.parent_path());
  // White space around the ticket does not belong to it.
  auto received = receive(" \n" + send.ticket + "\t\n", destination, std::nullopt, std::nullopt,
                          [&](std::uint64_t so_far, std::optional<std::uint64_t> total) {
                            reports.push_back(so_far);
                            // A single file's total is its size, in every report.
                            total_wrong = total_wrong || total != content.size();
                          });
  ASSERT_TRUE(received) << received.error().full_text();
  EXPECT_EQ(*received, content.size());
  EXPECT_EQ(read_file(destination), std::string(content.begin(), content.end()));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), content.size());
  EXPECT_FALSE(total_wrong);

  const Row row = receive_row(db());
  EXPECT_EQ(row.file_name, "photo.jpg");
  EXPECT_EQ(row.path, destination.string());
  EXPECT_EQ(row.hash, send.hash);
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(row.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row.peer_id, "");

  // The sender hears of the completed fetch.
  auto completed = engine::block_on(transfer::wait_for_transfer_event(send, 30s));
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, std::optional<std::uint64_t>(content.size()));
}

TEST_F(ReceiveTransfer, ANestedFolderArrivesWithItsFoldersAndTheSenderIsRecorded) {
  const fs::path source = root() / "out" / "Trip";
  const auto big = blobs::test_bytes(700'000, 9);
  write_file(source / "a.txt", "alpha");
  write_file(source / "files" / "sub" / "a.txt", "nested alpha");
  write_file(source / "deep" / "er" / "est" / "big.bin", std::string(big.begin(), big.end()));
  write_file(source / "empty.txt", "");
  auto send = sender_.share_folder(source);

  const fs::path destination = root() / "in" / "Trip";
  auto received = receive(send.ticket, destination, TransferSender{"peer-id-text", "Ana"});
  ASSERT_TRUE(received) << received.error().full_text();
  EXPECT_EQ(tree_of(destination), tree_of(source));
  for (const auto& name : {"a.txt", "files/sub/a.txt", "deep/er/est/big.bin", "empty.txt"}) {
    EXPECT_EQ(read_file(destination / name), read_file(source / name)) << name;
  }
  EXPECT_GE(*received, 5 + 12 + big.size());

  const Row row = receive_row(db());
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.file_name, "Trip");
  EXPECT_EQ(row.peer_id, "peer-id-text");
  EXPECT_EQ(row.peer_name, "Ana");
  EXPECT_EQ(row.size, static_cast<std::int64_t>(*received));
}

TEST_F(ReceiveTransfer, AFolderAlreadyInTheStoreCountsTheExportedBytes) {
  auto send = sender_.share_entries({{"one.txt", "1111"}, {"two/two.txt", "22"}});
  auto first = receive(send.ticket, root() / "in" / "first");
  ASSERT_TRUE(first) << first.error().full_text();
  // Nothing travels the second time; the count is what was exported.
  auto second = receive(send.ticket, root() / "in" / "second");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(*second, 6u);
  EXPECT_EQ(read_file(root() / "in" / "second" / "two" / "two.txt"), "22");
}

// A received file leaves the store for its destination; the same content under a second name,
// and a second receive of it, are copied from there.
TEST_F(ReceiveTransfer, ContentNamedTwiceArrivesUnderEveryNameAndAgain) {
  const fs::path source = root() / "out" / "Twice";
  const auto big = blobs::test_bytes(200'000, 11);
  const std::string bytes(big.begin(), big.end());
  write_file(source / "a.bin", bytes);
  write_file(source / "copy" / "a.bin", bytes);
  auto send = sender_.share_folder(source);

  auto first = receive(send.ticket, root() / "in" / "first");
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(read_file(root() / "in" / "first" / "a.bin"), bytes);
  EXPECT_EQ(read_file(root() / "in" / "first" / "copy" / "a.bin"), bytes);
  auto second = receive(send.ticket, root() / "in" / "second");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(*second, 2 * big.size());
  EXPECT_EQ(read_file(root() / "in" / "second" / "a.bin"), bytes);
  EXPECT_EQ(read_file(root() / "in" / "second" / "copy" / "a.bin"), bytes);
  EXPECT_EQ(read_file(root() / "in" / "first" / "a.bin"), bytes);
}

// Two receives of one file at once: the second waits while the first writes the content, and
// says so; it goes on when the first ends, or when the first has made no progress for a few
// seconds (its sender held), and says that too. Either way both files arrive whole.
TEST_F(ReceiveTransfer, ASecondReceiveOfTheSameContentSaysWhileItWaitsForTheFirst) {
  struct Case {
    const char* name;
    bool first_held_meanwhile;  // the sender holds the first receive's bytes past its wait
  };
  std::uint32_t seed = 40;
  for (const Case& c : {Case{"the first ends", false}, Case{"the first stops", true}}) {
    SCOPED_TRACE(c.name);
    const auto content = blobs::test_bytes(6'000'000, ++seed);
    std::string bytes(content.begin(), content.end());
    // Content of this run alone: the engine's store outlives a test (a repeated run).
    bytes.replace(0, root().string().size(), root().string());
    const fs::path source = root() / "out" / (std::string(c.name) + ".bin");
    write_file(source, bytes);
    auto send = sender_.share_file(source);
    fs::create_directories(root() / "in");
    const fs::path one = root() / "in" / (std::string(c.name) + " one.bin");
    const fs::path two = root() / "in" / (std::string(c.name) + " two.bin");

    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      bool first_moved = false;               // guarded by mutex
      bool second_moved = false;              // guarded by mutex
      std::vector<ReceiveWait> first_waits;   // guarded by mutex
      std::vector<ReceiveWait> second_waits;  // guarded by mutex
    } seen;
    auto until = [&seen](std::chrono::milliseconds limit, auto done) {
      std::unique_lock lock(seen.mutex);
      return seen.changed.wait_for(lock, limit, done);
    };
    auto record = [&seen](std::vector<ReceiveWait>& into) {
      return [&seen, &into](ReceiveWait w) {
        std::lock_guard lock(seen.mutex);
        into.push_back(w);
        seen.changed.notify_all();
      };
    };

    // Each response's first bytes go; the rest waits for the gate.
    sender_.gate().shut_after(1'000'000);
    std::optional<Result<std::uint64_t>> first, second;
    std::thread first_receive([&] {
      first = receive(
          send.ticket, one, std::nullopt, std::nullopt,
          [&seen](std::uint64_t so_far, std::optional<std::uint64_t>) {
            std::lock_guard lock(seen.mutex);
            seen.first_moved = seen.first_moved || so_far > 0;
            seen.changed.notify_all();
          },
          {}, record(seen.first_waits));
    });
    EXPECT_TRUE(until(20s, [&] { return seen.first_moved; }));
    std::thread second_receive([&] {
      second = receive(
          send.ticket, two, std::nullopt, std::nullopt,
          [&seen](std::uint64_t so_far, std::optional<std::uint64_t>) {
            std::lock_guard lock(seen.mutex);
            seen.second_moved = seen.second_moved || so_far > 0;
            seen.changed.notify_all();
          },
          {}, record(seen.second_waits));
    });
    // Told within the seconds a writer that moves nothing still counts as writing.
    const bool waiting = until(2500ms, [&] { return !seen.second_waits.empty(); });
    if (c.first_held_meanwhile) {
      // The first makes no progress: the second goes on by itself while the sender still holds,
      // and writes the first bytes of its own response.
      EXPECT_TRUE(until(10s, [&] { return seen.second_waits.size() >= 2 && seen.second_moved; }));
    }
    sender_.gate().open();
    first_receive.join();
    second_receive.join();

    EXPECT_TRUE(waiting);
    EXPECT_EQ(seen.second_waits,
              (std::vector<ReceiveWait>{ReceiveWait::another_receive, ReceiveWait::none}));
    // The first one wrote while nothing else did: it never waited (once the second took over,
    // the first may wait for it in turn).
    if (!c.first_held_meanwhile) {
      EXPECT_TRUE(seen.first_waits.empty());
    }
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(*first) << first->error().full_text();
    ASSERT_TRUE(*second) << second->error().full_text();
    EXPECT_EQ(read_file(one), bytes);
    EXPECT_EQ(read_file(two), bytes);
  }
}

TEST_F(ReceiveTransfer, UnsafeNamesFailAndNothingIsWrittenOutsideTheDestination) {
  const std::vector<std::string> names = {"../evil.txt", "a\\b.txt", "C:x",
                                          "/abs",        "",         "sub/../../evil.txt",
                                          "./x",         "sub/..",   "ok/../../../evil.txt"};
  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto send = sender_.share_entries({{"first.txt", "kept"}, {name, "evil"}});
    const fs::path area = root() / ("area" + std::to_string(n++));
    const fs::path destination = area / "in" / "folder";
    auto received = receive(send.ticket, destination);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().full_text(), "unsafe path in received folder: " + name);
    // Every name is checked before anything is written: not even the entry before it lands.
    EXPECT_EQ(tree_of(area), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(root() / "evil.txt"));
    EXPECT_FALSE(fs::exists(root() / "abs"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
  auto db = core::history::testing::raw_db(this->db());
  EXPECT_EQ(core::history::testing::sql_int(db,
                                            "SELECT COUNT(*) FROM transfers WHERE direction = "
                                            "'receive' AND status = 'failed' AND error LIKE "
                                            "'unsafe path in received folder: %'"),
            static_cast<std::int64_t>(names.size()));
}

TEST_F(ReceiveTransfer, ExportNeverGoesThroughALinkNorReplacesAFile) {
  // A destination folder that already holds a link to somewhere else.
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  const fs::path destination = root() / "in" / "folder";
  fs::create_directories(destination);
  fs::create_directory_symlink(outside, destination / "sub");
  auto through_link = sender_.share_entries({{"sub/x.txt", "evil"}});
  auto refused = receive(through_link.ticket, destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "cannot export through a link: " + (destination / "sub").string());
  EXPECT_TRUE(fs::is_empty(outside));

  // The destination itself a link.
  const fs::path linked = root() / "in" / "linked";
  fs::create_directory_symlink(outside, linked);
  auto into_link = sender_.share_entries({{"y.txt", "evil"}});
  auto refused_too = receive(into_link.ticket, linked);
  ASSERT_FALSE(refused_too);
  EXPECT_TRUE(fs::is_empty(outside));

  // A name given twice, or a file already in the folder, is not overwritten.
  write_file(destination / "mine.txt", "my own");
  auto twice = sender_.share_entries({{"new.txt", "first"}, {"new.txt", "second"}});
  auto again = receive(twice.ticket, root() / "in" / "twice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(), "unsafe path in received folder: new.txt");
  EXPECT_FALSE(fs::exists(root() / "in" / "twice"));
  auto clash = sender_.share_entries({{"mine.txt", "theirs"}});
  auto clashed = receive(clash.ticket, destination);
  ASSERT_FALSE(clashed);
  EXPECT_EQ(clashed.error().full_text(),
            "something is already at " + (destination / "mine.txt").string());
  EXPECT_EQ(read_file(destination / "mine.txt"), "my own");

  // A file where a later entry needs a folder: the system's own error, no link involved.
  auto file_then_folder = sender_.share_entries({{"x", "data"}, {"x/y", "more"}});
  auto blocked = receive(file_then_folder.ticket, root() / "in" / "file-then-folder");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full_text(), std::generic_category().message(ENOTDIR) + " (os error 20)");

  // A single file is never written over what exists at its destination.
  write_file(root() / "in" / "taken.bin", "keep");
  const fs::path source = root() / "out" / "f.bin";
  write_file(source, "incoming");
  auto file = sender_.share_file(source);
  auto not_replaced = receive(file.ticket, root() / "in" / "taken.bin");
  ASSERT_FALSE(not_replaced);
  EXPECT_EQ(read_file(root() / "in" / "taken.bin"), "keep");
}

// Hidden work folders (staging, temporary export files) beside or inside `folder`.
std::set<std::string> hidden_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& name : tree_of(folder)) {
    for (const auto& part : fs::path(name)) {
      if (part.string().starts_with(".")) out.insert(name);
    }
  }
  return out;
}

// A folder receive puts all of its files in place or none: a clash with what the folder holds is
// reported as a clash before anything is written, a retry into the same folder then works, and a
// folder that exists takes the new entries beside its own.
TEST_F(ReceiveTransfer, AFolderReceiveIsAllOrNone) {
  const fs::path destination = root() / "in" / "Mixed";
  write_file(destination / "b.txt", "mine");
  auto send = sender_.share_entries(
      {{"a.txt", "alpha"}, {"sub/c.txt", "gamma"}, {"b.txt", "beta"}, {"sub/d/e.txt", "eps"}});
  auto clashed = receive(send.ticket, destination);
  ASSERT_FALSE(clashed);
  EXPECT_EQ(clashed.error().full_text(),
            "something is already at " + (destination / "b.txt").string());
  EXPECT_EQ(tree_of(root() / "in"), (std::set<std::string>{"Mixed", "Mixed/b.txt"}));
  EXPECT_EQ(read_file(destination / "b.txt"), "mine");

  fs::remove(destination / "b.txt");
  auto retried = receive(send.ticket, destination);
  ASSERT_TRUE(retried) << retried.error().full_text();
  EXPECT_EQ(tree_of(root() / "in"),
            (std::set<std::string>{"Mixed", "Mixed/a.txt", "Mixed/b.txt", "Mixed/sub",
                                   "Mixed/sub/c.txt", "Mixed/sub/d", "Mixed/sub/d/e.txt"}));
  EXPECT_EQ(read_file(destination / "sub" / "d" / "e.txt"), "eps");

  // Into a folder that holds files and folders of its own, beside them.
  const fs::path existing = root() / "in" / "Existing";
  write_file(existing / "own.txt", "own");
  write_file(existing / "sub" / "old.txt", "old");
  auto more = sender_.share_entries({{"sub/new.txt", "new"}, {"top.txt", "top"}});
  auto merged = receive(more.ticket, existing);
  ASSERT_TRUE(merged) << merged.error().full_text();
  EXPECT_EQ(tree_of(existing),
            (std::set<std::string>{"own.txt", "sub", "sub/new.txt", "sub/old.txt", "top.txt"}));
  EXPECT_EQ(read_file(existing / "sub" / "new.txt"), "new");
  EXPECT_EQ(hidden_below(root() / "in"), std::set<std::string>{});
}

// A large file moved out of the store into a staged folder is still known at its final place: a
// second receive of it copies it from there rather than fetching it again.
TEST_F(ReceiveTransfer, AStagedFolderKeepsItsFilesKnownToTheStore) {
  const auto big = blobs::test_bytes(300'000, 21);
  const fs::path source = root() / "out" / "Big";
  write_file(source / "big.bin", std::string(big.begin(), big.end()));
  auto send = sender_.share_folder(source);
  auto first = receive(send.ticket, root() / "in" / "first");
  ASSERT_TRUE(first) << first.error().full_text();
  std::vector<std::uint64_t> reports;
  auto second = receive(
      send.ticket, root() / "in" / "second", std::nullopt, std::nullopt,
      [&](std::uint64_t so_far, std::optional<std::uint64_t>) { reports.push_back(so_far); });
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_TRUE(reports.empty() || reports.back() < big.size()) << "fetched again";
  EXPECT_EQ(read_file(root() / "in" / "second" / "big.bin"), std::string(big.begin(), big.end()));
}

// An empty destination names no folder, and neither does one of white space alone: refused, and
// nothing lands in the working folder.
TEST_F(ReceiveTransfer, AnEmptyOrWhiteSpaceDestinationIsRefused) {
  const fs::path here = root() / "cwd";
  fs::create_directories(here);
  const fs::path before = fs::current_path();
  fs::current_path(here);
  auto folder = sender_.share_entries({{"x.txt", "x"}});
  const fs::path source = root() / "out" / "f.bin";
  write_file(source, "single");
  auto file = sender_.share_file(source);
  const std::vector<std::string> destinations = {"", " ", "\t", " \n "};
  std::vector<Result<std::uint64_t>> outcomes;
  for (const auto& destination : destinations) {
    outcomes.push_back(receive(folder.ticket, destination));
    outcomes.push_back(receive(file.ticket, destination));
  }
  fs::current_path(before);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("destination \"" + destinations[i / 2] + (i % 2 ? "\", file" : "\", folder"));
    ASSERT_FALSE(outcomes[i]);
    EXPECT_EQ(outcomes[i].error().full_text(), "no destination was given for the received files");
  }
  EXPECT_TRUE(fs::is_empty(here));
  auto db = core::history::testing::raw_db(this->db());
  EXPECT_EQ(core::history::testing::sql_int(db,
                                   "SELECT COUNT(*) FROM transfers WHERE status = 'failed' AND "
                                   "error = 'no destination was given for the received files'"),
            static_cast<std::int64_t>(outcomes.size()));
}

// Where the file system lacks RENAME_NOREPLACE (a network home folder), a file (moved out of the
// store, or copied), a new folder, a folder merged into an existing one and a package all arrive,
// and what is there already is still never replaced.
TEST_F(ReceiveTransfer, WithoutTheNoReplaceFlagFilesAndFoldersStillArriveAndReplaceNothing) {
  platform::no_replace_testing::ScopedFlagError flag(EINVAL);
  const auto refused_before = platform::no_replace_testing::refused_count();
  const auto big = blobs::test_bytes(300'000, 31);
  const std::string big_text(big.begin(), big.end());
  write_file(root() / "out" / "big.bin", big_text);
  write_file(root() / "out" / "small.txt", "small");
  auto big_send = sender_.share_file(root() / "out" / "big.bin");
  auto small_send = sender_.share_file(root() / "out" / "small.txt");
  fs::create_directories(root() / "in");
  auto got_big = receive(big_send.ticket, root() / "in" / "big.bin");
  ASSERT_TRUE(got_big) << got_big.error().full_text();
  auto got_small = receive(small_send.ticket, root() / "in" / "small.txt");
  ASSERT_TRUE(got_small) << got_small.error().full_text();
  EXPECT_EQ(read_file(root() / "in" / "big.bin"), big_text);
  EXPECT_EQ(read_file(root() / "in" / "small.txt"), "small");
  auto again = receive(small_send.ticket, root() / "in" / "big.bin");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(),
            "something is already at " + (root() / "in" / "big.bin").string());
  EXPECT_EQ(read_file(root() / "in" / "big.bin"), big_text);

  auto folder = sender_.share_entries({{"a.txt", "alpha"}, {"sub/b.bin", big_text}});
  auto got_folder = receive(folder.ticket, root() / "in" / "Folder");
  ASSERT_TRUE(got_folder) << got_folder.error().full_text();
  EXPECT_EQ(read_file(root() / "in" / "Folder" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(root() / "in" / "Folder" / "sub" / "b.bin"), big_text);
  write_file(root() / "in" / "Existing" / "own.txt", "own");
  auto merged = receive(folder.ticket, root() / "in" / "Existing");
  ASSERT_TRUE(merged) << merged.error().full_text();
  EXPECT_EQ(tree_of(root() / "in" / "Existing"),
            (std::set<std::string>{"a.txt", "own.txt", "sub", "sub/b.bin"}));
  EXPECT_EQ(read_file(root() / "in" / "Existing" / "sub" / "b.bin"), big_text);
  EXPECT_EQ(hidden_below(root() / "in"), std::set<std::string>{});
  EXPECT_GT(platform::no_replace_testing::refused_count(), refused_before);
}

// A folder receive killed during its entry-by-entry merge into an existing folder leaves some
// entries in place, its staging folder and an empty folder of early files beside it. A retry of
// the same ticket completes the merge (an entry already holding its own bytes counts as in
// place) and removes what the killed receive left; an entry with other bytes is still a clash.
TEST_F(ReceiveTransfer, ARetryCompletesAFolderHalfMergedByAKilledReceive) {
  const auto big = blobs::test_bytes(200'000, 41);
  const std::string big_text(big.begin(), big.end());
  const std::vector<testing::Entry> entries = {
      {"a.txt", "alpha"}, {"sub/b.bin", big_text}, {"sub/c.txt", "gamma"}, {"d.txt", "delta"}};
  auto send = sender_.share_entries(entries);
  const fs::path in = root() / "in";
  const fs::path destination = in / "Existing";
  write_file(destination / "own.txt", "own");
  // What the killed merge had moved in, and what it left beside the folder.
  write_file(destination / "a.txt", "alpha");
  write_file(destination / "sub" / "b.bin", big_text);
  const fs::path staging = in / (".brindlecove-incoming-" + send.hash.substr(0, 12));
  write_file(staging / "sub" / "c.txt", "gamma");
  write_file(staging / "d.txt", "delta");
  fs::create_directories(in / ".brindlecove-arriving");

  auto retried = receive(send.ticket, destination);
  ASSERT_TRUE(retried) << retried.error().full_text();
  EXPECT_EQ(tree_of(in), (std::set<std::string>{"Existing", "Existing/a.txt", "Existing/d.txt",
                                                "Existing/own.txt", "Existing/sub",
                                                "Existing/sub/b.bin", "Existing/sub/c.txt"}));
  for (const auto& entry : entries) EXPECT_EQ(read_file(destination / entry.name), entry.bytes);
  EXPECT_EQ(read_file(destination / "own.txt"), "own");
  EXPECT_EQ(receive_row(db()).status, "done");

  // The same names with other bytes are no copy of this folder: a clash, and nothing changes.
  auto other = sender_.share_entries({{"a.txt", "not alpha"}, {"e.txt", "eps"}});
  auto clashed = receive(other.ticket, destination);
  ASSERT_FALSE(clashed);
  EXPECT_EQ(clashed.error().full_text(), "something is already at " + (destination / "a.txt").string());
  EXPECT_EQ(read_file(destination / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(destination / "e.txt"));
}

// The hidden folders beside a destination that no running receive holds go at the next receive
// into that folder, a file receive included; one a running receive holds stays, and so does a
// folder of that name that is not what a receive leaves (a folder inside an early-files folder).
TEST_F(ReceiveTransfer, TheNextReceiveRemovesHiddenFoldersNoRunningReceiveHolds) {
  const fs::path in = root() / "in";
  write_file(in / ".brindlecove-incoming-0123456789ab" / "files" / "x.bin", "left over");
  write_file(in / ".brindlecove-incoming-aaaaaaaaaaaa (2)" / "y.txt", "left over");
  write_file(in / ".brindlecove-arriving" / "3", "small file");
  fs::create_directories(in / ".brindlecove-arriving (2)");
  write_file(in / ".brindlecove-arriving (3)" / "sub" / "kept.txt", "not ours");
  auto held = StagingClaim::create(in, ".brindlecove-incoming-bbbbbbbbbbbb");
  ASSERT_TRUE(held) << held.error().full_text();
  write_file(held->path() / "z.txt", "running");

  write_file(root() / "out" / "f.txt", "file");
  auto send = sender_.share_file(root() / "out" / "f.txt");
  auto received = receive(send.ticket, in / "f.txt");
  ASSERT_TRUE(received) << received.error().full_text();
  EXPECT_EQ(tree_of(in), (std::set<std::string>{".brindlecove-arriving (3)",
                                                ".brindlecove-arriving (3)/sub",
                                                ".brindlecove-arriving (3)/sub/kept.txt",
                                                ".brindlecove-incoming-bbbbbbbbbbbb",
                                                ".brindlecove-incoming-bbbbbbbbbbbb/z.txt",
                                                "f.txt"}));
}

// One rule for a file, a folder and a package: the folder that receives is never a link.
TEST_F(ReceiveTransfer, AReceiveThroughALinkedParentFolderIsRefused) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  const fs::path linked = root() / "in" / "linked";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  const std::string refused = "cannot export through a link: " + linked.string();

  const fs::path source = root() / "out" / "f.bin";
  write_file(source, "single");
  auto file = sender_.share_file(source);
  auto single = receive(file.ticket, linked / "f.bin");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().full_text(), refused);

  auto folder = sender_.share_entries({{"x.txt", "x"}, {"sub/y.txt", "y"}});
  auto received = receive(folder.ticket, linked / "Folder");
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().full_text(), refused);

  auto package = receive(folder.ticket, linked / "Package", TransferSender{"peer", "Peer"},
                         "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().full_text(), refused);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ReceiveTransfer, AnInvalidTicketLeavesNoRow) {
  for (const std::string text : {"", "not a ticket", "blobzzzz", "BLOBaaaa"}) {
    auto received = receive(text, root() / "in" / "x");
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().short_text(), "that doesn't look like a Brindlecove ticket");
    EXPECT_FALSE(received.error().causes().empty()) << text;
  }
  EXPECT_EQ(receive_rows(db()), 0);
}

TEST_F(ReceiveTransfer, TheWrongSenderFailsBeforeAnythingIsDialledAndARootIsNamedDownload) {
  receive_testing::set_connect_timing(100ms, 1ms);
  write_file(root() / "out" / "f.bin", "bytes");
  auto send = sender_.share_file(root() / "out" / "f.bin");
  ReceiveGuards guards;
  guards.expected_sender = p2p::SecretKey::generate().public_key().to_hex();
  auto received = receive(send.ticket, "/", std::nullopt, std::nullopt, {}, guards);
  receive_testing::set_connect_timing(std::nullopt, std::nullopt);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().full_text(), kWrongSenderMessage);
  const Row row = receive_row(db());
  EXPECT_EQ(row.file_name, "download");
  EXPECT_EQ(row.path, "/");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, kWrongSenderMessage);
  // Nothing reached the sender.
  auto heard = engine::block_on(transfer::wait_for_transfer_event(send, 300ms));
  ASSERT_TRUE(heard);
  EXPECT_FALSE(*heard);
}

// A peer that swallows every datagram: it counts the connection attempts by their distinct
// destination connection ids (QUIC long-header packets carry them after the version).
class SilentPeer {
 public:
  SilentPeer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Wakes the reader now and then so that it notices the end of the test.
    timeval tick{0, 50'000};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  void run() {
    std::array<std::uint8_t, 2048> buf;
    while (!stop_) {
      const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
      if (n < 6 || (buf[0] & 0x80) == 0) continue;
      const std::size_t len = buf[5];
      if (6 + len > static_cast<std::size_t>(n)) continue;
      std::lock_guard lock(mutex_);
      ids_.insert(std::string(buf.begin() + 6, buf.begin() + 6 + len));
    }
  }
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> ids_;  // guarded by mutex_
  std::thread thread_;
};

TEST_F(ReceiveTransfer, ASenderThatNeverAnswersFailsAfterThreeAttempts) {
  receive_testing::set_connect_timing(600ms, 100ms);
  SilentPeer peer;
  addressing::BlobTicket ticket;
  ticket.device_id = DeviceId(p2p::SecretKey::generate().public_key().bytes());
  SocketAddress address;
  address.address[0] = 127;
  address.address[3] = 1;
  address.port = peer.port();
  ticket.direct_addresses.insert(address);
  ticket.hash = blobs::hash_bytes({});
  const auto started = std::chrono::steady_clock::now();
  auto received = receive(addressing::write_blob_ticket(ticket), root() / "in" / "never.bin");
  const auto took = std::chrono::steady_clock::now() - started;
  receive_testing::set_connect_timing(std::nullopt, std::nullopt);
  ASSERT_FALSE(received);
  // Each attempt ran out of time, so nothing follows the message.
  EXPECT_EQ(received.error().full_text(), "could not reach the sender (are they still online?)");
  EXPECT_EQ(peer.attempts(), 3u);
  // Three limits and the pauses of one and two steps between them.
  EXPECT_GE(took, 3 * 600ms + 100ms + 200ms);
  const Row row = receive_row(db());
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "could not reach the sender (are they still online?)");
  EXPECT_FALSE(fs::exists(root() / "in" / "never.bin"));
}

TEST_F(ReceiveTransfer, ARefusedConnectionGivesTheLastAttemptsCause) {
  receive_testing::set_connect_timing(5s, 50ms);
  // A live device that does not serve blobs: every handshake is refused.
  auto other = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                   testing::loopback_endpoint_options());
  ASSERT_TRUE(other);
  auto ticket = addressing::write_blob_ticket(addressing::blob_ticket_from_address(
      other->address(), blobs::hash_bytes({}), blobs::BlobFormat::raw));
  auto received = receive(ticket, root() / "in" / "x.bin");
  receive_testing::set_connect_timing(std::nullopt, std::nullopt);
  engine::block_on(other->close());
  ASSERT_FALSE(received);
  const std::string text = received.error().full_text();
  EXPECT_TRUE(text.starts_with("could not reach the sender (are they still online?): ")) << text;
  EXPECT_GT(text.size(),
            std::string("could not reach the sender (are they still online?): ").size());
  EXPECT_EQ(receive_row(db()).error, text);
}

class ReceivePackage : public testing::ReceiveTest {
 protected:
  static constexpr const char* kId = "0123456789abcdef0123456789abcdef";

  // A package as a sender builds it: items under files/, the manifest beside them.
  transfer::OutgoingTransfer share_package(std::string manifest_id) {
    packages::PackageManifest manifest;
    manifest.id = std::move(manifest_id);
    manifest.created_at = 1700000000;
    const std::vector<std::pair<std::string, std::string>> items = {
        {"files/report.txt", "the report"}, {"files/pics/a.jpg", "jpeg bytes"}};
    std::vector<testing::Entry> entries;
    for (const auto& [entry, bytes] : items) {
      packages::PackageItem item;
      item.role = "file";
      item.original_name = entry.substr(6);
      item.entry = entry;
      item.size = bytes.size();
      item.hash =
          blobs::hash_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
              .to_hex();
      manifest.items.push_back(item);
      entries.push_back({entry, bytes});
    }
    entries.push_back(
        {".brindlecove/package.json", packages::write_package_manifest_json(manifest)});
    return sender_.share_entries(entries, "Trip");
  }
};

TEST_F(ReceivePackage, StagesBesideTheDestinationThenPublishes) {
  auto send = share_package(kId);
  const fs::path destination = root() / "in" / "Ana" / "Trip";
  // A staging folder of that name is taken already, by a receive still running: the next free one
  // is used.
  fs::create_directories(root() / "in" / "Ana");
  auto running = StagingClaim::create(root() / "in" / "Ana", ".brindlecove-incoming-0123456789ab");
  ASSERT_TRUE(running) << running.error().full_text();
  auto received = receive(send.ticket, destination, TransferSender{"ana-device", "Ana"}, kId);
  ASSERT_TRUE(received) << received.error().full_text();
  EXPECT_EQ(read_file(destination / "report.txt"), "the report");
  EXPECT_EQ(read_file(destination / "pics" / "a.jpg"), "jpeg bytes");
  // Only the folder that was there before remains beside the published package.
  EXPECT_EQ(tree_of(root() / "in" / "Ana").count(".brindlecove-incoming-0123456789ab (2)"), 0u);
  EXPECT_TRUE(fs::exists(root() / "in" / "Ana" / ".brindlecove-incoming-0123456789ab"));

  const Row row = receive_row(db());
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.package_id, kId);
  EXPECT_EQ(row.path, destination.string());
  auto db = core::history::testing::raw_db(this->db());
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT direction FROM packages"), "receive");
  EXPECT_EQ(core::history::testing::sql_text(db, "SELECT status FROM packages"), "done");
}

TEST_F(ReceivePackage, AFailedValidationRemovesTheStagingFolder) {
  // The manifest names another package than the offer announced.
  auto send = share_package("ffffffffffffffffffffffffffffffff");
  const fs::path destination = root() / "in" / "Ana" / "Trip";
  auto received = receive(send.ticket, destination, TransferSender{"ana-device", "Ana"}, kId);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().short_text(), "transfer package ID does not match its offer");
  EXPECT_TRUE(tree_of(root() / "in" / "Ana").empty());
  const Row row = receive_row(db());
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "transfer package ID does not match its offer");
}

TEST_F(ReceivePackage, AnUnsafeEntryOfAPackageLeavesNothingBehind) {
  auto send = sender_.share_entries({{"files/a.txt", "a"}, {"../../evil.txt", "evil"}});
  const fs::path destination = root() / "in" / "Ana" / "Trip";
  auto received = receive(send.ticket, destination, TransferSender{"ana-device", "Ana"}, kId);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().full_text(), "unsafe path in received folder: ../../evil.txt");
  EXPECT_TRUE(tree_of(root() / "in").count("Ana") == 1);
  EXPECT_TRUE(tree_of(root() / "in" / "Ana").empty());
  EXPECT_FALSE(fs::exists(root() / "evil.txt"));
}

TEST_F(ReceivePackage, ADestinationWithoutAParentFails) {
  auto send = share_package(kId);
  auto received = receive(send.ticket, "Trip", TransferSender{"ana-device", "Ana"}, kId);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().full_text(), "received package destination has no parent");
  EXPECT_EQ(receive_row(db()).error, "received package destination has no parent");
}

TEST_F(ReceivePackage, WithoutAHistoryRowThePackageIsPublishedButStaysActive) {
  auto send = share_package(kId);
  // Every receive row is refused; the receive goes on without one.
  ASSERT_TRUE(engine::ensure_data_dir());
  ASSERT_TRUE(history::open_transfers_db(db()));
  {
    auto raw = core::history::testing::raw_db(db());
    ASSERT_TRUE(
        raw.exec("CREATE TRIGGER no_receive_rows BEFORE INSERT ON transfers "
                 "WHEN NEW.direction = 'receive' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const fs::path destination = root() / "in" / "Ana" / "Trip";
  auto received = receive(send.ticket, destination, TransferSender{"ana-device", "Ana"}, kId);
  ASSERT_TRUE(received) << received.error().full_text();
  EXPECT_EQ(read_file(destination / "report.txt"), "the report");
  EXPECT_EQ(receive_rows(db()), 0);
  auto raw = core::history::testing::raw_db(db());
  EXPECT_EQ(core::history::testing::sql_text(raw, "SELECT status FROM packages"), "active");
}

TEST(ReceiveNames, StagingFolderAndRowNames) {
  EXPECT_EQ(staging_folder_name("0123456789abcdef0123456789abcdef"),
            ".brindlecove-incoming-0123456789ab");
  EXPECT_EQ(staging_folder_name("ab/c"), ".brindlecove-incoming-c");
}

}  // namespace
}  // namespace bc::core::transfer
