#include "desktop/commands/history_commands.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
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

BodyResult engine_failure(EngineError error) {
  return std::unexpected(BodyError(std::move(error)));
}

std::string bool_json(bool value) { return value ? "true" : "false"; }

bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Moves `source` into `folder` under a free name, never replacing anything there.
Result<fs::path> move_entry(const fs::path& source, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("destination is not a folder");
  const fs::path from = fs::weakly_canonical(fs::absolute(source, ec), ec);
  const fs::path into = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (fs::is_directory(fs::symlink_status(from, ec))) {
    auto rel = into.lexically_relative(from);
    if (!rel.empty() && *rel.begin() != "..") return fail("cannot move a folder into itself");
  }
  const std::string name = core::engine::path_to_text(from.filename());
  if (same_device(from.parent_path(), into)) {
    return core::engine::move_to_unique_destination(from, into, name);
  }
  // Another file system: copy under a claimed name, then remove the source.
  auto claimed = fs::is_directory(fs::symlink_status(from, ec))
                     ? core::engine::create_unique_directory(into, name)
                     : core::engine::create_unique_file(into, name);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  fs::copy(from, *claimed,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  fs::remove_all(from, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  return *claimed;
}

}  // namespace

BodyResult list_history(Context&, const Args& args) {
  prune_running_sends();
  auto rows = core::ops::load_history(args.u32(0));
  if (!rows) return engine_failure(std::move(rows.error()));
  return core::history::write_history_row_json(*rows);
}

BodyResult list_archived_history(Context&, const Args& args) {
  auto rows = core::ops::load_archived_history(args.u32(0));
  if (!rows) return engine_failure(std::move(rows.error()));
  return core::history::write_history_row_json(*rows);
}

BodyResult history_payloads(Context&, const Args& args) {
  auto db = core::engine::history_db_path();
  if (!db) return engine_failure(std::move(db.error()));
  auto items = core::history::transfer_payload_items(*db, args.i64(0));
  if (!items) return engine_failure(std::move(items.error()));
  return core::history::write_payload_items_json(*items);
}

BodyResult archive_history(Context&, const Args& args) {
  auto changed = core::ops::archive_transfer_by_id(args.i64(0));
  if (!changed) return engine_failure(std::move(changed.error()));
  return bool_json(*changed);
}

BodyResult restore_history(Context&, const Args& args) {
  auto changed = core::ops::restore_transfer_by_id(args.i64(0));
  if (!changed) return engine_failure(std::move(changed.error()));
  return bool_json(*changed);
}

BodyResult move_history(Context&, const Args& args) {
  const std::int64_t id = args.i64(0);
  const fs::path dest(args.text(1));
  auto db = core::engine::history_db_path();
  if (!db) return engine_failure(std::move(db.error()));
  auto stored = core::history::transfer_path(*db, id);
  if (!stored) return engine_failure(std::move(stored.error()));
  const fs::path old_path(*stored);
  std::error_code ec;
  if (!fs::exists(old_path, ec)) return engine_failure(EngineError::message(kTransferGone));
  auto moved = move_entry(old_path, dest);
  if (!moved) return engine_failure(std::move(moved.error()));
  if (auto recorded = core::history::relocate_transfer(*db, id, *moved); !recorded)
    return engine_failure(std::move(recorded.error()));
  return nlohmann::json(core::engine::path_to_text(*moved))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BodyResult cancel_transfer(Context&, const Args& args) {
  const std::int64_t id = args.i64(0);
  const bool had_waiter = abort_running_send(id);
  auto changed = core::ops::cancel_transfer_by_id(id);
  if (!changed) return engine_failure(std::move(changed.error()));
  return bool_json(had_waiter || *changed);
}

}  // namespace bc::desktop::commands
