// What a folder receive leaves behind in the folders it works in, between device processes: the
// receiving device holds a receive at a named step while the test renames the folder it works in
// or starts a second receive of the same folder, and the hidden folders that receive made go
// wherever they are, without touching anything another receive holds.
#include <filesystem>
#include <set>
#include <string>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// Everything below `folder` (folders and files, hidden ones included), relative, sorted.
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(folder).generic_string());
  }
  return out;
}

class LeftoversTest : public DeviceTest {
 protected:
  // A folder of small files (written early, beside the destination, while the folder arrives)
  // and one larger file, shared by `a`.
  json share_small_files(DeviceProcess& a) {
    const fs::path folder = a.root() / "outbox" / "Photos";
    for (int i = 0; i < 20; ++i) {
      write_pattern_file(folder / ("p" + std::to_string(i) + ".jpg"), 3'000 + i, i + 1);
    }
    write_pattern_file(folder / "large.bin", 2'000'000, 99);
    return ok_result(a.call("share_path", json{{"path", folder.string()}}));
  }

  std::set<std::string> expected_entries(const std::string& name) {
    std::set<std::string> out{name, name + "/large.bin"};
    for (int i = 0; i < 20; ++i) out.insert(name + "/p" + std::to_string(i) + ".jpg");
    return out;
  }
};

// The folder that holds the destination is renamed while the receive runs: the received folder
// is published into it under its new name, and the hidden folder of early files goes from there
// too, rather than staying behind empty.
TEST_F(LeftoversTest, AFolderRenamedDuringTheReceiveKeepsNoArrivingFolder) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const json shared = share_small_files(a);
  ASSERT_TRUE(shared.is_object());
  const fs::path downloads = b.root() / "Downloads";
  const fs::path renamed = b.root() / "Renamed";
  fs::create_directories(downloads);

  ok_result(b.call("hold_step", json{{"step", "publish_folder"}, {"detail", shared["hash"]}}));
  const auto id = b.send(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", (downloads / "got").string()}});
  ASSERT_TRUE(b.wait_event("held", 60s)) << "the receive never reached publish_folder";
  fs::rename(downloads, renamed);
  ok_result(b.call("release_step", json{{"step", "publish_folder"}, {"detail", shared["hash"]}}));
  auto reply = b.wait_reply(id, 60s);
  ASSERT_TRUE(reply);
  ok_result(*reply, "the receive");
  EXPECT_EQ(entries_below(renamed), expected_entries("got"));
  EXPECT_FALSE(fs::exists(downloads));
}

// Two receives of one folder into two destinations of one folder: the first renames its staging
// folder into place, and in that moment the second claims the staging name that became free. The
// first's clean-up leaves that folder to the second, which then publishes its own.
TEST_F(LeftoversTest, AStagingNameFreedByAPublishAndClaimedAgainStaysWithItsNewReceive) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const json shared = share_small_files(a);
  ASSERT_TRUE(shared.is_object());
  const fs::path downloads = b.root() / "Downloads";
  fs::create_directories(downloads);

  ok_result(b.call("hold_step", json{{"step", "published_folder"}, {"detail", shared["hash"]}}));
  const auto first = b.send(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", (downloads / "one").string()}});
  auto held = b.wait_event("held", 60s);
  ASSERT_TRUE(held) << "the first receive never published";
  EXPECT_EQ((*held)["step"], "published_folder");

  ok_result(b.call("hold_step", json{{"step", "publish_folder"}, {"detail", shared["hash"]}}));
  const auto second = b.send(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", (downloads / "two").string()}});
  held = b.wait_event("held", 60s);
  ASSERT_TRUE(held) << "the second receive never reached publish_folder";
  EXPECT_EQ((*held)["step"], "publish_folder");

  ok_result(b.call("release_step", json{{"step", "published_folder"}, {"detail", shared["hash"]}}));
  auto one = b.wait_reply(first, 60s);
  ASSERT_TRUE(one);
  ok_result(*one, "the first receive");
  ok_result(b.call("release_step", json{{"step", "publish_folder"}, {"detail", shared["hash"]}}));
  auto two = b.wait_reply(second, 60s);
  ASSERT_TRUE(two);
  ok_result(*two, "the second receive");

  std::set<std::string> expected = expected_entries("one");
  expected.merge(expected_entries("two"));
  EXPECT_EQ(entries_below(downloads), expected);
}

}  // namespace
}  // namespace bc::tests::e2e
