#include "core/history/name_claims.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/engine/data_dir.hpp"
#include "core/engine/db.hpp"
#include "core/engine/test_support.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/transfers.hpp"

namespace bc::core::history {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDataDir;
using engine::testing::write_file;

// Claims `name` in `folder` in a child process that then ends at once, as a receive killed while
// it held the name leaves it: recorded, and held by no running receive.
void claim_and_die(const fs::path& folder, const std::string& name, bool as_folder) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claimed = claim_receive_name(folder, name, as_folder);
    ::_exit(claimed && claimed->filename() == name ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::int64_t recorded_claims(const fs::path& db_path) {
  auto db = engine::Database::open(db_path);
  if (!db) return -1;
  auto count = db->prepare("SELECT count(*) FROM name_claims");
  if (!count || !count->step()) return -1;
  return count->column_int64(0).value_or(-1);
}

// What a start does with each claim a killed receive left, by what happened to it since: only a
// claim still as it was made goes.
TEST(NameClaims, AStartRemovesOnlyClaimsLeftAsTheyWereMade) {
  struct Case {
    const char* what;
    bool folder;
    std::function<void(const fs::path&)> since;
    bool removed;
  };
  const Case cases[] = {
      {"a file left as it was", false, [](const fs::path&) {}, true},
      {"a folder left as it was", true, [](const fs::path&) {}, true},
      {"a file someone wrote into", false, [](const fs::path& at) { write_file(at, "mine"); },
       false},
      {"a file written and emptied again (its time moved)", false,
       [](const fs::path& at) {
         fs::last_write_time(at, fs::last_write_time(at) + std::chrono::seconds(5));
       },
       false},
      {"a file another one took the place of", false,
       [](const fs::path& at) {
         fs::remove(at);
         write_file(at, "");
       },
       false},
      {"a folder something arrived in", true,
       [](const fs::path& at) { write_file(at / "inside.txt", "x"); }, false},
      {"a folder a receive finished into", true,
       [](const fs::path& at) {
         auto db = engine::history_db_path();
         ASSERT_TRUE(db);
         auto id = insert_transfer(*db, "receive", "empty", engine::path_to_text(at), "h", 0);
         ASSERT_TRUE(id);
         ASSERT_TRUE(finish_transfer(*db, *id, "done", std::nullopt, 0));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDataDir data;
    const fs::path folder = data.root() / "Downloads";
    fs::create_directories(folder);
    claim_and_die(folder, "movie.mkv", c.folder);
    const fs::path claimed = folder / "movie.mkv";
    ASSERT_TRUE(fs::exists(claimed));
    c.since(claimed);

    auto db = engine::history_db_path();
    ASSERT_TRUE(db);
    EXPECT_EQ(remove_abandoned_claims(*db), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(claimed), !c.removed);
    // Each claim is looked at once: the record went either way.
    EXPECT_EQ(recorded_claims(*db), 0);
  }
}

// A claim of a receive that still runs in this process stays, and goes with its receive's end.
TEST(NameClaims, ARunningReceivesClaimStaysUntilItEnds) {
  TempDataDir data;
  const fs::path folder = data.root() / "Downloads";
  fs::create_directories(folder);
  auto claimed = claim_receive_name(folder, "photos", /*as_folder=*/true);
  ASSERT_TRUE(claimed) << claimed.error().full_text();
  auto db = engine::history_db_path();
  ASSERT_TRUE(db);
  EXPECT_EQ(remove_abandoned_claims(*db), 0u);
  EXPECT_TRUE(fs::is_directory(*claimed));
  EXPECT_EQ(recorded_claims(*db), 1);
  end_receive_claim(*claimed, /*received=*/false);
  EXPECT_FALSE(fs::exists(*claimed));
  EXPECT_EQ(recorded_claims(*db), 0);
}

}  // namespace
}  // namespace bc::core::history
