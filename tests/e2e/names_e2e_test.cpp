// Names that one device's system allows and another's does not, between two device processes: a
// sender whose system counts a name's length in characters can hold 120 CJK characters (360
// bytes, beyond the 255 bytes a Linux file system takes for one name), and a Linux file name may
// hold colons, which elsewhere mark a drive.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;

// `count` times the CJK character U+540D (three bytes in UTF-8).
std::string cjk(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\u540d";
  return out;
}

class NamesE2eTest : public DeviceTest {
 protected:
  std::string device_id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }
  std::string address_of(DeviceProcess& device) {
    return ok_result(device.call("my_address_code"))["code"].get<std::string>();
  }
  // `b` takes offers from `a` straight into `folder`.
  void accept_offers(DeviceProcess& a, DeviceProcess& b, const fs::path& folder) {
    ok_result(b.call("inbox_open", json{{"folder", folder.string()}}));
    ok_result(b.call("router_start"));
    ok_result(b.call("contact_upsert", json{{"name", "Ann"}, {"reference", device_id_of(a)}}));
  }
  // The receive row of `device` once it is no longer active (an accepted offer is received after
  // the answer went back).
  json finished_receive(DeviceProcess& device) {
    for (int i = 0; i < 300; ++i) {
      const json rows = query_rows(device.history_db(),
                                   "SELECT status, error, path FROM transfers "
                                   "WHERE direction='receive' AND status!='active'");
      if (!rows.empty()) return rows[0];
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the receive on " << device.name() << " did not finish";
    return json::object();
  }
  // The receive rows of `device` once `count` of them are no longer active.
  json finished_receives(DeviceProcess& device, std::size_t count) {
    json rows = json::array();
    for (int i = 0; i < 300; ++i) {
      rows = query_rows(device.history_db(),
                        "SELECT status, error, path FROM transfers "
                        "WHERE direction='receive' AND status!='active' ORDER BY id");
      if (rows.size() >= count) return rows;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << rows.size() << " of " << count << " receives on " << device.name()
                  << " finished";
    return rows;
  }
  // The statuses of the send rows of `device`, in order.
  std::vector<std::string> send_statuses(DeviceProcess& device) {
    std::vector<std::string> out;
    for (const auto& row : query_rows(device.history_db(),
                                      "SELECT status FROM transfers WHERE direction='send' "
                                      "ORDER BY id")) {
      out.push_back(row["status"].get<std::string>());
    }
    return out;
  }
};

// A file and a folder whose names agree in their first 248 bytes (83 CJK characters and a short
// suffix, within the 255 bytes of a Linux name): cut to fit, they would come out as one name,
// and the receiver could not put a file where the folder must be.
TEST_F(NamesE2eTest, AFileAndAFolderCutToOneNameBothArriveInAPackage) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = b.root() / "Inbox";
  accept_offers(a, b, folder);
  const std::string shared = cjk(83);
  const fs::path outbox = a.root() / "outbox" / "Deep";
  write_pattern_file(outbox / (shared + "-file"), 10'000, 31);
  write_pattern_file(outbox / (shared + "-dir") / "inner.bin", 12'000, 32);
  const json pushed =
      ok_result(a.call("package_push", json{{"to", address_of(b)}, {"paths", {outbox.string()}}}));
  EXPECT_EQ(pushed["answer"], "accept");

  const json row = finished_receive(b);
  EXPECT_EQ(row["status"], "done") << row;
  // Both arrive, each under a name of its own that begins with the cut name (82 characters,
  // 246 bytes), the folder still holding its file.
  const fs::path arrived = folder / "Ann" / "Deep" / "Deep";
  const std::string cut = cjk(82);
  const std::vector<std::string> found = files_below(arrived);
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  bool file_arrived = false, inner_arrived = false;
  for (const auto& entry : found) {
    EXPECT_TRUE(entry.starts_with(cut)) << entry;
    if (same_bytes(outbox / (shared + "-file"), arrived / entry)) file_arrived = true;
    if (entry.ends_with("/inner.bin") &&
        same_bytes(outbox / (shared + "-dir") / "inner.bin", arrived / entry)) {
      inner_arrived = true;
    }
  }
  EXPECT_TRUE(file_arrived) << ::testing::PrintToString(found);
  EXPECT_TRUE(inner_arrived) << ::testing::PrintToString(found);
}

// Two offers of one name accepted one after the other, the first still downloading when the
// second is decided: each claims its own name when it is accepted, so the second cannot pick the
// name the first will publish under. The first to reach its publish is held until the other has
// finished, which is the overlap a slow sender gives.
TEST_F(NamesE2eTest, TwoOverlappingOffersOfOneNameBothArriveUnderTheirOwnNames) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = b.root() / "Inbox";
  fs::create_directories(folder);
  accept_offers(a, b, folder);
  ok_result(b.call("hold_step", json{{"step", "publish_file"}}));
  const fs::path first = a.root() / "outbox" / "one" / "image.jpg";
  const fs::path second = a.root() / "outbox" / "two" / "image.jpg";
  write_pattern_file(first, 48'000, 21);
  write_pattern_file(second, 52'000, 22);
  std::vector<json> sends;
  for (const auto& source : {first, second}) {
    const json sent = ok_result(a.call("send_file", json{{"path", source.string()}}));
    const json offered = ok_result(a.call(
        "offer_send",
        json{{"send", sent["send"]}, {"to", address_of(b)}, {"name", "image.jpg"}, {"recipient", "b"}}));
    ASSERT_EQ(offered["answer"], "accept");
    sends.push_back(offered["send"]);
  }
  ASSERT_TRUE(b.wait_event("held", 30s));
  finished_receives(b, 1);
  ok_result(b.call("release_step", json{{"step", "publish_file"}}));

  const json rows = finished_receives(b, 2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["status"], "done") << row;
  EXPECT_EQ(files_below(folder), (std::vector<std::string>{"image (2).jpg", "image.jpg"}));
  const bool in_order = same_bytes(first, folder / "image.jpg");
  EXPECT_TRUE(same_bytes(in_order ? first : second, folder / "image.jpg"));
  EXPECT_TRUE(same_bytes(in_order ? second : first, folder / "image (2).jpg"));
  for (const auto& send : sends) ok_result(a.call("send_wait", json{{"send", send}}));
  EXPECT_EQ(send_statuses(a), (std::vector<std::string>{"done", "done"}));
}

// The same for two packages of one title (two notes, each package named "Note"), held at the
// moment the first would publish its folder.
TEST_F(NamesE2eTest, TwoOverlappingPackagesOfOneTitleBothArriveUnderTheirOwnNames) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = b.root() / "Inbox";
  accept_offers(a, b, folder);
  ok_result(b.call("hold_step", json{{"step", "publish_package"}}));
  std::vector<json> sends;
  for (const char* note : {"first", "second"}) {
    const json pushed = ok_result(a.call(
        "package_push", json{{"to", address_of(b)}, {"paths", json::array()}, {"note", note}}));
    ASSERT_EQ(pushed["answer"], "accept");
    sends.push_back(pushed["send"]);
  }
  ASSERT_TRUE(b.wait_event("held", 30s));
  finished_receives(b, 1);
  ok_result(b.call("release_step", json{{"step", "publish_package"}}));

  const json rows = finished_receives(b, 2);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row["status"], "done") << row;
  EXPECT_EQ(files_below(folder),
            (std::vector<std::string>{"Ann/Note (2)/Message.txt", "Ann/Note/Message.txt"}));
  std::vector<std::string> notes = {read_whole_file(folder / "Ann" / "Note" / "Message.txt"),
                                    read_whole_file(folder / "Ann" / "Note (2)" / "Message.txt")};
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"first\n", "second\n"}));
  for (const auto& send : sends) ok_result(a.call("send_wait", json{{"send", send}}));
  EXPECT_EQ(send_statuses(a), (std::vector<std::string>{"done", "done"}));
}

TEST_F(NamesE2eTest, AnOfferedNameOf360BytesArrivesCutAtACharacterBoundary) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = b.root() / "Inbox";
  accept_offers(a, b, folder);
  const fs::path source = a.root() / "outbox" / "long.bin";
  write_pattern_file(source, 30'000, 5);
  const json sent = ok_result(a.call("send_file", json{{"path", source.string()}}));
  const json offered = ok_result(a.call(
      "offer_send",
      json{{"send", sent["send"]}, {"to", address_of(b)}, {"name", cjk(120)}, {"recipient", "b"}}));
  EXPECT_EQ(offered["answer"], "accept");

  const json row = finished_receive(b);
  EXPECT_EQ(row["status"], "done") << row;
  // 82 characters are 246 bytes: room is left for a " (9999)" beside it.
  const fs::path arrived = folder / cjk(82);
  EXPECT_EQ(row["path"], arrived.string());
  EXPECT_TRUE(same_bytes(source, arrived));
}

TEST_F(NamesE2eTest, ATicketReceivedUnderANameOf360BytesIsCutAtACharacterBoundary) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "photo.jpg";
  write_pattern_file(source, 40'000, 6);
  const json record = ok_result(a.call(
      "page_invoke", json{{"name", "share_files"}, {"args", {{"paths", {source.string()}}}}}));
  const fs::path folder = b.root() / "Downloads" / "Brindlecove";
  // The name the user typed keeps its extension; the part before it is cut.
  const json dest = ok_result(b.call("page_invoke", json{{"name", "receive_file"},
                                                         {"args",
                                                          {{"ticket", record["ticket"]},
                                                           {"destDir", folder.string()},
                                                           {"fileName", cjk(116) + ".jpg"}}}}));
  const fs::path arrived = folder / (cjk(81) + ".jpg");
  EXPECT_EQ(dest, arrived.string());
  EXPECT_TRUE(same_bytes(source, arrived));
}

// A destination the system cannot take is reported as what it is, not as a name already taken.
TEST_F(NamesE2eTest, ADestinationTooLongForTheSystemIsReportedAsSuch) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path source = a.root() / "outbox" / "x.bin";
  write_pattern_file(source, 20'000, 7);
  const json shared = ok_result(a.call("share_path", json{{"path", source.string()}}));
  fs::create_directories(b.root() / "Downloads");
  const fs::path destination = b.root() / "Downloads" / cjk(100);
  const json reply =
      b.call("receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}});
  EXPECT_EQ(error_text(reply), "File name too long (os error 36)");
  EXPECT_TRUE(fs::is_empty(b.root() / "Downloads"));
}

// A Linux file name with colons keeps them: they become U+FF1A, which looks the same and which
// every receiver takes, instead of the name losing everything before its last colon.
TEST_F(NamesE2eTest, AFileNameWithColonsArrivesInAPackageWithItsWholeName) {
  auto& a = start_device("a");
  auto& b = start_device("b");
  const fs::path folder = b.root() / "Inbox";
  accept_offers(a, b, folder);
  const fs::path source = a.root() / "outbox" / "Screenshot 10:22:33.png";
  write_pattern_file(source, 25'000, 8);
  const json pushed =
      ok_result(a.call("package_push", json{{"to", address_of(b)}, {"paths", {source.string()}}}));
  EXPECT_EQ(pushed["answer"], "accept");

  const json row = finished_receive(b);
  EXPECT_EQ(row["status"], "done") << row;
  bool found = false;
  for (const auto& entry : files_below(folder)) {
    if (fs::path(entry).filename() == "Screenshot 10\uff1a22\uff1a33.png")
      found = same_bytes(source, folder / entry);
  }
  EXPECT_TRUE(found) << "in " << folder;
}

}  // namespace
}  // namespace bc::tests::e2e
