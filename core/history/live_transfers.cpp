#include "core/history/live_transfers.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace bc::core::history {
namespace {

struct LiveRows {
  std::mutex mutex;
  std::set<std::pair<std::string, std::int64_t>> rows;  // guarded by mutex
};

LiveRows& live_rows() {
  static LiveRows rows;
  return rows;
}

// One spelling per file, whichever relative or absolute form a caller passes.
std::string file_key(const std::filesystem::path& db_path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(db_path, ec);
  return (ec ? db_path : absolute).lexically_normal().native();
}

}  // namespace

void mark_transfer_live(const std::filesystem::path& db_path, std::int64_t id) {
  auto key = std::make_pair(file_key(db_path), id);
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  live.rows.insert(std::move(key));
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

std::string live_transfer_ids_json(const std::filesystem::path& db_path) {
  const std::string file = file_key(db_path);
  std::string out = "[";
  LiveRows& live = live_rows();
  std::lock_guard lock(live.mutex);
  for (auto it = live.rows.lower_bound({file, INT64_MIN});
       it != live.rows.end() && it->first == file; ++it) {
    if (out.size() > 1) out += ',';
    out += std::to_string(it->second);
  }
  out += ']';
  return out;
}

}  // namespace bc::core::history
