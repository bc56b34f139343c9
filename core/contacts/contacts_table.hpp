// The contacts table of history.db: the people this device may send to or accept from (kind
// 'contact') and this user's own other devices (kind 'device').
//
// Every row is keyed by its canonical id: the device's public key as 64 lower-case hex digits.
// Every operation opens its own connection through open_contacts_db, which also migrates older
// tables (added columns) and merges rows that name one device, so duplicates however they arose
// are gone after the next operation. Nothing is cached between calls.
//
// After a successful open: every row's canonical_id is set, no two rows share one, and a row's
// device_id is either an address code ("qzaddr...") or equals its canonical_id (rows whose
// reference does not read keep their trimmed text in both columns).
//
// Errors: database failures are SQLite's own texts; the messages of the operations are listed on
// each. "No matching row" is never an error (the result is false / none).
//
// Thread: any; each call has its own connection; WAL and the 5000 ms busy timeout coordinate.
#pragma once

#include <functional>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/db.hpp"
#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::contacts {

using engine::Result;

inline constexpr std::string_view kCreateContactsTable =
    "CREATE TABLE IF NOT EXISTS contacts (\n"
    "            id        INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            name      TEXT NOT NULL,\n"
    "            nickname  TEXT,\n"
    "            device_id TEXT NOT NULL UNIQUE,\n"
    "            kind      TEXT NOT NULL DEFAULT 'contact',\n"
    "            added_at  INTEGER NOT NULL\n"
    "        );";

inline constexpr std::string_view kContactKind = "contact";
inline constexpr std::string_view kDeviceKind = "device";

struct Contact {
  std::int64_t id = 0;
  // The shown name: nickname, else "@" + handle, else the stored name.
  std::string name;
  // The stored name.
  std::string device_name;
  std::optional<std::string> nickname;
  std::string device_id;
  std::string canonical_id;
  std::optional<std::string> account_id;
  std::optional<std::string> handle;
  std::string kind;
  std::int64_t added_at = 0;
};

// Opens history.db (WAL), creates or migrates the table, merges rows by canonical id and creates
// the indexes. Any failure but an ALTER of an existing column fails the open. The merge writes
// only when a group of rows changes, and then reads and writes inside one immediate transaction,
// so a concurrent write by another connection is never undone.
Result<engine::Database> open_contacts_db(const std::filesystem::path& db_path);

// Tests run `hook` inside open_contacts_db after its first read of the rows and before it writes
// a merge (where another connection's write could fall); nullptr removes it.
namespace contacts_testing {
void set_before_merge_write(std::function<void()> hook);
}  // namespace contacts_testing

// The canonical text (64 lower-case hex) of a device id or address code, or the reading error.
Result<std::string> canonical_device_id(std::string_view reference);

// Drops C0 controls, DEL and C1 controls, keeps at most 64 characters, trims white space.
// Fails with "needs a name" when nothing is left.
Result<std::string> clean_name(std::string_view text);

// A whole text that is a decimal signed 64-bit integer: one optional '+' or '-', then digits
// only, no overflow.
std::optional<std::int64_t> parse_contact_id(std::string_view text);

// Ordered by nickname where set, else the stored name, ASCII case ignored.
Result<std::vector<Contact>> list_contacts(const std::filesystem::path& db_path,
                                           std::optional<std::string_view> kind = std::nullopt);

// Adds or refreshes the device named by `reference`. A known device keeps its row, id, added_at,
// nickname, account and handle, takes the new name and kind, and takes the new reference only
// when it is an address code. Errors: "that doesn't look like a Brindlecove device ID or address
// code" (checked first), "needs a name".
Result<Contact> upsert_contact(const std::filesystem::path& db_path, std::string_view name,
                               std::string_view reference, std::string_view kind);

// Sets (or with none / an empty text clears) the nickname; an account contact's nickname goes to
// every row of the account. Error: "needs a name" when only controls and white space were given.
Result<bool> update_contact_nickname(const std::filesystem::path& db_path, std::int64_t id,
                                     std::optional<std::string_view> nickname);

// Renames an own device (kind 'device' only). Error: "needs a name".
Result<bool> rename_device_contact(const std::filesystem::path& db_path, std::int64_t id,
                                   std::string_view name);

// The own-device contact whose reference names the device with this canonical text.
Result<std::optional<Contact>> find_device_contact(const std::filesystem::path& db_path,
                                                   std::string_view canonical_id);

// Deletes the row of this device (either kind). Error: "bad device ID".
Result<bool> delete_contact_by_device_id(const std::filesystem::path& db_path,
                                         std::string_view reference);

// Deletes by contact id (a whole account when that row has one), else by device reference, else
// by stored name (ASCII case ignored, text untrimmed).
Result<bool> delete_contact(const std::filesystem::path& db_path, std::string_view text);

// {"id","name","device_name","nickname","device_id","canonical_id","account_id","handle","kind",
//  "added_at"} in this order, null for absent values.
engine::OrderedJson write_contact_json(const Contact& contact);

}  // namespace bc::core::contacts
