/*
 * Keeps two maps behind one mutex: by_hash leads from a content hash to a history id, and entries
 * from that id to its progress. Reports that know only the hash go through both maps, while calls
 * that know the id go straight to entries. progress_begin() fills both and progress_end() clears
 * them.
 */
#include "core/transfer/send_progress.hpp"

#include <mutex>
#include <unordered_map>

namespace bc::core::transfer {
namespace {

// Lets the hash map be searched with a string_view without building a string per report.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct Registry {
  std::mutex mutex;
  // Searching by string_view needs both the transparent hash and std::equal_to<>; with either one
  // missing, find(hash) would not compile.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> by_hash;
  std::unordered_map<std::int64_t, SendProgress> entries;
};

Registry& SEND_PROGRESS() {
  static Registry registry;
  return registry;
}

}  // namespace

void progress_begin(std::int64_t history_id, std::string_view hash, std::uint64_t total) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  auto it = r.by_hash.find(hash);
  if (it != r.by_hash.end())
    it->second = history_id;
  else
    r.by_hash.emplace(std::string(hash), history_id);
  r.entries.insert_or_assign(history_id, SendProgress{"preparing", history_id, 0, total});
}

void progress_advance(std::string_view hash, std::uint64_t offset) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  auto id = r.by_hash.find(hash);
  if (id == r.by_hash.end()) return;
  auto entry = r.entries.find(id->second);
  // A mapping can outlive its entry, for instance when progress_end() was given a different hash
  // than progress_begin().
  if (entry == r.entries.end()) return;
  auto& p = entry->second;
  if (p.phase != "sending") p.phase = "sending";
  // With total 100 and 40 already counted, offset 10 gives max(40, 10) = 40 and offset 500 gives
  // max(40, 100) = 100.
  p.transferred = std::max(p.transferred, std::min(offset, p.total));
}

void progress_set_phase(std::int64_t history_id, std::string_view phase) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  auto entry = r.entries.find(history_id);
  if (entry != r.entries.end()) entry->second.phase.assign(phase);
}

void progress_end(std::int64_t history_id, std::string_view hash) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  r.entries.erase(history_id);
  auto it = r.by_hash.find(hash);
  if (it != r.by_hash.end() && it->second == history_id) r.by_hash.erase(it);
}

std::optional<SendProgress> progress_get(std::int64_t history_id) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  auto entry = r.entries.find(history_id);
  if (entry == r.entries.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller never reads an entry that another
  // thread is changing.
  return entry->second;
}

std::optional<std::int64_t> progress_history_id(std::string_view hash) {
  auto& r = SEND_PROGRESS();
  std::lock_guard lock(r.mutex);
  auto it = r.by_hash.find(hash);
  if (it == r.by_hash.end()) return std::nullopt;
  return it->second;
}

}  // namespace bc::core::transfer
