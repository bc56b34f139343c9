#include "desktop/shell/background_tasks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/cloud/cloud_test_support.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/files/file_index.hpp"
#include "core/files/name_search.hpp"
#include "core/history/history_listing.hpp"
#include "core/history/live_transfers.hpp"
#include "core/history/transfers.hpp"

namespace bc::desktop::shell {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class WakeHeartbeatTest : public core::cloud::testing::CloudTest {
 protected:
  std::size_t registrations() const { return fake_.count("POST", "/v1/push/register"); }

  // Runs the loop with a short pause until `done` holds (or 20 s pass), then stops it.
  bool run_heartbeat_until(std::function<bool()> done) {
    auto until = [done]() -> asio::awaitable<bool> {
      for (int i = 0; i < 2000; ++i) {
        if (done()) co_return true;
        co_await core::engine::sleep_for(10ms);
      }
      co_return false;
    };
    auto both = [until]() -> asio::awaitable<bool> {
      auto outcome = co_await (wake_heartbeat_loop(30ms) || until());
      co_return outcome.index() == 1 && std::get<1>(outcome);
    };
    return core::engine::block_on(both());
  }
};

TEST_F(WakeHeartbeatTest, RegistersAtOnceAndAgainAfterEachPause) {
  enroll();
  EXPECT_TRUE(run_heartbeat_until([this] { return registrations() >= 3; }));
}

TEST_F(WakeHeartbeatTest, FailuresOnlyWaitForTheNextTurn) {
  // Refusals and a cut answer, then the service answers again.
  fake_.inject("POST", "/v1/push/register", bc::tests::Fault{.status = 503, .times = 2});
  fake_.inject("POST", "/v1/push/register", bc::tests::Fault{.cut_body = true});
  enroll();
  EXPECT_TRUE(run_heartbeat_until([this] { return registrations() >= 5; }));
}

// A transfer a killed run left "active" is stopped at start-up, before anything lists the history.
TEST_F(WakeHeartbeatTest, TransfersOfAnEarlierRunAreStoppedAtStartUp) {
  auto db = core::engine::history_db_path();
  ASSERT_TRUE(db);
  auto id = core::history::insert_transfer(*db, "receive", "x.bin", "/in/x.bin", "00", 0);
  ASSERT_TRUE(id);
  // Not a transfer of this process: one an earlier run inserted.
  core::history::mark_transfer_ended(*db, *id);
  stop_leftover_transfers_at_start(*db);
  auto rows = core::history::query_history(*db, 10, false);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().status, "stopped");
  EXPECT_EQ(rows->front().error, "app closed before transfer finished");
}

// A file index written before the name index existed gets it at start, without the caller waiting.
TEST_F(WakeHeartbeatTest, AFileIndexWithoutItsNameIndexGetsItAtStart) {
  auto path = core::engine::history_db_path();
  ASSERT_TRUE(path);
  {
    auto db = core::files::open_files_db(*path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO indexed_files (path, name, size, modified_at, root) "
                    "VALUES ('/r/report.pdf', 'report.pdf', 5000, 1, '/r')"));
    EXPECT_FALSE(core::files::name_search_ready(*db).value_or(true));
  }
  ASSERT_EQ(start_name_search_build(*path).wait_for(60s), std::future_status::ready);
  auto db = core::files::open_files_db(*path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(core::files::name_search_ready(*db).value_or(false));
  auto hits = core::files::search_indexed_files(*path, "port", 40, core::files::SearchWay::index);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().path, "/r/report.pdf");
}

// A name index whose structure record was zeroed (every page sound, every search by it empty) is
// found by the start's job and built again, and then finds what the scan finds.
TEST_F(WakeHeartbeatTest, ADamagedNameIndexIsBuiltAgainAtStart) {
  auto path = core::engine::history_db_path();
  ASSERT_TRUE(path);
  {
    auto db = core::files::open_files_db(*path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO indexed_files (path, name, size, modified_at, root) "
                    "VALUES ('/r/report.pdf', 'report.pdf', 5000, 1, '/r')"));
  }
  ASSERT_TRUE(core::files::build_name_search(*path).value_or(false));
  {
    auto db = core::files::open_files_db(*path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE indexed_files_search_data SET block = zeroblob(length(block)) "
                         "WHERE id = 10"));
  }
  auto found = [&] {
    auto hits = core::files::search_indexed_files(*path, "port", 40, core::files::SearchWay::index);
    return hits ? hits->size() : 0;
  };
  ASSERT_EQ(found(), 0u);
  // Waited for as the job's end, not read off the index while the job runs: a read of "ready"
  // from before its drop and a search from after it would pass for a rebuilt index.
  ASSERT_EQ(start_name_search_build(*path).wait_for(60s), std::future_status::ready);
  auto db = core::files::open_files_db(*path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(core::files::name_search_ready(*db).value_or(false));
  EXPECT_EQ(found(), 1u);
  EXPECT_TRUE(core::files::check_name_search(*path).value_or(false));
}

}  // namespace
}  // namespace bc::desktop::shell
