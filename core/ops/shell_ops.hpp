// Engine operations for the shell's commands on the records database. Each locates history.db
// with history_db_path (which also creates the data directory), passes the path to one operation
// of a table module and returns its result or error unchanged. All are synchronous and blocking.
//
// remove_contact_by_name_or_id carries logic of its own: when the text is a decimal contact id
// whose contact belongs to a service account, the contact is first removed on the service; a
// failure there ("bad account ID", "create or join an account first", "could not reach the
// Brindlecove server", the service's refusal) is returned and nothing is deleted locally, so the
// user can retry.
//
// Thread: any; no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/error.hpp"
#include "core/files/file_index.hpp"
#include "core/history/history_listing.hpp"

namespace bc::core::ops {

using engine::Result;

Result<contacts::Contact> add_contact(std::string_view name, std::string_view reference);
Result<contacts::Contact> add_device_contact(std::string_view name, std::string_view reference);
Result<std::vector<contacts::Contact>> list_device_contacts();
Result<std::vector<contacts::Contact>> list_all_contacts();
Result<bool> set_contact_nickname(std::int64_t id, std::optional<std::string_view> nickname);
// True when a row was deleted.
Result<bool> remove_contact_by_name_or_id(std::string_view text);

Result<files::IndexRootSummary> index_folder_root(std::string_view root);
Result<std::vector<files::IndexRootSummary>> list_index_roots();
// Number of rows deleted.
Result<std::uint64_t> forget_index_root(std::string_view root);
Result<std::vector<files::IndexedFile>> search_index(std::string_view query, std::uint32_t limit);

// True when the row changed.
Result<bool> cancel_transfer_by_id(std::int64_t id);
Result<bool> archive_transfer_by_id(std::int64_t id);
Result<bool> restore_transfer_by_id(std::int64_t id);

Result<std::vector<history::HistoryRow>> load_history(std::uint32_t limit);
Result<std::vector<history::HistoryRow>> load_archived_history(std::uint32_t limit);

// The archive days of a preference text: the rule of load_history above.
std::uint32_t history_archive_days(const std::optional<std::string>& value);

}  // namespace bc::core::ops
