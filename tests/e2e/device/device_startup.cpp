#include "tests/e2e/device/device_startup.hpp"

#include <unistd.h>

#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/files/name_search.hpp"
#include "core/history/name_claims.hpp"
#include "core/history/transfers.hpp"
#include "core/ops/history_schema.hpp"
#include "core/packages/received_packages.hpp"
#include "core/transfer/staging_folders.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::Result;

namespace {

namespace engine = core::engine;

// As the application does: staged packages are published, then the hidden folders of receives
// an earlier run left unfinished go, and the names those receives claimed.
asio::awaitable<void> republish_at_start() {
  std::size_t swept = 0;
  std::size_t claims = 0;
  auto outcome = co_await engine::run_blocking([&swept, &claims]() -> Result<std::uint64_t> {
    auto db = engine::history_db_path();
    if (!db) return std::unexpected(std::move(db.error()));
    auto published = core::packages::republish_staged_packages(*db);
    swept = core::transfer::remove_leftover_staging(*db);
    claims = core::history::remove_abandoned_claims(*db);
    return published;
  });
  if (outcome) {
    emit_event("republished", json{{"count", *outcome}});
  } else {
    emit_event("republished", json{{"error", outcome.error().full_text()}});
  }
  emit_event("leftovers_removed", json{{"count", swept}, {"claims", claims}});
}

// As the application does: the file index's name index is checked, dropped when damaged, and
// made or completed. Its outcome goes out as the event "name_index" {"sound", "ready"} (the check
// found it sound or absent; it is complete), or {"error"}.
asio::awaitable<void> name_index_at_start() {
  bool sound = true;
  auto ready = co_await engine::run_blocking([&sound]() -> Result<bool> {
    auto db = engine::history_db_path();
    if (!db) return std::unexpected(std::move(db.error()));
    auto checked = core::files::check_name_search(*db);
    if (!checked) return std::unexpected(std::move(checked.error()));
    sound = *checked;
    return core::files::build_name_search(*db);
  });
  if (ready) {
    emit_event("name_index", json{{"sound", sound}, {"ready", *ready}});
  } else {
    emit_event("name_index", json{{"error", ready.error().full_text()}});
  }
}

}  // namespace

void start_device() {
  // As the application does before anything opens it: a damaged history database is set aside.
  if (auto db = engine::history_db_path()) (void)core::ops::check_history_at_start(*db);
  run_startup_steps();
  // As the application does before anything of its own can run: rows an earlier (killed) run left
  // "active" are stopped.
  if (auto db = engine::history_db_path()) core::history::run_stop_leftover_transfers_once(*db);
  engine::spawn(republish_at_start);
  engine::spawn(name_index_at_start);
  auto dir = engine::data_dir();
  emit_event("ready", json{{"pid", static_cast<std::int64_t>(::getpid())},
                           {"data_dir", dir ? dir->string() : std::string()}});
}

}  // namespace bc::tests::device
