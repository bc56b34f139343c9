// The store's partial blobs and its collection: one writer per blob, the verified prefix kept and
// found again after a kill, stale partials gone at open, and what a collection takes and keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "blobs/store.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

// Writes what a fetch of `data` writes into a partial blob up to `groups` groups (parents in
// pre-order, then each group) through a writer of its own, and hands that writer back open.
std::unique_ptr<BlobWriter> write_groups(Store& store, std::span<const uint8_t> data,
                                         uint64_t groups) {
  const BlobHash h = hash_bytes(data);
  const auto outboard = outboard_of(data);
  auto writer = store.begin_blob(h, data.size(), 0);
  EXPECT_TRUE(writer) << writer.error().message();
  if (!writer) return nullptr;
  TreeWalk walk(data.size(), 0, h);
  while (auto node = walk.next()) {
    if (node->is_group()) {
      if (node->start >= groups * kGroupLen) break;
      EXPECT_TRUE((*writer)->write_group(node->start, data.subspan(node->start, node->len)));
    } else {
      std::span<const uint8_t, 64> block(outboard.data() + node->index * kParentLen, 64);
      EXPECT_TRUE((*writer)->write_parent(node->index, block));
      ChainingValue l, r;
      std::copy_n(block.begin(), 32, l.begin());
      std::copy_n(block.begin() + 32, 32, r.begin());
      walk.descend(*node, l, r);
    }
  }
  return std::move(*writer);
}

// As a fetch of a process that was killed leaves it: no verified prefix recorded.
void write_partial_without_prefix(Store& store, std::span<const uint8_t> data, uint64_t groups) {
  auto writer = write_groups(store, data, groups);
  ASSERT_TRUE(writer);
  writer->keep_prefix(0);
}

// A blob received whole: every group written and finished.
void write_whole_blob(Store& store, std::span<const uint8_t> data) {
  auto writer = write_groups(store, data, (data.size() + kGroupLen - 1) / kGroupLen);
  ASSERT_TRUE(writer);
  auto finished = writer->finish();
  ASSERT_TRUE(finished) << finished.error().message();
}

// Two fetches of one content at once: the second cannot start a writer while the first one's is
// open (it would remove the first one's files), and the first finishes with its own files.
TEST(Store, ABlobHasOneWriterAtATime) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto data = test_bytes(30 * kGroupLen + 11, 81);
  const BlobHash h = hash_bytes(data);
  auto first = write_groups(**store, data, 10);
  ASSERT_TRUE(first);
  auto second = (*store)->begin_blob(h, data.size(), 0);
  ASSERT_FALSE(second) << "a second writer was started";
  EXPECT_EQ(second.error().code(), Errc::busy);
  first.reset();
  // Once the first is gone the blob can be written again, and finished.
  write_whole_blob(**store, data);
  EXPECT_EQ((*store)->status(h).state, BlobState::complete);
  EXPECT_EQ((*store)->read_blob(h).value_or(std::vector<uint8_t>{}), data);
}

// A writer finishes only with the files it wrote: partial files put in their place (by anything
// else) are never moved into data/ as the blob, and nothing of them is kept.
TEST(Store, AWriterWhosePartialFilesWereReplacedDoesNotFinish) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto data = test_bytes(20 * kGroupLen + 3, 82);
  const BlobHash h = hash_bytes(data);
  auto writer = write_groups(**store, data, 21);
  ASSERT_TRUE(writer);
  const fs::path partial = dir.path() / "store" / "partial" / (h.to_hex() + ".data");
  ASSERT_TRUE(fs::remove(partial));
  write_file(partial, test_bytes(5 * kGroupLen, 83));
  auto finished = writer->finish();
  EXPECT_FALSE(finished) << "finished with files of someone else";
  writer.reset();
  EXPECT_NE((*store)->status(h).state, BlobState::complete);
  EXPECT_FALSE(fs::exists(dir.path() / "store" / "data" / (h.to_hex() + ".data")));
  EXPECT_FALSE(fs::exists(partial));
}

// A complete blob whose data file is shorter than the blob (a crash, a damaged disk) counts as
// absent: a fetch writes it again, and an import of a file with those bytes takes its place.
TEST(Store, AReceivedBlobWhoseDataFileIsShortCountsAsAbsent) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto data = test_bytes(40 * kGroupLen + 9, 84);
  const BlobHash h = hash_bytes(data);
  const fs::path data_file = dir.path() / "store" / "data" / (h.to_hex() + ".data");
  write_whole_blob(**store, data);
  ASSERT_EQ((*store)->status(h).state, BlobState::complete);

  fs::resize_file(data_file, 15 * kGroupLen);
  EXPECT_EQ((*store)->status(h).state, BlobState::absent);
  EXPECT_FALSE((*store)->open_reader(h));
  write_whole_blob(**store, data);
  EXPECT_EQ((*store)->status(h).state, BlobState::complete);
  ASSERT_TRUE((*store)->export_blob(h, dir.path() / "fetched-again"));
  EXPECT_EQ(read_file(dir.path() / "fetched-again"), data);

  fs::resize_file(data_file, 2 * kGroupLen);
  write_file(dir.path() / "same.bin", data);
  auto imported = (*store)->import_file(dir.path() / "same.bin");
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->hash, h);
  EXPECT_EQ((*store)->status(h).state, BlobState::complete);
  auto exported = (*store)->export_blob(h, dir.path() / "imported-again");
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(read_file(dir.path() / "imported-again"), data);
}

// The verified prefix a killed receiver never recorded is found again from the partial files,
// up to the first group that does not match; a fetch then resumes there.
TEST(Store, APartialLeftByAKilledFetchIsVerifiedAgain) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  const auto data = test_bytes(40 * kGroupLen + 777, 61);
  const BlobHash h = hash_bytes(data);
  write_partial_without_prefix(**store, data, 25);
  ASSERT_EQ((*store)->status(h).state, BlobState::partial);
  EXPECT_EQ((*store)->status(h).verified, 0u);
  auto recovered = (*store)->recover_partial(h);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(*recovered, 25 * kGroupLen);
  EXPECT_EQ((*store)->status(h).verified, 25 * kGroupLen);

  // A damaged byte in group 9 ends the prefix there.
  const auto other = test_bytes(40 * kGroupLen + 5, 62);
  const BlobHash oh = hash_bytes(other);
  write_partial_without_prefix(**store, other, 30);
  {
    int fd = ::open((dir.path() / "store" / "partial" / (oh.to_hex() + ".data")).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t bad = other[9 * kGroupLen + 100] ^ 1;
    ASSERT_EQ(::pwrite(fd, &bad, 1, 9 * kGroupLen + 100), 1);
    ::close(fd);
  }
  EXPECT_EQ((*store)->recover_partial(oh).value_or(99), 9 * kGroupLen);
  // Not a partial: nothing to recover.
  EXPECT_EQ((*store)->recover_partial(hash_bytes(test_bytes(10, 1))).value_or(99), 0u);
}

// Partial blobs nobody fetched again within the age limit, and partial files no row names, go
// when the store is opened; a recent partial stays.
TEST(Store, StalePartialsAndStrayPartialFilesGoAtOpen) {
  TempDir dir;
  const fs::path folder = dir.path() / "store";
  const auto old_data = test_bytes(20 * kGroupLen, 71);
  const auto new_data = test_bytes(20 * kGroupLen, 72);
  {
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    write_partial_without_prefix(**store, old_data, 10);
    write_partial_without_prefix(**store, new_data, 10);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "blobs.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE blobs SET touched = touched - " +
                            std::to_string(kPartialMaxAge.count() + 60) + " WHERE hash = x'" +
                            hash_bytes(old_data).to_hex() + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  write_file(folder / "partial" / (std::string(64, 'a') + ".data"), test_bytes(100, 1));
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->status(hash_bytes(old_data)).state, BlobState::absent);
  EXPECT_EQ((*store)->status(hash_bytes(new_data)).state, BlobState::partial);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(folder / "partial")) left.insert(e.path().filename());
  const std::string kept = hash_bytes(new_data).to_hex();
  EXPECT_EQ(left, (std::set<std::string>{kept + ".data", kept + ".obao"}));
}

// As a fetch that ended part-way leaves it: `groups` groups with their prefix recorded.
void leave_partial(Store& store, std::span<const uint8_t> data, uint64_t groups) {
  auto writer = write_groups(store, data, groups);
  ASSERT_TRUE(writer);
  writer->keep_prefix(groups * kGroupLen);
}

void age_rows(const fs::path& folder, const std::vector<std::pair<BlobHash, int64_t>>& ages) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / "blobs.db").c_str(), &db), SQLITE_OK);
  for (const auto& [hash, seconds] : ages) {
    const std::string sql = "UPDATE blobs SET touched = touched - " + std::to_string(seconds) +
                            " WHERE hash = x'" + hash.to_hex() + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

uint64_t partial_disk_bytes(const fs::path& folder, const BlobHash& h) {
  uint64_t n = 0;
  for (const char* ext : {".data", ".obao"}) {
    struct stat st;
    if (::stat((folder / "partial" / (h.to_hex() + ext)).c_str(), &st) == 0)
      n += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// What a collection takes and what it keeps, across the kinds of content: complete content no
// tag protects goes at once under an eager policy, a share's and a receive's (Store::keep, whose
// hash sequence names its entries) stay; a partial goes once older than a resume may be, or,
// oldest first, for room while the disk has less free than it keeps (never for its size); one a
// fetch is writing never goes; and a young partial kept is resumed from where it was left.
TEST(Store, ACollectionKeepsWhatIsNeededAndLetsTheRestGo) {
  TempDir dir;
  const fs::path folder = dir.path() / "store";
  const auto oldest = test_bytes(12 * kGroupLen + 5, 91);
  const auto older = test_bytes(12 * kGroupLen + 6, 92);
  const auto young = test_bytes(12 * kGroupLen + 7, 93);
  const auto received = test_bytes(8 * kGroupLen + 1, 94);
  {
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    leave_partial(**store, oldest, 5);
    leave_partial(**store, older, 5);
    leave_partial(**store, young, 5);
    write_whole_blob(**store, received);
  }
  age_rows(folder, {{hash_bytes(oldest), 3 * 3600},
                    {hash_bytes(older), 2 * 3600},
                    {hash_bytes(young), 3600},
                    {hash_bytes(received), 2 * 3600}});
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  write_file(dir.path() / "shared.bin", test_bytes(5 * kGroupLen, 95));
  auto shared = (*store)->import_file(dir.path() / "shared.bin");
  ASSERT_TRUE(shared);
  auto share = (*store)->temp_tag(shared->hash, BlobFormat::raw, {&*shared, 1});
  ASSERT_TRUE(share);
  auto loose = (*store)->import_bytes(test_bytes(3000, 96));
  auto entry = (*store)->import_bytes(test_bytes(2000, 97));
  ASSERT_TRUE(loose && entry);
  std::vector<CollectionEntry> entries{{"e", entry->hash}};
  auto root = (*store)->create_collection(entries);
  ASSERT_TRUE(root);
  TempTag receiving = (*store)->keep(*root, BlobFormat::hash_seq);
  EXPECT_FALSE((*store)->is_served(*root, BlobFormat::hash_seq));
  const auto writing_data = test_bytes(12 * kGroupLen + 8, 98);
  auto writing = write_groups(**store, writing_data, 6);
  ASSERT_TRUE(writing);

  const uint64_t young_bytes = partial_disk_bytes(folder, hash_bytes(young));
  ASSERT_GT(young_bytes, 0u);
  struct Round {
    const char* what;
    GcPolicy policy;
    std::vector<BlobHash> gone;
  };
  const Round rounds[] = {
      {"partials over two and a half hours old, and unprotected content",
       {std::chrono::seconds(0), std::chrono::seconds(9000), 1 << 20, {}, 1 << 30},
       {hash_bytes(oldest), hash_bytes(received), loose->hash}},
      {"two partials, however large, while the disk has room",
       {std::chrono::seconds(0), std::chrono::hours(24), 1 << 20, {}, 1 << 20},
       {}},
      {"the older of two partials while the disk has a little less free than it keeps",
       {std::chrono::seconds(0), std::chrono::hours(24), 1 << 20, {}, (1 << 20) - young_bytes / 2},
       {hash_bytes(older)}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.what);
    std::map<BlobHash, BlobState> before;
    for (const BlobHash& h :
         {hash_bytes(oldest), hash_bytes(older), hash_bytes(young), hash_bytes(received),
          hash_bytes(writing_data), shared->hash, loose->hash, entry->hash, *root})
      before[h] = (*store)->status(h).state;
    auto gc = (*store)->collect_garbage(round.policy);
    ASSERT_TRUE(gc) << gc.error().message();
    EXPECT_EQ(gc->blobs_removed, round.gone.size());
    for (const auto& [h, state] : before) {
      const bool goes = std::find(round.gone.begin(), round.gone.end(), h) != round.gone.end();
      EXPECT_EQ((*store)->status(h).state, goes ? BlobState::absent : state) << h.to_hex();
    }
  }
  EXPECT_EQ(files_in(folder / "partial", ""), 4u);  // the young one's and the one being written
  // The share is still served from its file, and the young partial resumes where it was left.
  EXPECT_TRUE((*store)->is_served(shared->hash, BlobFormat::raw));
  EXPECT_TRUE((*store)->open_reader(*shared));
  EXPECT_EQ((*store)->status(hash_bytes(young)).verified, 5 * kGroupLen);
  {
    const auto outboard = outboard_of(young);
    auto resumed = (*store)->begin_blob(hash_bytes(young), young.size(), 5 * kGroupLen);
    ASSERT_TRUE(resumed) << resumed.error().message();
    TreeWalk walk(young.size(), 5 * kGroupLen, hash_bytes(young));
    while (auto node = walk.next()) {
      if (node->is_group()) {
        ASSERT_TRUE((*resumed)->write_group(
            node->start, std::span<const uint8_t>(young).subspan(node->start, node->len)));
      } else {
        std::span<const uint8_t, 64> block(outboard.data() + node->index * kParentLen, 64);
        ASSERT_TRUE((*resumed)->write_parent(node->index, block));
        ChainingValue l, r;
        std::copy_n(block.begin(), 32, l.begin());
        std::copy_n(block.begin() + 32, 32, r.begin());
        walk.descend(*node, l, r);
      }
    }
    ASSERT_TRUE((*resumed)->finish());
  }
  EXPECT_EQ((*store)->read_blob(hash_bytes(young)).value_or(std::vector<uint8_t>{}), young);
  // Once the receive and the share let go, what they held goes too.
  receiving.release();
  share->release();
  writing.reset();
  auto gc = (*store)->collect_garbage({std::chrono::seconds(0), std::chrono::seconds(0), 0});
  ASSERT_TRUE(gc);
  for (const BlobHash& h :
       {shared->hash, entry->hash, *root, hash_bytes(young), hash_bytes(writing_data)})
    EXPECT_EQ((*store)->status(h).state, BlobState::absent) << h.to_hex();
  EXPECT_EQ(files_in(folder / "partial", ""), 0u);
}

// A stopped folder receive's hold keeps what the receive verified whole, however old, with the
// partial still arriving, until the hold itself is older than a resume may be; a blob two holds
// name stays while either does. For room the hold goes as one, with all it kept, and says so.
TEST(Store, AHoldKeepsWhatAStoppedReceiveVerifiedWhole) {
  TempDir dir;
  const fs::path folder = dir.path() / "store";
  const auto whole = test_bytes(3 * kGroupLen + 1, 71);
  const auto other = test_bytes(2 * kGroupLen + 9, 72);
  const auto both = test_bytes(4 * kGroupLen, 74);
  const auto arriving = test_bytes(9 * kGroupLen + 3, 73);
  BlobHash first, second;
  {
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    write_whole_blob(**store, whole);
    write_whole_blob(**store, other);
    write_whole_blob(**store, both);
    leave_partial(**store, arriving, 4);
    std::vector<CollectionEntry> one{
        {"whole", hash_bytes(whole)}, {"both", hash_bytes(both)}, {"arriving", hash_bytes(arriving)}};
    std::vector<CollectionEntry> two{{"other", hash_bytes(other)}, {"both", hash_bytes(both)}};
    auto r1 = (*store)->create_collection(one);
    auto r2 = (*store)->create_collection(two);
    ASSERT_TRUE(r1 && r2);
    first = *r1;
    second = *r2;
  }
  {
    // Received three hours ago: complete content that old goes unless something keeps it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "blobs.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE blobs SET touched = touched - 10800", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  auto present = [&store](const std::vector<uint8_t>& data) {
    return (*store)->status(hash_bytes(data)).state != BlobState::absent;
  };
  auto policy = [](std::vector<ResumeHold> holds, std::optional<uint64_t> free) {
    GcPolicy p{std::chrono::hours(1), std::chrono::hours(24), 1 << 20, std::move(holds), free};
    return p;
  };
  {
    SCOPED_TRACE("two young holds");
    auto gc = (*store)->collect_garbage(policy({{first, now - 60}, {second, now - 60}}, {}));
    ASSERT_TRUE(gc) << gc.error().message();
    EXPECT_EQ(gc->blobs_removed, 0u);
    EXPECT_TRUE(present(whole) && present(other) && present(both) && present(arriving));
    EXPECT_TRUE((*store)->read_collection(first) && (*store)->read_collection(second));
  }
  {
    SCOPED_TRACE("the second hold older than a day");
    auto gc = (*store)->collect_garbage(
        policy({{first, now - 60}, {second, now - 25 * 3600}}, std::nullopt));
    ASSERT_TRUE(gc) << gc.error().message();
    EXPECT_FALSE(present(other));
    EXPECT_EQ((*store)->status(second).state, BlobState::absent);
    EXPECT_TRUE(present(whole) && present(both) && present(arriving));
    EXPECT_TRUE((*store)->read_collection(first));
    EXPECT_TRUE(gc->given_up.empty());
  }
  {
    SCOPED_TRACE("short of room");
    auto gc = (*store)->collect_garbage(policy({{first, now - 60}}, (1 << 20) - 1));
    ASSERT_TRUE(gc) << gc.error().message();
    EXPECT_FALSE(present(whole) || present(both) || present(arriving));
    EXPECT_EQ((*store)->status(first).state, BlobState::absent);
    ASSERT_EQ(gc->given_up.size(), 1u);
    EXPECT_EQ(gc->given_up[0].root, first);
    EXPECT_GE(gc->given_up[0].verified, whole.size() + both.size() + 4 * kGroupLen);
  }
}

// A collection that gave many blobs back gives back the -wal file its deletes grew as well: SQLite
// reuses a WAL from its start but never makes it smaller, and one collection of every row of a
// store kept it at tens of megabytes until the program exited.
TEST(Store, ACollectionThatRemovedMuchGivesTheWalBack) {
  TempDir dir;
  const fs::path folder = dir.path() / "store";
  { ASSERT_TRUE(Store::open(folder)); }
  {
    // What a device's receives leave: many small rows, untouched for long.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "blobs.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO blobs(hash, size, kind, data, touched) "
        "SELECT randomblob(32), 200, 0, randomblob(200), 0 FROM n";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  auto gc = (*store)->collect_garbage({std::chrono::seconds(0)});
  ASSERT_TRUE(gc) << gc.error().message();
  EXPECT_EQ(gc->blobs_removed, 100000u);
  std::error_code ec;
  const auto wal = fs::file_size(folder / "blobs.db-wal", ec);
  std::cout << "blobs.db-wal after the collection: " << (ec ? 0 : wal) << " bytes" << std::endl;
  EXPECT_LT(ec ? 0 : wal, 1u << 20);
  // The store goes on as before.
  auto again = (*store)->import_bytes(test_bytes(300, 7));
  ASSERT_TRUE(again);
  EXPECT_EQ((*store)->status(again->hash).state, BlobState::complete);
}

// A kill between a collection's commit and its unlinks (or between an import's move into data/
// and its commit) leaves a blob's own data file or an outboard that no row names: the next
// collection sweeps them, as it sweeps packs, and leaves every file a row still names.
TEST(Store, ACollectionSweepsDataAndOutboardFilesNoRowNames) {
  TempDir dir;
  const fs::path folder = dir.path() / "store";
  struct Blob {
    const char* what;
    bool external;
    bool row_gone;
    BlobHash hash;
  };
  std::vector<Blob> blobs = {{"an owned blob whose row went", false, true, {}},
                             {"a referenced file's outboard whose row went", true, true, {}},
                             {"an owned blob still named", false, false, {}},
                             {"a referenced file still named", true, false, {}}};
  {
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    uint32_t seed = 30;
    for (Blob& b : blobs) {
      const auto bytes = test_bytes(b.external ? 5 * kGroupLen + 3 : (2u << 20) + 3, ++seed);
      if (b.external) {
        const fs::path file = dir.path() / ("shared-" + std::to_string(seed));
        write_file(file, bytes);
        auto imported = (*store)->import_file(file);
        ASSERT_TRUE(imported);
        b.hash = imported->hash;
      } else {
        auto imported = (*store)->import_bytes(bytes);
        ASSERT_TRUE(imported);
        b.hash = imported->hash;
      }
    }
  }
  {
    // The collection's commit, and then the kill before its unlinks.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "blobs.db").c_str(), &db), SQLITE_OK);
    for (const Blob& b : blobs) {
      if (!b.row_gone) continue;
      const std::string sql = "DELETE FROM blobs WHERE hash = x'" + b.hash.to_hex() + "'";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
  }
  auto file_there = [&folder](const BlobHash& h, const char* ext) {
    return fs::exists(folder / "data" / (h.to_hex() + ext));
  };
  for (const Blob& b : blobs) {
    EXPECT_TRUE(file_there(b.hash, ".obao")) << b.what;
    EXPECT_EQ(file_there(b.hash, ".data"), !b.external) << b.what;
  }
  auto store = Store::open(folder);
  ASSERT_TRUE(store);
  // Nothing is old enough to go: only what no row names is swept.
  auto gc = (*store)->collect_garbage({std::chrono::hours(1)});
  ASSERT_TRUE(gc) << gc.error().message();
  for (const Blob& b : blobs) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(file_there(b.hash, ".obao"), !b.row_gone);
    EXPECT_EQ(file_there(b.hash, ".data"), !b.external && !b.row_gone);
    if (!b.row_gone) {
      EXPECT_EQ((*store)->status(b.hash).state, BlobState::complete);
    }
  }
}

}  // namespace
}  // namespace bc::blobs
