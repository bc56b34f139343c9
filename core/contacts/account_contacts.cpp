/*
 * Brings the contacts table in line with the device lists of accounts: one function writes a
 * single account's devices and drops those no longer listed, the other drops whole accounts. Both
 * open the table through open_contacts_db, gather what has to go in a list, and delete only after
 * the reading statement is closed. Devices are matched by canonical id, so different spellings of
 * one device meet in the same row. Changes are passed on through contacts_changed after the
 * writes.
 */
#include "core/contacts/account_contacts.hpp"

#include <set>

#include "core/contacts/contacts_table.hpp"
#include "core/contacts/known_devices.hpp"
#include "core/engine/unix_now.hpp"

namespace bc::core::contacts {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// Without an ORDER BY, the row used is not fixed if the nicknames differ; update_contact_nickname
// writes all rows of an account alike.
constexpr std::string_view kAccountNickname =
    "SELECT nickname FROM contacts\n"
    "             WHERE account_id = ?1 AND nickname IS NOT NULL LIMIT 1";

// The conflict clause needs the unique index on canonical_id that open_contacts_db creates.
// Columns missing from the SET list keep their stored values, so the nickname bound here matters
// only for a new row.
constexpr std::string_view kUpsertAccountDevice =
    "INSERT INTO contacts\n"
    "                (name,nickname,device_id,canonical_id,kind,added_at,account_id,handle)\n"
    "             VALUES (?1,?2,?3,?4,'contact',?5,?6,?7)\n"
    "             ON CONFLICT(canonical_id) DO UPDATE SET\n"
    "                name = excluded.name,\n"
    "                kind = 'contact',\n"
    "                account_id = excluded.account_id,\n"
    "                handle = excluded.handle";

template <class T>
std::unexpected<EngineError> failure_of(Result<T>& result) {
  // Moves the error out, so the result's error must not be read again afterwards.
  return std::unexpected(std::move(result.error()));
}

// The nickname any row of the account carries; none when there is none or the lookup fails.
std::optional<std::string> account_nickname(engine::Database& db, std::string_view account_id) {
  auto stmt = db.prepare_bound(kAccountNickname, account_id);
  if (!stmt) return std::nullopt;
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::nullopt;
  auto nickname = stmt->column_text(0);
  if (!nickname) return std::nullopt;
  return std::move(*nickname);
}

}  // namespace

Result<void> upsert_account_contacts(const std::filesystem::path& db_path,
                                     std::string_view account_id, std::string_view handle,
                                     const std::vector<AccountContactDevice>& devices) {
  auto db = open_contacts_db(db_path);
  if (!db) return failure_of(db);
  // Immediate rather than deferred: the transaction reads (the nickname) before it writes, and a
  // deferred one would then fail at its first write whenever another connection committed in
  // between ("database is locked", which the busy timeout cannot wait out). Taking the write lock
  // first makes concurrent syncs queue behind each other instead.
  auto tx = db->begin_immediate();
  if (!tx) return failure_of(tx);

  const std::optional<std::string> nickname = account_nickname(*db, account_id);
  // Holds canonical ids, not the text that was sent. A device listed twice is written twice, and
  // the later name stays.
  std::set<std::string> listed;
  for (const auto& device : devices) {
    auto canonical = canonical_device_id(device.device_id);
    if (!canonical) {
      // Returning without a commit drops the transaction, which undoes the devices this loop has
      // already written.
      return fail(EngineError::wrap("account contains an invalid device identity",
                                    std::move(canonical.error())));
    }
    auto inserted = db->execute(kUpsertAccountDevice, device.name, nickname, device.device_id,
                                *canonical, engine::unix_now(), account_id, handle);
    if (!inserted) return failure_of(inserted);
    // The id is moved away only now, after the insert has used it.
    listed.insert(std::move(*canonical));
  }

  std::vector<std::string> departed;
  {
    // Runs after the upserts and sees their rows. With an empty device list nothing is in
    // `listed`, so every readable row of the account departs.
    auto stmt =
        db->prepare_bound("SELECT canonical_id FROM contacts WHERE account_id = ?1", account_id);
    if (!stmt) return failure_of(stmt);
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return failure_of(has_row);
      if (!*has_row) break;
      auto canonical = stmt->column_text(0);
      if (!canonical) continue;  // unreadable rows are skipped
      if (!listed.contains(*canonical)) departed.push_back(std::move(*canonical));
    }
  }
  for (const auto& canonical : departed) {
    auto deleted = db->execute("DELETE FROM contacts WHERE account_id = ?1 AND canonical_id = ?2",
                               account_id, canonical);
    if (!deleted) return failure_of(deleted);
  }
  auto committed = tx->commit();
  // Only after a successful commit, so nobody is told of rows that were rolled back.
  if (committed) contacts_changed(db_path);
  return committed;
}

Result<void> prune_account_contacts(const std::filesystem::path& db_path,
                                    const std::vector<std::string>& keep) {
  // Ids in `keep` that have no rows do no harm. An empty `keep` removes the rows of every account,
  // while rows added by hand stay, because their NULL account_id is filtered out below.
  const std::set<std::string> kept(keep.begin(), keep.end());
  auto db = open_contacts_db(db_path);
  if (!db) return failure_of(db);
  std::vector<std::string> gone;
  {
    auto stmt =
        db->prepare("SELECT DISTINCT account_id FROM contacts WHERE account_id IS NOT NULL");
    if (!stmt) return failure_of(stmt);
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return failure_of(has_row);
      if (!*has_row) break;
      auto account = stmt->column_text(0);
      if (!account) continue;
      if (!kept.contains(*account)) gone.push_back(std::move(*account));
    }
  }
  for (const auto& account : gone) {
    auto deleted = db->execute("DELETE FROM contacts WHERE account_id = ?1", account);
    if (!deleted) return failure_of(deleted);
  }
  if (!gone.empty()) contacts_changed(db_path);
  return {};
}

}  // namespace bc::core::contacts
