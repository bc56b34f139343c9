#include "core/engine/damaged_databases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/engine/damaged_databases_internal.hpp"
#include "core/engine/database_header.hpp"
#include "platform/free_space.hpp"
#include "platform/no_replace.hpp"
#include "platform/set_aside.hpp"

namespace bc::core::engine {

namespace {

using damaged::is_damaged;
using damaged::file_size_or_zero;
using damaged::schema_reads;
using damaged::shown_size;
using damaged::with_marks;

// The damaged file stays where it is, and the user is told why it was not rebuilt.
Result<std::optional<std::filesystem::path>> leave_in_place(const std::filesystem::path& db,
                                                            std::string notice,
                                                            std::string_view why) {
  add_startup_notice(notice);
  return fail(EngineError::formatted("the damaged {} was left in place: {}", {db.string(), why}));
}

}  // namespace

Result<std::optional<std::filesystem::path>> check_history_db_at_start(
    const std::filesystem::path& db, const SalvageLimits& limits, const ExpectedSchema& expected) {
  struct stat st;
  if (::lstat(db.c_str(), &st) != 0) return std::nullopt;
  // SQLite opens what a link names: that file is the one checked, set aside and rebuilt, in its
  // own folder, and the link goes on naming the history.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(db, ec);
    if (ec || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return check_history_db_at_start(target, limits, expected);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (!is_damaged(db, expected)) return std::nullopt;

  std::optional<std::vector<SalvagedTable>> salvaged;
  // Built beside it under a name of its own and moved in only when whole, replacing nothing.
  const auto fresh = std::filesystem::path(db.string() + ".salvage-" + std::to_string(::getpid()));
  // A header put right makes a file SQLite could not read readable again: the salvage reads a
  // copy of it with its header put right, which takes as much room again.
  const bool header_put_right = repaired_header(db).has_value();
  if (header_put_right || schema_reads(db)) {
    // The copy may take about as much as the damaged file and its log hold; without that room
    // the file stays as it is, so that a later start, with room, still finds everything in it.
    const std::uint64_t held = file_size_or_zero(db) + file_size_or_zero(db.string() + "-wal");
    const std::uint64_t needed = held * (header_put_right ? 2 : 1) + kSalvageMargin;
    const auto free = platform::free_space(db.parent_path());
    if (free && *free < needed) {
      return leave_in_place(db,
                            with_marks(kHistoryNoRoomNotice, {{"{free}", shown_size(*free)},
                                                              {"{needed}", shown_size(needed)},
                                                              {"{}", db.string()}}),
                            "the disk is full");
    }
    auto copied = salvage_database(db, fresh, limits, expected);
    if (!copied && !copied.error().unreadable) {
      if (copied.error().disk_full) {
        const auto now_free = platform::free_space(db.parent_path());
        return leave_in_place(
            db,
            with_marks(kHistoryNoRoomNotice, {{"{free}", shown_size(now_free.value_or(0))},
                                              {"{needed}", shown_size(needed)},
                                              {"{}", db.string()}}),
            "the disk is full");
      }
      return leave_in_place(db,
                            with_marks(kHistoryNotRebuiltNotice,
                                       {{"{reason}", copied.error().detail}, {"{}", db.string()}}),
                            copied.error().detail);
    }
    if (copied) salvaged = std::move(*copied);
  }

  auto aside = platform::set_aside_damaged_database(db);
  if (!aside) {
    std::error_code ec;
    if (salvaged) std::filesystem::remove(fresh, ec);
    return fail(EngineError::formatted(
        "cannot set the damaged {} aside: {}",
        {db.string(), std::error_code(aside.error(), std::system_category()).message()}));
  }
  if (salvaged && platform::move_no_replace(fresh, db) != 0) {
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    salvaged.reset();
  }
  add_startup_notice(salvaged ? salvage_notice(*salvaged, *aside)
                              : notice_text(kHistoryDamagedNotice, *aside));
  return std::optional<std::filesystem::path>(*aside);
}

}  // namespace bc::core::engine
