/*
 * Joins the contact store to the engine's data directory: each operation finds the history
 * database, passes its path on and returns an error if there is none. Removal does more, since a
 * contact that belongs to an account must first be removed on the server.
 */
#include "core/engine/shell_ops.hpp"

#include "core/cloud/server_contacts.hpp"
#include "core/engine/data_dir.hpp"

namespace bc::core::engine {

Result<contacts::Contact> add_contact(std::string_view name, std::string_view reference) {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::upsert_contact(*db, name, reference, contacts::kContactKind);
}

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

// Only text that parses as an id can lead to a server request. A name goes straight to the local
// deletion, as does an id that matches no row.
Result<bool> remove_contact_by_name_or_id(std::string_view text) {
  if (auto id = contacts::parse_contact_id(text)) {
    auto db = history_db_path();
    if (!db) return std::unexpected(std::move(db.error()));
    auto all = contacts::list_contacts(*db);
    if (!all) return std::unexpected(std::move(all.error()));
    for (const auto& contact : *all) {
      if (contact.id != *id) continue;
      if (contact.account_id) {
        // The server comes first: if it refuses, the function returns before the local deletion
        // and the contact stays listed, so the removal can be tried again.
        if (auto removed = cloud::remove_server_contact(*contact.account_id); !removed) {
          return std::unexpected(std::move(removed.error()));
        }
      }
      break;
    }
  }
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::delete_contact(*db, text);
}

}  // namespace bc::core::engine
