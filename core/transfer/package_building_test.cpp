/*
 * Builds packages from real files and folders and compares the outcome from several sides: the
 * returned manifest and item paths, the collection in the blob store, and the recorded transfer.
 * The fixture turns the asynchronous build into a blocking call, so a test reads as input, build,
 * checks. Where the order of items depends on the file system, the expectation comes from a second
 * folder walk or is compared as a set. Failed builds are checked by their error text, and some
 * also by what they must not leave behind. Two tests call add_package_item directly with lists of
 * their own, and one fetches a started package into a second store over loopback.
 */
#include "core/transfer/package_building.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/packages/folder_walk.hpp"
#include "core/transfer/send_progress.hpp"
#include "core/transfer/send_testing.hpp"

namespace bc::core::transfer {

using engine::Result;
using packages::FolderWalk;
using packages::is_regular_entry;
using packages::PackageItem;
using packages::PackageManifest;
using packages::read_package_manifest_json;
using packages::write_package_manifest_json;

namespace {

namespace fs = std::filesystem;
using core::transfer::testing::Receiver;

// Adds to the send fixture a blocking build and helpers that flatten a manifest into plain lists,
// so a test can compare a whole sequence of items, order included, in a single check.
class PackageBuildingTest : public core::transfer::testing::SendTest {
 public:
  // Runs the build task to its end before returning, so successive builds in one test never
  // overlap. The arguments are moved into the task, which owns them while it runs.
  Result<BuiltPackage> build(std::vector<fs::path> paths,
                             std::optional<fs::path> voice = std::nullopt,
                             std::optional<std::string> note = std::nullopt) {
    return engine::block_on(build_package(std::move(paths), std::move(voice), std::move(note)));
  }
  static std::vector<std::string> entries_of(const PackageManifest& m) {
    std::vector<std::string> out;
    for (const auto& item : m.items) out.push_back(item.entry);
    return out;
  }
  // The original name has no "files/" or "voice/" in front but does carry any number added for
  // uniqueness, which is why it is compared apart from the entry.
  static std::vector<std::string> originals_of(const PackageManifest& m) {
    std::vector<std::string> out;
    for (const auto& item : m.items) out.push_back(item.original_name);
    return out;
  }
  // The entries a folder's files get, in the order the walk yields them.
  std::vector<std::string> walk_order(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    // Directory order belongs to the file system and cannot be written into a test, so the
    // unchanged folder is walked again. Names are taken as they stand, neither sanitized nor
    // numbered: use this only for folders whose names the build leaves alone.
    FolderWalk walk(folder);
    for (;;) {
      auto next = walk.next();
      // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
      // so an error must also break the loop below. An empty value inside a successful result is
      // the normal end of the walk.
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      // With the prefix "files/Photos/", the file sub/y.jpg below the folder becomes
      // "files/Photos/sub/y.jpg". Folders, links and the like yield no entry, as in the build.
      if (is_regular_entry(**next))
        out.push_back(prefix + (*next)->path().lexically_relative(folder).generic_string());
    }
    return out;
  }
};

TEST_F(PackageBuildingTest, NothingToSendIsAnEmptyPackage) {
  // Three ways to have nothing to send: no note at all, a note of spaces only, and one of control
  // characters and white space. Cleaning leaves nothing of the last two, so they must end exactly
  // like the first.
  for (const std::optional<std::string>& note :
       {std::optional<std::string>(), std::optional<std::string>("  "),
        std::optional<std::string>("\x01\x02 \n")}) {
    auto built = build({}, std::nullopt, note);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().full_text(), "the package is empty");
  }
  // Refused before anything was opened.
  EXPECT_FALSE(fs::exists(data_.data_dir() / "stores"));
}

TEST_F(PackageBuildingTest, ANoteAloneIsAPackageWithoutItems) {
  // Tabs and other controls go; line feeds stay.
  auto built = build({}, std::nullopt, "  see you\tat\x07 5\nbye  \n");
  ASSERT_TRUE(built) << built.error().full_text();
  const PackageManifest& m = built->manifest;
  EXPECT_TRUE(m.items.empty());
  // Traced: the outer spaces and the last line feed are trimmed, while the tab and \x07 are
  // dropped with no space in their place, which joins "you" and "at". The space after \x07 also
  // ends the escape; a digit directly behind it would be read as part of it.
  EXPECT_EQ(m.note, std::optional<std::string>("see youat 5\nbye"));
  EXPECT_TRUE(built->item_paths.empty());

  const auto entries = collection(built->transfer);
  // No items still means two entries: the manifest is written even when its item list is empty,
  // and the note follows it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, ".brindlecove/package.json");
  EXPECT_EQ(entries[1].name, "message.txt");
  const std::string manifest_text = blob_text(entries[0].hash);
  // Writing the returned manifest again must give the stored bytes exactly. Other tests rely on
  // this when they subtract the manifest's length from the package size.
  EXPECT_EQ(manifest_text, write_package_manifest_json(m));
  EXPECT_NE(manifest_text.find("\"items\": []"), std::string::npos) << manifest_text;
  // The stored message ends in a line feed that the manifest's note does not have: 15 bytes in the
  // note, 16 in the blob. The package size below counts the 16.
  EXPECT_EQ(blob_text(entries[1].hash), "see youat 5\nbye\n");

  const auto& t = built->transfer;
  EXPECT_TRUE(t.pending);
  EXPECT_EQ(t.file_count, 0u);
  // Set although nothing was chosen from a folder: a package is sent as a collection even when it
  // holds only a note.
  EXPECT_TRUE(t.is_folder);
  EXPECT_EQ(t.size, manifest_text.size() + std::string("see youat 5\nbye\n").size());
  EXPECT_EQ(transfer_text(t.history_id, "file_name"), "Note");
  EXPECT_EQ(transfer_text(t.history_id, "path"), "text note");
  EXPECT_EQ(transfer_text(t.history_id, "direction"), "send");
  EXPECT_EQ(transfer_text(t.history_id, "status"), "active");
  EXPECT_EQ(transfer_int(t.history_id, "size"), static_cast<std::int64_t>(t.size));
  auto ticket = addressing::read_blob_ticket(t.ticket);
  ASSERT_TRUE(ticket);
  // The ticket must announce a sequence of hashes, not a single raw blob, or a receiver would take
  // the collection's own bytes for the content.
  EXPECT_EQ(ticket->format, blobs::BlobFormat::hash_seq);
  EXPECT_EQ(ticket->hash.to_hex(), t.hash);
}

TEST_F(PackageBuildingTest, TheManifestOfOneFileIsWrittenInRecordOrder) {
  const auto report = file("docs/report.pdf", "%PDF-1.7 twelve");
  auto built = build({report});
  ASSERT_TRUE(built) << built.error().full_text();
  const PackageManifest& m = built->manifest;
  ASSERT_EQ(m.items.size(), 1u);
  // The length 15 is given by hand so that the literal's closing zero byte stays out of the hash;
  // it is also the size expected in the manifest and the package.
  const std::string hash =
      blobs::hash_bytes(std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>("%PDF-1.7 twelve"), 15))
          .to_hex();
  // The id and the creation time differ from build to build and are taken from the result.
  // Everything else is spelled out, so a change in field order, indentation or the missing final
  // line feed shows up here. Without a note there is no note field either.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"id\": \"" +
      m.id +
      "\",\n"
      "  \"created_at\": " +
      std::to_string(m.created_at) +
      ",\n"
      "  \"items\": [\n"
      "    {\n"
      "      \"role\": \"file\",\n"
      "      \"original_name\": \"report.pdf\",\n"
      "      \"entry\": \"files/report.pdf\",\n"
      "      \"size\": 15,\n"
      "      \"hash\": \"" +
      hash +
      "\"\n"
      "    }\n"
      "  ]\n"
      "}";
  const auto entries = collection(built->transfer);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "files/report.pdf");
  EXPECT_EQ(entries[0].hash.to_hex(), hash);
  EXPECT_EQ(entries[1].name, ".brindlecove/package.json");
  EXPECT_EQ(blob_text(entries[1].hash), expected);
  EXPECT_EQ(m.id.size(), 32u);
  // Only a lower bound, as the clock moves on: it rules out a zero or otherwise unset time.
  EXPECT_GT(m.created_at, 1'600'000'000);

  const auto& t = built->transfer;
  // The size covers 15 bytes of content plus the manifest text; with no note there is nothing else
  // to add.
  EXPECT_EQ(t.size, 15 + expected.size());
  EXPECT_EQ(t.file_count, 1u);
  EXPECT_TRUE(t.is_folder);
  EXPECT_EQ(transfer_text(t.history_id, "file_name"), "report.pdf");
  EXPECT_EQ(transfer_text(t.history_id, "path"), report.string());
  EXPECT_EQ(transfer::progress_get(t.history_id)->phase, "preparing");
  // The item path is the resolved file, while the recorded path text above is the path exactly as
  // the caller gave it.
  EXPECT_EQ(built->item_paths,
            (std::vector<ItemPath>{{"files/report.pdf", fs::canonical(report)}}));
}

TEST_F(PackageBuildingTest, NamesGivenTwiceAreMadeUniqueIgnoringCase) {
  const auto a1 = file("one/a.txt", "1");
  const auto a2 = file("two/a.txt", "2");
  const auto r1 = file("three/report.pdf", "3");
  const auto r2 = file("four/Report.PDF", "4");
  auto built = build({a1, a2, r1, r2});
  ASSERT_TRUE(built) << built.error().full_text();
  // The number goes before the extension. "Report.PDF" collides with "report.pdf" because letter
  // case is ignored, yet it keeps its own spelling and becomes "Report (2).PDF".
  EXPECT_EQ(entries_of(built->manifest),
            (std::vector<std::string>{"files/a.txt", "files/a (2).txt", "files/report.pdf",
                                      "files/Report (2).PDF"}));
  // The original name takes the number too, although both source files are called a.txt: it is the
  // name within the package, not the one on disk.
  EXPECT_EQ(originals_of(built->manifest),
            (std::vector<std::string>{"a.txt", "a (2).txt", "report.pdf", "Report (2).PDF"}));
  EXPECT_EQ(transfer_text(built->transfer.history_id, "file_name"), "4 files");
  EXPECT_EQ(transfer_text(built->transfer.history_id, "path"), a1.string());
  EXPECT_EQ(built->transfer.file_count, 4u);
}

TEST_F(PackageBuildingTest, FoldersKeepTheirStructureAndASecondFolderOfTheNameIsRenamed) {
  file("a/Photos/x.jpg", "x");
  file("a/Photos/sub/y.jpg", "yy");
  // An empty subfolder beside folders with files is no error; it simply leaves no trace, since
  // only files become items.
  dir("a/Photos/empty");
  file("b/Photos/z.jpg", "zzz");
  // The link's target is a regular file, yet a link met during a walk is skipped. A link given
  // directly is followed instead.
  fs::create_symlink(src() / "a/Photos/x.jpg", src() / "a/Photos/link.jpg");
  auto built = build({src() / "a/Photos", src() / "b/Photos"});
  ASSERT_TRUE(built) << built.error().full_text();

  std::vector<std::string> expected = walk_order(src() / "a/Photos", "files/Photos/");
  // Checks the helper itself against a fixed set before its order is trusted: the link must be
  // absent and the file in the subfolder present.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()),
            (std::set<std::string>{"files/Photos/x.jpg", "files/Photos/sub/y.jpg"}));
  // The second folder holds a single file, so its place is certain: after everything from the
  // first folder, whatever order that was walked in.
  expected.push_back("files/Photos (2)/z.jpg");
  EXPECT_EQ(entries_of(built->manifest), expected);
  for (const auto& item : built->manifest.items) {
    // The original name of a folder's file includes the folder's package name, so z.jpg is
    // recorded as "Photos (2)/z.jpg".
    EXPECT_EQ("files/" + item.original_name, item.entry);
    EXPECT_EQ(item.role, "file");
  }
  EXPECT_EQ(transfer_text(built->transfer.history_id, "file_name"), "3 files");
  // Without the manifest the size is the content alone: 1 + 2 + 3 = 6 bytes. The skipped link adds
  // nothing.
  EXPECT_EQ(built->transfer.size - write_package_manifest_json(built->manifest).size(), 6u);
  // Item paths name the files themselves, resolved.
  for (const auto& [entry, path] : built->item_paths) {
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(path, fs::canonical(path));
  }
}

TEST_F(PackageBuildingTest, ASingleFolderGivesItsNameToThePackage) {
  file("Holiday/a.jpg", "a");
  file("Holiday/b.jpg", "b");
  auto built = build({src() / "Holiday"});
  ASSERT_TRUE(built) << built.error().full_text();
  // Two items, but both come from one chosen folder, so the title is the folder's name and not a
  // count of files.
  EXPECT_EQ(transfer_text(built->transfer.history_id, "file_name"), "Holiday");
}

TEST_F(PackageBuildingTest, FolderNamesBelowTheFolderAreCleaned) {
  // Linux allows ':' and '\' in names; each component is sanitized like any other file name: a
  // ':' stays (as U+FF1A), a '\' separates.
  file("Mixed/dir:part/na\\me.txt", "q");
  file("Mixed/Dup.txt", "1");
  file("Mixed/sub/../dup.txt", "2");  // the same folder: "dup.txt" next to "Dup.txt"
  auto built = build({src() / "Mixed"});
  ASSERT_TRUE(built) << built.error().full_text();
  // A set, because the walk order of these files is not known in advance.
  std::set<std::string> entries;
  for (const auto& e : entries_of(built->manifest)) entries.insert(e);
  // The ':' is replaced within the folder's name, so that stays one component. In the file name,
  // '\' acts as a separator and only the part after it remains: "na\me.txt" becomes "me.txt".
  EXPECT_TRUE(entries.count("files/Mixed/dir\uFF1Apart/me.txt"))
      << ::testing::PrintToString(entries);
  // Dup.txt and dup.txt differ only in case: the later one in walk order gets " (2)".
  EXPECT_TRUE(entries.count("files/Mixed/Dup.txt") || entries.count("files/Mixed/dup.txt"));
  EXPECT_TRUE(entries.count("files/Mixed/Dup (2).txt") || entries.count("files/Mixed/dup (2).txt"))
      << ::testing::PrintToString(entries);
}

TEST_F(PackageBuildingTest, AFolderWithoutFilesFailsWithItsPackageName) {
  dir("x/Photos/empty/deeper");
  dir("x/Photos/also-empty");
  // The link points at nothing. The walk must pass over it without failing, and it must not count
  // as a file, so the folder still ends up as one without files.
  fs::create_symlink(src() / "elsewhere.jpg", src() / "x/Photos/dangling.jpg");
  file("y/Photos/one.jpg", "1");
  // The empty folder comes second, so its package name is "Photos (2)".
  for (const auto& [paths, message] : std::vector<std::pair<std::vector<fs::path>, std::string>>{
           {{src() / "x/Photos"}, "folder contains no files: Photos"},
           {{src() / "y/Photos", src() / "x/Photos"}, "folder contains no files: Photos (2)"}}) {
    // In the second case y/Photos takes the plain name first. The message shows that the number is
    // given before the folder turns out to be empty.
    auto built = build(paths);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().full_text(), message);
  }
}

TEST_F(PackageBuildingTest, AtMost1024ItemsTheVoiceNoteIncluded) {
  // Files f0 to f1023 make exactly 1024 items, the largest number a package accepts.
  for (int i = 0; i < 1024; ++i) file("Many/f" + std::to_string(i), std::to_string(i));
  const auto voice = file("memo.m4a", "voice");
  const auto extra = file("extra.txt", "extra");

  auto full = build({src() / "Many"});
  ASSERT_TRUE(full) << full.error().full_text();
  EXPECT_EQ(full->manifest.items.size(), 1024u);
  EXPECT_EQ(full->transfer.file_count, 1024u);
  // 1024 items plus the manifest: the limit counts items, not entries of the collection.
  EXPECT_EQ(collection(full->transfer).size(), 1025u);

  // Three ways to reach item 1025: a file given after the full folder, the last file of a folder
  // walked after another file, and the voice note. Each place that adds items has to check the
  // limit.
  for (const auto& [paths, with_voice] :
       std::vector<std::pair<std::vector<fs::path>, bool>>{{{src() / "Many", extra}, false},
                                                           {{extra, src() / "Many"}, false},
                                                           {{src() / "Many"}, true}}) {
    auto built = build(paths, with_voice ? std::optional<fs::path>(voice) : std::nullopt);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().full_text(), "transfer package contains too many items");
  }
}

TEST_F(PackageBuildingTest, PathsThatCannotBeItemsFail) {
  const auto missing = src() / "no such file.txt";
  auto built = build({missing});
  ASSERT_FALSE(built);
  // The short text ends with the path as given; the full text goes on with the system's reason.
  EXPECT_EQ(built.error().short_text(), "not found: " + missing.string());
  EXPECT_EQ(built.error().full_text(),
            "not found: " + missing.string() + ": No such file or directory");

  // A pipe would never end when read: it is neither file nor folder.
  const auto pipe = src() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  built = build({pipe});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().full_text(), "package item must be a file or folder");

  // A failure late in the list: nothing is recorded.
  built = build({file("ok.txt", "fine"), missing});
  ASSERT_FALSE(built);
  // Holds for all three failed builds. In the last one ok.txt came before the missing path, and
  // still no transfer was recorded, because that happens only in start_send.
  EXPECT_EQ(transfer_count(), 0);
}

TEST_F(PackageBuildingTest, AVoiceNoteIsTheVoiceItem) {
  // A name written the Windows way: the part after the last '\' names the item.
  const auto voice = file("C:\\rec\\memo.m4a", "m4a bytes");
  auto built = build({}, voice);
  ASSERT_TRUE(built) << built.error().full_text();
  ASSERT_EQ(built->manifest.items.size(), 1u);
  const PackageItem& item = built->manifest.items[0];
  EXPECT_EQ(item.role, "voice");
  EXPECT_EQ(item.entry, "voice/memo.m4a");
  EXPECT_EQ(item.original_name, "memo.m4a");
  EXPECT_EQ(item.size, 9u);
  EXPECT_EQ(collection_names(built->transfer),
            (std::vector<std::string>{"voice/memo.m4a", ".brindlecove/package.json"}));
  EXPECT_EQ(transfer_text(built->transfer.history_id, "file_name"), "memo.m4a");
  // With no paths given, the voice path serves as the path text, unchanged by the cleaning its
  // name went through.
  EXPECT_EQ(transfer_text(built->transfer.history_id, "path"), voice.string());

  // Files, a voice note and a note: the title counts the files and adds the voice.
  const auto a = file("p/a.txt", "a");
  const auto b = file("q/b.txt", "b");
  built = build({a, b}, voice, "hello");
  ASSERT_TRUE(built) << built.error().full_text();
  EXPECT_EQ(collection_names(built->transfer),
            (std::vector<std::string>{"files/a.txt", "files/b.txt", "voice/memo.m4a",
                                      ".brindlecove/package.json", "message.txt"}));
  // The title counts the two files and names the voice note apart, while the file count below
  // includes it and gives 3.
  EXPECT_EQ(transfer_text(built->transfer.history_id, "file_name"), "2 files + voice");
  EXPECT_EQ(built->transfer.file_count, 3u);

  // A folder is fine as a given path but not as the voice file, which must be a regular file. The
  // text is therefore the one add_package_item uses, not the one for an unusable path.
  auto folder_voice = build({}, dir("voice-folder"));
  ASSERT_FALSE(folder_voice);
  EXPECT_EQ(folder_voice.error().full_text(), "package items must be files");
}

TEST_F(PackageBuildingTest, ALinkGivenDirectlyIsAddedUnderItsTargetsName) {
  const auto target = file("real/target.txt", "target");
  fs::create_symlink(target, src() / "shortcut.txt");
  auto built = build({src() / "shortcut.txt"});
  ASSERT_TRUE(built) << built.error().full_text();
  // The name comes from the resolved path, so "shortcut.txt" appears nowhere in the package's
  // entries.
  EXPECT_EQ(entries_of(built->manifest), (std::vector<std::string>{"files/target.txt"}));
  EXPECT_EQ(built->item_paths[0].path, fs::canonical(target));
  // The path text is the path as given.
  EXPECT_EQ(transfer_text(built->transfer.history_id, "path"), (src() / "shortcut.txt").string());
}

TEST_F(PackageBuildingTest, AddPackageItemAppendsToItsListsOnly) {
  auto store_handle = store();
  ASSERT_TRUE(store_handle);
  // The task holds references to these lists, so they must outlive it; here each task is run to
  // its end while they are in scope. The optional lists for imported files and holds are left out,
  // which must work too.
  std::vector<blobs::CollectionEntry> entries;
  std::vector<PackageItem> items;
  std::vector<ItemPath> paths;
  const auto f = file("it.bin", "12345");
  auto size = engine::block_on(
      add_package_item(store_handle, "files/it.bin", "it.bin", f, "file", entries, items, paths));
  ASSERT_TRUE(size) << size.error().full_text();
  EXPECT_EQ(*size, 5u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "files/it.bin");
  ASSERT_EQ(items.size(), 1u);
  // Both lists describe the same blob: the manifest item carries as hex text the hash that the
  // collection entry holds.
  EXPECT_EQ(items[0].hash, entries[0].hash.to_hex());
  EXPECT_EQ(items[0].size, 5u);
  EXPECT_EQ(paths, (std::vector<ItemPath>{{"files/it.bin", fs::canonical(f)}}));

  // The same lists, already holding one item, are passed to calls that fail, so an append made too
  // early would show in the counts below.
  for (const auto& [path, message] : std::vector<std::pair<fs::path, std::string>>{
           {src() / "gone.bin", "not found: " + (src() / "gone.bin").string()},
           {dir("a-folder"), "package items must be files"}}) {
    auto failed = engine::block_on(
        add_package_item(store_handle, "files/x", "x", path, "file", entries, items, paths));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().short_text(), message);
  }
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(paths.size(), 1u);
}

// What a package's build imported is held from each item's import on, not only once the build's
// tag covers the whole collection: a collection between two items, with the age shortened to
// nothing (as an hour passing during a long build makes of the first items), takes none of what
// the items before brought in, large or small.
TEST_F(PackageBuildingTest, EachItemIsHeldFromItsImport) {
  auto store_handle = store();
  ASSERT_TRUE(store_handle);
  std::vector<blobs::CollectionEntry> entries;
  std::vector<PackageItem> items;
  std::vector<ItemPath> paths;
  std::vector<blobs::ImportedBlob> files;
  // Declared outside the loop: the tags must live through every later collection, as it is they
  // that keep the earlier items.
  std::vector<blobs::TempTag> holds;
  const std::vector<std::pair<std::string, std::string>> given = {
      {"large.bin", std::string(70000, 'l')}, {"small.txt", "small"}, {"last.bin", "last"}};
  for (const auto& [name, content] : given) {
    const auto f = file(name, content);
    auto added = engine::block_on(add_package_item(store_handle, "files/" + name, name, f, "file",
                                                   entries, items, paths, &files, &holds));
    ASSERT_TRUE(added) << added.error().full_text();
    // An age of zero lets the collection take even a blob imported a moment ago unless something
    // holds it. Running after each item, it gives the first item three chances to be lost and the
    // last one a single chance.
    auto collected = store_handle->collect_garbage({std::chrono::seconds(0)});
    ASSERT_TRUE(collected) << collected.error().message();
  }
  ASSERT_EQ(entries.size(), given.size());
  for (const auto& entry : entries)
    EXPECT_EQ(store_handle->status(entry.hash).state, blobs::BlobState::complete) << entry.name;
}

// The engine's own wiring end to end: the started package is served to another device that knows
// nothing but the ticket, and the completion reaches the send.
TEST_F(PackageBuildingTest, AStartedPackageIsFetchedByTicketOverLoopback) {
  const std::string big(300'000, 'b');
  file("Trip/day1/photo.jpg", big);
  file("Trip/notes.txt", "notes");
  const auto voice = file("memo.ogg", "ogg!");
  auto built = build({src() / "Trip"}, voice, "for you");
  ASSERT_TRUE(built) << built.error().full_text();

  // The receiver has a store in a directory of its own, so whatever it ends up with came through
  // the ticket.
  Receiver receiver(receiver_dir_.path() / "store");
  // The fetch answers with an error text; an empty one means success.
  EXPECT_EQ(receiver.fetch(built->transfer.ticket), "");
  EXPECT_EQ(receiver.entry_bytes("files/Trip/day1/photo.jpg"), std::optional<std::string>(big));
  EXPECT_EQ(receiver.entry_bytes("files/Trip/notes.txt"), std::optional<std::string>("notes"));
  EXPECT_EQ(receiver.entry_bytes("voice/memo.ogg"), std::optional<std::string>("ogg!"));
  EXPECT_EQ(receiver.entry_bytes("message.txt"), std::optional<std::string>("for you\n"));
  auto manifest = read_package_manifest_json(*receiver.entry_bytes(".brindlecove/package.json"));
  ASSERT_TRUE(manifest) << manifest.error().full_text();
  EXPECT_EQ(manifest->id, built->manifest.id);

  // The fetch ending on the receiver's side does not mean the sender has noted it, so the test
  // waits for the event, up to 30 seconds.
  auto done = engine::block_on(
      transfer::wait_for_transfer_event(built->transfer, std::chrono::seconds(30)));
  ASSERT_TRUE(done) << done.error().full_text();
  // The wait can succeed without carrying an event, so the inner value is checked as well as the
  // result.
  EXPECT_TRUE(done->has_value());
  transfer::finish_outgoing_transfer(built->transfer);
  EXPECT_EQ(transfer_text(built->transfer.history_id, "status"), "done");
}

}  // namespace
}  // namespace bc::core::transfer

namespace bc::core::transfer {
namespace {

// Names are cut to 120 characters: a file and a folder, or two folders, whose names agree that
// far would give one name to two things, which no receiver can hold (a file where a folder must
// be). Each gets a name of its own beside the others, and a folder keeps its name for every file
// below it.
TEST_F(PackageBuildingTest, CutNamesOfFilesAndFoldersStayUniqueBesideEachOther) {
  // Exactly as long as the cut: "-file", "-one" and "-two" lie beyond it, so all three names come
  // out as the same 120 characters.
  const std::string shared(120, 'n');
  file("Deep/" + shared + "-file", "f");
  file("Deep/" + shared + "-one/a.txt", "1a");
  // A second file in the same folder shows that the folder is named once and not numbered anew for
  // each file.
  file("Deep/" + shared + "-one/b.txt", "1b");
  file("Deep/" + shared + "-two/a.txt", "2a");
  auto built = build({src() / "Deep"});
  ASSERT_TRUE(built) << built.error().full_text();
  std::map<std::string, std::string> by_entry;  // entry → what the file holds
  std::set<std::string> folders;
  for (const auto& item : built->manifest.items) {
    for (const auto& path : built->item_paths) {
      // The cut names no longer tell the sources apart, so the content of the file behind each
      // item path does: "1a" and "1b" come from one folder, "2a" from the other.
      if (path.entry == item.entry) by_entry[item.entry] = engine::testing::read_file(path.path);
    }
    const auto slash = item.entry.rfind('/');
    // For "files/Deep/{name}/a.txt" this keeps "files/Deep/{name}". A slash is always found, as
    // the entries of given files and folders begin with "files/".
    folders.insert(item.entry.substr(0, slash));
  }
  // The map is keyed by entry, so two items sharing one would leave fewer than four.
  ASSERT_EQ(by_entry.size(), 4u) << ::testing::PrintToString(by_entry);
  // No entry's path passes through another entry, and the two folders stayed apart.
  for (const auto& [entry, bytes] : by_entry) {
    EXPECT_FALSE(folders.count(entry)) << entry << " is both a file and a folder";
  }
  std::map<std::string, std::string> folder_of;  // content → its folder
  for (const auto& [entry, bytes] : by_entry) folder_of[bytes] = entry.substr(0, entry.rfind('/'));
  EXPECT_EQ(folder_of["1a"], folder_of["1b"]);
  EXPECT_NE(folder_of["1a"], folder_of["2a"]);
  // The number is added after the cut, making 124 characters. Which of the three gets the plain
  // name depends on the walk order, so only the set of names is fixed.
  const std::set<std::string> expected_names = {"files/Deep/" + shared,
                                                "files/Deep/" + shared + " (2)",
                                                "files/Deep/" + shared + " (3)"};
  std::set<std::string> tops = {folder_of["1a"], folder_of["2a"]};
  // The file competes for a name at the same level as the two folders, so its whole entry joins
  // their paths in the comparison.
  for (const auto& [entry, bytes] : by_entry) {
    if (bytes == "f") tops.insert(entry);
  }
  EXPECT_EQ(tops, expected_names);
}

}  // namespace
}  // namespace bc::core::transfer
