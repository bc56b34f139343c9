// The receiving device's blob store between device processes: what received files left in it is
// given back by the store's own collection once nothing needs it (the files moved away by their
// owner), at the next start as well as while the device runs, and a partial a stopped sender
// left is kept across a collection and resumed by the next receive of that content.
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/no_replace.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// What the files below `folder` take on disk.
std::uint64_t disk_bytes_below(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The store's content files: the index is a database whose pages are reused, not given back.
std::uint64_t store_content_bytes(const DeviceProcess& device) {
  const fs::path stores = device.data_dir() / "stores";
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& store : fs::directory_iterator(stores, ec))
    for (const char* sub : {"data", "partial"}) total += disk_bytes_below(store.path() / sub);
  return total;
}

class StoreCollectionTest : public DeviceTest {};

// Files received one by one and as a folder, then moved away by their owner: the store held a
// second copy of the small ones and references of the rest; a collection, at the next start or
// in the running device, gives that back.
TEST_F(StoreCollectionTest, WhatReceivedAndMovedFilesLeftIsGivenBack) {
  struct Case {
    const char* what;
    int files;
    std::uint64_t size;
    bool as_folder;
    bool after_restart;
  };
  const Case cases[] = {
      {"100 files of 100 KiB, one receive each, collected while running", 100, 100 << 10, false,
       false},
      {"a folder of 100 files of 10 KiB, collected while running", 100, 10 << 10, true, false},
      {"a folder of 100 files of 100 KiB, collected at the next start", 100, 100 << 10, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    auto& a = start_device("a" + tag);
    auto* b = &start_device("b" + tag);
    const fs::path outbox = a.root() / "outbox" / "many";
    for (int i = 0; i < c.files; ++i)
      write_pattern_file(outbox / ("f" + std::to_string(i) + ".bin"), c.size, 1000 * round + i);
    const fs::path downloads = b->root() / "Downloads";
    fs::create_directories(downloads);
    ok_result(b->call("ping"));
    const std::uint64_t before = store_content_bytes(*b);
    if (c.as_folder) {
      const json shared = ok_result(a.call("share_path", json{{"path", outbox.string()}}));
      ASSERT_TRUE(shared.is_object());
      ok_result(b->call("receive",
                        json{{"ticket", shared["ticket"]},
                             {"destination", (downloads / "many").string()}},
                        120s),
                "folder receive");
    } else {
      fs::create_directories(downloads / "many");
      for (int i = 0; i < c.files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const json shared =
            ok_result(a.call("share_path", json{{"path", (outbox / name).string()}}));
        ASSERT_TRUE(shared.is_object());
        ok_result(b->call("receive", json{{"ticket", shared["ticket"]},
                                          {"destination", (downloads / "many" / name).string()}}),
                  "file receive");
      }
    }
    ASSERT_EQ(files_below(downloads / "many").size(), static_cast<std::size_t>(c.files));
    // The owner moves the received files away, as people file what they received.
    ASSERT_EQ(platform::move_no_replace(downloads / "many", b->root() / "Filed"), 0);
    const std::uint64_t left = store_content_bytes(*b);
    std::cout << c.what << ": the store took " << (left - before) << " bytes more" << std::endl;

    if (c.after_restart) {
      b->kill();
      b = &start_device("b" + tag);
      // Set before anything opens the store: its first collection is the start's.
      ok_result(b->call("store_collection", json{{"min_age_ms", 0}}));
      // The next receive opens it.
      const fs::path note = a.root() / "outbox" / "note.txt";
      write_text_file(note, "one more");
      const json shared = ok_result(a.call("share_path", json{{"path", note.string()}}));
      ASSERT_TRUE(shared.is_object());
      ok_result(b->call("receive", json{{"ticket", shared["ticket"]},
                                        {"destination", (downloads / "note.txt").string()}}),
                "receive after the start");
    } else {
      ok_result(b->call("store_collection", json{{"min_age_ms", 0}, {"every_ms", 3'600'000}}));
    }
    auto collected = b->wait_event("store_collected", 30s);
    ASSERT_TRUE(collected) << "no collection came";
    ASSERT_FALSE(collected->contains("error")) << collected->dump();
    EXPECT_GE((*collected)["blobs"].get<std::uint64_t>(), static_cast<std::uint64_t>(c.files));
    const std::uint64_t after = store_content_bytes(*b);
    std::cout << c.what << ": after the collection " << (after - std::min(after, before))
              << " bytes more than before the receives" << std::endl;
    // What is left is what the device still uses (one small received note at most): under one
    // file's size, where the receives had left more.
    EXPECT_LT(after, before + c.size) << "left " << after - before << " bytes";
    // The files themselves are the owner's: the collection touches none of them.
    EXPECT_EQ(files_below(b->root() / "Filed").size(), static_cast<std::size_t>(c.files));
    EXPECT_TRUE(same_bytes(outbox / "f7.bin", b->root() / "Filed" / "f7.bin"));
  }
}

// A receive whose sender stopped part-way leaves a partial for a resume; the receiving device
// shares a file of its own meanwhile. A collection that takes everything else keeps both: the
// share is still served, and the next receive of the content continues from the partial.
TEST_F(StoreCollectionTest, AShareAndAYoungPartialOutliveACollectionAndTheReceiveResumes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kSize = 64 * kMiB;
  auto& a = start_device("a");
  auto& b = start_device("b");
  ok_result(b.call("timings", json{{"receive_stall_ms", 1500}, {"connect_attempt_ms", 1500}}));
  const fs::path source = a.root() / "outbox" / "large.bin";
  write_pattern_file(source, kSize, 5);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path own = b.root() / "outbox" / "own.bin";
  write_pattern_file(own, 3 * kMiB, 6);
  const json b_share = ok_result(b.call("share_path", json{{"path", own.string()}}));
  ASSERT_TRUE(b_share.is_object());
  const fs::path destination = b.root() / "Downloads" / "large.bin";
  fs::create_directories(destination.parent_path());

  auto progress = [&b](std::uint64_t bytes) -> std::uint64_t {
    for (;;) {
      auto event = b.wait_event("receive_progress", 60s);
      if (!event) return 0;
      const auto so_far = (*event)["bytes"].get<std::uint64_t>();
      if (so_far >= bytes) return so_far;
    }
  };
  const auto first = b.send("receive", json{{"ticket", shared["ticket"]},
                                            {"destination", destination.string()},
                                            {"progress", true}});
  ASSERT_GE(progress(8 * kMiB), 8 * kMiB) << "the receive never got under way";
  ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
  auto failed = b.wait_reply(first, 30s);
  ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
  ASSERT_TRUE(failed) << "the stopped receive never answered";
  (void)error_text(*failed, "the stopped receive");
  while (b.wait_event("receive_progress", 200ms)) {
  }

  ok_result(b.call("store_collection", json{{"min_age_ms", 0}, {"every_ms", 3'600'000}}));
  auto collected = b.wait_event("store_collected", 30s);
  ASSERT_TRUE(collected) << "no collection came";
  ASSERT_FALSE(collected->contains("error")) << collected->dump();
  EXPECT_EQ((*collected)["partials"], 0);

  // The share is served whole.
  const json back = a.call("receive", json{{"ticket", b_share["ticket"]},
                                           {"destination", (a.root() / "own.bin").string()}});
  ok_result(back, "receive of the share");
  EXPECT_TRUE(same_bytes(own, a.root() / "own.bin"));
  // The first report of the next receive already counts what the partial held.
  const auto again = b.send("receive", json{{"ticket", shared["ticket"]},
                                            {"destination", destination.string()},
                                            {"progress", true}});
  auto report = b.wait_event("receive_progress", 60s);
  ASSERT_TRUE(report);
  EXPECT_GE((*report)["bytes"].get<std::uint64_t>(), 8 * kMiB) << "the receive started afresh";
  auto done = b.wait_reply(again, 60s);
  ASSERT_TRUE(done);
  EXPECT_EQ(ok_result(*done, "the resumed receive")["bytes"], kSize);
  EXPECT_TRUE(same_bytes(source, destination));
}

}  // namespace
}  // namespace bc::tests::e2e
