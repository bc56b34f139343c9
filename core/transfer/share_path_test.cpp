/*
 * Runs share_path against real files and checks the result from several sides: the transfer it
 * returns, the history row it leaves, and what another store can fetch with nothing but the
 * ticket. The fixture cases build a small tree under src(), drive the coroutine to its end through
 * share(), and then compare. Refusals are checked down to the full message, and several also check
 * that no transfer was recorded. The last case does without the fixture, so it sets its bind
 * address and relays by hand before the first share.
 */
#include "core/transfer/share_path.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/settings.hpp"
#include "core/packages/folder_walk.hpp"
#include "core/transfer/send_testing.hpp"
#include "core/transfer/warp.hpp"

namespace bc::core::transfer {

using engine::fail;
using engine::Result;

namespace {

namespace fs = std::filesystem;
using core::transfer::testing::Receiver;

class SharePathTest : public core::transfer::testing::SendTest {
 public:
  Result<transfer::OutgoingTransfer> share(const fs::path& path) {
    return engine::block_on(share_path(path));
  }
  // A failed read and a key that was never set both come back as nullopt, so a comparison with an
  // expected text fails either way.
  std::optional<std::string> setting(std::string_view key) {
    auto value = engine::get_setting(key);
    return value ? *value : std::nullopt;
  }
};

// The path is resolved before anything else, so the failure comes from there. The short text holds
// only the context; the full text appends the system's own error after a colon.
TEST_F(SharePathTest, APathThatDoesNotExistIsNotFound) {
  auto shared = share(src() / "nothing here");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().short_text(), "file or folder not found");
  EXPECT_EQ(shared.error().full_text(), "file or folder not found: No such file or directory");
}

TEST_F(SharePathTest, AFileIsSharedAsOneBlob) {
  // Set before the share, because share_path starts the accounting itself, ahead of opening the
  // store.
  ASSERT_TRUE(transfer::set_warp_beta(true));
  const std::string content(50'000, 'r');
  const auto report = file("data/report.pdf", content);
  auto shared = share(report);
  ASSERT_TRUE(shared) << shared.error().full_text();
  const auto& t = *shared;
  EXPECT_TRUE(t.pending);
  EXPECT_FALSE(t.is_folder);
  EXPECT_EQ(t.file_count, 1u);
  EXPECT_EQ(t.size, content.size());
  // Hashed here independently of the store, so the transfer's hex, the ticket and the served blob
  // are each held against the content rather than against one another.
  const auto content_hash = blobs::hash_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  EXPECT_EQ(t.hash, content_hash.to_hex());
  auto ticket = addressing::read_blob_ticket(t.ticket);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->format, blobs::BlobFormat::raw);
  EXPECT_EQ(ticket->hash, content_hash);
  EXPECT_TRUE(store()->is_served(content_hash, blobs::BlobFormat::raw));

  EXPECT_EQ(transfer_text(t.history_id, "file_name"), "report.pdf");
  EXPECT_EQ(transfer_text(t.history_id, "path"), fs::canonical(report).string());
  EXPECT_EQ(transfer_text(t.history_id, "direction"), "send");
  EXPECT_EQ(transfer_int(t.history_id, "size"), 50'000);

  // The accounting runs beside the share and may still be counting when share() returns; the total
  // is read only once it is idle.
  transfer::wait_for_warp_idle();
  EXPECT_EQ(setting(transfer::kWarpTotalBytesKey), std::optional<std::string>("50000"));
}

// Pins the order inside share_path: accounting starts before get_blob_store, so the 10,000 bytes
// are counted although the share then fails.
TEST_F(SharePathTest, WarpCountsTheFileEvenWhenTheStoreCannotOpen) {
  ASSERT_TRUE(transfer::set_warp_beta(true));
  const auto f = file("w.bin", std::string(10'000, 'w'));
  // A file where the stores folder belongs: the store cannot open, after Warp has started.
  engine::testing::write_file(data_.data_dir() / "stores", "not a folder");
  auto shared = share(f);
  ASSERT_FALSE(shared);
  transfer::wait_for_warp_idle();
  EXPECT_EQ(setting(transfer::kWarpTotalBytesKey), std::optional<std::string>("10000"));
}

TEST_F(SharePathTest, AFolderIsSharedAsACollectionOfItsFiles) {
  file("Photos/a.jpg", "aaaa");
  file("Photos/2024/b.jpg", "bb");
  dir("Photos/empty");
  // A link to a regular file inside the folder: were it followed, the share would count three
  // files and 10 bytes instead of two files and 4 + 2 = 6.
  fs::create_symlink(src() / "Photos/a.jpg", src() / "Photos/link.jpg");
  auto shared = share(src() / "Photos");
  ASSERT_TRUE(shared) << shared.error().full_text();
  const auto& t = *shared;
  EXPECT_TRUE(t.is_folder);
  EXPECT_EQ(t.file_count, 2u);
  EXPECT_EQ(t.size, 6u);
  auto ticket = addressing::read_blob_ticket(t.ticket);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->format, blobs::BlobFormat::hash_seq);

  std::vector<std::string> walked;
  // The walk promises no sorted order, so the expected names come from a second walk of the same,
  // unchanged folder. The set comparison below then checks the names themselves, without regard to
  // order.
  packages::FolderWalk walk(src() / "Photos");
  while (auto next = walk.next()) {
    if (!*next) break;
    if (packages::is_regular_entry(**next))
      walked.push_back((*next)->path().lexically_relative(src() / "Photos").generic_string());
  }
  EXPECT_EQ(collection_names(t), walked);
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()),
            (std::set<std::string>{"a.jpg", "2024/b.jpg"}));
  EXPECT_EQ(transfer_text(t.history_id, "file_name"), "Photos/ (2 files)");
  EXPECT_EQ(transfer_text(t.history_id, "path"), fs::canonical(src() / "Photos").string());
}

// Needs a file system that tells case apart, since two of the names differ only in it.
TEST_F(SharePathTest, FolderNamesAreTheFileSystemsOwn) {
  // Not cleaned and not made unique: a receiver judges them.
  file("Odd/Case.txt", "3");
  file("Odd/case.txt", "4");
  file("Odd/ spaced. ", "5");
  auto shared = share(src() / "Odd");
  ASSERT_TRUE(shared) << shared.error().full_text();
  const auto names = collection_names(*shared);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Case.txt", "case.txt", " spaced. "}));
}

// Every receiver refuses a folder entry whose path holds ':' or '\\' (they are separators and
// drive marks elsewhere), so the sender hears of it at once, with the file named.
TEST_F(SharePathTest, AFolderWithANameNoReceiverTakesIsRefusedNamingTheFile) {
  struct Case {
    std::string file, message;
  };
  // The three cases put the bad character in a file name, in a file name one folder down, and in a
  // folder's name. The whole path below the shared folder is judged, so "c:d/x.txt" is refused
  // although "x.txt" alone would pass.
  for (const auto& c : std::vector<Case>{
           {"Colon/a:b.txt",
            "cannot share a folder holding a:b.txt: names with ':' or '\\' "
            "cannot be received"},
           {"Back/sub/back\\slash.txt",
            "cannot share a folder holding sub/back\\slash.txt: names "
            "with ':' or '\\' cannot be received"},
           {"Deep/c:d/x.txt",
            "cannot share a folder holding c:d/x.txt: names with ':' or '\\' "
            "cannot be received"},
       }) {
    file(c.file, "1");
    // The first component is the folder to share: "Back/sub/back\\slash.txt" gives "Back". The
    // backslash is no separator here, so it stays part of the last component.
    const auto top = src() / fs::path(c.file).begin()->string();
    // An acceptable file beside the bad one: a single bad name refuses the whole folder, rather
    // than being skipped.
    file((top / "fine.txt").lexically_relative(src()).string(), "2");
    auto shared = share(top);
    ASSERT_FALSE(shared) << c.file;
    EXPECT_EQ(shared.error().full_text(), c.message);
  }
  // The names are judged during the walk, before any import or start_send, so a refusal leaves no
  // transfer behind.
  EXPECT_EQ(transfer_count(), 0);
}

// A name that is not UTF-8 text reaches a receiver with U+FFFD for each bad byte: two such names
// become one (and each bad byte grows to three, past the longest name). The sender hears of it at
// once, the file named as a receiver would see it.
TEST_F(SharePathTest, AFolderWithANameThatIsNotUtf8IsRefusedNamingTheFile) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, and both names turn into the same text. The expected
  // message therefore holds whichever file the walk yields first.
  file("Bytes/x\xff.bin", "1");
  file("Bytes/x\xfe.bin", "2");
  auto shared = share(src() / "Bytes");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().full_text(),
            "cannot share a folder holding x\uFFFD.bin: names that are not valid UTF-8 cannot be "
            "received");
  // 0xC3 opens a two-byte sequence, but '/' follows instead of a continuation byte. Only the lone
  // byte is replaced, and the separator survives in the message.
  file("Deep/d\xc3/fine.txt", "3");
  shared = share(src() / "Deep");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().full_text(),
            "cannot share a folder holding d\uFFFD/fine.txt: names that are not valid UTF-8 cannot "
            "be received");
  EXPECT_EQ(transfer_count(), 0);
}

TEST_F(SharePathTest, AFolderWithoutFilesIsRefused) {
  dir("Hollow/one/two");
  dir("Hollow/three");
  // A dangling link is not a regular file, so together with the empty subfolders the walk finds
  // nothing to share.
  fs::create_symlink(src() / "missing", src() / "Hollow/dangling");
  auto shared = share(src() / "Hollow");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().full_text(), "folder contains no files");
  EXPECT_EQ(transfer_count(), 0);
}

TEST_F(SharePathTest, AFolderHasNoItemLimit) {
  // Spreads the files over seven subfolders, so file 8 is "Big/1/f8". All hold the same single
  // byte and thus the same hash, yet count and names must stay at 1100: entries are counted by
  // file, not by distinct content.
  for (int i = 0; i < 1100; ++i)
    file("Big/" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  auto shared = share(src() / "Big");
  ASSERT_TRUE(shared) << shared.error().full_text();
  EXPECT_EQ(shared->file_count, 1100u);
  EXPECT_EQ(collection_names(*shared).size(), 1100u);
  EXPECT_EQ(transfer_text(shared->history_id, "file_name"), "Big/ (1100 files)");
}

// The display name is taken from the resolved path, so "alias.txt" appears neither as the name nor
// as the path.
TEST_F(SharePathTest, ALinkGivenAsThePathIsSharedUnderItsTargetsName) {
  const auto target = file("real/target.txt", "t");
  fs::create_symlink(target, src() / "alias.txt");
  auto shared = share(src() / "alias.txt");
  ASSERT_TRUE(shared) << shared.error().full_text();
  EXPECT_EQ(transfer_text(shared->history_id, "file_name"), "target.txt");
  EXPECT_EQ(transfer_text(shared->history_id, "path"), fs::canonical(target).string());
}

TEST_F(SharePathTest, ReleasingTheShareStopsServingIt) {
  const auto f = file("stop.bin", std::string(40'000, 's'));
  auto shared = share(f);
  ASSERT_TRUE(shared) << shared.error().full_text();
  // The id, hash and ticket are copied out first, since the next assignment destroys the transfer
  // that holds them.
  const auto id = shared->history_id;
  const auto hash = *blobs::BlobHash::from_hex(shared->hash);
  const std::string ticket = shared->ticket;
  // Overwriting the result with an error destroys the transfer, and its temporary tag with it.
  // That alone has to mark the row stopped and end the serving.
  shared = fail("released");
  EXPECT_EQ(transfer_text(id, "status"), "stopped");
  EXPECT_FALSE(store()->is_served(hash, blobs::BlobFormat::raw));
  Receiver receiver(receiver_dir_.path() / "store");
  // fetch gives an empty text on success, so anything else means the ticket no longer works.
  EXPECT_NE(receiver.fetch(ticket), "");
}

// The engine's own wiring end to end: a file and a folder, each fetched by another device that
// knows only the ticket, byte for byte, and each completion reaches its send.
TEST_F(SharePathTest, StartedSharesAreFetchedByTicketOverLoopback) {
  const std::string big(1'000'000, 'q');
  const auto single = file("single.bin", big);
  file("Tree/top.txt", "top");
  file("Tree/deep/er/leaf.bin", std::string(70'000, 'l'));
  // Both shares are alive before either is fetched, so one endpoint has to serve a raw blob and a
  // collection side by side.
  auto file_share = share(single);
  auto folder_share = share(src() / "Tree");
  ASSERT_TRUE(file_share) << file_share.error().full_text();
  ASSERT_TRUE(folder_share) << folder_share.error().full_text();

  Receiver receiver(receiver_dir_.path() / "store");
  EXPECT_EQ(receiver.fetch(file_share->ticket), "");
  // Read before the second fetch, while receiver.ticket() is still the file's.
  auto got = receiver.store().read_blob(receiver.ticket().hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), big);
  EXPECT_EQ(receiver.fetch(folder_share->ticket), "");
  EXPECT_EQ(receiver.entry_bytes("top.txt"), std::optional<std::string>("top"));
  EXPECT_EQ(receiver.entry_bytes("deep/er/leaf.bin"),
            std::optional<std::string>(std::string(70'000, 'l')));

  // Pointers, so the loop works on the live transfers themselves and copies none of them.
  for (auto* t : {&*file_share, &*folder_share}) {
    // The wait is bounded, so a completion that never arrives fails the test instead of hanging
    // it. The result has two layers: an error, or a value that may still hold no event.
    auto done = engine::block_on(transfer::wait_for_transfer_event(*t, std::chrono::seconds(30)));
    ASSERT_TRUE(done) << done.error().full_text();
    EXPECT_TRUE(done->has_value());
    // The row reads "done" only after this call; a transfer dropped without it ends as "stopped",
    // as the release case shows.
    transfer::finish_outgoing_transfer(*t);
    EXPECT_EQ(transfer_text(t->history_id, "status"), "done");
  }
}

}  // namespace
}  // namespace bc::core::transfer

namespace bc::core::transfer {
namespace {

// Nothing installed: the process's own wiring starts the endpoint, the store and the router, and
// the router serves the blob protocol.
TEST(SharePathWiring, TheEngineWiringIsInPlaceFromTheStart) {
  engine::testing::TempDataDir data;
  // Port 0 lets the system pick a free port, and loopback keeps the traffic on this machine. Both
  // variables are settled before share_path, which brings the endpoint up.
  data.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
  data.env().unset("BRINDLECOVE_RELAYS");
  engine::testing::TempDir files;
  engine::testing::write_file(files.path() / "hello.txt", "hello over loopback");
  auto shared = engine::block_on(share_path(files.path() / "hello.txt"));
  ASSERT_TRUE(shared) << shared.error().full_text();
  ASSERT_NE(transfer::ROUTER.get(), nullptr);

  core::transfer::testing::Receiver receiver(files.path() / "receiver-store");
  EXPECT_EQ(receiver.fetch(shared->ticket), "");
  auto got = receiver.store().read_blob(receiver.ticket().hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "hello over loopback");
}

}  // namespace
}  // namespace bc::core::transfer
