// The devices this one knows, for the endpoint's admission of incoming connections: every row of
// the contacts table, of either kind (a contact, or one of the user's own other devices).
//
// The endpoint asks once per incoming connection, on its strand, where nothing may wait on the
// database. So contains() answers from a copy of the table's canonical ids; a copy older than
// kKnownDevicesFresh (or the age given) is read again on the blocking pool, and the call that
// finds it old answers from it still. A row added or removed is seen within about that long.
//
// Thread: any. Lifetime: refreshes hold a reference, so the object outlives them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace bc::core::contacts {

inline constexpr std::chrono::milliseconds kKnownDevicesFresh{1000};

class KnownDevices : public std::enable_shared_from_this<KnownDevices> {
 public:
  explicit KnownDevices(std::filesystem::path db_path,
                        std::chrono::milliseconds fresh = kKnownDevicesFresh)
      : db_path_(std::move(db_path)), fresh_(fresh) {}

  // Reads the table now (blocking); with no database file yet there are no known devices. A
  // failed read keeps the copy there was, says so on stderr (once until a read succeeds), and is
  // tried again once the copy is old.
  void refresh();
  // Whether `canonical_id` (64 lower-case hex digits) names a known device, from the copy.
  bool contains(std::string_view canonical_id);

 private:
  const std::filesystem::path db_path_;
  const std::chrono::milliseconds fresh_;
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;              // guarded by mutex_
  std::chrono::steady_clock::time_point read_at_{};  // guarded by mutex_: the copy's age
  bool refreshing_ = false;                          // guarded by mutex_: one refresh at a time
  bool failing_ = false;                             // guarded by mutex_: the last read failed
};

}  // namespace bc::core::contacts
