// What a receive leaves behind in the folders it works in, between device processes: the
// receiving device holds a receive at a named step while the test renames the folder it works in
// or starts a second receive of the same folder, and the hidden folders that receive made go
// wherever they are, without touching anything another receive holds; a receiving device killed
// while it holds a name gives that name back at its next start.
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/history/transfers.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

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

// The receive rows of `device` that are no longer active, once there are `count` of them.
json finished_receives(DeviceProcess& device, std::size_t count) {
  json rows = json::array();
  for (int i = 0; i < 300; ++i) {
    rows = query_rows(device.history_db(),
                      "SELECT status, error, path FROM transfers "
                      "WHERE direction='receive' AND status!='active' ORDER BY id");
    if (rows.size() >= count) return rows;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the receives on " << device.name() << " did not finish";
  return rows;
}

// A receiving device killed in the moment right after it made the name it claims, before the
// claim's record was complete: started again, it takes that name back all the same, and the
// next receive of the name gets it rather than "… (2)". A package's folder by push, a folder and
// a file by ticket.
TEST_F(LeftoversTest, AReceiveKilledRightAfterMakingItsClaimLeavesNoEmptyNameBehind) {
  struct Case {
    const char* what;
    bool folder;
    bool pushed;
  };
  const Case cases[] = {
      {"a package's folder by push", true, true},
      {"a folder by ticket", true, false},
      {"a file by ticket", false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++round);
    auto& a = start_device("ka" + tag);
    auto* b = &start_device("kb" + tag);
    const fs::path source = a.root() / "outbox" / (c.folder ? "photos" : "movie.mkv");
    if (c.folder) {
      for (int i = 0; i < 3; ++i)
        write_pattern_file(source / ("p" + std::to_string(i) + ".jpg"), 40'000 + i, 90 + i);
    } else {
      write_pattern_file(source, 300'000, 95);
    }
    const fs::path folder = b->root() / (c.pushed ? "Inbox" : "Downloads");
    fs::create_directories(folder);
    json shared;
    auto start_receive = [&] {
      if (c.pushed) {
        accept_offers(a, *b, folder);
        const std::string code = ok_result(b->call("my_address_code"))["code"].get<std::string>();
        a.send("package_push", json{{"to", code}, {"paths", {source.string()}}});
      } else {
        shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
        b->send("page_invoke", json{{"name", "receive_file"},
                                    {"args",
                                     {{"ticket", shared["ticket"]},
                                      {"destDir", folder.string()},
                                      {"fileName", source.filename().string()}}}});
      }
    };
    ok_result(b->call("hold_step", json{{"step", "claim_made"}}));
    start_receive();
    auto held = b->wait_event("held", 60s);
    ASSERT_TRUE(held) << "the receive never claimed its name";
    const fs::path claimed = (*held)["target"].get<std::string>();
    b->kill();
    ASSERT_TRUE(c.folder ? fs::is_directory(claimed) : fs::file_size(claimed) == 0u);

    b = &start_device("kb" + tag);
    auto removed = b->wait_event("leftovers_removed", 30s);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(fs::exists(claimed))
        << "left in " << ::testing::PrintToString(names_in(claimed.parent_path()));
    EXPECT_EQ((*removed)["claims"], 1);
    // The next receive of the name gets the name.
    start_receive();
    const json rows = finished_receives(*b, 1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()["status"], "done") << rows.dump();
    EXPECT_EQ(rows.back()["path"], claimed.string());
    if (c.folder) {
      EXPECT_EQ(files_below(claimed).size(), 3u);
    } else {
      EXPECT_TRUE(same_bytes(source, claimed));
    }
    EXPECT_EQ(names_in(claimed.parent_path()).size(), 1u)
        << ::testing::PrintToString(names_in(claimed.parent_path()));
  }
}

void run_sql(const fs::path& db, const std::string& text) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(raw);
}

// A history database that a build without claims wrote, with the rows and files receives it was
// killed in left (each an empty file under the real name): the first start over it takes back
// the empty files that unfinished receive rows name, and nothing else; later starts leave such
// files to the claims, which name none of them.
TEST_F(LeftoversTest, TheFirstStartAfterAnUpgradeFromABuildWithoutClaimsTakesTheirNamesBack) {
  auto* b = &start_device("b");
  ok_result(b->call("ping"));
  ASSERT_TRUE(b->wait_event("leftovers_removed", 30s));
  EXPECT_EQ(b->stop(), 0);
  const fs::path folder = b->root() / "Downloads";
  fs::create_directories(folder);
  struct Row {
    const char* name;
    const char* status;
    const char* error;
    bool empty;
    bool taken_back;
  };
  const std::string closed(core::history::kAppClosedBeforeFinish);
  const Row rows[] = {
      {"movie.mkv", "active", nullptr, true, true},
      {"song.mp3", "stopped", closed.c_str(), true, true},
      {"received-empty.txt", "done", nullptr, true, false},
      {"failed.bin", "failed", "the connection to the sender was lost", true, false},
      {"cancelled.bin", "stopped", "cancelled by user", true, false},
      {"written-into.txt", "active", nullptr, false, false},
      {"filled-later.txt", "active", nullptr, true, false},
  };
  std::string sql = "DROP TABLE IF EXISTS name_claims;";
  for (const Row& row : rows) {
    const fs::path path = folder / row.name;
    write_text_file(path, row.empty ? "" : "mine");
    sql +=
        "INSERT INTO transfers (direction, file_name, path, hash, size, status, error, "
        "started_at, finished_at) VALUES ('receive', '" +
        std::string(row.name) + "', '" + path.string() + "', 'h', 0, '" + row.status + "', " +
        (row.error ? "'" + std::string(row.error) + "'" : std::string("NULL")) +
        ", 1700000000, NULL);";
  }
  // A later receive that finished into the same path: what is there is what it received.
  sql +=
      "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
      "finished_at) VALUES ('receive', 'filled-later.txt', '" +
      (folder / "filled-later.txt").string() + "', 'h', 0, 'done', 1700000100, 1700000101);";
  run_sql(b->history_db(), sql);

  b = &start_device("b");
  auto removed = b->wait_event("leftovers_removed", 30s);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["claims"], 2);
  for (const Row& row : rows) EXPECT_EQ(fs::exists(folder / row.name), !row.taken_back) << row.name;
  EXPECT_EQ(read_whole_file(folder / "written-into.txt"), "mine");

  // The next start is not the first: an empty file an unfinished row names stays.
  EXPECT_EQ(b->stop(), 0);
  write_text_file(folder / "movie.mkv", "");
  b = &start_device("b");
  removed = b->wait_event("leftovers_removed", 30s);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["claims"], 0);
  EXPECT_TRUE(fs::exists(folder / "movie.mkv"));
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
