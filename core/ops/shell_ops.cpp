/*
 * Connects the shell's commands to the contacts, file index and transfers modules, which work on
 * the same history.db. No path or connection is kept between calls: a function that needs the
 * database looks the path up anew, and a failed lookup ends it before any table is touched. Two
 * operations do more than forward. Removing a contact by id may go to the service first, and
 * loading the live history tidies the transfers before listing them, so that call writes as well
 * as reads.
 */
#include "core/ops/shell_ops.hpp"

#include "core/cloud/server_contacts.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/transfers.hpp"

namespace bc::core::ops {

using engine::get_setting;
using engine::history_db_path;
using engine::path_from_text;
using engine::Result;

Result<contacts::Contact> add_contact(std::string_view name, std::string_view reference) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::upsert_contact(*db, name, reference, contacts::kContactKind);
}

// Differs from add_contact only in the kind stored, which is what list_device_contacts filters by.
Result<contacts::Contact> add_device_contact(std::string_view name, std::string_view reference) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::upsert_contact(*db, name, reference, contacts::kDeviceKind);
}

Result<std::vector<contacts::Contact>> list_device_contacts() {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::list_contacts(*db, contacts::kDeviceKind);
}

Result<std::vector<contacts::Contact>> list_all_contacts() {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::list_contacts(*db);
}

Result<bool> set_contact_nickname(std::int64_t id, std::optional<std::string_view> nickname) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::update_contact_nickname(*db, id, nickname);
}

Result<bool> remove_contact_by_name_or_id(std::string_view text) {
  // Text that is not an id, such as a name, skips the service and goes straight to the local
  // delete. An id no row has runs through the loop without a match and ends there too.
  if (auto id = contacts::parse_contact_id(text)) {
    auto db = history_db_path();
    if (!db) return std::unexpected(std::move(db.error()));
    auto all = contacts::list_contacts(*db);
    if (!all) return std::unexpected(std::move(all.error()));
    for (const auto& contact : *all) {
      if (contact.id != *id) continue;
      if (contact.account_id) {
        // The service is asked by account, not by row. This has to come before the local delete,
        // because the account id is known only from the row.
        if (auto removed = cloud::remove_server_contact(*contact.account_id); !removed) {
          return std::unexpected(std::move(removed.error()));
        }
      }
      break;
    }
  }
  // delete_contact gets the text as given, not the parsed id, so it must read ids the same way as
  // parse_contact_id; otherwise the service and the table could lose different contacts.
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::delete_contact(*db, text);
}

Result<files::IndexRootSummary> index_folder_root(std::string_view root) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return files::reindex_root(*db, path_from_text(root));
}

Result<std::vector<files::IndexRootSummary>> list_index_roots() {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return files::index_root_stats(*db);
}

// The root is passed on as text, without the path conversion of index_folder_root; use the text
// that list_index_roots reports.
Result<std::uint64_t> forget_index_root(std::string_view root) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return files::delete_index_root(*db, root);
}

Result<std::vector<files::IndexedFile>> search_index(std::string_view query, std::uint32_t limit) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return files::search_indexed_files(*db, query, limit);
}

Result<bool> cancel_transfer_by_id(std::int64_t id) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return history::mark_transfer_cancelled(*db, id);
}

Result<bool> archive_transfer_by_id(std::int64_t id) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return history::set_transfer_archived(*db, id);
}

Result<bool> restore_transfer_by_id(std::int64_t id) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return history::clear_transfer_archived(*db, id);
}

// Accepts one optional '+' and then digits only; any other text counts as a whole as 90, with no
// partial reading, so "3a" is 90 and not 3. Zero is returned as it is and switches archiving off
// in load_history.
std::uint32_t history_archive_days(const std::optional<std::string>& value) {
  constexpr std::uint32_t kDefaultDays = 90;
  if (!value || value->empty()) return kDefaultDays;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultDays;
  std::uint64_t days = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultDays;
    days = days * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so days is at most 4294967295 before the next step and times ten
    // plus nine cannot wrap 64 bits, however long the text.
    if (days > UINT32_MAX) return kDefaultDays;
  }
  return static_cast<std::uint32_t>(days);
}

// The order matters: transfers left over from an earlier run are settled first, then old rows are
// archived, and the listing comes last so that rows archived just now are not in it.
Result<std::vector<history::HistoryRow>> load_history(std::uint32_t limit) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  history::run_stop_leftover_transfers_once(*db);
  auto setting = get_setting("ui.history_archive_days");
  // A preference that cannot be read counts as unset and gives 90. The result of the archiving is
  // dropped, so a failure there does not keep the history from being shown.
  const std::uint32_t days =
      history_archive_days(setting ? *setting : std::optional<std::string>());
  (void)history::archive_old_transfers(*db, days);
  return history::query_history(*db, limit, false);
}

// Lists without repairing or archiving, so a row that has just passed the age limit turns up here
// only after a load_history.
Result<std::vector<history::HistoryRow>> load_archived_history(std::uint32_t limit) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return history::query_history(*db, limit, true);
}

}  // namespace bc::core::ops
