// Mirroring the service's contact list into the contacts table: each device of a listed account
// is one row of kind 'contact' carrying the account's id and handle.
//
// upsert_account_contacts (once per listed account, in the service's order) writes the account's
// devices and deletes the account's rows of devices it no longer lists, all in one transaction
// (taken immediate, so concurrent writers wait in the busy timeout instead of failing); a new
// device takes the nickname the user gave to any device of the account. A device that already has a
// row (any kind, any origin) keeps its id, device_id, nickname and added_at and takes the new name,
// kind 'contact', the account and the handle. Errors: "account contains an invalid device identity"
// around the reading error (nothing of the account is changed), database errors (rolled back).
//
// prune_account_contacts deletes the rows of every account not in `keep`, one statement per
// account without a surrounding transaction; the first failure stops it and is returned.
//
// Both open the table with open_contacts_db, so the merge by canonical id runs first.
// Thread: any (the account client calls them on the blocking pool).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::contacts {

using engine::Result;

// One device of an account as the service sent it.
struct AccountContactDevice {
  std::string device_id;
  std::string name;
};

Result<void> upsert_account_contacts(const std::filesystem::path& db_path,
                                     std::string_view account_id, std::string_view handle,
                                     const std::vector<AccountContactDevice>& devices);

Result<void> prune_account_contacts(const std::filesystem::path& db_path,
                                    const std::vector<std::string>& keep);

}  // namespace bc::core::contacts
