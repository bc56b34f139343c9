// Receiving links and drop downloads against the fake service over real HTTP, into real folders
// with a real history database.
#include "core/cloud/drops.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/service_client.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/history_listing.hpp"

namespace bc::core::cloud {
namespace {

namespace fs = std::filesystem;
using bc::tests::BlobFault;
using testing::CloudTest;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// 1000 bytes that differ at every position mod 251, so a misplaced piece shows.
std::string sample(std::size_t n = 1000) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

class DropsTest : public CloudTest {
 protected:
  void SetUp() override { enroll("device-self"); }

  // An open receiving link of this device and one upload into it; gives the drop's id.
  std::int64_t upload(const std::string& name, const std::string& data) {
    std::int64_t id = 0;
    fake_.with_state([&](bc::tests::FakeState& s) {
      if (s.drop_codes.count("c1") == 0) {
        s.drop_codes["c1"] = {"c1", "device-self", "me", 30,
                              static_cast<std::int64_t>(time(nullptr))};
      }
      bc::tests::FakeDrop drop;
      drop.id = s.next_drop_id++;
      drop.code = "c1";
      drop.device = "device-self";
      drop.filename = name;
      drop.data = data;
      s.drops[drop.id] = drop;
      id = drop.id;
    });
    return id;
  }
  void queue_fault(std::int64_t id, BlobFault fault) {
    fake_.with_state([&](bc::tests::FakeState& s) { s.drops[id].faults.push_back(fault); });
  }
  std::size_t waiting() const { return fake_.state().drops.size(); }
  std::vector<history::HistoryRow> rows() {
    auto db = engine::history_db_path();
    EXPECT_TRUE(db.has_value());
    auto listed = history::query_history(*db, 100, false);
    EXPECT_TRUE(listed.has_value());
    return listed ? std::move(*listed) : std::vector<history::HistoryRow>{};
  }
  std::vector<std::optional<std::string>> ranges_sent() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : fake_.log()) {
      if (r.method == "GET" && r.path.ends_with("/blob")) out.push_back(r.header("range"));
    }
    return out;
  }
  fs::path inbox() const { return dir_.path() / "inbox"; }
  fs::path part(const std::string& name) const { return inbox() / (name + ".qzpart"); }
  // The names in the receive folder.
  std::set<std::string> folder_listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(DropsTest, OpeningSendsTheDeviceNameAndReadsTheAnswerLeniently) {
  core::testing::ScopedEnv name("BRINDLECOVE_DEVICE_NAME", "Desk PC");
  auto link = open_receiving_link(45);
  ASSERT_TRUE(link.has_value()) << link.error().full_text();
  EXPECT_EQ(link->code, "dc1");
  EXPECT_EQ(link->url, fake_.origin() + "/d/dc1");
  EXPECT_EQ(link->expires_in, 45 * 60);
  const auto sent = fake_.log().back();
  EXPECT_EQ(sent.body, "{\n  \"label\": \"Desk PC\",\n  \"ttl_mins\": 45\n}");
  EXPECT_TRUE(sent.header("authorization")->starts_with("Bearer fake-token-"));

  answer_once("POST", "/v1/dropcode", 200, R"({"code": "ab12", "url": 5, "expires_in": 1.5})");
  auto odd = open_receiving_link(0);
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->code, "ab12");
  EXPECT_EQ(odd->url, "");
  EXPECT_EQ(odd->expires_in, 0);

  answer_once("POST", "/v1/dropcode", 402, R"({"message": "plan limit reached"})");
  auto refused = open_receiving_link(5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full_text(), "plan limit reached");
}

TEST_F(DropsTest, ClosingEncodesTheCodeAndCountsARefusalAsUnreachable) {
  ASSERT_TRUE(open_receiving_link(10).has_value());
  EXPECT_TRUE(close_receiving_link("dc1").has_value());
  EXPECT_TRUE(fake_.state().drop_codes.at("dc1").closed);

  auto unknown = close_receiving_link("a/../b");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "could not reach the gateway");
  EXPECT_EQ(fake_.log().back().target, "/v1/dropcode/a%2F..%2Fb");
}

class DropsWithoutTokenTest : public CloudTest {
 protected:
  fs::path inbox() const { return dir_.path() / "inbox"; }
};

TEST_F(DropsWithoutTokenTest, NothingIsSent) {
  const std::string text(kNoReceivingToken);
  EXPECT_EQ(open_receiving_link(5).error().full_text(), text);
  EXPECT_EQ(close_receiving_link("x").error().full_text(), text);
  EXPECT_EQ(list_drops().error().full_text(), text);
  EXPECT_EQ(download_drop({1, "a", 1, 0}, inbox()).error().full_text(), text);
  EXPECT_EQ(drain_drops(inbox()).error().full_text(), text);
  EXPECT_TRUE(fake_.log().empty());
  EXPECT_FALSE(fs::exists(inbox()));
}

TEST_F(DropsTest, ListElementsReadLeniently) {
  answer_once("GET", "/v1/drops", 200,
              R"([{"id": 5}, 7, {"id": 2.5, "filename": "", "size": -3, "created_at": 9}])");
  auto items = list_drops();
  ASSERT_TRUE(items.has_value()) << items.error().full_text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].id, 5);
  EXPECT_EQ((*items)[0].filename, "file");
  EXPECT_EQ((*items)[1].id, 0);
  EXPECT_EQ((*items)[1].filename, "file");
  EXPECT_EQ((*items)[2].id, 0);
  EXPECT_EQ((*items)[2].filename, "");
  EXPECT_EQ((*items)[2].size, 0u);
  EXPECT_EQ((*items)[2].created_at, 9);
  EXPECT_EQ(drop_item_json((*items)[2]).dump(),
            R"({"id":0,"filename":"","size":0,"created_at":9})");

  answer_once("GET", "/v1/drops", 200, R"({"not": "an array"})");
  EXPECT_FALSE(list_drops().has_value());
  answer_once("GET", "/v1/drops", 500, "[]");
  EXPECT_EQ(list_drops().error().message(), "could not reach the gateway");
}

TEST_F(DropsTest, TwoUploadsOfOneNameDrainSideBySideAndLeaveTheService) {
  upload("x.pdf", "first");
  upload("x.pdf", "second!");
  auto saved = drain_drops(inbox());
  ASSERT_TRUE(saved.has_value()) << saved.error().full_text();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0], inbox() / "x.pdf");
  EXPECT_EQ((*saved)[1], inbox() / "x (2).pdf");
  EXPECT_EQ(read_file(inbox() / "x.pdf"), "first");
  EXPECT_EQ(read_file(inbox() / "x (2).pdf"), "second!");
  EXPECT_EQ(waiting(), 0u);
  EXPECT_FALSE(fs::exists(part("x.pdf")));
  EXPECT_FALSE(fs::exists(inbox() / "x.pdf.qzpart.drop"));

  const auto history = rows();
  ASSERT_EQ(history.size(), 2u);
  for (const auto& row : history) {
    EXPECT_EQ(row.direction, "receive");
    EXPECT_EQ(row.file_name, "x.pdf");
    EXPECT_EQ(row.status, "done");
    EXPECT_EQ(row.hash, "");
  }
  EXPECT_EQ(history[0].path, engine::path_to_text(inbox() / "x (2).pdf"));
  EXPECT_EQ(history[0].size, 7u);
  // A third drain finds nothing and writes nothing.
  EXPECT_TRUE(drain_drops(inbox())->empty());
}

TEST_F(DropsTest, ABodyCutMidWayResumesFromThePartFileAndEndsByteExact) {
  const std::string data = sample();
  const auto id = upload("big.bin", data);
  queue_fault(id, {BlobFault::Kind::cut, 400});
  EXPECT_TRUE(drain_drops(inbox())->empty());
  EXPECT_EQ(read_file(part("big.bin")), data.substr(0, 400));
  EXPECT_EQ(waiting(), 1u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].status, "failed");
  EXPECT_EQ(rows()[0].size, 1000u);  // the listed size stays on a failed row

  // The second cut comes after 100 more bytes; the third attempt completes.
  queue_fault(id, {BlobFault::Kind::cut, 100});
  EXPECT_TRUE(drain_drops(inbox())->empty());
  EXPECT_EQ(read_file(part("big.bin")).size(), 500u);
  auto saved = drain_drops(inbox());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(read_file(inbox() / "big.bin"), data);
  EXPECT_EQ(ranges_sent(),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=400-", "bytes=500-"}));
  const auto history = rows();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].status, "done");
  EXPECT_EQ(history[0].size, 1000u);
}

TEST_F(DropsTest, AnHonestShortBodyIsIncompleteAndResumesNextTime) {
  const std::string data = sample();
  const auto id = upload("r.bin", data);
  queue_fault(id, {BlobFault::Kind::cut, 400});
  (void)drain_drops(inbox());
  queue_fault(id, {BlobFault::Kind::short_body, 300});
  auto item = list_drops()->at(0);
  auto attempt = download_drop(item, inbox());
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().full_text(),
            "download incomplete (700 of 1000 bytes) — will resume on the next try");
  EXPECT_EQ(rows()[0].error, attempt.error().full_text());
  EXPECT_EQ(read_file(part("r.bin")), data.substr(0, 700));
  ASSERT_TRUE(download_drop(item, inbox()).has_value());
  EXPECT_EQ(read_file(inbox() / "r.bin"), data);
  EXPECT_EQ(ranges_sent().back(), "bytes=700-");
}

TEST_F(DropsTest, AnswersThatDoNotContinueThePartFileStartOverFromZero) {
  const std::string data = sample();
  struct Case {
    std::string what;
    std::string part_bytes;
    // The id the record beside the part file names ("" for this drop's own), bound to that part
    // file as the drain binds its own; none: no record.
    std::optional<std::string> record;
    std::vector<BlobFault> faults;
    std::optional<std::string> range;  // what the first request asks for
    bool first_attempt_completes;
    // The part file is not this drop's: it is left alone and the drop takes the next name.
    bool left_alone = false;
  };
  const std::vector<Case> cases = {
      // A complete-looking part file sends no range; a 206 to that must not be appended.
      {"206 without a range",
       std::string(1000, 'Z'),
       "",
       {{BlobFault::Kind::partial_bare, 0}},
       std::nullopt,
       true},
      // Asked from 400, answered from 0: the body is the whole file.
      {"content-range from 0",
       std::string(400, 'Z'),
       "",
       {{BlobFault::Kind::partial_from, 0}},
       "bytes=400-",
       true},
      // Asked from 400, answered from 200: that piece cannot be placed; emptied, then redone.
      {"content-range elsewhere",
       std::string(400, 'Z'),
       "",
       {{BlobFault::Kind::partial_from, 200}},
       "bytes=400-",
       false},
      // Another drop's part file of the same name (same size, another id).
      {"another drop's part file", std::string(400, 'Z'), "999", {}, std::nullopt, true, true},
      // A part file nothing records.
      {"a part file without a record",
       std::string(400, 'Z'),
       std::nullopt,
       {},
       std::nullopt,
       true,
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(++n) + ".bin";
    const auto id = upload(name, data);
    fs::create_directories(inbox());
    write_file(part(name), c.part_bytes);
    std::string record;
    if (c.record) {
      const std::int64_t named = c.record->empty() ? id : std::stoll(*c.record);
      record = part_file_record({named, name, 1000, 0}, part(name)).value();
      write_file(inbox() / (name + ".qzpart.drop"), record);
    }
    for (const auto& f : c.faults) queue_fault(id, f);
    const auto before = ranges_sent().size();
    auto item = list_drops()->back();
    auto first = download_drop(item, inbox());
    EXPECT_EQ(ranges_sent().at(before), c.range);
    if (c.first_attempt_completes) {
      ASSERT_TRUE(first.has_value()) << first.error().full_text();
    } else {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().full_text(), std::string(kWrongPartOfFile));
      // Emptied, and an empty part file goes with its record.
      EXPECT_FALSE(fs::exists(part(name)));
      EXPECT_FALSE(fs::exists(inbox() / (name + ".qzpart.drop")));
      ASSERT_TRUE(download_drop(item, inbox()).has_value());
      EXPECT_EQ(ranges_sent().back(), std::nullopt);
    }
    if (c.left_alone) {
      const std::string next = "case" + std::to_string(n) + " (2).bin";
      EXPECT_EQ(*first, inbox() / next);
      EXPECT_EQ(read_file(inbox() / next), data);
      EXPECT_FALSE(fs::exists(inbox() / name));
      EXPECT_EQ(read_file(part(name)), c.part_bytes);
      if (c.record) {
        EXPECT_EQ(read_file(inbox() / (name + ".qzpart.drop")), record);
      }
    } else {
      EXPECT_EQ(read_file(inbox() / name), data);
      EXPECT_FALSE(fs::exists(part(name)));
    }
  }
}

TEST_F(DropsTest, ASizeMismatchFailsTheRowAndKeepsThePart) {
  const auto id = upload("m.bin", "0123456789");
  fake_.with_state([&](bc::tests::FakeState& s) { s.drops[id].listed_size = 20; });
  auto item = list_drops()->at(0);
  auto attempt = download_drop(item, inbox());
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error().full_text(),
            "download incomplete (10 of 20 bytes) — will resume on the next try");
  // The answer announced 10 bytes for a drop of 20: whatever it is, it is not known to be the
  // drop's start, so nothing of it is kept to continue behind.
  EXPECT_FALSE(fs::exists(part("m.bin")));
  EXPECT_FALSE(fs::exists(inbox() / "m.bin.qzpart.drop"));
  EXPECT_FALSE(fs::exists(inbox() / "m.bin"));
  const auto history = rows();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "failed");
  EXPECT_EQ(history[0].error, attempt.error().full_text());
  EXPECT_EQ(waiting(), 1u);  // still at the service
}

TEST_F(DropsTest, RefusedAndOddStatusesKeepThePartFile) {
  const auto id = upload("s.bin", sample());
  fs::create_directories(inbox());
  write_file(part("s.bin"), "ZZZZ");
  write_file(inbox() / "s.bin.qzpart.drop",
             part_file_record({id, "s.bin", 1000, 0}, part("s.bin")).value());
  const std::string blob = "/v1/drops/" + std::to_string(id) + "/blob";
  struct Case {
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {416, "the gateway refused the download: the server answered HTTP 416"},
           {404, "the gateway refused the download: the server answered HTTP 404"},
           {204, "gateway returned HTTP 204"},
       }) {
    answer_once("GET", blob, c.status, "");
    auto attempt = download_drop(list_drops()->at(0), inbox());
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().full_text(), c.text);
    EXPECT_EQ(read_file(part("s.bin")), "ZZZZ");
    EXPECT_EQ(rows()[0].status, "failed");
  }
}

TEST_F(DropsTest, UploadedNamesStayInsideTheFolderAndReplaceNothing) {
  fs::create_directories(inbox());
  write_file(inbox() / "report.pdf", "mine");
  upload("../../report.pdf", "theirs");
  upload("C:\\Users\\x\\evil.txt", "e");
  std::string letters;
  for (int i = 0; i < 100; ++i) letters += "\xE2\x82\xAC";  // 300 bytes of "€", 100 characters
  upload(letters + ".pdf", "long");
  auto saved = drain_drops(inbox());
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ((*saved)[0], inbox() / "report (2).pdf");
  EXPECT_EQ(read_file(inbox() / "report.pdf"), "mine");
  EXPECT_EQ((*saved)[1], inbox() / "evil.txt");
  const std::string long_name = (*saved)[2].filename().string();
  EXPECT_TRUE(long_name.ends_with(".pdf"));
  EXPECT_EQ(long_name.size(), 77 * 3 + 4u);  // cut between two characters
  EXPECT_TRUE(engine::is_valid_utf8(long_name));
  EXPECT_LE(long_name.size() + std::string_view(" (9999).qzpart.drop").size(), 255u);
  // Nothing landed beside the folder: only it and the data directory are there.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.path() == inbox() || entry.path().filename() == "brindlecove")
        << entry.path();
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(inbox())) ++files;
  EXPECT_EQ(files, 4u);
}

TEST_F(DropsTest, AFailedItemIsReportedOnceWithItsNameEscapedAndTheDrainGoesOn) {
  upload("a.txt", "a");
  const auto second = upload("b\x1b[31m\n.txt", "b");
  upload("c.txt", "c");
  answer_once("GET", "/v1/drops/" + std::to_string(second) + "/blob", 404, "");
  ::testing::internal::CaptureStderr();
  auto saved = drain_drops(inbox());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0], inbox() / "a.txt");
  EXPECT_EQ((*saved)[1], inbox() / "c.txt");
  EXPECT_EQ(err,
            "  ! could not fetch b\\x1b[31m\\x0a.txt: the gateway refused the download: the server "
            "answered HTTP 404\n");
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(DropsTest, AFileThatAppearsAtTheFinalNameMeanwhileIsNotReplaced) {
  const auto id = upload("race.pdf", "theirs");
  // While the download runs, someone else creates the same name in the folder.
  const fs::path final_path = inbox() / "race.pdf";
  fake_.add_route(
      "GET", "/v1/drops/" + std::to_string(id) + "/blob", true,
      [final_path](bc::tests::FakeState&, const bc::tests::Call&, httplib::Response& res) {
        write_file(final_path, "mine");
        res.set_content("theirs", "application/octet-stream");
      });
  auto item = list_drops()->at(0);
  auto first = download_drop(item, inbox());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "could not move the file into place");
  EXPECT_EQ(read_file(final_path), "mine");
  // Nothing stays behind under a name no later attempt looks for.
  EXPECT_FALSE(fs::exists(part("race.pdf")));
  EXPECT_FALSE(fs::exists(inbox() / "race.pdf.qzpart.drop"));
  EXPECT_EQ(rows()[0].status, "failed");
  EXPECT_EQ(waiting(), 1u);
  // The next attempt takes the next free name.
  auto second = download_drop(item, inbox());
  ASSERT_TRUE(second.has_value()) << second.error().full_text();
  EXPECT_EQ(*second, inbox() / "race (2).pdf");
  EXPECT_EQ(read_file(final_path), "mine");
  EXPECT_EQ(read_file(*second), "theirs");
  EXPECT_EQ(folder_listing(), (std::set<std::string>{"race (2).pdf", "race.pdf"}));
}

TEST_F(DropsTest, AnUnknownSizeSendsNoRangeAndIsBoundOnlyByTheDisksMargin) {
  const auto id = upload("u.bin", "whatever arrives");
  fake_.with_state([&](bc::tests::FakeState& s) { s.drops[id].listed_size = 0; });
  fs::create_directories(inbox());
  write_file(part("u.bin"), "old");
  write_file(inbox() / "u.bin.qzpart.drop",
             part_file_record({id, "u.bin", 0, 0}, part("u.bin")).value());
  auto saved = download_drop(list_drops()->at(0), inbox());
  ASSERT_TRUE(saved.has_value()) << saved.error().full_text();
  EXPECT_EQ(read_file(*saved), "whatever arrives");
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(rows()[0].size, 16u);

  // Written only while the disk keeps its margin: 16 bytes with room for 15 above it are
  // stopped before they are written, and nothing of them stays; with room for 16 they arrive.
  const auto other = upload("v.bin", "whatever arrives");
  fake_.with_state([&](bc::tests::FakeState& s) { s.drops[other].listed_size = 0; });
  for (const std::uint64_t above : {15u, 16u}) {
    drops_testing::set_free_space_query(
        [above](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
          return kDropFreeSpaceMargin + above;
        });
    auto item = list_drops()->back();
    ASSERT_EQ(item.id, other);
    auto got = download_drop(item, inbox());
    drops_testing::set_free_space_query({});
    if (above == 15) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().short_text(),
                "the drop came without its size and would have left less than 64 MiB free on "
                "the disk — the download was stopped there");
      EXPECT_FALSE(fs::exists(part("v.bin")));
      EXPECT_FALSE(fs::exists(inbox() / "v.bin.qzpart.drop"));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().full_text();
      EXPECT_EQ(read_file(*got), "whatever arrives");
    }
  }
}

TEST_F(DropsTest, AShortWrongTwoHundredIsNotKeptAsTheStartOfTheFile) {
  const std::string data = sample();
  const auto id = upload("page.bin", data);
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  queue_fault(id, {BlobFault::Kind::replaced, 0, page});
  auto first = drain_drops(inbox());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  // The page is not the drop's first bytes: nothing of it stays to be continued.
  EXPECT_TRUE(folder_listing().empty());
  EXPECT_EQ(waiting(), 1u);

  auto second = drain_drops(inbox());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0], inbox() / "page.bin");
  EXPECT_EQ(read_file(inbox() / "page.bin"), data);
  EXPECT_EQ(folder_listing(), (std::set<std::string>{"page.bin"}));
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(waiting(), 0u);
  const auto history = rows();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].status, "done");
  EXPECT_EQ(history[0].size, 1000u);
  EXPECT_EQ(history[0].path, engine::path_to_text(inbox() / "page.bin"));
  EXPECT_EQ(history[1].status, "failed");
  EXPECT_EQ(history[1].error, "download incomplete (" + std::to_string(page.size()) +
                                  " of 1000 bytes) — will resume on the next try");
  EXPECT_EQ(history[1].size, 1000u);
}

TEST_F(DropsTest, UploadsNamedLikeAnotherDropsPartFilesKeepTheirOwnFiles) {
  struct Case {
    std::string first;   // uploaded and drained first
    std::string second;  // then this one
    std::string second_saved_as;
  };
  const std::vector<Case> cases = {
      {"a.txt.qzpart", "a.txt", "a (2).txt"},
      {"b.txt.qzpart.drop", "b.txt", "b (2).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fs::remove_all(inbox());
    fake_.with_state([](bc::tests::FakeState& s) { s.drops.clear(); });
    // The first upload's bytes look like another drop's record (its id and size, even).
    const auto first_id = upload(c.first, "");
    const std::string first_bytes = std::to_string(first_id + 1) + " 6\n";
    fake_.with_state([&](bc::tests::FakeState& s) { s.drops[first_id].data = first_bytes; });
    upload(c.second, "second");
    auto saved = drain_drops(inbox());
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0], inbox() / c.first);
    EXPECT_EQ((*saved)[1], inbox() / c.second_saved_as);
    EXPECT_EQ(read_file(inbox() / c.first), first_bytes);
    EXPECT_EQ(read_file(inbox() / c.second_saved_as), "second");
    EXPECT_EQ(folder_listing(), (std::set<std::string>{c.first, c.second_saved_as}));
    EXPECT_EQ(waiting(), 0u);
    const auto history = rows();
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0].status, "done");
    EXPECT_EQ(history[0].path, engine::path_to_text(inbox() / c.second_saved_as));
    EXPECT_EQ(history[1].status, "done");
    EXPECT_EQ(history[1].path, engine::path_to_text(inbox() / c.first));
  }
}

// An upload named like a part file and one named like its record, planted before an upload of
// the plain name, must not turn a saved file into that upload's part file: the record names the
// drop, but the part file it sits beside is not the one the drain made for it.
TEST_F(DropsTest, APlantedRecordBesideASavedFileDoesNotMakeItAPartFile) {
  const std::string data = sample();
  const std::string saved_bytes = "bytes of an earlier upload, saved as they came";
  struct Case {
    std::string what;
    std::function<std::string(std::int64_t id, const fs::path& saved)> record;
  };
  const std::vector<Case> cases = {
      {"id and size",
       [](std::int64_t id, const fs::path&) { return std::to_string(id) + " 1000\n"; }},
      // Even an uploader that guessed the saved file's inode.
      {"id, size and inode",
       [](std::int64_t id, const fs::path& saved) {
         return std::to_string(id) + " 1000 " + std::to_string(inode_of(saved)) + "\n";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "plant" + std::to_string(++n) + ".bin";
    upload(name + ".qzpart", saved_bytes);
    ASSERT_EQ(drain_drops(inbox())->size(), 1u);
    const fs::path saved = inbox() / (name + ".qzpart");
    // The record names the drop that comes next, by its id and size.
    const std::int64_t next = fake_.state().next_drop_id + 1;
    const std::string record = c.record(next, saved);
    upload(name + ".qzpart.drop", record);
    ASSERT_EQ(upload(name, data), next);
    auto drained = drain_drops(inbox());
    ASSERT_TRUE(drained.has_value());
    const std::string other = "plant" + std::to_string(n) + " (2).bin";
    ASSERT_EQ(*drained,
              (std::vector<fs::path>{inbox() / (name + ".qzpart.drop"), inbox() / other}));
    // Each upload is in a file of its own, byte for byte, and none of them went missing.
    EXPECT_EQ(read_file(saved), saved_bytes);
    EXPECT_EQ(read_file(inbox() / (name + ".qzpart.drop")), record);
    EXPECT_EQ(read_file(inbox() / other), data);
    EXPECT_FALSE(fs::exists(inbox() / name));
    EXPECT_EQ(ranges_sent().back(), std::nullopt);
  }
  EXPECT_EQ(waiting(), 0u);
}

// A part file and the record the drain wrote for it are continued; the same bytes in another
// file under that record are not.
TEST_F(DropsTest, APartFileIsContinuedOnlyBesideTheRecordMadeForIt) {
  const std::string data = sample();
  const auto id = upload("own.bin", data);
  queue_fault(id, {BlobFault::Kind::cut, 300});
  EXPECT_TRUE(drain_drops(inbox())->empty());
  const std::string record = read_file(inbox() / "own.bin.qzpart.drop");
  EXPECT_TRUE(record.starts_with(std::to_string(id) + " 1000 ")) << record;

  // A copy of the part file (a new file) under the old record is someone else's file.
  fs::rename(part("own.bin"), inbox() / "moved");
  fs::copy_file(inbox() / "moved", part("own.bin"));
  queue_fault(id, {BlobFault::Kind::cut, 200});
  EXPECT_TRUE(drain_drops(inbox())->empty());
  EXPECT_EQ(read_file(part("own.bin")), data.substr(0, 300));
  EXPECT_EQ(read_file(part("own (2).bin")), data.substr(0, 200));
  EXPECT_EQ(ranges_sent().back(), std::nullopt);

  // The drain's own pair goes on from where it stopped.
  auto saved = drain_drops(inbox());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0], inbox() / "own (2).bin");
  EXPECT_EQ(read_file((*saved)[0]), data);
  EXPECT_EQ(ranges_sent().back(), "bytes=200-");
}

// A 200 that announces no length (a chunked answer) and breaks off mid-way did bring the drop's
// first bytes: they stay for the next pass. One that ends cleanly short of the drop is not the
// drop (a gateway's page), chunked or not, and nothing of it is kept.
TEST_F(DropsTest, AnUnannouncedTwoHundredThatBreaksOffKeepsItsBytes) {
  const std::string data = sample();
  struct Case {
    std::string what;
    BlobFault fault;
    std::size_t kept;
    std::optional<std::string> next_range;
  };
  std::vector<Case> cases = {
      {"cut", {BlobFault::Kind::cut, 400}, 400, "bytes=400-"},
      {"page", {BlobFault::Kind::replaced, 0, "<html>502</html>"}, 0, std::nullopt},
  };
  for (auto& c : cases) c.fault.chunked = true;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "chunked" + std::to_string(++n) + ".bin";
    const auto id = upload(name, data);
    queue_fault(id, c.fault);
    EXPECT_TRUE(drain_drops(inbox())->empty());
    if (c.kept == 0) {
      EXPECT_FALSE(fs::exists(part(name)));
    } else {
      EXPECT_EQ(read_file(part(name)), data.substr(0, c.kept));
    }
    auto saved = drain_drops(inbox());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(read_file(inbox() / name), data);
    EXPECT_EQ(ranges_sent().back(), c.next_range);
  }
}

// Against a service that takes connections and never answers, every call ends (with the limits
// shortened so the test is quick).
class SilentServiceTest : public DropsTest {
 protected:
  void SetUp() override {
    DropsTest::SetUp();
    service_testing::set_limits(ServiceLimits{
        std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), std::chrono::seconds(1)});
  }
  void TearDown() override { service_testing::set_limits(std::nullopt); }
};

TEST_F(SilentServiceTest, ListingDrainingAndDownloadingEndWithAnError) {
  bc::tests::SilentListener silent;
  core::testing::ScopedEnv server("BRINDLECOVE_SERVER", silent.origin());
  auto listed = list_drops();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "could not reach the gateway");
  EXPECT_FALSE(listed.error().causes().empty());
  auto drained = drain_drops(inbox());
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message(), "could not reach the gateway");
  auto opened = open_receiving_link(5);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "could not reach the gateway");

  auto fetched = download_drop({7, "x.bin", 10, 0}, inbox());
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message(), "the gateway refused the download");
  EXPECT_FALSE(fetched.error().causes().empty());
  // The attempt got nothing, so it leaves nothing.
  EXPECT_TRUE(folder_listing().empty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].status, "failed");
  EXPECT_EQ(rows()[0].error, "the gateway refused the download");
}

TEST_F(SilentServiceTest, AStalledDownloadIsGivenUpAndResumesFromItsPartFile) {
  const std::string data = sample();
  // 400 bytes, then silence with the connection held open until the fake stops; announced with
  // its length, and chunked without one.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const std::string name = chunked ? "slow-chunked.bin" : "slow.bin";
    const auto id = upload(name, data);
    BlobFault stall{BlobFault::Kind::stall, 400};
    stall.chunked = chunked;
    queue_fault(id, stall);
    auto first = drain_drops(inbox());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(read_file(part(name)), data.substr(0, 400));
    EXPECT_EQ(rows()[0].status, "failed");
    EXPECT_EQ(waiting(), 1u);

    auto second = drain_drops(inbox());
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(read_file(inbox() / name), data);
    EXPECT_FALSE(fs::exists(part(name)));
    EXPECT_EQ(ranges_sent().back(), "bytes=400-");
    EXPECT_EQ(rows()[0].status, "done");
    EXPECT_EQ(rows()[0].size, 1000u);
    EXPECT_EQ(waiting(), 0u);
  }
  EXPECT_EQ(folder_listing(), (std::set<std::string>{"slow.bin", "slow-chunked.bin"}));
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=400-",
                                                                    std::nullopt, "bytes=400-"}));
}

TEST(DropNames, ShortenOnACharacterBoundaryKeepingTheExtension) {
  EXPECT_EQ(drop_file_name("../../x.pdf"), "x.pdf");
  EXPECT_EQ(drop_file_name(""), "download");
  std::string four_byte;
  for (int i = 0; i < 100; ++i) four_byte += "\xF0\x9F\x93\x84";  // 400 bytes of one emoji
  const std::string cut = drop_file_name(four_byte + ".tar.gz");
  EXPECT_TRUE(cut.ends_with(".tar.gz"));
  EXPECT_TRUE(engine::is_valid_utf8(cut));
  std::string kept;
  for (int i = 0; i < 57; ++i) kept += "\xF0\x9F\x93\x84";  // 228 of the 229 bytes left
  EXPECT_EQ(cut, kept + ".tar.gz");
  // A name without a short extension is cut as a whole.
  const std::string plain = drop_file_name(std::string(300, 'a'));
  EXPECT_EQ(plain, std::string(120, 'a'));  // sanitize_file_name keeps 120 characters
  // A name cut at those 120 characters keeps its extension all the same.
  EXPECT_EQ(drop_file_name("Minutes of the " + std::string(150, 'm') + " committee.pdf"),
            "Minutes of the " + std::string(101, 'm') + ".pdf");
}

}  // namespace
}  // namespace bc::core::cloud
