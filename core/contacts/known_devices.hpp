// The devices this one knows, for the endpoint's admission of incoming connections: every row of
// the contacts table, of either kind (a contact, or one of the user's own other devices).
//
// The endpoint asks once per incoming connection, on its strand, where nothing may wait on the
// database. So contains() answers from a copy of the table's canonical ids. The contacts writers
// (upsert_contact, the deletes, the account syncs) call contacts_changed() once their write is
// done, which reads the table again into every copy made with watched_known_devices(): a device
// added is known when the call that added it returns. As a backstop for any other write, a copy
// older than kKnownDevicesFresh (or the age given) is read again on the blocking pool when asked,
// the asking call answering from it still.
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
#include <vector>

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
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  const std::filesystem::path db_path_;
  const std::chrono::milliseconds fresh_;
  std::mutex mutex_;
  std::unordered_set<std::string> ids_;              // guarded by mutex_
  std::chrono::steady_clock::time_point read_at_{};  // guarded by mutex_: the copy's age
  bool refreshing_ = false;                          // guarded by mutex_: one refresh at a time
  bool failing_ = false;                             // guarded by mutex_: the last read failed
};

// A KnownDevices of `db_path` that contacts_changed() keeps current, read once now (blocking).
std::shared_ptr<KnownDevices> watched_known_devices(std::filesystem::path db_path);

// Reads the table of `db_path` again into every watched KnownDevices of that path (blocking, on
// the caller's thread; the writers run on the blocking pool).
void contacts_changed(const std::filesystem::path& db_path);

}  // namespace bc::core::contacts
