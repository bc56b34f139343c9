/*
 * Hands out transfer ids and keeps two process-wide tables, reserved receive ids and running
 * waiters, each behind its own mutex. Both tables are created on first use and never deleted, so a
 * thread still running at exit finds them intact.
 */
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {

namespace {
std::atomic<std::uint64_t> NEXT_SHARE_ID{1};
}  // namespace

std::uint64_t next_share_id() { return NEXT_SHARE_ID.fetch_add(1); }

namespace {
struct ReservedReceiveIds {
  std::mutex mutex;
  std::set<std::uint64_t> ids;  // guarded by mutex
};
ReservedReceiveIds& reserved_receive_ids() {
  static ReservedReceiveIds* reserved = new ReservedReceiveIds();  // used until exit
  return *reserved;
}
}  // namespace

std::uint64_t reserve_receive_id() {
  const std::uint64_t id = next_share_id();
  auto& reserved = reserved_receive_ids();
  std::lock_guard lock(reserved.mutex);
  reserved.ids.insert(id);
  return id;
}

bool take_reserved_receive_id(std::uint64_t id) {
  auto& reserved = reserved_receive_ids();
  std::lock_guard lock(reserved.mutex);
  // Lookup and removal are one step under the lock: if two callers pass id 7, one erases 1 entry
  // and gets true, the other erases 0 and gets false.
  return reserved.ids.erase(id) == 1;
}

RunningSends& running_sends() {
  static RunningSends* sends = new RunningSends();  // never destroyed: waiters may outlive exit
  return *sends;
}

void register_running_send(std::int64_t history_id, WaiterHandle handle) {
  auto& sends = running_sends();
  std::lock_guard lock(sends.mutex);
  sends.waiters.insert_or_assign(history_id, std::move(handle));
}

void prune_running_sends() {
  auto& sends = running_sends();
  std::lock_guard lock(sends.mutex);
  std::erase_if(sends.waiters, [](const auto& entry) { return entry.second.is_finished(); });
}

bool abort_running_send(std::int64_t history_id) {
  std::optional<WaiterHandle> removed;
  {
    auto& sends = running_sends();
    std::lock_guard lock(sends.mutex);
    auto it = sends.waiters.find(history_id);
    if (it == sends.waiters.end()) return false;
    removed.emplace(std::move(it->second));
    sends.waiters.erase(it);
  }
  // Runs after the table lock is released, because abort can block on the task's own mutex and
  // would otherwise stall registering and pruning.
  removed->abort();
  return true;
}

}  // namespace bc::desktop::commands
