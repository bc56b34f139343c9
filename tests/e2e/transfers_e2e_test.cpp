// Transfers between two device processes, each with its own data directory, on loopback: what
// one device shares (a file, a folder, a package) another receives by ticket, byte for byte, with
// its records; what a sender must not be able to do to the receiver (names that leave the receive
// folder); a sender that has gone; the start-up republish of a staged package; Warp's counters.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/history/transfers.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_records.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/package_titles.hpp"
#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;
namespace packages = core::packages;

class TransfersTest : public DeviceTest {
 protected:
  std::string device_id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }

  // Every file under the device's root that the device did not write for itself (its data
  // directory and its stderr): what a receive left on its disk.
  std::vector<std::string> files_outside_data_dir(DeviceProcess& device) {
    std::vector<std::string> out;
    for (const auto& file : files_below(device.root())) {
      if (file.rfind("brindlecove/", 0) == 0 || file == "device.stderr") continue;
      out.push_back(file);
    }
    return out;
  }

  json one_row(const fs::path& db, const std::string& sql) {
    const json rows = query_rows(db, sql);
    EXPECT_EQ(rows.size(), 1u) << sql << " gave " << rows.dump();
    return rows.empty() ? json::object() : rows[0];
  }
};

TEST_F(TransfersTest, AFileGoesFromAToBWithBothHistoryRows) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "report.pdf";
  write_pattern_file(source, 5'000'123, 7);

  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  EXPECT_EQ(shared["file_count"], 1);
  EXPECT_EQ(shared["is_folder"], false);
  EXPECT_EQ(shared["size"], 5'000'123);

  // The receive folder exists, as the default download folder does: a single file is exported
  // into it, not created with it.
  const fs::path destination = b.root() / "Downloads" / "report.pdf";
  fs::create_directories(destination.parent_path());
  const json received = ok_result(b.call("receive", json{{"ticket", shared["ticket"]},
                                                         {"destination", destination.string()},
                                                         {"progress", true}}));
  EXPECT_EQ(received["bytes"], 5'000'123);
  EXPECT_TRUE(same_bytes(source, destination));
  // A receive with an observer reports what arrived so far and, for a single file, its size.
  const auto progress = b.wait_event("receive_progress", 5s);
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["total"], 5'000'123);
  EXPECT_LE((*progress)["bytes"].get<std::int64_t>(), 5'000'123);
  EXPECT_EQ(files_outside_data_dir(b), std::vector<std::string>{"Downloads/report.pdf"});

  const json row = one_row(b.history_db(), "SELECT * FROM transfers");
  EXPECT_EQ(row["direction"], "receive");
  EXPECT_EQ(row["file_name"], "report.pdf");
  EXPECT_EQ(row["path"], destination.string());
  EXPECT_EQ(row["hash"], shared["hash"]);
  EXPECT_EQ(row["size"], 5'000'123);
  EXPECT_EQ(row["status"], "done");
  EXPECT_TRUE(row["error"].is_null());
  EXPECT_TRUE(row["peer_id"].is_null());
  EXPECT_TRUE(row["package_id"].is_null());
  EXPECT_FALSE(row["finished_at"].is_null());

  EXPECT_EQ(ok_result(a.call("send_wait", json{{"send", shared["send"]}}))["payload_bytes"],
            5'000'123);
  const json sent = one_row(a.history_db(), "SELECT * FROM transfers");
  EXPECT_EQ(sent["direction"], "send");
  EXPECT_EQ(sent["file_name"], "report.pdf");
  EXPECT_EQ(sent["path"], fs::canonical(source).string());
  EXPECT_EQ(sent["status"], "done");
}

// Content already in B's store does not travel again: a second receive of the same folder reads
// no payload, and its byte count is what it exported.
// The receiving device's clock is set back an hour (or forward a day) while its receive runs:
// the row still ends after it began, by about how long the receive took.
TEST_F(TransfersTest, AClockSetBackDuringAReceiveLeavesItsEndAfterItsStart) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "clock.bin";
  write_pattern_file(source, 300'000, 17);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  fs::create_directories(b.root() / "Downloads");
  for (const std::int64_t jump : {-3600, 86400}) {
    SCOPED_TRACE("a jump of " + std::to_string(jump) + " s");
    const fs::path destination = b.root() / "Downloads" / ("clock" + std::to_string(jump) + ".bin");
    ok_result(b.call("hold_step", json{{"step", "publish_file"}}));
    const auto id = b.send(
        "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
    ASSERT_TRUE(b.wait_event("held", 60s)) << "the receive never got its bytes";
    ok_result(b.call("wall_clock", json{{"offset_s", jump}}));
    ok_result(b.call("release_step", json{{"step", "publish_file"}}));
    auto reply = b.wait_reply(id, 60s);
    ok_result(b.call("wall_clock", json{{"offset_s", 0}}));
    ASSERT_TRUE(reply);
    ok_result(*reply, "the receive");
    const json rows = query_rows(
        b.history_db(), "SELECT status, started_at, finished_at FROM transfers WHERE path = '" +
                            destination.string() + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "done");
    const auto started = rows[0]["started_at"].get<std::int64_t>();
    const auto finished = rows[0]["finished_at"].get<std::int64_t>();
    EXPECT_GE(finished, started);
    EXPECT_LT(finished - started, 600) << "not a jump's worth";
  }
}

TEST_F(TransfersTest, ASecondReceiveOfTheSameContentCountsWhatItExported) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = a.root() / "outbox" / "Again";
  write_pattern_file(folder / "one.bin", 400'000, 41);
  write_pattern_file(folder / "two" / "two.bin", 50'000, 42);
  const json shared = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path first = b.root() / "Downloads" / "first";
  const fs::path second = b.root() / "Downloads" / "second";
  ok_result(b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", first.string()}}));
  ok_result(a.call("send_wait", json{{"send", shared["send"]}}));
  const json again = ok_result(
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", second.string()}}));
  EXPECT_EQ(again["bytes"], 450'000);
  EXPECT_EQ(files_below(second), (std::vector<std::string>{"one.bin", "two/two.bin"}));
  EXPECT_TRUE(same_bytes(folder / "two" / "two.bin", second / "two" / "two.bin"));
  const json rows = query_rows(b.history_db(), "SELECT status, size FROM transfers ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], json({{"status", "done"}, {"size", 450'000}}));
}

TEST_F(TransfersTest, AFolderWithNestedFoldersGoesFromAToB) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = a.root() / "outbox" / "Photos";
  write_pattern_file(folder / "a.jpg", 300'000, 1);
  write_pattern_file(folder / "2024" / "b.jpg", 20'000, 2);
  write_pattern_file(folder / "2024" / "summer" / "deep" / "c.raw", 1'200'000, 3);
  write_text_file(folder / "2024" / "notes.txt", "small\n");
  write_text_file(folder / "empty.txt", "");
  fs::create_directories(folder / "nothing" / "here");
  const std::vector<std::string> names = {"2024/b.jpg", "2024/notes.txt", "2024/summer/deep/c.raw",
                                          "a.jpg", "empty.txt"};
  ASSERT_EQ(files_below(folder), names);

  const json shared = ok_result(a.call("share_path", json{{"path", folder.string()}}));
  ASSERT_TRUE(shared.is_object());
  EXPECT_EQ(shared["file_count"], 5);
  EXPECT_EQ(shared["is_folder"], true);
  EXPECT_EQ(shared["size"], 300'000 + 20'000 + 1'200'000 + 6);

  const fs::path destination = b.root() / "Downloads" / "Photos";
  const json received = ok_result(
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}));
  // The count is the larger of what the fetch read (the collection's own hash sequence and names
  // included) and what was exported.
  constexpr std::int64_t kExported = 300'000 + 20'000 + 1'200'000 + 6;
  const std::int64_t bytes = received["bytes"].get<std::int64_t>();
  EXPECT_GE(bytes, kExported);
  EXPECT_LE(bytes, kExported + 1024);
  EXPECT_EQ(files_below(destination), names);
  for (const auto& name : names) EXPECT_TRUE(same_bytes(folder / name, destination / name)) << name;

  const json row = one_row(b.history_db(), "SELECT * FROM transfers");
  EXPECT_EQ(row["direction"], "receive");
  EXPECT_EQ(row["file_name"], "Photos");
  EXPECT_EQ(row["path"], destination.string());
  EXPECT_EQ(row["hash"], shared["hash"]);
  EXPECT_EQ(row["size"], bytes);
  EXPECT_EQ(row["status"], "done");

  ok_result(a.call("send_wait", json{{"send", shared["send"]}}));
  const json sent = one_row(a.history_db(), "SELECT file_name, status FROM transfers");
  EXPECT_EQ(sent["file_name"], "Photos/ (5 files)");
  EXPECT_EQ(sent["status"], "done");
}

TEST_F(TransfersTest, APackageWithFilesANoteAndAVoiceNoteIsPublishedOnB) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string a_id = device_id_of(a);
  const std::string b_id = device_id_of(b);
  const fs::path outbox = a.root() / "outbox";
  write_pattern_file(outbox / "report.pdf", 700'000, 11);
  write_pattern_file(outbox / "Photos" / "x.jpg", 90'000, 12);
  write_pattern_file(outbox / "Photos" / "sub" / "y.jpg", 40'000, 13);
  write_pattern_file(outbox / "rec" / "memo.m4a", 25'000, 14);

  const json built = ok_result(
      a.call("build_package",
             json{{"paths", {(outbox / "report.pdf").string(), (outbox / "Photos").string()}},
                  {"voice_path", (outbox / "rec" / "memo.m4a").string()},
                  {"note", "See you at eight"},
                  {"peer_id", b_id},
                  {"peer_name", "b"}}));
  ASSERT_TRUE(built.is_object());
  auto manifest = packages::read_package_manifest_json(built["manifest"].get<std::string>());
  ASSERT_TRUE(manifest) << manifest.error().full_text();
  ASSERT_EQ(manifest->items.size(), 4u);
  const auto summary = packages::package_title(*manifest);
  EXPECT_EQ(built["package_id"], manifest->id);

  const fs::path destination = b.root() / "Downloads" / "From a";
  const json received = ok_result(b.call("receive", json{{"ticket", built["ticket"]},
                                                         {"destination", destination.string()},
                                                         {"peer_id", a_id},
                                                         {"peer_name", "a"},
                                                         {"package_id", manifest->id}}));
  ASSERT_TRUE(received.is_object());

  // The published layout: no staging folder, no metadata, the note and voice note in plain form
  // (the vault is locked).
  EXPECT_EQ(files_below(destination),
            (std::vector<std::string>{"Message.txt", "Photos/sub/y.jpg", "Photos/x.jpg",
                                      "Voice message.m4a", "report.pdf"}));
  EXPECT_EQ(read_whole_file(destination / "Message.txt"), "See you at eight\n");
  EXPECT_TRUE(same_bytes(outbox / "report.pdf", destination / "report.pdf"));
  EXPECT_TRUE(same_bytes(outbox / "Photos" / "x.jpg", destination / "Photos" / "x.jpg"));
  EXPECT_TRUE(same_bytes(outbox / "Photos" / "sub" / "y.jpg", destination / "Photos/sub/y.jpg"));
  EXPECT_TRUE(same_bytes(outbox / "rec" / "memo.m4a", destination / "Voice message.m4a"));
  for (const auto& file : files_outside_data_dir(b)) {
    EXPECT_EQ(file.rfind("Downloads/From a/", 0), 0u) << file << " lies outside the package";
  }

  const json row = one_row(b.history_db(), "SELECT * FROM transfers");
  EXPECT_EQ(row["direction"], "receive");
  EXPECT_EQ(row["file_name"], "From a");
  EXPECT_EQ(row["path"], destination.string());
  EXPECT_EQ(row["peer_id"], a_id);
  EXPECT_EQ(row["peer_name"], "a");
  EXPECT_EQ(row["package_id"], manifest->id);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["size"], received["bytes"]);

  const json package = one_row(b.history_db(), "SELECT * FROM packages");
  EXPECT_EQ(package["id"], manifest->id);
  EXPECT_EQ(package["peer_id"], a_id);
  EXPECT_EQ(package["peer_name"], "a");
  EXPECT_EQ(package["direction"], "receive");
  EXPECT_EQ(package["title"], summary.title);
  EXPECT_EQ(package["note"], "See you at eight");
  EXPECT_EQ(package["voice_name"], "memo.m4a");
  EXPECT_EQ(package["item_count"], 4);
  EXPECT_EQ(package["status"], "done");
  EXPECT_EQ(package["local_path"], destination.string());
  EXPECT_EQ(package["created_at"], manifest->created_at);
  EXPECT_FALSE(package["finished_at"].is_null());

  const json items = query_rows(
      b.history_db(),
      "SELECT role, original_name, entry_path, local_path, hash, size FROM package_items "
      "ORDER BY id");
  ASSERT_EQ(items.size(), 4u);
  const std::map<std::string, std::string> published = {
      {"files/report.pdf", "report.pdf"},
      {"files/Photos/x.jpg", "Photos/x.jpg"},
      {"files/Photos/sub/y.jpg", "Photos/sub/y.jpg"},
      {"voice/memo.m4a", "Voice message.m4a"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = manifest->items[i];
    EXPECT_EQ(items[i]["role"], item.role);
    EXPECT_EQ(items[i]["original_name"], item.original_name);
    EXPECT_EQ(items[i]["entry_path"], item.entry);
    EXPECT_EQ(items[i]["hash"], item.hash);
    EXPECT_EQ(items[i]["size"], static_cast<std::int64_t>(item.size));
    ASSERT_TRUE(published.contains(item.entry)) << item.entry;
    EXPECT_EQ(items[i]["local_path"], (destination / published.at(item.entry)).string());
  }

  // A's own records of the package it sent.
  ok_result(a.call("send_wait", json{{"send", built["send"]}}));
  const json sent = one_row(a.history_db(), "SELECT * FROM packages");
  EXPECT_EQ(sent["direction"], "send");
  EXPECT_EQ(sent["peer_id"], b_id);
  EXPECT_EQ(sent["status"], "done");
  EXPECT_EQ(sent["item_count"], 4);
  const json sent_row = one_row(a.history_db(), "SELECT package_id, status FROM transfers");
  EXPECT_EQ(sent_row["package_id"], manifest->id);
  EXPECT_EQ(sent_row["status"], "done");
  const json voice =
      one_row(a.history_db(), "SELECT local_path FROM package_items WHERE role = 'voice'");
  EXPECT_EQ(voice["local_path"], fs::canonical(outbox / "rec" / "memo.m4a").string());
}

// With the vault unlocked on B, the note and the voice note go into the vault instead of the
// received folder, while a received file that merely has the note's published name stays, with
// or without a note beside it.
TEST_F(TransfersTest, AnUnlockedVaultTakesTheNoteAndVoiceButNeverAFileNamedLikeTheNote) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  ok_result(b.call("vault_unlock", json{{"key", std::string(43, 'A') + "="}}));
  const std::string a_id = device_id_of(a);
  const fs::path outbox = a.root() / "outbox";
  write_text_file(outbox / "Message.txt", "a file of the package, not its note");
  write_pattern_file(outbox / "memo.m4a", 30'000, 51);

  struct Case {
    std::string label;
    std::optional<std::string> note;
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {"with a note", "keep this private", {"Message (2).txt"}},
      {"without a note", std::nullopt, {"Message.txt"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json args = {{"paths", {(outbox / "Message.txt").string()}},
                 {"voice_path", (outbox / "memo.m4a").string()},
                 {"peer_id", device_id_of(b)},
                 {"peer_name", "b"}};
    if (c.note) args["note"] = *c.note;
    const json built = ok_result(a.call("build_package", args));
    ASSERT_TRUE(built.is_object());
    const std::string id = built["package_id"].get<std::string>();
    const fs::path destination = b.root() / "Downloads" / ("vault-" + std::to_string(++round));
    ok_result(b.call("receive", json{{"ticket", built["ticket"]},
                                     {"destination", destination.string()},
                                     {"peer_id", a_id},
                                     {"peer_name", "a"},
                                     {"package_id", id}}));
    EXPECT_EQ(files_below(destination), c.published);
    EXPECT_EQ(read_whole_file(destination / c.published[0]), "a file of the package, not its note");

    const json package =
        one_row(b.history_db(), "SELECT note FROM packages WHERE id = '" + id + "'");
    if (c.note) {
      EXPECT_EQ(package["note"].get<std::string>().rfind("qzv:v1:", 0), 0u) << package;
    } else {
      EXPECT_TRUE(package["note"].is_null());
    }
    const json voice = one_row(b.history_db(),
                               "SELECT local_path FROM package_items WHERE role = 'voice' AND "
                               "package_id = '" +
                                   id + "'");
    const fs::path vault_file = voice["local_path"].get<std::string>();
    EXPECT_EQ(vault_file.extension(), ".qzv");
    EXPECT_EQ(read_whole_file(vault_file).substr(0, 4), std::string("QZV\x01", 4));
    const json file = one_row(b.history_db(),
                              "SELECT local_path FROM package_items WHERE role = 'file' AND "
                              "package_id = '" +
                                  id + "'");
    EXPECT_EQ(file["local_path"], (destination / c.published[0]).string());
  }
}

// A sender that names the id of a package B already has with someone else (here B's own sent
// package) does not get its records merged into that package.
TEST_F(TransfersTest, AReceivedPackageCannotTakeOverAnotherPackagesId) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string a_id = device_id_of(a);
  write_text_file(b.root() / "outbox" / "mine.txt", "b's own");
  const json own = ok_result(
      b.call("build_package", json{{"paths", {(b.root() / "outbox" / "mine.txt").string()}},
                                   {"peer_id", std::string(64, 'c')},
                                   {"peer_name", "c"}}));
  ASSERT_TRUE(own.is_object());
  const std::string id = own["package_id"].get<std::string>();
  const json before = one_row(b.history_db(), "SELECT status, finished_at FROM packages");

  packages::PackageManifest forged;
  forged.id = id;
  forged.created_at = 1'700'000'000;
  forged.items = {{"file", "x.txt", "files/x.txt", 4, std::string(64, '0')}};
  const json shared = ok_result(a.call(
      "share_collection", json{{"entries",
                                {{{"name", "files/x.txt"}, {"text", "evil"}},
                                 {{"name", ".brindlecove/package.json"},
                                  {"text", packages::write_package_manifest_json(forged)}}}}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "Forged";
  const json reply = b.call("receive", json{{"ticket", shared["ticket"]},
                                            {"destination", destination.string()},
                                            {"peer_id", a_id},
                                            {"peer_name", "a"},
                                            {"package_id", id}});
  EXPECT_EQ(error_text(reply), "transfer package ID already belongs to another package");
  EXPECT_FALSE(fs::exists(destination));
  const json package = one_row(b.history_db(), "SELECT * FROM packages");
  EXPECT_EQ(package["direction"], "send");
  EXPECT_EQ(package["peer_id"], std::string(64, 'c'));
  EXPECT_EQ(package["status"], before["status"]);
  EXPECT_EQ(package["finished_at"], before["finished_at"]);
  const json history = one_row(
      b.history_db(), "SELECT status, package_id FROM transfers WHERE direction = 'receive'");
  EXPECT_EQ(history["status"], "failed");
  EXPECT_TRUE(history["package_id"].is_null());
  const json items = query_rows(b.history_db(), "SELECT entry_path FROM package_items");
  EXPECT_EQ(items, json::parse(R"([{"entry_path":"files/mine.txt"}])"));
}

// Names a well-behaved sender never writes; each must stop the receive before anything lands
// outside the receive folder. Every name is checked before anything is written, so not even the
// entry before the bad one lands.
TEST_F(TransfersTest, UnsafeNamesInAReceivedFolderFailAndWriteNothingOutsideIt) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string outside = (b.root() / "outside.txt").string();
  const std::vector<std::string> unsafe = {"a\\b.txt",           "C:x.txt", "../evil.txt",
                                           "sub/../../evil.txt", outside,   ""};
  int round = 0;
  for (const auto& name : unsafe) {
    SCOPED_TRACE("entry name \"" + name + "\"");
    const json shared =
        ok_result(a.call("share_collection",
                         json{{"entries",
                               {{{"name", "ok.txt"}, {"text", "fine"}},
                                {{"name", name}, {"text", "should never land (" + name + ")"}}}}}));
    ASSERT_TRUE(shared.is_object());
    const fs::path destination = b.root() / "Downloads" / ("folder-" + std::to_string(++round));
    const json reply = b.call(
        "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
    EXPECT_EQ(error_text(reply), "unsafe path in received folder: " + name);
    EXPECT_FALSE(fs::exists(destination));
    const json row = one_row(b.history_db(), "SELECT status, error FROM transfers WHERE path = '" +
                                                 destination.string() + "'");
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "unsafe path in received folder: " + name);
    ok_result(a.call("send_release", json{{"send", shared["send"]}}));
  }
  EXPECT_EQ(files_outside_data_dir(b), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(outside));
}

// The same names inside a package fail its receive too; the staging folder goes with them.
TEST_F(TransfersTest, AnUnsafeNameInAPackageLeavesNoStagingFolder) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const std::string package_id = "0123456789abcdef0123456789abcdef";
  const json shared =
      ok_result(a.call("share_collection", json{{"entries",
                                                 {{{"name", "files/ok.txt"}, {"text", "fine"}},
                                                  {{"name", "../evil.txt"}, {"text", "never"}}}}}));
  const fs::path destination = b.root() / "Downloads" / "Package";
  const json reply = b.call("receive", json{{"ticket", shared["ticket"]},
                                            {"destination", destination.string()},
                                            {"peer_id", device_id_of(a)},
                                            {"peer_name", "a"},
                                            {"package_id", package_id}});
  EXPECT_EQ(error_text(reply), "unsafe path in received folder: ../evil.txt");
  EXPECT_EQ(files_outside_data_dir(b), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(b.root() / "Downloads"));
  const json row = one_row(b.history_db(), "SELECT status, package_id FROM transfers");
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["package_id"], package_id);
}

// A sender that has exited, or whose process is stopped, answers nothing: each of the three
// attempts is given its whole time and runs out of it, so the message stands alone. The test
// device shortens the attempts (1.5 s) and, in the same proportion as the product's 10 s against
// 15 s, the time one address has to answer a handshake (0.5 s).
TEST_F(TransfersTest, ATicketOfAStoppedPeerFailsAfterThreeAttempts) {
  enum class Gone { exited, paused };
  for (const Gone gone : {Gone::exited, Gone::paused}) {
    SCOPED_TRACE(gone == Gone::exited ? "exited" : "paused");
    const std::string suffix = gone == Gone::exited ? "exited" : "paused";
    auto& a = start_device("a-" + suffix);
    auto& b = start_device("b-" + suffix);
    ok_result(b.call("timings", json{{"connect_attempt_ms", 1500}, {"handshake_ms", 500}}));
    const fs::path source = a.root() / "outbox" / "gone.bin";
    write_pattern_file(source, 100'000, 5);
    const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
    ASSERT_TRUE(shared.is_object());
    if (gone == Gone::exited) {
      a.stop();
      ASSERT_FALSE(a.running());
    } else {
      ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    }

    const fs::path destination = b.root() / "Downloads" / "gone.bin";
    const auto start = std::chrono::steady_clock::now();
    const json reply = b.call(
        "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}, 120s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (gone == Gone::paused) {
      ::kill(a.pid(), SIGCONT);
      a.kill();
    }
    ASSERT_FALSE(reply.value("ok", true)) << reply.dump();
    EXPECT_EQ(reply["error_full"], "could not reach the sender (are they still online?)");
    EXPECT_EQ(reply["error"], "could not reach the sender (are they still online?)");
    // The two pauses between the attempts (0.75 s and 1.5 s) are a floor no machine can
    // undercut: evidence that all three attempts ran, not a measure of speed.
    EXPECT_GE(elapsed, 2250ms);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(files_outside_data_dir(b), std::vector<std::string>{});
    const json row =
        one_row(b.history_db(), "SELECT status, error, size, path, file_name FROM transfers");
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "could not reach the sender (are they still online?)");
    EXPECT_EQ(row["size"], 0);
    EXPECT_EQ(row["path"], destination.string());
    EXPECT_EQ(row["file_name"], "gone.bin");
  }
}

// What a receive for an accepted offer checks: the ticket must name the device that made the
// offer, and the sender may not send more than it announced. Either stops the receive with its
// message, leaving nothing at the destination.
TEST_F(TransfersTest, TheGuardsOfAnAcceptedOfferStopAReceive) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  auto& c = start_device("c");
  const fs::path source = a.root() / "outbox" / "offered.bin";
  write_pattern_file(source, 2'000'000, 31);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  fs::create_directories(b.root() / "Downloads");

  struct Case {
    std::string label;
    json guards;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another device's ticket", json{{"expected_sender", device_id_of(c)}},
       "the transfer's ticket does not name the device that offered it"},
      {"more than announced", json{{"expected_sender", device_id_of(a)}, {"max_bytes", 100'000}},
       "the sender sent more than the offer announced"},
  };
  int round = 0;
  for (const auto& guarded : cases) {
    SCOPED_TRACE(guarded.label);
    const fs::path destination = b.root() / "Downloads" / ("offered-" + std::to_string(++round));
    json args = guarded.guards;
    args["ticket"] = shared["ticket"];
    args["destination"] = destination.string();
    EXPECT_EQ(error_text(b.call("receive", args)), guarded.message);
    EXPECT_FALSE(fs::exists(destination));
  }
  // Within its guards the same ticket is received.
  const fs::path destination = b.root() / "Downloads" / "offered.bin";
  ok_result(b.call("receive", json{{"ticket", shared["ticket"]},
                                   {"destination", destination.string()},
                                   {"expected_sender", device_id_of(a)},
                                   {"max_bytes", 2'000'000 + 4096}}));
  EXPECT_TRUE(same_bytes(source, destination));
  const json rows = query_rows(b.history_db(), "SELECT status FROM transfers ORDER BY id");
  EXPECT_EQ(rows, json::parse(R"([{"status":"failed"},{"status":"failed"},{"status":"done"}])"));
}

// A package whose receive finished in an earlier run, but whose folder is still in the staged
// layout, is published when the device starts; one already published is left alone.
TEST_F(TransfersTest, AStagedPackageIsRepublishedAtStartUp) {
  const fs::path b_root = root() / "b";
  const fs::path db = b_root / "brindlecove" / "history.db";
  fs::create_directories(db.parent_path());
  fs::permissions(db.parent_path(), fs::perms::owner_all);
  const fs::path downloads = b_root / "Downloads";
  const fs::path staging = downloads / ".brindlecove-incoming-00112233aabb";
  const std::string peer = std::string(64, 'a');

  packages::PackageManifest manifest;
  manifest.id = "00112233aabbccdd00112233aabbccdd";
  manifest.created_at = 1'700'000'000;
  manifest.note = "left over";
  manifest.items = {
      {"file", "plan.txt", "files/plan.txt", 5, std::string(64, '1')},
      {"voice", "memo.ogg", "voice/memo.ogg", 3, std::string(64, '2')},
  };
  write_text_file(staging / ".brindlecove" / "package.json",
                  packages::write_package_manifest_json(manifest));
  write_text_file(staging / "files" / "plan.txt", "plan!");
  write_text_file(staging / "voice" / "memo.ogg", "ogg");
  write_text_file(staging / "message.txt", "left over\n");
  ASSERT_TRUE(packages::insert_package_with_items(db, manifest, peer, "a", "receive", staging));
  ASSERT_TRUE(packages::set_package_status(db, manifest.id, "done"));
  const auto transfer = core::history::insert_transfer(db, "receive", "Package", staging.string(),
                                                       std::string(64, 'f'), 0);
  ASSERT_TRUE(transfer);
  ASSERT_TRUE(packages::link_transfer_to_package(db, *transfer, manifest.id));
  ASSERT_TRUE(core::history::finish_transfer(db, *transfer, "done", std::nullopt, 8));

  // One that was published already: its folder has no staged layout and must stay as it is.
  packages::PackageManifest published = manifest;
  published.id = "99999999999999999999999999999999";
  published.items = {{"file", "kept.txt", "files/kept.txt", 4, std::string(64, '3')}};
  const fs::path published_folder = downloads / "Already here";
  write_text_file(published_folder / "kept.txt", "kept");
  ASSERT_TRUE(
      packages::insert_package_with_items(db, published, peer, "a", "receive", published_folder));
  ASSERT_TRUE(packages::set_package_status(db, published.id, "done"));

  auto& b = start_device("b");
  const auto republished = b.wait_event("republished", 30s);
  ASSERT_TRUE(republished);
  EXPECT_EQ(*republished, json({{"count", 1}}));

  const fs::path destination =
      downloads / packages::received_package_folder_name(packages::package_title(manifest));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(files_below(destination),
            (std::vector<std::string>{"Message.txt", "Voice message.ogg", "plan.txt"}));
  EXPECT_EQ(read_whole_file(destination / "plan.txt"), "plan!");
  EXPECT_EQ(files_below(published_folder), std::vector<std::string>{"kept.txt"});

  const json row = one_row(db, "SELECT local_path FROM packages WHERE id = '" + manifest.id + "'");
  EXPECT_EQ(row["local_path"], destination.string());
  const json items = query_rows(db, "SELECT local_path FROM package_items WHERE package_id = '" +
                                        manifest.id + "' ORDER BY id");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["local_path"], (destination / "plan.txt").string());
  EXPECT_EQ(items[1]["local_path"], (destination / "Voice message.ogg").string());
  const json transfer_row = one_row(db, "SELECT file_name, path FROM transfers");
  EXPECT_EQ(transfer_row["file_name"], destination.filename().string());
  EXPECT_EQ(transfer_row["path"], destination.string());
  const json kept =
      one_row(db, "SELECT local_path FROM packages WHERE id = '" + published.id + "'");
  EXPECT_EQ(kept["local_path"], published_folder.string());
}

TEST_F(TransfersTest, WarpCountsTheSecondShareOfAFileAsKnown) {
  auto& a = start_device("a");
  ok_result(a.call("warp_beta", json{{"on", true}}));
  const fs::path source = a.root() / "outbox" / "twice.bin";
  constexpr std::int64_t kSize = 3'000'000;
  write_pattern_file(source, kSize, 21);

  const json first = ok_result(a.call("share_path", json{{"path", source.string()}}));
  // Each accounting runs on a thread of its own, several at once: the second share finds every
  // chunk known only once the first one's accounting has stored them.
  ok_result(a.call("warp_idle"));
  const json second = ok_result(a.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(first.is_object() && second.is_object());
  EXPECT_EQ(first["hash"], second["hash"]);
  const json counters = ok_result(a.call("warp_idle"));
  EXPECT_EQ(counters["total_bytes"], 2 * kSize);
  EXPECT_EQ(counters["known_bytes"], kSize);
  EXPECT_EQ(query_rows(a.history_db(), "SELECT id FROM transfers WHERE direction = 'send'").size(),
            2u);
  EXPECT_FALSE(fs::is_empty(a.data_dir() / "chunkstore"));
}

// The receive streams to disk: the receiving process's peak resident set stays far below the
// size of the file. BRINDLECOVE_E2E_LARGE_BYTES sets the size (4 GiB: 4294967296); the default
// keeps the quick run's disk use small while a receive that buffered the file would still show.
TEST_F(TransfersTest, AReceiveOfALargeFileHoldsBoundedMemory) {
  std::uint64_t size = 512ull << 20;
  if (const char* env = std::getenv("BRINDLECOVE_E2E_LARGE_BYTES")) size = std::stoull(env);
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "large.bin";
  write_pattern_file(source, size, 99);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}, 600s));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = b.root() / "Downloads" / "large.bin";
  fs::create_directories(destination.parent_path());
  const json received = ok_result(b.call(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}, 1800s));
  EXPECT_EQ(received["bytes"], size);
  const std::uint64_t peak = b.peak_rss_bytes();
  const std::uint64_t bound = std::min<std::uint64_t>(256ull << 20, size / 2);
  EXPECT_LT(peak, bound) << "receiver peak RSS " << (peak >> 20) << " MiB for a " << (size >> 20)
                         << " MiB file";
  std::cout << "receiver peak RSS " << (peak >> 20) << " MiB for a " << (size >> 20)
            << " MiB file\n";
  EXPECT_TRUE(same_bytes(source, destination));
}

// "Stop sharing" ends the share's ticket for the receives under way too, not only for new ones:
// the page then says the old ticket no longer works, and the store may let the shared data go.
// The receiver is held (SIGSTOP) with most of the file still to come while the share stops.
TEST_F(TransfersTest, StoppingAShareEndsTheReceivesUnderWay) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "long.bin";
  write_pattern_file(source, 160ull << 20, 91);
  const json share = ok_result(a.call(
      "page_invoke", json{{"name", "share_files"}, {"args", {{"paths", {source.string()}}}}}));
  ASSERT_TRUE(share.is_object());
  const fs::path destination = b.root() / "Downloads" / "long.bin";
  fs::create_directories(destination.parent_path());

  const auto id = b.send(
      "receive",
      json{{"ticket", share["ticket"]}, {"destination", destination.string()}, {"progress", true}});
  for (;;) {
    auto event = b.wait_event("receive_progress", 60s);
    ASSERT_TRUE(event) << "the receive never got under way";
    if ((*event)["bytes"].get<std::uint64_t>() >= (8u << 20)) break;
  }
  ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
  const json stopped =
      a.call("page_invoke", json{{"name", "stop_share"}, {"args", {{"id", share["id"]}}}});
  ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
  EXPECT_EQ(ok_result(stopped, "stop_share"), true);

  auto reply = b.wait_reply(id, 60s);
  ASSERT_TRUE(reply) << "the receive never answered";
  EXPECT_EQ(error_text(*reply), "the sender stopped sharing this");
  EXPECT_FALSE(fs::exists(destination));
  const json row = one_row(a.history_db(), "SELECT status FROM transfers WHERE direction='send'");
  EXPECT_EQ(row["status"], "stopped");
}

}  // namespace
}  // namespace bc::tests::e2e
