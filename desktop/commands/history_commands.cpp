/*
 * Answers the page's requests on stored transfers: listing, payloads, archiving, restoring, moving
 * the files and cancelling. Row listings and state changes go through core::ops, which needs no
 * database path from here, while payloads and moves look the path up first and pass it to
 * core::history. Engine errors leave through history_engine_failure. Only cancel_transfer uses the
 * context: it stops the live share and the running send before it changes the stored row.
 */
#include "desktop/commands/history_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"
#include "core/fm/fm_ops.hpp"
#include "core/history/history_listing.hpp"
#include "core/history/transfers.hpp"
#include "core/ops/shell_ops.hpp"
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;
using core::engine::fail;
using core::engine::Result;

namespace fs = std::filesystem;

namespace {

BodyResult history_engine_failure(EngineError error) {
  return std::unexpected(BodyError(std::move(error)));
}

std::string bool_json(bool value) { return value ? "true" : "false"; }

}  // namespace

BodyResult list_history(Context&, const Args& args) {
  prune_running_sends();
  auto rows = core::ops::load_history(args.u32(0));
  if (!rows) return history_engine_failure(std::move(rows.error()));
  return core::history::write_history_row_json(*rows);
}

BodyResult list_archived_history(Context&, const Args& args) {
  auto rows = core::ops::load_archived_history(args.u32(0));
  if (!rows) return history_engine_failure(std::move(rows.error()));
  return core::history::write_history_row_json(*rows);
}

BodyResult history_payloads(Context&, const Args& args) {
  auto db = core::engine::history_db_path();
  if (!db) return history_engine_failure(std::move(db.error()));
  auto items = core::history::transfer_payload_items(*db, args.i64(0));
  if (!items) return history_engine_failure(std::move(items.error()));
  return core::history::write_payload_items_json(*items);
}

BodyResult archive_history(Context&, const Args& args) {
  auto changed = core::ops::archive_transfer_by_id(args.i64(0));
  if (!changed) return history_engine_failure(std::move(changed.error()));
  // False is an ordinary answer meaning that the engine changed nothing; only a failure of the
  // engine is a rejection.
  return bool_json(*changed);
}

BodyResult restore_history(Context&, const Args& args) {
  auto changed = core::ops::restore_transfer_by_id(args.i64(0));
  if (!changed) return history_engine_failure(std::move(changed.error()));
  return bool_json(*changed);
}

BodyResult move_history(Context&, const Args& args) {
  const std::int64_t id = args.i64(0);
  const fs::path dest(args.text(1));
  auto db = core::engine::history_db_path();
  if (!db) return history_engine_failure(std::move(db.error()));
  auto stored = core::history::transfer_path(*db, id);
  if (!stored) return history_engine_failure(std::move(stored.error()));
  const fs::path old_path(*stored);
  std::error_code ec;
  // With an error code exists does not throw, and a path that cannot be examined counts as gone as
  // well. It follows links, so a link whose target is missing is also reported as gone.
  if (!fs::exists(old_path, ec)) return history_engine_failure(EngineError::message(kTransferGone));
  // The file manager's move: a link is moved itself, and another mount is reached by copying.
  auto moved = core::fm::move_entry(old_path, dest);
  if (!moved) return history_engine_failure(std::move(moved.error()));
  // The row is changed only after the move succeeded, so a failed move leaves it at the old path.
  // It records the path the engine returned and not dest, which is the folder, because the entry
  // may have been renamed on a clash.
  if (auto recorded =
          core::history::relocate_transfer(*db, id, core::engine::path_from_text(*moved));
      !recorded)
    return history_engine_failure(std::move(recorded.error()));
  return nlohmann::json(*moved).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Stops the running share whose send is the row `id`, as stop_share does; true when there was one.
bool stop_share_of_row(Shares* shares, std::int64_t id) {
  if (!shares) return false;
  std::lock_guard lock(shares->mutex);
  auto it = std::find_if(shares->running.begin(), shares->running.end(), [id](const auto& entry) {
    return entry.second.pending && entry.second.history_id == id;
  });
  if (it == shares->running.end()) return false;
  // Released while the lock is held, as stop_share releases it.
  shares->running.erase(it);
  return true;
}

}  // namespace

BodyResult cancel_transfer(Context& context, const Args& args) {
  const std::int64_t id = args.i64(0);
  // Both results are stored first instead of being chained with ||, which would skip the abort
  // once a share was found. The answer is true if any of the three steps had something to stop or
  // change.
  const bool had_share = stop_share_of_row(context.shares, id);
  const bool had_waiter = abort_running_send(id);
  auto changed = core::ops::cancel_transfer_by_id(id);
  if (!changed) return history_engine_failure(std::move(changed.error()));
  return bool_json(had_share || had_waiter || *changed);
}

}  // namespace bc::desktop::commands
