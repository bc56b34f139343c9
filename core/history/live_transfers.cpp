/*
 * Keeps, in this process's memory only, which transfers are running, keyed by database file and
 * row id, with one mutex guarding the map. A transfer is entered at its start with both the
 * wall-clock time and the time since boot, so its end time can be derived from the elapsed time
 * even if the clock is changed meanwhile. Ask for the end time before marking the transfer ended,
 * because the start is forgotten then.
 */
#include "core/history/live_transfers.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "core/engine/unix_now.hpp"

namespace bc::core::history {
namespace {

struct Start {
  std::int64_t started_at = 0;
  std::chrono::nanoseconds since_boot{0};  // engine::since_boot() at the start
};

struct LiveRows {
  std::mutex mutex;
  std::map<std::pair<std::string, std::int64_t>, Start> rows;  // guarded by mutex
};

LiveRows& live_rows() {
  static LiveRows rows;
  return rows;
}

// One spelling per file, whichever relative or absolute form a caller passes.
std::string file_key(const std::filesystem::path& db_path) {
  // With the error code nothing is thrown for a failure; the path is then used as given, only
  // normalised. Symbolic links are not resolved.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(db_path, ec);
  return (ec ? db_path : absolute).lexically_normal().native();
}

}  // namespace

void mark_transfer_live(const std::filesystem::path& db_path, std::int64_t id,
                        std::int64_t started_at) {
  auto key = std::make_pair(file_key(db_path), id);
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  // Marking the same row again replaces its start.
  live.rows[std::move(key)] = Start{started_at, engine::since_boot()};
}

void mark_transfer_ended(const std::filesystem::path& db_path, std::int64_t id) {
  auto key = std::make_pair(file_key(db_path), id);
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  live.rows.erase(key);
}

bool is_transfer_live(const std::filesystem::path& db_path, std::int64_t id) {
  auto key = std::make_pair(file_key(db_path), id);
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  return live.rows.contains(key);
}

std::int64_t transfer_end_time(const std::filesystem::path& db_path, std::int64_t id) {
  auto key = std::make_pair(file_key(db_path), id);
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  auto it = live.rows.find(key);
  if (it == live.rows.end()) return engine::unix_now();
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(engine::since_boot() -
                                                                    it->second.since_boot);
  // A start at 1000 and 65.9 seconds of running give 1065, as the cast drops the fraction. The end
  // never lies before the start.
  return it->second.started_at + std::max<std::int64_t>(0, ran.count());
}

std::string live_transfer_ids_json(const std::filesystem::path& db_path) {
  const std::string file = file_key(db_path);
  std::string out = "[";
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  // The smallest possible id finds the file's first entry; its rows are adjacent, so ids come out
  // ascending, as in [3,7].
  for (auto it = live.rows.lower_bound({file, INT64_MIN});
       it != live.rows.end() && it->first.first == file; ++it) {
    if (out.size() > 1) out += ',';
    out += std::to_string(it->first.second);
  }
  out += ']';
  return out;
}

}  // namespace bc::core::history
