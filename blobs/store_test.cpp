#include "blobs/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

TEST(Store, ImportsFilesOfEverySizeAndExportsThem) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store) << store.error().message();
  for (uint64_t size : {0ull, 1ull, 16383ull, 16384ull, 16385ull, (1ull << 20) + 3, 5ull << 20}) {
    SCOPED_TRACE(size);
    auto data = test_bytes(size, static_cast<uint32_t>(size));
    auto src = dir.path() / ("src-" + std::to_string(size));
    write_file(src, data);
    auto imported = (*store)->import_file(src);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->hash, hash_bytes(data));
    EXPECT_EQ(imported->size, size);
    EXPECT_EQ((*store)->status(imported->hash).state, BlobState::complete);
    auto target = dir.path() / ("out-" + std::to_string(size));
    auto exported = (*store)->export_blob(imported->hash, target);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(*exported, size);
    EXPECT_EQ(read_file(target), data);
  }
  // Large files are referenced where they lie: only outboards went into the store.
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".data"), 0u);
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".obao"), 3u);
}

TEST(Store, ImportsAFolderAsACollection) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  fs::path folder = dir.path() / "folder";
  fs::create_directories(folder / "sub" / "deeper");
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"a.txt", test_bytes(10, 1)},
      {"empty", {}},
      {"sub/b.bin", test_bytes(100000, 2)},
      {"sub/deeper/c.bin", test_bytes(16384, 3)},
      {"sub/deeper/d – ünïcode.txt", test_bytes(7, 4)},
  };
  std::vector<fs::path> paths;
  for (auto& [name, data] : files) {
    write_file(folder / name, data);
    paths.push_back(folder / name);
  }
  auto imported = (*store)->import_files(paths);
  ASSERT_TRUE(imported) << imported.error().message();
  std::vector<CollectionEntry> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*imported)[i].hash, hash_bytes(files[i].second));
    entries.push_back({files[i].first, (*imported)[i].hash});
  }
  auto root = (*store)->create_collection(entries);
  ASSERT_TRUE(root);
  auto read = (*store)->read_collection(*root);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, entries);
  // The root is the hash sequence [meta, h1 … hn].
  auto seq = (*store)->read_blob(*root);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->size(), 32 * (files.size() + 1));
  auto meta =
      (*store)->read_blob(BlobHash::from_bytes(std::span<const uint8_t, 32>(seq->data(), 32)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(std::string(meta->begin(), meta->begin() + 13), "CollectionV0.");
}

TEST(Store, ImportingManyFilesKeepsTheirOrderAndAFailureLeavesNoWorkFiles) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  // Enough files for several batches, with large ones (which have work files) among them, and
  // small ones of one chunk, of several and of a whole group, which are hashed together.
  std::vector<fs::path> paths;
  std::vector<BlobHash> expected;
  for (int i = 0; i < 5000; ++i) {
    auto data =
        test_bytes(i % 1000 == 7 ? 100000 : 64 + (i * 1009) % 16321, static_cast<uint32_t>(i));
    paths.push_back(dir.path() / std::to_string(i));
    write_file(paths.back(), data);
    expected.push_back(hash_bytes(data));
  }
  auto none = (*store)->import_files({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto imported = (*store)->import_files(paths);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_EQ(imported->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) ASSERT_EQ((*imported)[i].hash, expected[i]) << i;

  paths[3000] = dir.path() / "missing";
  auto failed = (*store)->import_files(paths);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path() / "store" / "tmp"));
}

TEST(Store, ImportingFilesAgainOrTwiceInOneCallKeepsOneUsableRowPerContent) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  // Enough files for rows to go in many to a statement, every content twice (in one folder and
  // in another), and one file that changes between two imports.
  std::vector<fs::path> paths;
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < 400; ++i) {
      paths.push_back(dir.path() / ("copy" + std::to_string(copy)) / std::to_string(i));
      fs::create_directories(paths.back().parent_path());
      write_file(paths.back(), test_bytes(100 + i, static_cast<uint32_t>(i)));
    }
  auto first = (*store)->import_files(paths);
  ASSERT_TRUE(first) << first.error().message();
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ((*first)[i].hash, hash_bytes(test_bytes(100 + i, static_cast<uint32_t>(i))));
    EXPECT_EQ((*first)[i].hash, (*first)[400 + i].hash);
  }
  // The row names one of the two files: with both gone, that content is no longer served.
  fs::remove(paths[5]);
  fs::remove(paths[405]);
  EXPECT_EQ((*store)->status((*first)[5].hash).state, BlobState::absent);
  // Imported again, the rows that no longer serve are replaced; the others stay as they are.
  write_file(paths[405], test_bytes(105, 5));
  write_file(paths[7], test_bytes(300, 9999));
  auto again = (*store)->import_files(std::span(paths).subspan(400));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*store)->status((*first)[5].hash).state, BlobState::complete);
  auto read = (*store)->read_blob((*first)[5].hash);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, test_bytes(105, 5));
  // paths[7] changed after it was imported: its old content is served by its copy.
  read = (*store)->read_blob((*first)[7].hash);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, test_bytes(107, 7));
}

TEST(Store, ImportedBytesUpToAMebibyteLiveInTheIndexAndLargerOnesInFiles) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  for (uint64_t size : {uint64_t{300000}, uint64_t{1} << 20, (uint64_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    auto data = test_bytes(size, static_cast<uint32_t>(size));
    auto blob = (*store)->import_bytes(data);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(blob->hash, hash_bytes(data));
    // Read back as the provider reads it: data and the outboard it streams.
    auto reader = (*store)->open_reader(blob->hash);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_EQ((*reader)->size(), size);
    std::vector<uint8_t> back(size);
    ASSERT_TRUE((*reader)->read_data(0, back));
    EXPECT_TRUE(back == data);
    std::vector<uint8_t> outboard(outboard_size(size));
    ASSERT_TRUE((*reader)->read_outboard(0, outboard));
    EXPECT_TRUE(outboard == outboard_of(data));
    std::vector<uint8_t> past(kParentLen);
    EXPECT_FALSE((*reader)->read_outboard(outboard.size(), past));
  }
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".data"), 1u);
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".obao"), 1u);
}

TEST(Store, ReadCollectionRejectsMalformedRoots) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  auto meta = (*store)->import_bytes(
      encode_collection_meta(std::vector<CollectionEntry>{{"x", BlobHash{}}, {"y", BlobHash{}}}));
  ASSERT_TRUE(meta);
  struct Case {
    std::vector<uint8_t> root;
    std::string message;
  } cases[] = {
      {std::vector<uint8_t>(33, 1), "invalid hash sequence"},
      {{}, "empty hash seq"},
      {encode_hash_seq(std::vector<BlobHash>{meta->hash, BlobHash{}}),
       "names and links length mismatch"},
  };
  for (auto& c : cases) {
    auto root = (*store)->import_bytes(c.root);
    ASSERT_TRUE(root);
    auto read = (*store)->read_collection(root->hash);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(Store, AChangedFileIsNoLongerServed) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  // A large file, and one of a single group (no outboard), are both referenced where they lie.
  for (size_t size : {size_t{200000}, size_t{4096}}) {
    SCOPED_TRACE(size);
    auto src = dir.path() / ("file-" + std::to_string(size));
    write_file(src, test_bytes(size, 9));
    auto imported = (*store)->import_file(src);
    ASSERT_TRUE(imported);
    ASSERT_TRUE((*store)->open_reader(imported->hash));
    write_file(src, test_bytes(size, 10));  // same size, new content and time
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    EXPECT_EQ((*store)->status(imported->hash).state, BlobState::absent);
    auto reader = (*store)->open_reader(imported->hash);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code(), Errc::changed);
    auto exported = (*store)->export_blob(imported->hash, dir.path() / "out");
    ASSERT_FALSE(exported);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
}

// An edit that keeps a file's size and time: a file of one group is caught by its hash on every
// read; a larger one when exported, whose copy is hashed again, and the stale row then goes so the
// content counts as absent.
TEST(Store, AFileChangedBehindItsSizeAndTimeIsNeverExported) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  for (size_t size : {size_t{3000}, size_t{200000}}) {
    SCOPED_TRACE(size);
    auto src = dir.path() / ("file-" + std::to_string(size));
    auto out = dir.path() / ("out-" + std::to_string(size));
    auto data = test_bytes(size, 1);
    write_file(src, data);
    auto imported = (*store)->import_file(src);
    ASSERT_TRUE(imported);
    struct stat before;
    ASSERT_EQ(::stat(src.c_str(), &before), 0);
    data[size - 1234] ^= 1;
    write_file(src, data);
    struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    if (size <= 16384) {
      auto reader = (*store)->open_reader(imported->hash);
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().code(), Errc::changed);
    }
    auto exported = (*store)->export_blob(imported->hash, out);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().code(), Errc::changed);
    EXPECT_FALSE(fs::exists(out));
    if (size > 16384) {
      EXPECT_EQ((*store)->status(imported->hash).state, BlobState::absent);
    }
    // Imported again, the new content is served.
    auto again = (*store)->import_file(src);
    ASSERT_TRUE(again);
    ASSERT_TRUE((*store)->export_blob(again->hash, out));
    EXPECT_EQ(read_file(out), data);
  }
}

// Two copies of one content shared apart: the index names the first, each tag its own copy.
// Once the first copy changes (removed, or edited behind its size and time and caught by an
// export), the content stays present through the second share's copy, outboard and all, and is
// read and exported from it; the first share's own file reads as changed.
TEST(Store, OfTwoCopiesSharedApartTheIndexFollowsALiveSharesCopy) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  enum class Change { removed, kept_size_and_time };
  uint32_t seed = 60;
  for (size_t size : {size_t{200000}, size_t{4096}}) {
    for (Change change : {Change::removed, Change::kept_size_and_time}) {
      SCOPED_TRACE(std::to_string(size) + (change == Change::removed ? " removed" : " edited"));
      const auto data = test_bytes(size, ++seed);
      const fs::path copies[2] = {dir.path() / ("one-" + std::to_string(seed)),
                                  dir.path() / ("two-" + std::to_string(seed))};
      std::vector<ImportedBlob> imported;
      std::vector<TempTag> tags;
      for (const auto& copy : copies) {
        write_file(copy, data);
        auto one = (*store)->import_file(copy);
        ASSERT_TRUE(one) << one.error().message();
        EXPECT_EQ(one->path, copy.string());
        auto tag = (*store)->temp_tag(one->hash, BlobFormat::raw, {&*one, 1});
        ASSERT_TRUE(tag);
        imported.push_back(*one);
        tags.push_back(std::move(*tag));
      }
      const BlobHash h = imported[0].hash;
      ASSERT_EQ(imported[1].hash, h);
      auto sources = (*store)->sources(h, BlobFormat::raw, h);
      ASSERT_EQ(sources.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sources[i].tag, tags[i].id());
        ASSERT_TRUE(sources[i].file);
        EXPECT_EQ(sources[i].file->path, copies[i].string());
      }

      const fs::path out = dir.path() / ("out-" + std::to_string(seed));
      if (change == Change::removed) {
        fs::remove(copies[0]);
      } else {
        struct stat before;
        ASSERT_EQ(::stat(copies[0].c_str(), &before), 0);
        auto edited = data;
        edited[size / 2] ^= 1;
        write_file(copies[0], edited);
        struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, copies[0].c_str(), times, 0), 0);
        // Only a copy's hash shows a larger file's edit: this export finds it, and the index
        // goes to the other copy rather than forget the content.
        if (size > kGroupLen) {
          auto caught = (*store)->export_blob(h, out);
          ASSERT_FALSE(caught);
          EXPECT_EQ(caught.error().code(), Errc::changed);
        }
      }
      auto first = (*store)->open_reader(imported[0]);
      if (change == Change::removed || size <= kGroupLen) {
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code(), Errc::changed);
      }
      auto second = (*store)->open_reader(imported[1]);
      ASSERT_TRUE(second) << second.error().message();
      std::vector<uint8_t> read((*second)->size());
      ASSERT_TRUE((*second)->read_data(0, read));
      EXPECT_EQ(read, data);
      if (size > kGroupLen) {
        std::vector<uint8_t> outboard(64);
        EXPECT_TRUE((*second)->read_outboard(0, outboard));
      }
      // A file of one group edited behind its size and time still looks as imported, so the
      // index keeps it (and reading through it fails, as for a single copy); the share of the
      // second copy is served all the same, above.
      if (change == Change::removed || size > kGroupLen) {
        EXPECT_EQ((*store)->status(h).state, BlobState::complete);
        auto exported = (*store)->export_blob(h, out);
        ASSERT_TRUE(exported) << exported.error().message();
        EXPECT_EQ(read_file(out), data);
      }

      // With the second share gone, nothing holds the content once its copy goes too.
      tags[1].release();
      EXPECT_EQ((*store)->sources(h, BlobFormat::raw, h).size(), 1u);
      if (change == Change::removed) {
        fs::remove(copies[1]);
        EXPECT_EQ((*store)->status(h).state, BlobState::absent);
      }
    }
  }
}

// A share gives its tag the files it was made of: their paths as the index takes them
// (absolute), one per content (the first), none for imported bytes; tags of other roots or
// formats are no source of this one's blobs, and a tag's id is unique in the process.
TEST(Store, ATagOfASharedFolderServesEachBlobFromItsOwnFile) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  auto other = Store::open(dir.path() / "other");
  ASSERT_TRUE(store && other);
  fs::create_directories(dir.path() / "folder");
  const auto a = test_bytes(30000, 70);
  const auto b = test_bytes(500, 71);
  write_file(dir.path() / "folder" / "a", a);
  write_file(dir.path() / "folder" / "a-again", a);
  write_file(dir.path() / "folder" / "b", b);
  const std::vector<fs::path> paths = {
      dir.path() / "folder" / "a", dir.path() / "folder" / "a-again", dir.path() / "folder" / "b"};
  auto files = (*store)->import_files(paths);
  ASSERT_TRUE(files);
  auto note = (*store)->import_bytes(test_bytes(100, 72));
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->path.empty());
  std::vector<CollectionEntry> entries;
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*files)[i].path, paths[i].string());
    EXPECT_EQ((*files)[i].size, fs::file_size(paths[i]));
    entries.push_back({paths[i].filename().string(), (*files)[i].hash});
  }
  entries.push_back({"note", note->hash});
  auto root = (*store)->create_collection(entries);
  ASSERT_TRUE(root);
  std::vector<ImportedBlob> given = *files;
  given.push_back(*note);
  auto tag = (*store)->temp_tag(*root, BlobFormat::hash_seq, given);
  ASSERT_TRUE(tag);
  auto plain = (*store)->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(plain);
  auto elsewhere = (*other)->import_bytes(test_bytes(10, 73));
  ASSERT_TRUE(elsewhere);
  auto elsewhere_tag = (*other)->temp_tag(elsewhere->hash, BlobFormat::raw);
  ASSERT_TRUE(elsewhere_tag);
  EXPECT_EQ((std::set<uint64_t>{tag->id(), plain->id(), elsewhere_tag->id()}).size(), 3u);

  auto of_a = (*store)->sources(*root, BlobFormat::hash_seq, (*files)[0].hash);
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_EQ(of_a[0].tag, tag->id());
  ASSERT_TRUE(of_a[0].file);
  EXPECT_EQ(of_a[0].file->path, paths[0].string());
  EXPECT_EQ(of_a[1].tag, plain->id());
  EXPECT_FALSE(of_a[1].file);
  auto of_b = (*store)->sources(*root, BlobFormat::hash_seq, (*files)[2].hash);
  ASSERT_EQ(of_b.size(), 2u);
  ASSERT_TRUE(of_b[0].file);
  EXPECT_EQ(of_b[0].file->path, paths[2].string());
  for (const BlobHash& none : {note->hash, *root}) {
    auto of = (*store)->sources(*root, BlobFormat::hash_seq, none);
    ASSERT_EQ(of.size(), 2u);
    EXPECT_FALSE(of[0].file);
  }
  EXPECT_TRUE((*store)->sources(*root, BlobFormat::raw, (*files)[0].hash).empty());
  EXPECT_TRUE((*store)->sources((*files)[0].hash, BlobFormat::raw, (*files)[0].hash).empty());
}

TEST(Store, ATagKeepsContentAndItsReleaseLetsItGo) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  auto small = (*store)->import_bytes(test_bytes(100, 1));
  auto large = (*store)->import_bytes(test_bytes(300000, 2));
  auto loose = (*store)->import_bytes(test_bytes(50, 3));
  ASSERT_TRUE(small && large && loose);
  std::vector<CollectionEntry> entries{{"s", small->hash}, {"l", large->hash}};
  auto root = (*store)->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = (*store)->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_TRUE((*store)->is_served(*root, BlobFormat::hash_seq));
  EXPECT_FALSE((*store)->is_served(*root, BlobFormat::raw));

  // A policy that keeps recent content touches nothing; an eager one takes only the untagged blob.
  auto gc = (*store)->collect_garbage({std::chrono::hours(1)});
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->blobs_removed, 0u);
  gc = (*store)->collect_garbage({std::chrono::seconds(0)});
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->blobs_removed, 1u);
  EXPECT_EQ((*store)->status(loose->hash).state, BlobState::absent);
  for (auto h : {small->hash, large->hash, *root})
    EXPECT_EQ((*store)->status(h).state, BlobState::complete);

  tag->release();
  EXPECT_FALSE((*store)->is_served(*root, BlobFormat::hash_seq));
  gc = (*store)->collect_garbage({std::chrono::seconds(0)});
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->blobs_removed, 4u);  // root, meta, small, large
  for (auto h : {small->hash, large->hash, *root})
    EXPECT_EQ((*store)->status(h).state, BlobState::absent);
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ""), 0u);
}

TEST(Store, SmallReceivedBlobsArePresentOnlyOnceCommittedAndLiveInPacks) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  std::vector<std::vector<uint8_t>> blobs;
  for (uint32_t i = 0; i < 6; ++i) blobs.push_back(test_bytes(i == 0 ? 0 : 1000 * i, i));
  auto writer = (*store)->begin_small_blobs();
  ASSERT_TRUE(writer);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->add(hash_bytes(blobs[i]), blobs[i]));
  EXPECT_EQ((*store)->status(hash_bytes(blobs[1])).state, BlobState::absent);
  ASSERT_TRUE((*writer)->commit());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ((*store)->status(hash_bytes(blobs[i])).state, BlobState::complete) << i;
  // What follows a commit goes with the writer's end; one already present is not added twice.
  for (size_t i = 3; i < 6; ++i) ASSERT_TRUE((*writer)->add(hash_bytes(blobs[i]), blobs[i]));
  ASSERT_TRUE((*writer)->add(hash_bytes(blobs[1]), blobs[1]));
  EXPECT_FALSE((*writer)->add(BlobHash{}, test_bytes(kGroupLen + 1, 9)));
  writer->reset();
  for (size_t i = 0; i < 6; ++i) {
    auto read = (*store)->read_blob(hash_bytes(blobs[i]));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, blobs[i]);
  }
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".pack"), 1u);

  // A writer whose every blob was there already leaves no pack behind.
  writer = (*store)->begin_small_blobs();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->add(hash_bytes(blobs[2]), blobs[2]));
  writer->reset();
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".pack"), 1u);

  // A pack goes once no row names it, and so does a stray one a crash left; one being written
  // stays.
  write_file(dir.path() / "store" / "data" / "pack-stray.pack", test_bytes(100, 1));
  auto open = (*store)->begin_small_blobs();
  ASSERT_TRUE(open);
  ASSERT_TRUE((*open)->add(hash_bytes(test_bytes(10, 77)), test_bytes(10, 77)));
  auto gc = (*store)->collect_garbage({std::chrono::seconds(0)});
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->blobs_removed, 6u);
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".pack"), 1u);
  open->reset();
  EXPECT_EQ((*store)->status(hash_bytes(test_bytes(10, 77))).state, BlobState::complete);
  gc = (*store)->collect_garbage({std::chrono::seconds(0)});
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->blobs_removed, 1u);
  EXPECT_EQ(files_in(dir.path() / "store" / "data", ".pack"), 0u);
}

// Indexes of earlier versions: a table with row ids (before packs, and with their column) is
// rewritten into the keyed one, keeping its rows.
TEST(Store, AnIndexOfAnEarlierFormatIsRewrittenAndStillRead) {
  const char* const kSchemas[] = {
      "CREATE TABLE blobs (hash BLOB NOT NULL UNIQUE, size INTEGER NOT NULL,"
      " kind INTEGER NOT NULL, data BLOB, path TEXT, file_size INTEGER,"
      " mtime_ns INTEGER, verified INTEGER NOT NULL DEFAULT 0, touched INTEGER NOT NULL);",
      "CREATE TABLE blobs (hash BLOB NOT NULL UNIQUE, size INTEGER NOT NULL,"
      " kind INTEGER NOT NULL, data BLOB, path TEXT, file_size INTEGER,"
      " mtime_ns INTEGER, verified INTEGER NOT NULL DEFAULT 0, touched INTEGER NOT NULL,"
      " pack_offset INTEGER);"};
  for (const char* schema : kSchemas) {
    SCOPED_TRACE(schema);
    TempDir dir;
    fs::create_directories(dir.path() / "store");
    const fs::path db_path = dir.path() / "store" / "blobs.db";
    std::vector<std::vector<uint8_t>> old_data;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=32768; PRAGMA journal_mode=WAL;", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db,
                                   "INSERT INTO blobs(hash, size, kind, data, touched) "
                                   "VALUES(?1, ?2, 0, ?3, 1)",
                                   -1, &st, nullptr),
                SQLITE_OK);
      for (uint32_t i = 0; i < 3; ++i) {
        old_data.push_back(test_bytes(500 + i, 3 + i));
        BlobHash h = hash_bytes(old_data.back());
        sqlite3_bind_blob(st, 1, h.bytes.data(), 32, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(old_data.back().size()));
        sqlite3_bind_blob(st, 3, old_data.back().data(), static_cast<int>(old_data.back().size()),
                          SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
    auto fresh = test_bytes(700, 4);
    {
      auto store = Store::open(dir.path() / "store");
      ASSERT_TRUE(store) << store.error().message();
      for (const auto& data : old_data) {
        auto read = (*store)->read_blob(hash_bytes(data));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, data);
      }
      auto writer = (*store)->begin_small_blobs();
      ASSERT_TRUE(writer);
      ASSERT_TRUE((*writer)->add(hash_bytes(fresh), fresh));
      ASSERT_TRUE((*writer)->commit());
    }
    // Opened again, the index is the keyed table and holds old and new rows alike.
    auto store = Store::open(dir.path() / "store");
    ASSERT_TRUE(store) << store.error().message();
    for (const auto& data : {old_data[0], old_data[2], fresh}) {
      auto read = (*store)->read_blob(hash_bytes(data));
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, data);
    }
    store->reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT wr FROM pragma_table_list WHERE name='blobs'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

TEST(Store, TagsNeedCompleteContent) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  auto tag = (*store)->temp_tag(hash_bytes(test_bytes(5, 5)), BlobFormat::raw);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().code(), Errc::not_found);
  auto not_seq = (*store)->import_bytes(test_bytes(31, 1));
  ASSERT_TRUE(not_seq);
  auto seq_tag = (*store)->temp_tag(not_seq->hash, BlobFormat::hash_seq);
  ASSERT_FALSE(seq_tag);
  EXPECT_EQ(seq_tag.error().message(), "invalid hash sequence");
}

// An index written over, at its header or at its table's page (a disk that lost a write), is set
// aside at open and a fresh one started: what it named is no longer there, and the store takes
// the same content again. The table's page used to pass the open and fail every lookup after.
TEST(Store, ADamagedIndexIsSetAsideAtOpenAndStartedAfresh) {
  struct Case {
    const char* name;
    off_t at;
    size_t len;
  };
  const Case cases[] = {
      {"sound", 0, 0},
      {"header written over", 0, 100},
      {"the table's page written over", 32768, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store_dir = dir.path() / "store";
    const fs::path src = dir.path() / "src";
    const auto data = test_bytes(400000, 7);
    write_file(src, data);
    BlobHash hash;
    {
      auto store = Store::open(store_dir);
      ASSERT_TRUE(store) << store.error().message();
      auto imported = (*store)->import_file(src);
      ASSERT_TRUE(imported) << imported.error().message();
      hash = imported->hash;
    }
    const bool damaged = c.len != 0;
    if (damaged) {
      const int fd = ::open((store_dir / "blobs.db").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string junk(c.len, 'x');
      ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), c.at), static_cast<ssize_t>(c.len));
      ::close(fd);
    }
    auto store = Store::open(store_dir);
    ASSERT_TRUE(store) << store.error().message();
    const fs::path aside = (*store)->damaged_index();
    EXPECT_EQ(!aside.empty(), damaged);
    if (damaged) {
      EXPECT_TRUE(fs::exists(aside));
      EXPECT_EQ(aside.parent_path(), fs::canonical(store_dir));
      EXPECT_TRUE(aside.filename().string().starts_with("blobs.db.damaged-")) << aside;
      EXPECT_EQ((*store)->status(hash).state, BlobState::absent);
      auto again = (*store)->import_file(src);
      ASSERT_TRUE(again) << again.error().message();
    }
    EXPECT_EQ((*store)->status(hash).state, BlobState::complete);
    const fs::path out = dir.path() / "out";
    auto exported = (*store)->export_blob(hash, out);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(read_file(out), data);
  }
}

TEST(Store, OpensOncePerProcessAndWaitsForTheLock) {
  TempDir dir;
  auto a = Store::open(dir.path() / "store");
  ASSERT_TRUE(a);
  auto b = Store::open(dir.path() / "store" / ".." / "store");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  a->reset();
  b->reset();

  // Another holder of the lock (an open file description of its own, as another process has).
  int fd = ::open((dir.path() / "store" / "blobs.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = Store::open(dir.path() / "store", {std::chrono::milliseconds(100)});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), Errc::locked);

  // An abandoned asynchronous open gives up and keeps nothing.
  asio::io_context io;
  using namespace asio::experimental::awaitable_operators;
  auto raced = run_sync(io, [&]() -> asio::awaitable<Result<std::shared_ptr<Store>>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    auto r =
        co_await (Store::open_async(dir.path() / "store") || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return fail(Errc::abandoned, "timed out");
  }());
  EXPECT_FALSE(raced);
  ::close(fd);
  // The lock is free again: nothing in this process kept it.
  int probe = ::open((dir.path() / "store" / "blobs.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  auto later = Store::open(dir.path() / "store");
  EXPECT_TRUE(later) << later.error().message();
}

TEST(Store, AsynchronousFormsRunOnTheStoresThreadsAndResumeTheCaller) {
  TempDir dir;
  auto store = Store::open(dir.path() / "store");
  ASSERT_TRUE(store);
  auto a = test_bytes(70000, 1), b = test_bytes(300, 2);
  write_file(dir.path() / "a", a);
  write_file(dir.path() / "b", b);
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  bool resumed_on_caller = true;
  auto exported = run_sync(io, [&]() -> asio::awaitable<Result<uint64_t>> {
    auto one = co_await (*store)->import_file_async(dir.path() / "a");
    resumed_on_caller &= std::this_thread::get_id() == caller;
    std::vector<fs::path> paths{dir.path() / "a", dir.path() / "b"};
    auto many = co_await (*store)->import_files_async(std::move(paths));
    resumed_on_caller &= std::this_thread::get_id() == caller;
    if (!one || !many) co_return fail(Errc::io, "import failed");
    EXPECT_EQ(one->hash, (*many)[0].hash);
    std::vector<CollectionEntry> entries_in;
    entries_in.push_back({"a", (*many)[0].hash});
    entries_in.push_back({"b", (*many)[1].hash});
    auto root = co_await (*store)->create_collection_async(std::move(entries_in));
    resumed_on_caller &= std::this_thread::get_id() == caller;
    if (!root) co_return std::unexpected(root.error());
    auto entries = (*store)->read_collection(*root);
    EXPECT_TRUE(entries && entries->size() == 2);
    co_return co_await (*store)->export_blob_async((*many)[1].hash, dir.path() / "b-out");
  }());
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_TRUE(resumed_on_caller);
  EXPECT_EQ(read_file(dir.path() / "b-out"), b);
}

}  // namespace
}  // namespace bc::blobs
