// What a receive leaves behind in the folders it works in, between device processes: the
// receiving device holds a receive at a named step while the test renames the folder it works in
// or starts a second receive of the same folder, and the hidden folders that receive made go
// wherever they are, without touching anything another receive holds; a receiving device killed
// while it holds a name gives that name back at its next start.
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

// The names directly in `folder`, sorted (hidden ones included).
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// b takes offers from a straight into `folder`.
void accept_offers(DeviceProcess& a, DeviceProcess& b, const fs::path& folder) {
  ok_result(b.call("inbox_open", json{{"folder", folder.string()}}));
  ok_result(b.call("router_start"));
  const json a_id = ok_result(a.call("device_id"))["device_id"];
  ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", a_id}}));
}

// A receiving device killed while its receive holds the name it claimed (the empty file or
// folder made before the bytes arrive): started again, it takes the claim back, so that nothing
// under the real name looks like an empty download and the next receive of that name gets it.
// By ticket (a file and a folder) and by an accepted offer.
TEST_F(LeftoversTest, AKilledReceiveLeavesNoEmptyNameBehind) {
  struct Case {
    const char* what;
    const char* name;
    bool folder;
    bool offered;
  };
  const Case cases[] = {
      {"a file by ticket", "movie.mkv", false, false},
      {"a folder by ticket", "photos", true, false},
      {"an offered file", "movie.mkv", false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    auto& a = start_device("a" + tag);
    auto* b = &start_device("b" + tag);
    const fs::path source = a.root() / "outbox" / c.name;
    if (c.folder) {
      for (int i = 0; i < 3; ++i) {
        write_pattern_file(source / ("p" + std::to_string(i) + ".jpg"), 40'000 + i, 70 + i);
      }
    } else {
      write_pattern_file(source, 3'000'000, 60 + round);
    }
    const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
    ASSERT_TRUE(shared.is_object());
    const fs::path folder = b->root() / (c.offered ? "Inbox" : "Downloads");
    fs::create_directories(folder);
    ok_result(b->call("hold_step", json{{"step", c.folder ? "publish_folder" : "publish_file"}}));
    if (c.offered) {
      accept_offers(a, *b, folder);
      const std::string code = ok_result(b->call("my_address_code"))["code"].get<std::string>();
      const json sent = ok_result(a.call("send_file", json{{"path", source.string()}}));
      const json offered = ok_result(
          a.call("offer_send",
                 json{{"send", sent["send"]}, {"to", code}, {"name", c.name}, {"recipient", "b"}}));
      ASSERT_EQ(offered["answer"], "accept");
    } else {
      b->send("page_invoke", json{{"name", "receive_file"},
                                  {"args",
                                   {{"ticket", shared["ticket"]},
                                    {"destDir", folder.string()},
                                    {"fileName", c.name}}}});
    }
    ASSERT_TRUE(b->wait_event("held", 60s)) << "the receive never got its bytes";
    // The claim, as a killed receive leaves it.
    const fs::path claimed = folder / c.name;
    ASSERT_EQ(names_in(folder).count(c.name), 1u);
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(claimed));
    } else {
      EXPECT_EQ(fs::file_size(claimed), 0u);
    }
    b->kill();

    b = &start_device("b" + tag);
    ASSERT_TRUE(b->wait_event("leftovers_removed", 30s));
    EXPECT_EQ(names_in(folder).count(c.name), 0u) << ::testing::PrintToString(names_in(folder));
    // The next receive of the name gets the name.
    const json arrived = ok_result(b->call(
        "page_invoke",
        json{
            {"name", "receive_file"},
            {"args",
             {{"ticket", shared["ticket"]}, {"destDir", folder.string()}, {"fileName", c.name}}}}));
    EXPECT_EQ(arrived, claimed.string());
    if (!c.folder) {
      EXPECT_TRUE(same_bytes(source, claimed));
    }
  }
}

// What the start finds under a claimed name and did not make itself stays: an empty file that was
// received (its receive finished), and a claim someone wrote into while its receive was held.
TEST_F(LeftoversTest, AReceivedEmptyFileAndAClaimSomeoneWroteIntoStay) {
  auto& a = start_device("a");
  auto* b = &start_device("b");
  const fs::path empty = a.root() / "outbox" / "empty.txt";
  write_text_file(empty, "");
  const fs::path notes = a.root() / "outbox" / "notes.txt";
  write_pattern_file(notes, 200'000, 81);
  const json shared_empty = ok_result(a.call("share_path", json{{"path", empty.string()}}));
  const json shared_notes = ok_result(a.call("share_path", json{{"path", notes.string()}}));
  ASSERT_TRUE(shared_empty.is_object() && shared_notes.is_object());
  const fs::path folder = b->root() / "Downloads";
  fs::create_directories(folder);

  const json got = ok_result(b->call("page_invoke", json{{"name", "receive_file"},
                                                         {"args",
                                                          {{"ticket", shared_empty["ticket"]},
                                                           {"destDir", folder.string()},
                                                           {"fileName", "empty.txt"}}}}));
  EXPECT_EQ(got, (folder / "empty.txt").string());
  ok_result(b->call("hold_step", json{{"step", "publish_file"}}));
  b->send("page_invoke", json{{"name", "receive_file"},
                              {"args",
                               {{"ticket", shared_notes["ticket"]},
                                {"destDir", folder.string()},
                                {"fileName", "notes.txt"}}}});
  ASSERT_TRUE(b->wait_event("held", 60s));
  write_text_file(folder / "notes.txt", "mine");
  b->kill();

  b = &start_device("b");
  ASSERT_TRUE(b->wait_event("leftovers_removed", 30s));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"empty.txt", "notes.txt"}));
  EXPECT_EQ(fs::file_size(folder / "empty.txt"), 0u);
  EXPECT_EQ(read_whole_file(folder / "notes.txt"), "mine");
}

}  // namespace
}  // namespace bc::tests::e2e
