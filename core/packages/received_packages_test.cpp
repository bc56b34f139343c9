/*
 * Drives validation, publishing and republishing of received packages against real folders and a
 * real database in temporary directories. A typical test stages a package with stage(), validates
 * it so that its rows exist, publishes it, then compares the folder tree, the file bytes and the
 * recorded paths with what is expected. Some tests publish without validating first, so that only
 * the layout is under test. The vault key is process-wide state that outlives a test: tests that
 * expect a locked vault skip themselves once it is set, and the test that sets it stands last.
 */
#include "core/packages/received_packages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <set>

#include "core/engine/base64.hpp"
#include "core/engine/mutation_testing.hpp"
#include "core/engine/test_support.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_tables.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::packages {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDir;

// 32 lower-case hex digits, so it passes the check of the id's form. It serves both as the
// manifest's id and as the id of the accepted offer unless a test passes another.
constexpr std::string_view kRid = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPeer = "peer-a";

// Creates the parent folders first, since a stream does not, and replaces an existing file, which
// lets a test overwrite a manifest. The stream is a temporary, so the bytes are flushed and the
// file closed before this returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below `root`, relative, '/'-separated; folders end with '/'.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The directory iterator throws on a missing folder; an empty set lets callers compare trees
  // without asking first.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_directory()) rel += '/';
    out.insert(rel);
  }
  return out;
}

// The role comes last because it has a default: an ordinary item is written with three texts, and
// only a voice item needs the fourth.
struct Staged {
  std::string entry, original_name, bytes, role = "file";
};

// A staging folder with each item at its entry and the manifest describing them.
PackageManifest stage(const fs::path& root, const std::vector<Staged>& items,
                      std::string_view id = kRid) {
  PackageManifest m;
  m.id = std::string(id);
  m.created_at = 1700000000;
  for (const auto& s : items) {
    write_file(root / s.entry, s.bytes);
    // The size is taken from the bytes just written, so an unedited manifest passes the size
    // check. The last field is the same filler for every item, so nothing here tests it against
    // the content.
    m.items.push_back({s.role, s.original_name, s.entry, s.bytes.size(), std::string(64, 'b')});
  }
  // Staging a second time in the same root replaces the manifest but leaves earlier item files in
  // place. The republish test relies on this to put a different id into an already validated
  // folder.
  write_file(root / ".brindlecove" / "package.json", write_package_manifest_json(m));
  return m;
}

// The table name is pasted into the SQL because a name cannot be a bound parameter, so pass fixed
// names only.
std::int64_t count_rows(const fs::path& db, std::string_view table) {
  auto conn = open_packages_db(db);
  auto stmt = conn->prepare("SELECT COUNT(*) FROM " + std::string(table));
  EXPECT_TRUE(*stmt->step());
  return *stmt->column_int64(0);
}

// Maps each item's manifest entry to its recorded path. Callers look entries up with at(), so an
// item that was not recorded throws and fails the test instead of comparing with an empty path.
std::map<std::string, std::string> item_paths(const fs::path& db, std::string_view id) {
  auto conn = open_packages_db(db);
  auto stmt = conn->prepare_bound(
      "SELECT entry_path, local_path FROM package_items WHERE package_id = ?1", id);
  std::map<std::string, std::string> out;
  while (*stmt->step()) out[*stmt->column_text(0)] = *stmt->column_text(1);
  return out;
}

// Expects the package row to exist; the column can only be read after a step that gave a row.
std::string package_local_path(const fs::path& db, std::string_view id) {
  auto conn = open_packages_db(db);
  auto stmt = conn->prepare_bound("SELECT local_path FROM packages WHERE id = ?1", id);
  EXPECT_TRUE(*stmt->step());
  return *stmt->column_text(0);
}

// Each test gets a temporary directory of its own, so rows and folders never carry over from one
// test to the next. The vault key is not covered by this.
class ReceivedPackages : public ::testing::Test {
 protected:
  fs::path db() const { return dir_.path() / "history.db"; }
  // Staging lies inside the same folder as the destinations. Publishing works by renames, which
  // need both ends on one volume, and republishing is expected to put its result beside the
  // staging folder.
  fs::path staging() const { return dir_.path() / "Downloads" / ".staging-1"; }
  fs::path downloads() const { return dir_.path() / "Downloads"; }
  TempDir dir_;
};

// Each case breaks a package in one respect and names the message that must come back. Messages
// are compared by their beginning, because those around an I/O or JSON failure end in text that
// comes from elsewhere.
TEST_F(ReceivedPackages, ValidationRefusals) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& root)> prepare;
    std::string message;
  };
  // Stages a valid one-item package first and then rewrites only the manifest, so the files on
  // disk stay right and the edit alone causes the refusal. The edit runs after staging, so it may
  // also add folders or links below the root.
  const auto manifest_text = [](const fs::path& root, std::function<void(PackageManifest&)> edit) {
    auto m = stage(root, {{"files/a.txt", "a.txt", "abc"}});
    edit(m);
    write_file(root / ".brindlecove" / "package.json", write_package_manifest_json(m));
  };
  // For manifests given as literal text, such as one that is cut off in the middle.
  const auto raw_manifest = [](const fs::path& root, std::string text) {
    write_file(root / ".brindlecove" / "package.json", text);
  };
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& root) { fs::create_directories(root); },
       "package manifest missing from "},
      {"bad json", [&](const fs::path& root) { raw_manifest(root, "{\"version\":1,"); },
       "received package manifest is invalid: "},
      {"version 2",
       [&](const fs::path& root) {
         // The id matches the offer and there are no items, so the version is the only thing left
         // to refuse.
         raw_manifest(
             root,
             R"({"version":2,"id":"0123456789abcdef0123456789abcdef","created_at":1,"items":[]})");
       },
       "unsupported transfer package version"},
      {"other id",
       [&](const fs::path& root) {
         // Still a well-formed id, so the refusal must come from the comparison with the offer and
         // not from the check of the form.
         manifest_text(root, [](auto& m) { m.id = std::string(32, 'f'); });
       },
       "transfer package ID does not match its offer"},
      {"1025 items",
       [&](const fs::path& root) {
         // One more than the limit of 1024. All are copies of an item that is present and valid,
         // so only the count can be refused.
         manifest_text(root, [](auto& m) { m.items.resize(1025, m.items[0]); });
       },
       "transfer package contains too many items"},
      {"role image",
       [&](const fs::path& root) {
         manifest_text(root, [](auto& m) { m.items[0].role = "image"; });
       },
       "invalid transfer package item role"},
      {"dot dot",
       [&](const fs::path& root) {
         manifest_text(root, [](auto& m) { m.items[0].entry = "../x"; });
       },
       "unsafe transfer package item path"},
      {"inner dot dot",
       [&](const fs::path& root) {
         // Begins with the allowed folder yet leaves the root: "files/.." is the root itself and
         // the next ".." is its parent. A check of the prefix alone would let it through.
         manifest_text(root, [](auto& m) { m.items[0].entry = "files/../../x"; });
       },
       "unsafe transfer package item path"},
      {"backslash",
       [&](const fs::path& root) {
         // The entry holds a single backslash. It is an ordinary character in a POSIX file name
         // but a separator on Windows, and it is refused on either.
         manifest_text(root, [](auto& m) { m.items[0].entry = "files\\x"; });
       },
       "unsafe transfer package item path"},
      {"colon",
       [&](const fs::path& root) {
         manifest_text(root, [](auto& m) { m.items[0].entry = "files/c:x"; });
       },
       "unsafe transfer package item path"},
      {"absolute",
       [&](const fs::path& root) {
         // Joining a root with an absolute path drops the root, so without the refusal this entry
         // would name the system file itself.
         manifest_text(root, [](auto& m) { m.items[0].entry = "/etc/passwd"; });
       },
       "unsafe transfer package item path"},
      {"missing item, checked before a later bad role",
       [&](const fs::path& root) {
         // The first item is missing and the second has a bad role. Expecting the message about
         // the missing file shows that one item goes through all its checks before the next is
         // looked at.
         manifest_text(root, [](auto& m) {
           m.items[0].entry = "files/gone.txt";
           m.items[0].original_name = "gone.txt";
           m.items.push_back(m.items[0]);
           m.items[1].role = "image";
         });
       },
       "package item missing: gone.txt: "},
      {"item is a folder",
       [&](const fs::path& root) {
         // The entry's path is well formed and something exists there, so the refusal must come
         // from the kind of thing found. The size is never reached.
         manifest_text(root, [&](auto& m) {
           fs::create_directories(root / "files" / "dir");
           m.items[0].entry = "files/dir";
         });
       },
       "package item is not a file"},
      {"item is a link",
       [&](const fs::path& root) {
         // The link leads to a regular file inside the root that has the right size, so a check
         // that followed links would accept it.
         manifest_text(root, [&](auto& m) {
           fs::create_symlink(root / "files" / "a.txt", root / "files" / "link");
           m.items[0].entry = "files/link";
         });
       },
       "package item is not a file"},
      {"one byte short",
       [&](const fs::path& root) { manifest_text(root, [](auto& m) { m.items[0].size = 4; }); },
       "package item size does not match manifest"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "stage";
    c.prepare(root);
    // Taken over the whole temporary directory and not just the root, so a file that validation
    // dropped beside the staging folder would show up as well.
    const auto before = tree(dir.path());
    auto result = validate_received_package(dir.path() / "history.db", kRid, root, kPeer, "Peer");
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().full_text().starts_with(c.message))
        << c.what << ": " << result.error().full_text();
    EXPECT_EQ(count_rows(dir.path() / "history.db", "packages"), 0) << c.what;
    auto after = tree(dir.path());
    // The database and its side files may appear through validation or through count_rows. They
    // are left out of the comparison; anything else new, gone or renamed fails it.
    for (const auto& name : {"history.db", "history.db-wal", "history.db-shm"}) after.erase(name);
    EXPECT_EQ(after, before) << c.what;
  }
}

TEST_F(ReceivedPackages, ValidationRecordsPackageAndItemsIntoTheRoot) {
  const auto m = stage(
      staging(), {{"files/a.txt", "a.txt", "abc"}, {"voice/memo.m4a", "memo.m4a", "vv", "voice"}});
  auto result = validate_received_package(db(), kRid, staging(), kPeer, "Peer");
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->items.size(), 2u);
  // Validation moves nothing: the package row names the staging folder, and each item row names
  // that folder joined with its entry. Publishing later replaces these paths.
  EXPECT_EQ(package_local_path(db(), kRid), staging().string());
  const auto paths = item_paths(db(), kRid);
  EXPECT_EQ(paths.at("files/a.txt"), (staging() / "files/a.txt").string());
  EXPECT_EQ(paths.at("voice/memo.m4a"), (staging() / "voice/memo.m4a").string());
  // The same package from the same peer again (a retried receive) is fine.
  EXPECT_TRUE(validate_received_package(db(), kRid, staging(), kPeer, "Peer"));
}

// The same valid staging folder is offered to a fresh database that already holds the id, so only
// the existing row can cause the refusal.
TEST_F(ReceivedPackages, AnIdOfAnotherPeerOrDirectionIsRefusedNotMerged) {
  const auto m = stage(staging(), {{"files/a.txt", "a.txt", "abc"}});
  struct Case {
    std::string direction, peer;
  };
  // Each case differs from the incoming package in one respect: the first has the same peer but
  // was sent, the second was received but from another peer. Either difference must be enough.
  for (const auto& c : std::vector<Case>{{"send", std::string(kPeer)}, {"receive", "peer-b"}}) {
    TempDir dir;
    const fs::path db = dir.path() / "history.db";
    ASSERT_TRUE(insert_package_with_items(db, m, c.peer, "Other", c.direction, "/elsewhere"));
    auto result = validate_received_package(db, kRid, staging(), kPeer, "Peer");
    ASSERT_FALSE(result) << c.direction << " " << c.peer;
    EXPECT_EQ(result.error().full_text(), "transfer package ID already belongs to another package");
    auto conn = open_packages_db(db);
    // The old row must keep its direction, peer and path. A merge would have shown here as a path
    // into the staging folder.
    auto stmt = conn->prepare("SELECT direction, peer_id, local_path FROM packages");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(0), c.direction);
    EXPECT_EQ(*stmt->column_text(1), c.peer);
    EXPECT_EQ(*stmt->column_text(2), "/elsewhere");
  }
}

TEST_F(ReceivedPackages, PublishesTheLayoutAndRewritesTheRecords) {
  // With a key set, the voice item would go into the vault and be missing from the expected tree,
  // so the test is skipped rather than failed.
  if (vault::vault_unlocked()) GTEST_SKIP() << "the vault key of an earlier test is still set";
  // The order decides who keeps a name: "a.txt" comes first and stays, "A.txt" finds it taken and
  // becomes "A (2).txt". The payload "Message.txt" gives way to the note although the note is no
  // item of the manifest.
  const auto m = stage(staging(), {{"files/a.txt", "a.txt", "lower"},
                                   {"files/A.txt", "A.txt", "upper"},
                                   {"files/Photos/2024/x.jpg", "Photos/2024/x.jpg", "jpg"},
                                   {"files/Message.txt", "Message.txt", "payload"},
                                   {"files/ spaced. ", " spaced. ", "odd"},
                                   {"voice/memo.m4a", "memo.m4a", "voice", "voice"}});
  write_file(staging() / "message.txt", "the note");
  ASSERT_TRUE(validate_received_package(db(), kRid, staging(), kPeer, "Peer"));
  // The transfer starts with the staging path and the name "pkg". Linking it to the package is
  // what ties it to the rows that publishing rewrites.
  auto transfer = history::insert_transfer(db(), "receive", "pkg", staging().string(), "h", 0);
  ASSERT_TRUE(transfer);
  ASSERT_TRUE(link_transfer_to_package(db(), *transfer, kRid));

  const fs::path destination = downloads() / "a";
  auto published = publish_received_package(db(), m, staging(), destination);
  ASSERT_TRUE(published) << published.error().full_text();

  EXPECT_FALSE(fs::exists(staging()));
  // Names that differ only in letter case are kept apart, as on a case-insensitive volume; the
  // payload named like the note file is numbered after the note.
  EXPECT_EQ(
      tree(destination),
      (std::set<std::string>{"Message.txt", "Message (2).txt", "a.txt", "A (2).txt", "Photos/",
                             "Photos/2024/", "Photos/2024/x.jpg", "spaced", "Voice message.m4a"}))
      << "got " << ::testing::PrintToString(tree(destination));
  EXPECT_EQ(read_file(destination / "Message.txt"), "the note");
  EXPECT_EQ(read_file(destination / "Message (2).txt"), "payload");
  EXPECT_EQ(read_file(destination / "Photos/2024/x.jpg"), "jpg");
  EXPECT_EQ(read_file(destination / "a.txt"), "lower");
  EXPECT_EQ(read_file(destination / "A (2).txt"), "upper");
  EXPECT_EQ(read_file(destination / "Voice message.m4a"), "voice");

  EXPECT_EQ(package_local_path(db(), kRid), destination.string());
  const auto paths = item_paths(db(), kRid);
  // The records must follow the numbered name and not the entry. A path built from the entry would
  // lead to the note, which holds the plain "Message.txt".
  EXPECT_EQ(paths.at("files/Message.txt"), (destination / "Message (2).txt").string());
  EXPECT_EQ(paths.at("files/Photos/2024/x.jpg"), (destination / "Photos/2024/x.jpg").string());
  EXPECT_EQ(paths.at("voice/memo.m4a"), (destination / "Voice message.m4a").string());
  auto path = history::transfer_path(db(), *transfer);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, destination.string());
  auto conn = open_packages_db(db());
  // The transfer's shown name changes with its path: "pkg" has become "a", the last part of the
  // destination.
  auto stmt = conn->prepare_bound("SELECT file_name FROM transfers WHERE id = ?1", *transfer);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->column_text(0), "a");
}

// Publishes one voice item per case, without validating first, and reads the resulting name off
// the folder. The peer's name contributes nothing but its extension.
TEST_F(ReceivedPackages, VoiceNames) {
  if (vault::vault_unlocked()) GTEST_SKIP() << "the vault key of an earlier test is still set";
  struct Case {
    std::string original_name, published;
  };
  // Cleaning comes before the extension is cut off: in "memo.m4a \x01." the trailing space,
  // control character and dot go first, which leaves "m4a". An invalid byte turns into the
  // replacement character. In the last case "Voice message." has 14 characters and 106 follow, 120
  // in all, so the length limit applies to the finished name and not just to the extension.
  for (const auto& c : std::vector<Case>{
           {"voice-note", "Voice message"},
           {"memo.m4a", "Voice message.m4a"},
           {".ogg", "Voice message"},
           // The peer's extension is cleaned like any name.
           {"rec/take.", "Voice message"},
           {"memo.m4a \x01.", "Voice message.m4a"},
           {"memo.m\x7f"
            "4a\xc2\x85",
            "Voice message.m4a"},
           // A colon is a character of the name like any other (as U+FF1A).
           {"memo.ogg:..", "Voice message.ogg\uFF1A"},
           {"C:memo.ogg", "Voice message.ogg"},
           {"memo.\xff", "Voice message.\xef\xbf\xbd"},
           {"x." + std::string(300, 'e'), "Voice message." + std::string(106, 'e')}}) {
    TempDir dir;
    const fs::path root = dir.path() / "stage";
    // The entry "voice/v" has no extension, so one that shows up in the published name can only
    // come from the original name.
    const auto m = stage(root, {{"voice/v", c.original_name, "x", "voice"}});
    ASSERT_TRUE(publish_received_package(dir.path() / "history.db", m, root, dir.path() / "out"));
    EXPECT_EQ(tree(dir.path() / "out"), std::set<std::string>{c.published}) << c.original_name;
  }
}

// Letter case is folded the same way for every name of the top folder: the note, the voice item
// and the files placed beside them.
TEST_F(ReceivedPackages, TopLevelFilesFoldCaseAgainstTheNoteAndTheVoice) {
  if (vault::vault_unlocked()) GTEST_SKIP() << "the vault key of an earlier test is still set";
  // The note takes "Message.txt" first, so "message.TXT" becomes "message (2).TXT". "voice
  // message.M4A" is free and stays, which pushes the voice item to "Voice message (2).m4a". The
  // last file then collides with that numbered name and gets a second number, "VOICE MESSAGE (2)
  // (2).m4a". Moving an item in this list changes the expected names.
  const auto m = stage(staging(), {{"files/message.TXT", "message.TXT", "payload"},
                                   {"files/voice message.M4A", "voice message.M4A", "file"},
                                   {"voice/memo.m4a", "memo.m4a", "voice", "voice"},
                                   {"files/VOICE MESSAGE (2).m4a", "VOICE MESSAGE (2).m4a", "f2"}});
  write_file(staging() / "message.txt", "the note");
  const fs::path destination = downloads() / "out";
  auto published = publish_received_package(db(), m, staging(), destination);
  ASSERT_TRUE(published) << published.error().full_text();
  EXPECT_EQ(tree(destination),
            (std::set<std::string>{"Message.txt", "message (2).TXT", "voice message.M4A",
                                   "Voice message (2).m4a", "VOICE MESSAGE (2) (2).m4a"}))
      << "got " << ::testing::PrintToString(tree(destination));
  EXPECT_EQ(read_file(destination / "Voice message (2).m4a"), "voice");
}

// A package id chosen by the peer names folders (the vault's voice folder, the staging folder):
// one that is not of the id's own form is refused before anything is recorded or named.
TEST_F(ReceivedPackages, AnIdNotOfThePackageIdFormIsRefused) {
  // Covers names made of dots and spaces, a single upper-case digit at the end, 31 digits instead
  // of 32, and a path that climbs out of its folder.
  for (const std::string id : {". .. .", "..", "0123456789abcdef0123456789abcdeF",
                               "0123456789abcdef0123456789abcde", "../../../../tmp/x"}) {
    TempDir dir;
    const fs::path root = dir.path() / "stage";
    stage(root, {{"voice/memo.ogg", "memo.ogg", "voice bytes", "voice"}}, id);
    // The same id goes into the manifest and stands for the offer. They match, so the check of the
    // form is the one that must refuse.
    auto result = validate_received_package(dir.path() / "history.db", id, root, kPeer, "Peer");
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().full_text(), "invalid transfer package ID") << id;
    EXPECT_EQ(count_rows(dir.path() / "history.db", "packages"), 0) << id;
  }
}

// Whatever a peer puts into a manifest, what validation accepts has an id of the id's form, and
// every name publishing derives from it is one ordinary name.
TEST(ReceivedPackageProperties, AcceptedIdsHaveTheirFormAndDerivedNamesStayOrdinary) {
  // The last sample is built with an explicit length because a plain literal would end before its
  // zero byte.
  engine::testing::MutatedInputs inputs({std::string(kRid), ". .. .", "memo.m4a", "rec/take.",
                                         ".ogg", "a. .. .b", "x:..", std::string("..\0", 3)},
                                        3);
  TempDir dir;
  const fs::path root = dir.path() / "stage";
  stage(root, {{"files/a.txt", "a.txt", "abc"}});
  // As a voice item's original name, and as a title (pure functions: many inputs).
  for (int i = 0; i < 20'000; ++i) {
    const std::string text = inputs.next();
    for (const std::string& name :
         {voice_published_name(text),
          received_package_folder_name(
              {.id = std::string(kRid), .title = text, .item_count = 2})}) {
      // Together these checks say that the name is exactly one path component: it has some text,
      // is neither the folder itself nor its parent, and contains no separator or zero byte.
      ASSERT_FALSE(name.empty()) << ::testing::PrintToString(text);
      ASSERT_NE(name, ".") << ::testing::PrintToString(text);
      ASSERT_NE(name, "..") << ::testing::PrintToString(text);
      // The explicit length 3 keeps the zero byte in the set of characters searched for; without
      // it the set would end after the backslash.
      ASSERT_EQ(name.find_first_of(std::string("/\\\0", 3)), std::string::npos)
          << ::testing::PrintToString(text);
    }
  }
  // As an id: accepted only in the id's form. Each try opens the database, so fewer of them;
  // a manifest is JSON, so its texts are UTF-8.
  for (int i = 0; i < 300; ++i) {
    const std::string text = inputs.next();
    if (!engine::is_valid_utf8(text)) continue;
    PackageManifest m;
    m.id = text;
    m.created_at = 1;
    // Matches the staged file, "abc" with 3 bytes, so the id alone decides whether the manifest is
    // accepted.
    m.items.push_back({"file", "a.txt", "files/a.txt", 3, std::string(64, 'b')});
    write_file(root / ".brindlecove" / "package.json", write_package_manifest_json(m));
    auto accepted = validate_received_package(dir.path() / "history.db", text, root, kPeer, "P");
    // Only acceptance is judged here, so a validator that refused everything would pass this loop.
    // The loop below closes that gap by requiring that the well-formed sample is accepted.
    if (accepted) {
      ASSERT_TRUE(is_package_id(accepted->id)) << ::testing::PrintToString(text);
    }
  }
  // The samples themselves, the id's own form among them, are always tried.
  for (const std::string& id : {std::string(kRid), std::string(". .. .")}) {
    PackageManifest m;
    m.id = id;
    m.created_at = 1;
    m.items.push_back({"file", "a.txt", "files/a.txt", 3, std::string(64, 'b')});
    write_file(root / ".brindlecove" / "package.json", write_package_manifest_json(m));
    auto accepted = validate_received_package(dir.path() / "history.db", id, root, kPeer, "P");
    EXPECT_EQ(accepted.has_value(), id == kRid) << id;
  }
}

// Three refusals, each of which must leave the received files where they are.
TEST_F(ReceivedPackages, PublishRefusesAnExistingDestinationOrWorkFolder) {
  const auto m = stage(staging(), {{"files/a.txt", "a.txt", "abc"}});
  // The folder is empty, yet it is refused: only a caller that passes `reserved` may have an empty
  // folder replaced. The unchanged staging tree shows that this is decided before any move.
  fs::create_directories(downloads() / "taken");
  const auto before = tree(staging());
  auto taken = publish_received_package(db(), m, staging(), downloads() / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().full_text(), "received package destination already exists");
  EXPECT_EQ(tree(staging()), before);

  // Stands for the work folder an interrupted attempt leaves behind. Creating it again fails
  // before the first item moves, so "files/a.txt" is still in place and no destination appears.
  fs::create_directories(staging() / ".brindlecove-published");
  auto again = publish_received_package(db(), m, staging(), downloads() / "free");
  ASSERT_FALSE(again);
  EXPECT_FALSE(fs::exists(downloads() / "free"));
  EXPECT_TRUE(fs::exists(staging() / "files" / "a.txt"));

  // The destination is free, so the missing staging folder is the only possible reason.
  auto missing = publish_received_package(db(), m, dir_.path() / "nothing", downloads() / "free");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "received package staging directory is missing");
}

TEST_F(ReceivedPackages, RepublishesOnlyPackagesStillInTheStagedLayout) {
  if (vault::vault_unlocked()) GTEST_SKIP() << "the vault key of an earlier test is still set";
  // A package received and validated, recorded "done", but never published (the app stopped).
  const auto m = stage(staging(), {{"files/report.pdf", "report.pdf", "pdf"}});
  // Validation leaves the records pointing into the staging folder; with the status "done" added,
  // this is the state of an app that stopped just before publishing.
  ASSERT_TRUE(validate_received_package(db(), kRid, staging(), kPeer, "Peer"));
  ASSERT_TRUE(set_package_status(db(), kRid, "done"));
  fs::create_directories(downloads() / "report");  // the folder name is taken: "report (2)"

  // A published package whose own content has a "files" folder and even a copy of a manifest
  // naming its id: its records point into the published folder, so it is left alone.
  const std::string other_id(32, 'c');
  const fs::path published = downloads() / "Shared";
  // The entry "files/files/x" gives this folder a "files" folder and a manifest whose id matches
  // its row, so it passes those two tests for the staged layout. Only the recorded item path can
  // still tell it apart.
  const auto other = stage(published, {{"files/files/x", "files/x", "xx"}}, other_id);
  ASSERT_TRUE(validate_received_package(db(), other_id, published, kPeer, "Peer"));
  {
    auto conn = open_packages_db(db());
    // Records the item as publishing would, with the leading "files/" dropped from its entry. The
    // path no longer equals the folder joined with the entry, which is what marks the package as
    // published.
    ASSERT_TRUE(conn->execute("UPDATE package_items SET local_path = ?1 WHERE package_id = ?2",
                              (published / "files/x").string(), other_id));
  }
  ASSERT_TRUE(set_package_status(db(), other_id, "done"));

  // A staged folder whose manifest names another package.
  const std::string third_id(32, 'd');
  const fs::path third = downloads() / ".staging-3";
  stage(third, {{"files/t", "t", "t"}}, third_id);
  ASSERT_TRUE(validate_received_package(db(), third_id, third, kPeer, "Peer"));
  // Rewrites the manifest under another id after validation. The row still has the old id and its
  // items still point into the folder, so only the comparison of ids can hold this package back.
  stage(third, {{"files/t", "t", "t"}}, std::string(32, 'e'));
  ASSERT_TRUE(set_package_status(db(), third_id, "done"));

  const auto published_before = tree(published);
  const auto third_before = tree(third);
  auto count = republish_staged_packages(db());
  ASSERT_TRUE(count) << count.error().full_text();
  // Three packages are "done" but just the first counts. The other two are passed over without
  // turning the call into a failure.
  EXPECT_EQ(*count, 1u);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(read_file(downloads() / "report (2)" / "report.pdf"), "pdf");
  EXPECT_EQ(package_local_path(db(), kRid), (downloads() / "report (2)").string());
  EXPECT_EQ(tree(published), published_before);
  EXPECT_EQ(tree(third), third_before);

  // Run again: nothing is left in the staged layout.
  auto second = republish_staged_packages(db());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(tree(published), published_before);
}

// Runs last in this file: the vault key cannot be taken back within a process.
TEST_F(ReceivedPackages, UnlockedVaultTakesTheNoteAndVoiceButNoPayload) {
  const auto m = stage(staging(), {{"files/Message.txt", "Message.txt", "payload"},
                                   {"voice/memo.ogg", "memo.ogg", "voice bytes", "voice"}});
  ASSERT_TRUE(validate_received_package(db(), kRid, staging(), kPeer, "Peer"));
  std::array<std::uint8_t, 32> key{};
  // The value is arbitrary; the vault takes its key as base64 text of 32 bytes.
  key.fill(9);
  ASSERT_TRUE(vault::set_vault_key(engine::base64_encode(key, engine::Base64Variant::standard)));

  const fs::path destination = downloads() / "memo";
  auto published = publish_received_package(db(), m, staging(), destination);
  ASSERT_TRUE(published) << published.error().full_text();
  // No note was staged: the received file named like the note file is the user's and stays.
  EXPECT_EQ(tree(destination), std::set<std::string>{"Message.txt"});
  EXPECT_EQ(read_file(destination / "Message.txt"), "payload");
  // The item row must lead to the encrypted file in the vault, and decrypting that file must give
  // back the staged bytes. The tree above already shows that no plain copy stayed in the
  // destination.
  const auto vault_file = vault::private_voice_path(db(), kRid, "memo.ogg");
  EXPECT_EQ(item_paths(db(), kRid).at("voice/memo.ogg"), vault_file.string());
  auto plain = vault::decrypt_voice_file(vault_file, "memo.ogg");
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "voice bytes");

  // With a staged note, the note goes (it lives in the package row) and the payload stays.
  TempDir dir;
  const fs::path root = dir.path() / "stage";
  const auto second =
      stage(root, {{"files/Message.txt", "Message.txt", "payload"}}, std::string(32, '1'));
  write_file(root / "message.txt", "note");
  ASSERT_TRUE(
      publish_received_package(dir.path() / "history.db", second, root, dir.path() / "out"));
  // Names are settled while the note still occupies "Message.txt", so the payload becomes "Message
  // (2).txt". It keeps that number even though the plain name is free once the note has gone into
  // the vault.
  EXPECT_EQ(tree(dir.path() / "out"), std::set<std::string>{"Message (2).txt"});
  EXPECT_EQ(read_file(dir.path() / "out" / "Message (2).txt"), "payload");
}

}  // namespace
}  // namespace bc::core::packages
