#include "core/files/name_search.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/engine/damaged_databases.hpp"
#include "core/files/file_index.hpp"
#include "core/history/testing.hpp"

namespace bc::core::files {
namespace {

namespace fs = std::filesystem;
using history::testing::raw_db;
using history::testing::sql;
using history::testing::sql_int;
using history::testing::TempDir;

// Names that tell a search that folds or escapes differently from the scan: ASCII in mixed case,
// letters that have a case outside ASCII (which the scan does not fold), the three characters the
// pattern must take literally, a quote (the index's own quoting), spaces, and long names.
const std::vector<std::string>& fixture_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {
        "Report.pdf",
        "REPORT-final.PDF",
        "my report 2024.docx",
        "rePort_draft.txt",
        "école.txt",
        "ÉCOLE.txt",
        "Straße.md",
        "STRASSE.md",
        "ΣΟΦΙΑ σοφια.txt",
        "σοφια.txt",
        "photo 📷 holiday.jpg",
        "50% off.pdf",
        "500 off.pdf",
        "a%b.txt",
        "axb.txt",
        "a_b.txt",
        "a-b.txt",
        "back\\slash.txt",
        "back/slash.txt",
        "backXslash.txt",
        "say \"hi\".txt",
        "say 'hi'.txt",
        "  spaced  name .txt",
        "%_\\.bin",
        "x%_\\y.bin",
        "abc",
        "ab",
        "ABC.abc.Abc",
        std::string(300, 'n') + "needle" + std::string(300, 'n') + ".txt",
        std::string(200, 'q') + ".txt",
    };
    // Many rows that share pieces, most of them at the same time, so order among equal times and
    // the step from the index to the scan (a piece in very many names) are both exercised.
    for (int i = 0; i < 12000; ++i) {
      out.push_back("scan_" + std::to_string(i) + (i % 3 == 0 ? ".PDF" : ".pdf"));
    }
    return out;
  }();
  return names;
}

// Rows as the walk would have stored them, written straight into the table.
void store_rows(const fs::path& db_path, const std::vector<std::string>& names, int first_time) {
  auto db = open_files_db(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().full_text();
  auto tx = db->begin();
  ASSERT_TRUE(tx.has_value());
  int i = 0;
  for (const auto& name : names) {
    // Times repeat (every seven rows share one), as files copied together do.
    const int time = first_time + (i++ % 7);
    sql(*db,
        "INSERT INTO indexed_files (path, name, size, modified_at, root) "
        "VALUES (?1, ?2, 5000, ?3, '/r')",
        "/r/" + std::to_string(first_time) + "/" + std::to_string(i) + "/" + name, name, time);
  }
  ASSERT_TRUE(tx->commit().has_value());
}

std::vector<std::string> hit_paths(const fs::path& db_path, std::string_view query,
                                   std::uint32_t limit, SearchWay way) {
  auto hits = search_indexed_files(db_path, query, limit, way);
  EXPECT_TRUE(hits.has_value()) << query << ": " << (hits ? "" : hits.error().full_text());
  std::vector<std::string> out;
  if (hits) {
    for (const auto& hit : *hits) out.push_back(hit.path);
  }
  return out;
}

const std::vector<std::string>& fixture_queries() {
  static const std::vector<std::string> queries = {
      "report", "REPORT", "rEpOrT", " report ", "port_", "ort-f", "école", "ÉCOLE", "cole",
      "Straße", "STRASSE", "strasse", "ße.", "σοφια", "ΣΟΦΙΑ", "οφι", "📷 h", "photo 📷",
      "50%", "0% ", "a%b", "a_b", "%_\\", "%_", "_\\", "x%_", "back\\slash", "k\\s", "\\sl",
      "\"hi\"", "y \"h", "'hi'", "  spaced  name ", "d  n", "abc", "ABC", "bc.", "needle",
      std::string(40, 'n') + "needle" + std::string(40, 'n'), std::string(150, 'q'),
      std::string(201, 'q'), "scan_1", "scan_11", "SCAN_119", "_11", ".pdf", ".PDF", "pdf", "n_",
      "nomatch", "zzz", "", "   ", "ab", "a", "%", "_", "\\", "\"", "xy"};
  return queries;
}

TEST(NameSearch, TheIndexAnswersEveryQueryAsTheScanDoes) {
  TempDir dir;
  store_rows(dir.db(), fixture_names(), 1'700'000'000);
  auto built = build_name_search(dir.db());
  ASSERT_TRUE(built.has_value()) << built.error().full_text();
  ASSERT_TRUE(*built);

  for (const std::uint32_t limit : {1u, 40u, 1000u}) {
    for (const auto& query : fixture_queries()) {
      SCOPED_TRACE("query \"" + query + "\", limit " + std::to_string(limit));
      const auto scanned = hit_paths(dir.db(), query, limit, SearchWay::scan);
      EXPECT_EQ(hit_paths(dir.db(), query, limit, SearchWay::index), scanned);
      EXPECT_EQ(hit_paths(dir.db(), query, limit, SearchWay::automatic), scanned);
    }
  }
  // The table holds what tells the ways apart: hits beyond ASCII case are not folded, and the
  // literal characters match only themselves.
  EXPECT_EQ(hit_paths(dir.db(), "ÉCOLE", 40, SearchWay::index).size(), 1u);
  EXPECT_EQ(hit_paths(dir.db(), "a_b", 40, SearchWay::index).size(), 1u);
  EXPECT_EQ(hit_paths(dir.db(), "report", 40, SearchWay::index).size(), 4u);
  EXPECT_EQ(hit_paths(dir.db(), "scan_1", 40, SearchWay::index).size(), 40u);
}

TEST(NameSearch, TheIndexFollowsEveryWriteAndABuildCutShortGoesOn) {
  TempDir dir;
  std::vector<std::string> first(fixture_names().begin(), fixture_names().begin() + 40);
  store_rows(dir.db(), first, 1'700'000'000);

  // Two steps of five rows, then writes while the build is unfinished: removals and renames on
  // both sides of how far it got, new rows, and a folder indexed and forgotten.
  auto partial = build_name_search(dir.db(), 5, 2);
  ASSERT_TRUE(partial.has_value()) << partial.error().full_text();
  EXPECT_FALSE(*partial);
  {
    auto db = raw_db(dir.db());
    EXPECT_EQ(sql_int(db, "SELECT built_upto FROM indexed_files_search_state"), 10);
  }
  auto check = [&](const std::string& when) {
    for (const auto& query : fixture_queries()) {
      SCOPED_TRACE(when + ": query \"" + query + "\"");
      EXPECT_EQ(hit_paths(dir.db(), query, 40, SearchWay::automatic),
                hit_paths(dir.db(), query, 40, SearchWay::scan));
    }
  };
  auto write_around = [&](int round) {
    auto db = open_files_db(dir.db());
    ASSERT_TRUE(db.has_value());
    sql(*db, "DELETE FROM indexed_files WHERE rowid IN (3, 17)");
    sql(*db, "UPDATE indexed_files SET name = 'renamed report ' || rowid WHERE rowid IN (4, 18)");
    sql(*db, "INSERT OR REPLACE INTO indexed_files (path, name, size, modified_at, root) "
             "SELECT path, 'replaced école', size, modified_at, root FROM indexed_files "
             "WHERE rowid IN (6, 20)");
    std::vector<std::string> more = {"new report " + std::to_string(round), "a_b again"};
    store_rows(dir.db(), more, 1'700'000'100 + round);
  };
  write_around(1);
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder / "sub");
  for (const char* name : {"Report one.pdf", "sub/report two.pdf", "sub/ÉCOLE.txt"}) {
    std::ofstream(folder / name) << std::string(5000, 'x');
  }
  ASSERT_TRUE(reindex_root(dir.db(), folder).has_value());
  check("unfinished");

  auto rest = build_name_search(dir.db(), 5);
  ASSERT_TRUE(rest.has_value()) << rest.error().full_text();
  EXPECT_TRUE(*rest);
  check("finished");

  write_around(2);
  ASSERT_TRUE(reindex_root(dir.db(), folder).has_value());  // the same rows stored again
  ASSERT_TRUE(reindex_root(dir.db(), folder / "sub").has_value());  // a root inside a root
  check("written after");
  ASSERT_TRUE(delete_index_root(dir.db(), fs::canonical(folder).string()).has_value());
  check("forgotten");
  {
    auto db = raw_db(dir.db());
    sql(db, "INSERT INTO indexed_files_search (indexed_files_search) VALUES ('integrity-check')");
  }
}

TEST(NameSearch, ASalvageLeavesTheIndexBehindAndTheNextBuildMakesItAgain) {
  TempDir dir;
  std::vector<std::string> names(fixture_names().begin(), fixture_names().begin() + 200);
  store_rows(dir.db(), names, 1'700'000'000);
  ASSERT_TRUE(build_name_search(dir.db()).value_or(false));

  const fs::path fresh = dir.path() / "fresh.db";
  auto tables = engine::salvage_database(dir.db(), fresh);
  ASSERT_TRUE(tables.has_value()) << "the salvage failed on a database with a name index";
  for (const auto& table : *tables) {
    EXPECT_FALSE(table.name.starts_with(kNameSearchTable)) << table.name;
    if (table.name == "indexed_files") {
      EXPECT_EQ(table.rows, names.size());
    }
  }
  {
    auto db = raw_db(fresh);
    EXPECT_EQ(sql_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'indexed_files_s%'"),
              0);
  }
  // Without the index the salvaged file is searched by the scan, and written to as before.
  store_rows(fresh, {"after salvage report"}, 1'700'000'500);
  auto db = open_files_db(fresh);
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(name_search_ready(*db).value_or(true));
  ASSERT_TRUE(build_name_search(fresh).value_or(false));
  EXPECT_TRUE(name_search_ready(*db).value_or(false));
  for (const auto& query : fixture_queries()) {
    SCOPED_TRACE("query \"" + query + "\"");
    EXPECT_EQ(hit_paths(fresh, query, 40, SearchWay::index),
              hit_paths(fresh, query, 40, SearchWay::scan));
  }
}

// The ways the index's own content is damaged while every page of the file stays sound (so the
// history's quick check passes): its structure record zeroed, bytes of its leaf blocks garbled,
// the rows of its segment index gone, and its structure record garbled.
struct IndexDamage {
  const char* name;
  const char* sql;
};
const IndexDamage kIndexDamages[] = {
    {"structure record zeroed",
     "UPDATE indexed_files_search_data SET block = zeroblob(length(block)) WHERE id = 10"},
    {"leaf blocks garbled",
     "UPDATE indexed_files_search_data SET block = substr(block, 1, 20) || "
     "  x'ff00ff00a5a5' || substr(block, 27) WHERE id > 10"},
    {"segment index rows gone", "DELETE FROM indexed_files_search_idx"},
    {"structure record garbled",
     "UPDATE indexed_files_search_data SET block = substr(block, 1, 2) || x'ffffffffff' || "
     "  substr(block, 8) WHERE id = 10"},
};

void damage_index(const fs::path& db_path, const IndexDamage& damage) {
  auto db = raw_db(db_path);
  sql(db, damage.sql);
  EXPECT_EQ(sql_int(db, "SELECT count(*) FROM pragma_quick_check WHERE quick_check != 'ok'"), 0);
}

std::vector<std::string> stored_names(int count) {
  return {fixture_names().begin(), fixture_names().begin() + count};
}

// At start the index is checked in the background (FTS5's own integrity check, and a sample of the
// table's rows looked up in it): a damaged one is dropped and built again from the table, and then
// answers every query as the scan does.
TEST(NameSearch, ADamagedIndexFoundAtStartIsBuiltAgain) {
  for (const auto& damage : kIndexDamages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    store_rows(dir.db(), stored_names(3000), 1'700'000'000);
    ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
    auto sound = check_name_search(dir.db());
    ASSERT_TRUE(sound.has_value()) << sound.error().full_text();
    EXPECT_TRUE(*sound);
    damage_index(dir.db(), damage);

    auto checked = check_name_search(dir.db());
    ASSERT_TRUE(checked.has_value()) << checked.error().full_text();
    EXPECT_FALSE(*checked) << "the damage went unnoticed";
    ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
    EXPECT_TRUE(check_name_search(dir.db()).value_or(false));
    for (const auto& query : fixture_queries()) {
      SCOPED_TRACE("query \"" + query + "\"");
      EXPECT_EQ(hit_paths(dir.db(), query, 40, SearchWay::index),
                hit_paths(dir.db(), query, 40, SearchWay::scan));
    }
  }
}

// A re-index and "forget folder" never fail because of the index, nor does a search: an index
// that fails one is dropped and built again in the background, and the write goes on without it.
// Damage no write or search meets is found at the next start.
TEST(NameSearch, ADamagedIndexNeverFailsAWriteOrASearch) {
  for (const auto& damage : kIndexDamages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    store_rows(dir.db(), stored_names(3000), 1'700'000'000);
    ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
    damage_index(dir.db(), damage);

    std::vector<fs::path> folders;
    for (const char* folder_name : {"one", "two"}) {
      const fs::path folder = dir.path() / folder_name;
      fs::create_directories(folder);
      for (const char* name : {"Report one.pdf", "report two.pdf", "scan_1 copy.pdf"}) {
        std::ofstream(folder / name) << std::string(5000, 'x');
      }
      folders.push_back(folder);
    }
    auto indexed = reindex_root(dir.db(), folders[0]);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().full_text();
    EXPECT_EQ(indexed->files, 3u);
    auto forgotten = delete_index_root(dir.db(), "/r");
    ASSERT_TRUE(forgotten.has_value()) << forgotten.error().full_text();
    EXPECT_EQ(*forgotten, 3000u);
    indexed = reindex_root(dir.db(), folders[1]);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().full_text();
    for (const auto& query : fixture_queries()) {
      SCOPED_TRACE("query \"" + query + "\"");
      EXPECT_TRUE(search_indexed_files(dir.db(), query, 40).has_value());
    }
    EXPECT_EQ(hit_paths(dir.db(), "report", 40, SearchWay::scan).size(), 4u);

    wait_for_name_search_rebuilds();
    // The next start.
    ASSERT_TRUE(check_name_search(dir.db()).has_value());
    ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
    EXPECT_TRUE(check_name_search(dir.db()).value_or(false));
    for (const auto& query : fixture_queries()) {
      SCOPED_TRACE("query \"" + query + "\"");
      EXPECT_EQ(hit_paths(dir.db(), query, 40, SearchWay::index),
                hit_paths(dir.db(), query, 40, SearchWay::scan));
    }
  }
}

// An error the index gives a search (a damaged block met by the query) is answered by the scan,
// and the index is built again.
TEST(NameSearch, ASearchTheIndexFailsIsAnsweredByTheScan) {
  TempDir dir;
  store_rows(dir.db(), stored_names(3000), 1'700'000'000);
  ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
  damage_index(dir.db(), kIndexDamages[3]);
  for (const SearchWay way : {SearchWay::index, SearchWay::automatic}) {
    EXPECT_EQ(hit_paths(dir.db(), "scan_1", 40, way),
              hit_paths(dir.db(), "scan_1", 40, SearchWay::scan));
  }
  wait_for_name_search_rebuilds();
  EXPECT_TRUE(check_name_search(dir.db()).value_or(false));
  EXPECT_EQ(hit_paths(dir.db(), "scan_1", 40, SearchWay::index).size(), 40u);
}

// A pasted search text may hold U+0000, which no name holds and which the index's query language
// cannot carry: it is left out, both ways, and the search answers as for the text without it.
TEST(NameSearch, ASearchTextHoldingNulAnswersAsWithoutIt) {
  TempDir dir;
  store_rows(dir.db(), stored_names(2000), 1'700'000'000);
  ASSERT_TRUE(build_name_search(dir.db()).value_or(false));
  const std::string nul(1, '\0');
  const std::pair<std::string, std::string> cases[] = {
      {"report" + nul, "report"},
      {nul + "report", "report"},
      {"rep" + nul + "ort", "report"},
      {"scan_1" + nul + nul + "1", "scan_11"},
      {nul, ""},
      {" " + nul + " école " + nul, "école"},
      {"\"hi\"" + nul, "\"hi\""},
  };
  for (const auto& [query, without] : cases) {
    SCOPED_TRACE("query \"" + without + "\" with U+0000");
    const auto expected = hit_paths(dir.db(), without, 40, SearchWay::scan);
    for (const SearchWay way : {SearchWay::index, SearchWay::automatic, SearchWay::scan}) {
      EXPECT_EQ(hit_paths(dir.db(), query, 40, way), expected);
    }
  }
}

TEST(NameSearch, AQueryIsItsDistinctThreeCharacterPiecesQuoted) {
  EXPECT_EQ(trigram_match_query("ab"), std::nullopt);
  EXPECT_EQ(trigram_match_query("éa"), std::nullopt);  // two characters, three bytes
  EXPECT_EQ(trigram_match_query("\xff\xfe\xfd"), std::nullopt);
  EXPECT_EQ(trigram_match_query("abc"), "\"abc\"");
  EXPECT_EQ(trigram_match_query("aaaa"), "\"aaa\"");
  EXPECT_EQ(trigram_match_query("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(trigram_match_query("école"), "\"col\" AND \"ole\" AND \"éco\"");
}

}  // namespace
}  // namespace bc::core::files
