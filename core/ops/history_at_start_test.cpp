// The check of history.db at start over every write over its first page and over its schema
// records: whatever the bytes, the start either uses the file whole or salvages it, the program's
// settings, contacts, history, offers and file index then answer, the settings and contacts are
// kept whenever their own schema records were not written over, a notice never promises what the
// next start does not do, and the next start finds nothing more to do.
#include "core/ops/history_schema.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/db.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "core/files/file_index.hpp"
#include "core/files/name_search.hpp"
#include "core/history/name_claims.hpp"
#include "core/history/transfers.hpp"
#include "core/offers/offers_table.hpp"

namespace bc::core::ops {
namespace {

namespace fs = std::filesystem;
using engine::testing::ScopedEnv;
using engine::testing::TempDir;

constexpr std::size_t kPage = 1024;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void remove_with_companions(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(path.string() + suffix, ec);
  }
}

void sql(const fs::path& db, const std::string& text) {
  auto opened = engine::Database::open(db);
  ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
  auto done = opened->exec(text);
  ASSERT_TRUE(done.has_value()) << done.error().full_text() << "\n" << text;
}

// A history as the records modules write it, with small pages (so that its schema records span
// several pages and page 1 is one of many), what its log holds moved into the file.
std::string make_history(const fs::path& db) {
  {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  EXPECT_TRUE(engine::set_setting("ui.theme", "carbon").has_value());
  sql(db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
      "INSERT INTO settings SELECT printf('ui.key.%02d', i), printf('%.40d', i) FROM n");
  EXPECT_TRUE(contacts::open_contacts_db(db).has_value());
  sql(db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
      "INSERT INTO contacts (name, device_id, kind, added_at, canonical_id) "
      "SELECT printf('Person %d', i), printf('%064x', i), 'contact', 1700000000 + i, "
      "  printf('%064x', i) FROM n");
  EXPECT_TRUE(history::open_transfers_db(db).has_value());
  sql(db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
      "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
      "  finished_at, peer_id) "
      "SELECT CASE WHEN i % 2 = 0 THEN 'send' ELSE 'receive' END, printf('f%d.bin', i), "
      "  printf('/home/u/Downloads/f%d.bin', i), printf('%064d', i), i * 10, 'done', "
      "  1700000000 + i, 1700000001 + i, printf('%.64d', i % 5) FROM n");
  (void)history::remove_abandoned_claims(db);
  offers::Offer offer;
  offer.name = "photos";
  offer.size = 5;
  EXPECT_TRUE(offers::record_offer(db, std::string(64, 'a'), offer, "accepted").has_value());
  EXPECT_TRUE(files::open_files_db(db).has_value());
  sql(db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO indexed_files (path, name, size, modified_at, root) "
      "SELECT printf('/home/u/Documents/report_%d.pdf', i), printf('report_%d.pdf', i), "
      "  i * 100, 1700000000 + i, '/home/u/Documents' FROM n");
  EXPECT_TRUE(files::build_name_search(db).value_or(false));
  sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::string bytes = read_all(db);
  remove_with_companions(db);
  return bytes;
}

// What the program shows of a history, read through the records modules; an "error: …" entry
// where one of them fails.
struct Shown {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> contacts;
  std::size_t transfers = 0;
  std::size_t offers = 0;
  std::size_t files = 0;
  std::vector<std::string> errors;
};

Shown shown(const fs::path& db) {
  Shown out;
  if (auto listed = engine::list_preferences()) {
    out.settings = *listed;
  } else {
    out.errors.push_back("settings: " + listed.error().full_text());
  }
  if (auto listed = contacts::list_contacts(db)) {
    for (const auto& contact : *listed) out.contacts.push_back(contact.device_id + " " + contact.name);
  } else {
    out.errors.push_back("contacts: " + listed.error().full_text());
  }
  auto count = [&out](engine::Result<engine::Database> opened, const std::string& table, std::size_t& n) {
    if (!opened) {
      out.errors.push_back(table + ": " + opened.error().full_text());
      return;
    }
    auto rows = opened->prepare("SELECT count(*) FROM " + table);
    if (!rows || !rows->step().value_or(false)) {
      out.errors.push_back(table + ": the count does not answer");
      return;
    }
    n = static_cast<std::size_t>(rows->column_int64(0).value_or(0));
  };
  count(history::open_transfers_db(db), "transfers", out.transfers);
  auto offers_db = engine::Database::open(db);
  if (offers_db) (void)offers_db->exec(offers::kCreateOffersTable);
  count(std::move(offers_db), "offers", out.offers);
  count(files::open_files_db(db), "indexed_files", out.files);
  // What a receive and a share write.
  if (auto id = history::insert_transfer(db, "receive", "new.bin", "/tmp/new.bin",
                                         std::string(64, '0'), 1)) {
    if (auto done = history::finish_transfer(db, *id, "done", std::nullopt, 1); !done) {
      out.errors.push_back("finish: " + done.error().full_text());
    }
  } else {
    out.errors.push_back("insert: " + id.error().full_text());
  }
  if (auto set = engine::set_setting("ui.after", "1"); !set) {
    out.errors.push_back("set setting: " + set.error().full_text());
  }
  // By the scan: a name index that fails a search is built again in the background, which would
  // write while the next start is checked (the program checks before anything else runs).
  if (auto found = files::search_indexed_files(db, "report_", 5, files::SearchWay::scan);
      !found) {
    out.errors.push_back("search: " + found.error().full_text());
  }
  return out;
}

std::uint32_t be16(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

// The byte ranges of the template that hold the schema's b-tree: per page of sqlite_master, its
// page header and cell pointers (`structure`), and the cells that hold the records of settings
// and contacts and their key indexes (`kept_tables`).
struct SchemaLayout {
  std::vector<std::size_t> pages;  // 0-based
  std::vector<std::pair<std::size_t, std::size_t>> structure;
  std::vector<std::pair<std::size_t, std::size_t>> kept_tables;
};

SchemaLayout schema_layout(const fs::path& db, const std::string& bytes) {
  SchemaLayout out;
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, "SELECT pageno FROM dbstat WHERE name = 'sqlite_schema'", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.pages.push_back(static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)) - 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  for (const std::size_t page : out.pages) {
    const std::size_t start = page * kPage;
    const std::size_t header = start + (page == 0 ? 100 : 0);
    const auto type = static_cast<unsigned char>(bytes[header]);
    const std::size_t cells = be16(bytes, header + 3);
    const std::size_t pointers = header + (type == 0x05 ? 12 : 8);
    out.structure.emplace_back(header, pointers + 2 * cells);
    if (type == 0x05) {
      out.structure.emplace_back(start, start + kPage);  // every child pointer steers the read
      continue;
    }
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < cells; ++i) starts.push_back(start + be16(bytes, pointers + 2 * i));
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : start + kPage;
      const std::string cell = bytes.substr(starts[i], end - starts[i]);
      for (const char* name : {"settings", "contacts"}) {
        if (cell.find(name) != std::string::npos) out.kept_tables.emplace_back(starts[i], end);
      }
    }
  }
  return out;
}

bool touches(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t at,
             std::size_t length) {
  for (const auto& [from, to] : ranges) {
    if (at < to && from < at + length) return true;
  }
  return false;
}

struct Damage {
  std::size_t at;
  std::string bytes;
};

// Every byte of page 1 turned over one at a time, and runs of four written over at every seventh
// byte of page 1 and of the other pages of the schema, with bytes that steer a reader (zeros, all
// ones, a letter).
std::vector<Damage> damage_class(const SchemaLayout& layout, const std::string& bytes) {
  std::vector<Damage> out;
  for (std::size_t at = 0; at < kPage; ++at) {
    out.push_back({at, std::string(1, static_cast<char>(~bytes[at]))});
  }
  const char fills[] = {'\0', '\xff', 'X'};
  std::size_t n = 0;
  for (const std::size_t page : layout.pages) {
    for (std::size_t at = page * kPage; at + 4 <= (page + 1) * kPage; at += 7, ++n) {
      out.push_back({at, std::string(4, fills[n % 3])});
    }
  }
  return out;
}

TEST(HistoryAtStart, EveryWriteOverPageOneOrTheSchemaRecordsLeavesTheFileUsedWholeOrSalvaged) {
  // Thousands of starts, each writing its files again: in memory where the machine has a file
  // system there, as the disk's own syncs would cost most of the time.
  ScopedEnv in_memory;
  if (std::error_code ec; fs::is_directory("/dev/shm", ec)) in_memory.set("TMPDIR", "/dev/shm");
  TempDir dir;
  ScopedEnv env("APPDATA", (dir.path() / "appdata").string());
  const auto db = engine::history_db_path();
  ASSERT_TRUE(db.has_value());
  fs::create_directories(db->parent_path());
  const std::string original = make_history(*db);
  write_all(*db, original);
  const SchemaLayout layout = schema_layout(*db, original);
  ASSERT_FALSE(layout.pages.empty());
  const Shown before = shown(*db);
  ASSERT_TRUE(before.errors.empty()) << before.errors[0];
  ASSERT_EQ(before.contacts.size(), 20u);
  remove_with_companions(*db);

  std::size_t salvaged = 0, whole = 0, failures = 0;
  const auto cases = damage_class(layout, original);
  std::map<std::string, std::size_t> kinds;  // what broke, and in how many cases
  // The sanitizers' tree (several times slower) takes every third case; this tree takes them all.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kEvery = 3;
#else
  constexpr std::size_t kEvery = 1;
#endif
  for (std::size_t n = 0; n < cases.size(); n += kEvery) {
    const Damage& damage = cases[n];
    const std::string where = "at " + std::to_string(damage.at) + " (" +
                              std::to_string(damage.bytes.size()) + " bytes)";
    std::string bytes = original;
    bytes.replace(damage.at, damage.bytes.size(), damage.bytes);
    write_all(*db, bytes);
    (void)engine::take_startup_notices();
    auto checked = check_history_at_start(*db);
    const auto notices = engine::take_startup_notices();
    if (!checked) {
      ++kinds["left in place"];
      if (++failures <= 8)
        ADD_FAILURE() << where << ": the start left the file in place: "
                    << checked.error().full_text() << " / "
                    << (notices.empty() ? std::string() : notices[0]);
    } else {
      const Shown after = shown(*db);
      const bool set_aside = checked->has_value();
      std::string broken;
      if (!after.errors.empty()) broken = "the program fails: " + after.errors[0];
      if (broken.empty() && set_aside != !notices.empty()) broken = "set aside without a notice";
      for (const auto& notice : notices) {
        if (notice.find("next start") != std::string::npos) broken = "a promise: " + notice;
      }
      const bool kept_records = !touches(layout.structure, damage.at, damage.bytes.size()) &&
                                !touches(layout.kept_tables, damage.at, damage.bytes.size());
      if (broken.empty() && (!set_aside || kept_records)) {
        if (after.contacts != before.contacts) broken = "contacts lost";
        else if (after.settings != before.settings) broken = "settings lost";
      }
      if (broken.empty() && !set_aside &&
          (after.transfers != before.transfers || after.files != before.files ||
           after.offers != before.offers)) {
        broken = "rows lost without a notice";
      }
      if (broken.empty()) {
        auto again = check_history_at_start(*db);
        if (!again || again->has_value() || !engine::take_startup_notices().empty()) {
          broken = "the next start salvages again";
        }
      }
      if (!broken.empty()) {
        ++kinds[broken.substr(0, broken.find(':'))];
        if (++failures <= 8)
          ADD_FAILURE() << where << ": " << broken
                      << (notices.empty() ? std::string() : "\nnotice: " + notices[0]);
      }
      (set_aside ? salvaged : whole) += 1;
    }
    remove_with_companions(*db);
    for (const auto& entry : fs::directory_iterator(db->parent_path())) {
      if (entry.path().filename().string().starts_with("history.db.")) fs::remove(entry.path());
    }
  }
  std::printf("%zu of %zu cases: used whole %zu, salvaged %zu, broken %zu\n",
              (cases.size() + kEvery - 1) / kEvery, cases.size(), whole, salvaged, failures);
  for (const auto& [kind, n] : kinds) std::printf("  %s: %zu\n", kind.c_str(), n);
}

}  // namespace
}  // namespace bc::core::ops
