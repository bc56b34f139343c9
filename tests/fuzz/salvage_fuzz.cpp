/*
 * Builds one sound SQLite database, damages copies of it as an input's bytes direct, and checks
 * what the salvage and the check at start make of each copy. The template is made on first use and
 * kept for the process. apply_edits copies it, and the generator reads it to aim at real headers,
 * cell pointers and cells. salvage_one and start_one write the damaged copy under fixed names in
 * one shared work folder, so each first clears what the previous input left. Both return the first
 * broken promise as text.
 */
#include "tests/fuzz/salvage_fuzz.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/damaged_databases.hpp"
#include "core/engine/db.hpp"
#include "core/engine/settings.hpp"
#include "core/files/file_index.hpp"
#include "core/files/name_search.hpp"
#include "core/history/transfers.hpp"
#include "core/ops/history_schema.hpp"

namespace bc::tests::fuzz {

namespace {

namespace fs = std::filesystem;

// The folder the target's files live in, removed when the process ends.
class WorkDir {
 public:
  WorkDir() {
    // In memory where the machine has a file system there: every input writes its files again,
    // and the disk's own syncs would cost most of the time.
    std::error_code ec;
    // The error code makes a missing /dev/shm answer false instead of throwing, which selects the
    // ordinary temporary folder.
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path();
    std::string templ = (base / "bc-salvage-fuzz-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so templ is the real path only after
    // this call.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~WorkDir() {
    std::error_code ec;
    // A destructor must not throw, so a folder that cannot be removed is silently left.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder a second time, or while the other object still uses it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& work_dir() {
  // Created by the first caller and destroyed at normal exit. std::abort skips static destructors,
  // so after an abort the folder stays on disk.
  static const WorkDir dir;
  return dir.path();
}

// Aborts instead of returning a message, because without a template no result for an input would
// mean anything.
void must(bool done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "salvage fuzz: cannot make the template: %s\n", what);
    std::abort();
  }
}

bool run(core::engine::Database& db, std::string_view sql) { return db.exec(sql).has_value(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every step goes through must(), so a template is either complete or the process ends. The page
// size has to be set before the tables are made, and the checkpoint has to come after the last
// write and before the bytes are read.
std::string make_template() {
  const fs::path db_path = work_dir() / "template.db";
  {
    // Small pages before anything is written: the page size is fixed by the first write.
    sqlite3* raw = nullptr;
    must(sqlite3_open(db_path.c_str(), &raw) == SQLITE_OK, "open");
    // The order within the string matters too: SQLite does not change the page size of a database
    // that is already in WAL mode.
    must(sqlite3_exec(raw, "PRAGMA page_size = 1024; PRAGMA journal_mode = WAL;", nullptr, nullptr,
                      nullptr) == SQLITE_OK,
         "page size");
    sqlite3_close(raw);
  }
  {
    auto db = core::engine::Database::open(db_path, {.wal = true});
    must(db.has_value(), "settings");
    must(run(*db, core::engine::kCreateSettingsTable), "settings table");
    // The recursive query counts i from 1 to 40. Row 7 gets the key ui.key.07 and a 7 padded with
    // zeros to 40 digits; the padding makes the rows overrun one 1,024-byte page.
    must(run(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
             "INSERT INTO settings SELECT printf('ui.key.%02d', i), printf('%.40d', i) FROM n"),
         "settings rows");
  }
  {
    auto db = core::contacts::open_contacts_db(db_path);
    must(db.has_value(), "contacts");
    // Only every third row gets a nickname, so the column holds both text and NULL.
    must(run(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
             "INSERT INTO contacts (name, nickname, device_id, kind, added_at) "
             "SELECT printf('Person %d', i), CASE WHEN i % 3 = 0 THEN 'nick' END, "
             "  printf('%064x', i), 'contact', 1700000000 + i FROM n"),
         "contacts rows");
  }
  {
    auto db = core::history::open_transfers_db(db_path);
    must(db.has_value(), "transfers");
    // The rows vary by i: row 7 is a receive of 70 bytes, its peer id ends in 2 and its package id
    // is NULL. Only every tenth row has a package, 12 of the 120.
    must(run(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
             "INSERT INTO transfers (direction, file_name, path, hash, size, status, started_at, "
             "  finished_at, peer_id, package_id) "
             "SELECT CASE WHEN i % 2 = 0 THEN 'send' ELSE 'receive' END, printf('f%d.bin', i), "
             "  printf('/home/u/Downloads/f%d.bin', i), printf('%064d', i), i * 10, 'done', "
             "  1700000000 + i, 1700000001 + i, printf('%.64d', i % 5), "
             "  CASE WHEN i % 10 = 0 THEN printf('pkg-%d', i) END FROM n"),
         "transfer rows");
  }
  {
    auto db = core::files::open_files_db(db_path);
    must(db.has_value(), "file index");
    // i / 30 is integer division, so the paths fall into folders b0 to b4, with row 120 alone in
    // b4.
    must(run(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
             "INSERT INTO indexed_files (path, name, size, modified_at, root) "
             "SELECT printf('/home/u/Documents/b%d/report_%d.pdf', i / 30, i), "
             "  printf('report_%d.pdf', i), i * 100, 1700000000 + i, '/home/u/Documents' FROM n"),
         "file rows");
  }
  // value_or(false) makes an error and a plain false result stop the run alike.
  must(core::files::build_name_search(db_path).value_or(false), "name index");
  {
    auto db = core::engine::Database::open(db_path);
    // Moves the pages still in the WAL into the main file. read_all reads that file alone, so
    // pages left in the WAL would be missing from the template.
    must(db.has_value() && run(*db, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  std::string bytes = read_all(db_path);
  // The generator finds pages by dividing by kTemplatePageSize, so the file must be a whole number
  // of such pages.
  must(bytes.size() % kTemplatePageSize == 0 && bytes.size() > 8 * kTemplatePageSize, "size");
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix, ec);
  return bytes;
}

// Later edits may overwrite earlier ones. The work is done on a copy, so the cached template stays
// as it was for the next input.
std::string apply_edits(std::span<const std::uint8_t> input) {
  std::string bytes = salvage_template();
  std::size_t at = 0;
  // An edit needs its four leading bytes; one to three left over at the end are ignored.
  while (at + 4 <= input.size()) {
    // The bytes 00 04 05 give offset 1029. The modulo brings any larger value back into the file.
    const std::size_t offset =
        ((std::size_t{input[at]} << 16) | (std::size_t{input[at + 1]} << 8) | input[at + 2]) %
        bytes.size();
    // Any byte is a valid length: 0 gives 1, 15 gives 16, and 0x13 (19) gives 4.
    const std::size_t length = std::size_t{input[at + 3]} % 16 + 1;
    at += 4;
    for (std::size_t i = 0; i < length && at < input.size(); ++i, ++at) {
      // Bytes that would land past the end are dropped but still consumed, so the next edit is
      // read from the right place and the file never grows.
      if (offset + i < bytes.size()) bytes[offset + i] = static_cast<char>(input[at]);
    }
  }
  return bytes;
}

// SQLite looks for a journal or WAL by the database's name, so one left by the previous input
// could be taken for the new file's own. The error code lets absent files pass.
void remove_with_companions(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    fs::remove(path.string() + suffix, ec);
}

// The first column of each row of `sql` on `db`, joined by '|'; "error: …" when it fails.
std::string answer(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves no statement, so there is nothing to finalize on this path.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!out.empty()) out += "|";
    // The text pointer is valid only until the next step, so it is copied into out at once. A null
    // pointer here stands for an SQL NULL.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out += text ? text : "NULL";
  }
  // An error part way replaces the rows gathered so far, so a partial answer is not taken for a
  // full one. The message is read before the finalize.
  if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return out;
}

// Makes any table name usable as an SQL identifier by doubling the quotes inside it: a"b becomes
// "a""b".
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// Reads two bytes high byte first, as SQLite stores them: 04 01 is 1025. The casts keep bytes from
// 0x80 up from being sign-extended. The caller must make sure that at + 1 is in range.
std::uint16_t be16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

}  // namespace

const std::string& salvage_template() {
  static const std::string bytes = make_template();
  return bytes;
}

std::optional<std::string> salvage_one(std::span<const std::uint8_t> input) {
  const fs::path damaged = work_dir() / "history.db";
  const fs::path fresh = work_dir() / "fresh.db";
  remove_with_companions(damaged);
  remove_with_companions(fresh);
  {
    // The scope closes the stream, and so flushes it, before the salvage opens the file.
    std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
    const std::string bytes = apply_edits(input);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "the damaged file could not be written";
  }
  core::engine::SalvageLimits limits;
  limits.max_steps = 200'000;
  const auto copied =
      core::engine::salvage_database(damaged, fresh, limits, core::ops::expected_history_schema());
  // Giving up on a file is an allowed outcome; only a leftover copy counts as broken.
  if (!copied) {
    if (fs::exists(fresh)) return "a salvage that wrote no copy left one behind";
    return std::nullopt;
  }
  sqlite3* raw = nullptr;
  // Read-only, so that checking the copy cannot change it.
  if (sqlite3_open_v2(fresh.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(raw);
    return "the copy does not open";
  }
  std::optional<std::string> broken;
  // A sound database answers with the single row ok; otherwise the problems come back joined into
  // one message.
  const std::string check = answer(raw, "PRAGMA integrity_check");
  if (check != "ok") broken = "the copy is not sound: " + check;
  for (const auto& table : *copied) {
    if (broken) break;
    const std::string counted = answer(raw, "SELECT count(*) FROM " + quoted(table.name));
    // A table whose definition made nothing in the copy is named with no rows, as lost whole.
    if (counted.starts_with("error: no such table") && table.rows == 0 && !table.whole) continue;
    // Compared as text, so an error from the count also fails here and shows up in the message. If
    // 30 rows were counted and the copy holds 29, the table is reported with both numbers.
    if (counted != std::to_string(table.rows)) {
      broken = "table " + table.name + " holds " + counted + " rows, the salvage counted " +
               std::to_string(table.rows);
    }
  }
  sqlite3_close(raw);
  return broken;
}

std::optional<std::string> start_one(std::span<const std::uint8_t> input) {
  // The notices go to a data folder of the target's own.
  static const bool in_place = [] {
    // Runs once per process, before the first check can put anything in the data folder.
    return ::setenv("APPDATA", (work_dir() / "appdata").c_str(), 1) == 0;
  }();
  if (!in_place) return "the data folder could not be set";
  const fs::path folder = work_dir() / "start";
  std::error_code ec;
  // The whole folder goes, not just known names, so files an earlier start left beside the
  // database cannot affect this one.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const fs::path db = folder / "history.db";
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    const std::string bytes = apply_edits(input);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "the damaged file could not be written";
  }
  (void)core::engine::take_startup_notices();
  core::engine::SalvageLimits limits;
  limits.max_steps = 200'000;
  const auto checked = core::ops::check_history_at_start(db, limits);
  // The take before the check, whose result is dropped, keeps notices from an earlier input out of
  // this list.
  const auto notices = core::engine::take_startup_notices();
  if (!checked) return "the start left the damaged file in place: " + checked.error().full_text();
  // checked has two layers: the outer one says whether the check succeeded, the inner one holds a
  // value when the file was set aside.
  if (checked->has_value() && notices.empty()) return "the file was set aside without a notice";
  for (const auto& notice : notices) {
    if (notice.find("next start") != std::string::npos) return "a notice promises: " + notice;
  }
  // What the program does with its history at every start and every receive.
  auto contacts = core::contacts::list_contacts(db);
  if (!contacts) return "contacts: " + contacts.error().full_text();
  auto settings = core::engine::Database::open(db);
  if (!settings) return "settings do not open: " + settings.error().full_text();
  // This must succeed whether or not the table survived, since an undamaged input arrives with it
  // in place. The count that follows shows that it can be read.
  if (auto made = settings->exec(core::engine::kCreateSettingsTable); !made) {
    return "the settings table is not made: " + made.error().full_text();
  }
  if (auto read = settings->exec("SELECT count(*) FROM settings"); !read) {
    return "settings do not answer: " + read.error().full_text();
  }
  auto id = core::history::insert_transfer(db, "receive", "f.bin", "/tmp/f.bin", std::string(64, '0'), 1);
  if (!id) return "a receive gets no row: " + id.error().full_text();
  if (auto done = core::history::finish_transfer(db, *id, "done", std::nullopt, 1); !done) {
    return "a receive's row does not end: " + done.error().full_text();
  }
  // By the scan: a name index that fails a search is built again in the background, which would
  // write while the next start is checked (the program checks before anything else runs).
  if (auto found = core::files::search_indexed_files(db, "report_", 5, core::files::SearchWay::scan);
      !found) {
    return "the file index does not answer: " + found.error().full_text();
  }
  // Checks the same file again with the writes above in it. An error, a file set aside or any
  // notice means the first start did not settle the matter.
  const auto again = core::ops::check_history_at_start(db, limits);
  const auto told_again = core::engine::take_startup_notices();
  if (!again || again->has_value() || !told_again.empty()) {
    return "the next start salvages again" +
           (told_again.empty() ? std::string() : ": " + told_again[0]) +
           (notices.empty() ? std::string() : " (the first start: " + notices[0] + ")");
  }
  return std::nullopt;
}

std::vector<std::uint8_t> DamageGenerator::next_on_first_page() {
  const std::string& bytes = salvage_template();
  std::vector<std::uint8_t> out;
  // On page 1 the b-tree header follows the 100-byte file header, and its cell count is at byte 3.
  const std::size_t cells = be16(bytes, 100 + 3);
  const std::size_t edits = 1 + pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    std::size_t offset = 0;
    switch (pick(4)) {
      case 0:  // the file header
        offset = pick(100);
        break;
      case 1:  // the schema page's header and cell pointers
        // 12 is the larger of the two b-tree header sizes, and each pointer takes 2 bytes: with 5
        // cells the offsets run from 100 to 121.
        offset = 100 + pick(12 + 2 * cells);
        break;
      // Takes two of the four picks, so about half of the edits land here.
      default:  // the schema records and what lies between them
        offset = pick(kTemplatePageSize);
    }
    const std::size_t length = 1 + pick(4);
    out.push_back(static_cast<std::uint8_t>(offset >> 16));
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
    out.push_back(static_cast<std::uint8_t>(offset));
    // Stored less one because apply_edits adds one: a length of 4 is written as 3.
    out.push_back(static_cast<std::uint8_t>(length - 1));
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(pick(256)));
  }
  return out;
}

std::vector<std::uint8_t> DamageGenerator::next() {
  const std::string& bytes = salvage_template();
  const std::size_t pages = bytes.size() / kTemplatePageSize;
  std::vector<std::uint8_t> out;
  // Encodes one edit in the form apply_edits reads. with must hold 1 to 16 bytes: the stored count
  // is one less, and apply_edits keeps only its remainder by 16.
  auto edit = [&out](std::size_t offset, const std::vector<std::uint8_t>& with) {
    out.push_back(static_cast<std::uint8_t>(offset >> 16));
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
    out.push_back(static_cast<std::uint8_t>(offset));
    out.push_back(static_cast<std::uint8_t>(with.size() - 1));
    out.insert(out.end(), with.begin(), with.end());
  };
  auto random_bytes = [this](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(pick(256));
    return b;
  };
  const std::size_t edits = 1 + pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t page = pick(pages);
    const std::size_t start = page * kTemplatePageSize;
    const std::size_t header = start + (page == 0 ? 100 : 0);
    // Types and counts come from the undamaged template, so the edits of one input do not see each
    // other.
    const auto type = static_cast<unsigned char>(bytes[header]);
    // In SQLite's format these are the interior index and table pages, whose header has 4 more
    // bytes for the rightmost child.
    const bool interior = type == 0x02 || type == 0x05;
    const std::size_t pointers = header + (interior ? 12 : 8);
    // Overflow and other pages without a b-tree header count as having no cells, and the cell
    // cases below then write random bytes within the page.
    const std::size_t cells =
        type == 0x02 || type == 0x05 || type == 0x0a || type == 0x0d ? be16(bytes, header + 3) : 0;
    switch (pick(6)) {
      case 0:  // the file header
        edit(pick(100), random_bytes(1 + pick(4)));
        break;
      case 1:  // a page header
        edit(header + pick(interior ? 12 : 8), random_bytes(1 + pick(2)));
        break;
      case 2:
      case 3: {  // one or two cell pointers: another cell, the free gap, past the page, any value
        if (cells == 0) {
          edit(start + pick(kTemplatePageSize), random_bytes(1 + pick(16)));
          break;
        }
        const std::size_t cell = pick(cells);
        std::vector<std::uint8_t> with;
        // Two neighbouring pointers are overwritten only if a next cell exists, and then half the
        // time.
        const std::size_t count = cell + 1 < cells && pick(2) == 0 ? 2 : 1;
        for (std::size_t i = 0; i < count; ++i) {
          std::uint16_t value = 0;
          switch (pick(5)) {
            case 0:
              // Usually leaves two pointers naming the same cell.
              value = be16(bytes, pointers + 2 * pick(cells));
              break;
            case 1:
              // Pointers count from the page's start. On a leaf other than page 1 with 10 cells,
              // this gives 28 to 43, just after the pointer array.
              value = static_cast<std::uint16_t>(pointers - start + 2 * cells + pick(16));
              break;
            case 2:
              // Gives 1024 to 65535, each beyond the page.
              value =
                  static_cast<std::uint16_t>(kTemplatePageSize + pick(0x10000 - kTemplatePageSize));
              break;
            case 3:
              // Gives 0 to 7, inside the header at the page's start.
              value = static_cast<std::uint16_t>(pick(8));
              break;
            default:
              value = static_cast<std::uint16_t>(pick(0x10000));
          }
          with.push_back(static_cast<std::uint8_t>(value >> 8));
          with.push_back(static_cast<std::uint8_t>(value));
        }
        edit(pointers + 2 * cell, with);
        break;
      }
      case 4: {  // the first bytes of a cell: its sizes, rowid or child page
        if (cells == 0) {
          edit(start + pick(kTemplatePageSize), random_bytes(1 + pick(4)));
          break;
        }
        const std::size_t at = be16(bytes, pointers + 2 * pick(cells));
        // For a cell at 900 on the third page, the edit starts between 2948 and 2953. An offset
        // past the end of the file is still valid, since apply_edits wraps it.
        edit(start + std::min<std::size_t>(at, kTemplatePageSize - 1) + pick(6),
             random_bytes(1 + pick(3)));
        break;
      }
      default:  // anywhere
        edit(pick(bytes.size()), random_bytes(1 + pick(16)));
    }
  }
  return out;
}

}  // namespace bc::tests::fuzz
