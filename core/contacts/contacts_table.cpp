/*
 * Stores contacts in SQLite, one row per device, and finds, changes, deletes and serialises them.
 * Work on the table goes through open_contacts_db, which brings the schema up to date, merges rows
 * that name one device and then makes canonical_id unique; the upserts rely on that index. A
 * device reference may be spelled in several ways, and canonical_device_id turns it into the one
 * form used for matching. An added contact, or a delete that removed rows, is reported through
 * contacts_changed. The test hook is the only state shared in memory.
 */
#include "core/contacts/contacts_table.hpp"

#include <map>
#include <mutex>

#include "core/addressing/address_code.hpp"
#include "core/contacts/known_devices.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unix_now.hpp"

namespace bc::core::contacts {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// Run on every open, one by one, so a table from any earlier stage gains just the columns it
// lacks. Existing rows become kind 'contact' and get NULL in the other new columns; the merge then
// fills canonical_id.
constexpr std::string_view kAlterStatements[] = {
    "ALTER TABLE contacts ADD COLUMN kind TEXT NOT NULL DEFAULT 'contact'",
    "ALTER TABLE contacts ADD COLUMN nickname TEXT",
    "ALTER TABLE contacts ADD COLUMN account_id TEXT",
    "ALTER TABLE contacts ADD COLUMN handle TEXT",
    "ALTER TABLE contacts ADD COLUMN canonical_id TEXT",
};

// The order by id matters: merged_row treats the first row of a group as the oldest and the last
// as the newest. The column order must match the indexes in read_stored_row.
constexpr std::string_view kSelectForMerge =
    "SELECT id,name,nickname,device_id,kind,added_at,account_id,handle,canonical_id FROM contacts "
    "ORDER BY id";

constexpr std::string_view kMergeUpdate =
    "UPDATE contacts SET name=?1,nickname=?2,device_id=?3,kind=?4,added_at=?5,\n"
    "             account_id=?6,handle=?7,canonical_id=?8 WHERE id=?9";

// read_contact reads these columns by position, so this list and the one in kListAll must stay the
// same. NOCASE ignores case for ASCII letters only.
constexpr std::string_view kListByKind =
    "SELECT id, name, nickname, device_id, kind, added_at, account_id, handle, canonical_id FROM "
    "contacts\n"
    "             WHERE kind = ?1 ORDER BY COALESCE(nickname, name) COLLATE NOCASE";

constexpr std::string_view kListAll =
    "SELECT id, name, nickname, device_id, kind, added_at, account_id, handle, canonical_id FROM "
    "contacts\n"
    "             ORDER BY COALESCE(nickname, name) COLLATE NOCASE";

// A reference starting with qzaddr replaces the stored one, and any other leaves it. Adding a
// device by code and later by hex therefore keeps the code. Nickname, account, handle and added_at
// are not in the SET list and survive.
constexpr std::string_view kUpsert =
    "INSERT INTO contacts (name,device_id,canonical_id,kind,added_at) VALUES (?1,?2,?3,?4,?5)\n"
    "         ON CONFLICT(canonical_id) DO UPDATE SET name=excluded.name,kind=excluded.kind,\n"
    "         device_id=CASE WHEN excluded.device_id LIKE 'qzaddr%' THEN excluded.device_id ELSE "
    "contacts.device_id END";

constexpr std::string_view kReadBack =
    "SELECT id, name, nickname, kind, added_at, account_id, handle\n"
    "         FROM contacts WHERE canonical_id = ?1";

std::mutex g_hook_mutex;
std::function<void()> g_before_merge_write;  // guarded by g_hook_mutex

void run_before_merge_write_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied under the lock and called after it is released, so the hook may itself call
    // set_before_merge_write without a deadlock.
    hook = g_before_merge_write;
  }
  if (hook) hook();
}

struct StoredRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> nickname;
  std::string device_id;
  std::string kind;
  std::int64_t added_at = 0;
  std::optional<std::string> account_id;
  std::optional<std::string> handle;
  // NULL in rows written before the column existed, which is enough for merge_changes to ask for a
  // write.
  std::optional<std::string> canonical_id;
};

template <class T>
std::unexpected<EngineError> error_of(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Leaves the enclosing function with the error, so it fits only functions that return a Result.
// The expression is evaluated once, and the target stays untouched on failure.
#define BC_TRY_ASSIGN(target, expr)           \
  do {                                        \
    auto bc_value = (expr);                   \
    if (!bc_value) return error_of(bc_value); \
    target = std::move(*bc_value);            \
  } while (false)

Result<StoredRow> read_stored_row(const engine::Statement& stmt) {
  StoredRow row;
  BC_TRY_ASSIGN(row.id, stmt.column_int64(0));
  BC_TRY_ASSIGN(row.name, stmt.column_text(1));
  BC_TRY_ASSIGN(row.nickname, stmt.column_optional_text(2));
  BC_TRY_ASSIGN(row.device_id, stmt.column_text(3));
  BC_TRY_ASSIGN(row.kind, stmt.column_text(4));
  BC_TRY_ASSIGN(row.added_at, stmt.column_int64(5));
  BC_TRY_ASSIGN(row.account_id, stmt.column_optional_text(6));
  BC_TRY_ASSIGN(row.handle, stmt.column_optional_text(7));
  BC_TRY_ASSIGN(row.canonical_id, stmt.column_optional_text(8));
  return row;
}

std::string shown_name(const std::optional<std::string>& nickname,
                       const std::optional<std::string>& handle, const std::string& name) {
  // Only presence counts. With no nickname, handle "ann" and name "Laptop" the result is "@ann".
  if (nickname) return *nickname;
  if (handle) return "@" + *handle;
  return name;
}

bool is_address_code_text(std::string_view text) {
  return text.size() >= addressing::kAddressCodePrefix.size() &&
         text.starts_with(addressing::kAddressCodePrefix);
}

// What the merge of the rows that name one device leaves in the group's first row (the others
// are deleted).
StoredRow merged_row(const std::string& key, const std::vector<StoredRow>& group) {
  // The newest row gives the name unless some row has an account or handle; then the newest of
  // those does. With row 1 "Laptop" from an account and row 2 "Bob" added by hand, "Laptop" wins.
  // The group must not be empty.
  const StoredRow* name_row = &group.back();
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    if (it->account_id || it->handle) {
      name_row = &*it;
      break;
    }
  }
  std::optional<std::string> nickname, account_id, handle, address_code;
  bool any_account = false;
  bool any_device = false;
  std::int64_t added_at = group.front().added_at;
  // Going from the oldest row to the newest, the first value found wins for each optional field,
  // and the earliest added_at is kept.
  for (const auto& row : group) {
    if (!nickname && row.nickname) nickname = row.nickname;
    if (!account_id && row.account_id) account_id = row.account_id;
    if (!handle && row.handle) handle = row.handle;
    const std::string_view trimmed = engine::trim_white_space(row.device_id);
    if (!address_code && is_address_code_text(trimmed)) address_code = std::string(trimmed);
    any_account = any_account || row.account_id.has_value();
    any_device = any_device || row.kind == kDeviceKind;
    added_at = std::min(added_at, row.added_at);
  }
  StoredRow out;
  // Keeps the lowest id of the group, so an id already handed out for the oldest row stays valid.
  out.id = group.front().id;
  out.name = name_row->name;
  out.nickname = std::move(nickname);
  // An address code found in any of the rows is kept; otherwise the reference is rewritten to the
  // canonical key.
  out.device_id = address_code.value_or(key);
  // 'device' needs a device row and no account in the whole group. An own-device row merged with
  // an account's 'contact' row takes the kind of the row that gave the name, here 'contact'.
  out.kind = (!any_account && any_device) ? std::string(kDeviceKind) : name_row->kind;
  out.added_at = added_at;
  out.account_id = std::move(account_id);
  out.handle = std::move(handle);
  out.canonical_id = key;
  return out;
}

// Covers every field of StoredRow. A field added there must be added here too, or a merge that
// changes only that field would not be written.
bool same_row(const StoredRow& a, const StoredRow& b) {
  return a.id == b.id && a.name == b.name && a.nickname == b.nickname &&
         a.device_id == b.device_id && a.kind == b.kind && a.added_at == b.added_at &&
         a.account_id == b.account_id && a.handle == b.handle && a.canonical_id == b.canonical_id;
}

// Whether merging the group changes anything stored: a group of one already in merged form
// needs no write.
bool merge_changes(const std::string& key, const std::vector<StoredRow>& group) {
  // Merging a row already in merged form gives the same row back, so after one merge the next open
  // finds nothing to write.
  return group.size() > 1 || !same_row(merged_row(key, group), group.front());
}

// The merge of the rows that name one device, written into the group's first row.
Result<void> merge_group(engine::Database& db, const std::string& key,
                         const std::vector<StoredRow>& group) {
  // The deletes come before the update. The unique index may exist from an earlier open, and a
  // later row of the group may already hold the canonical id that the first is about to take.
  for (std::size_t i = 1; i < group.size(); ++i) {
    auto deleted = db.execute("DELETE FROM contacts WHERE id=?1", group[i].id);
    if (!deleted) return error_of(deleted);
  }
  const StoredRow row = merged_row(key, group);
  auto updated = db.execute(kMergeUpdate, row.name, row.nickname, row.device_id, row.kind,
                            row.added_at, row.account_id, row.handle, key, row.id);
  if (!updated) return error_of(updated);
  return {};
}

using RowGroups = std::map<std::string, std::vector<StoredRow>>;

// Every row, grouped by the device it names (rows whose reference does not read by their
// trimmed reference).
Result<RowGroups> read_row_groups(engine::Database& db) {
  RowGroups groups;
  auto stmt = db.prepare(kSelectForMerge);
  if (!stmt) return error_of(stmt);
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return error_of(has_row);
    if (!*has_row) break;
    auto row = read_stored_row(*stmt);
    if (!row) return error_of(row);
    // The key is worked out again from device_id; a stored canonical_id is not trusted for
    // grouping, so a wrong one is corrected by the merge.
    auto key = canonical_device_id(row->device_id);
    std::string group_key =
        key ? std::move(*key) : std::string(engine::trim_white_space(row->device_id));
    // Appending keeps the id order of the query inside each group, which merged_row depends on.
    groups[group_key].push_back(std::move(*row));
  }
  return groups;
}

// Decides whether the open has to take the write lock at all.
bool any_merge_changes(const RowGroups& groups) {
  for (const auto& [key, group] : groups) {
    if (merge_changes(key, group)) return true;
  }
  return false;
}

Result<Contact> read_contact(const engine::Statement& stmt) {
  Contact c;
  BC_TRY_ASSIGN(c.id, stmt.column_int64(0));
  BC_TRY_ASSIGN(c.device_name, stmt.column_text(1));
  BC_TRY_ASSIGN(c.nickname, stmt.column_optional_text(2));
  BC_TRY_ASSIGN(c.device_id, stmt.column_text(3));
  BC_TRY_ASSIGN(c.kind, stmt.column_text(4));
  BC_TRY_ASSIGN(c.added_at, stmt.column_int64(5));
  BC_TRY_ASSIGN(c.account_id, stmt.column_optional_text(6));
  BC_TRY_ASSIGN(c.handle, stmt.column_optional_text(7));
  // Read as required text, since the merge on open has given every row a canonical id.
  BC_TRY_ASSIGN(c.canonical_id, stmt.column_text(8));
  c.name = shown_name(c.nickname, c.handle, c.device_name);
  return c;
}

// The optional account id of the row with this id; none when there is no row, the column is NULL
// or the lookup fails (callers then fall back to the row itself).
std::optional<std::string> account_of_row(engine::Database& db, std::int64_t id) {
  auto stmt = db.prepare_bound("SELECT account_id FROM contacts WHERE id = ?1", id);
  if (!stmt) return std::nullopt;
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return std::nullopt;
  auto account = stmt->column_optional_text(0);
  if (!account) return std::nullopt;
  return *account;
}

// Keeps a failed statement apart from one that matched nothing: the first is an error, the second
// is false.
Result<bool> changed_rows(Result<std::int64_t> changes) {
  if (!changes) return error_of(changes);
  return *changes > 0;
}

}  // namespace

// Any spelling that parse_peer_address accepts ends as the same hex text, so equal devices can be
// compared as strings. Unreadable text returns the parser's error.
Result<std::string> canonical_device_id(std::string_view reference) {
  auto address = addressing::parse_peer_address(reference);
  if (!address) return error_of(address);
  return address->id.to_hex();
}

Result<std::string> clean_name(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  // The limit is 64 characters, not bytes. Removed characters do not use it up, but leading spaces
  // do, because trimming comes after the loop.
  while (pos < text.size() && count < 64) {
    const auto c = engine::next_scalar(text, pos);
    // An invalid sequence gives no character and is left out; the loop goes on from the position
    // next_scalar has set.
    if (!c) continue;
    // Drops the control characters U+0000 to U+001F and U+007F to U+009F.
    if (*c >= 0x20 && !(*c >= 0x7f && *c <= 0x9f)) {
      engine::append_utf8(kept, *c);
      ++count;
    }
  }
  const std::string_view trimmed = engine::trim_white_space(kept);
  if (trimmed.empty()) return fail("needs a name");
  return std::string(trimmed);
}

// Takes an optional sign and decimal digits only. Empty text, a lone sign, spaces and values
// outside 64 bits give nothing, which delete_contact reads as "not an id".
std::optional<std::int64_t> parse_contact_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before it can happen; the division rounds towards zero. With value
    // -922337203685477580, digit 8 gives a bound of -922337203685477580 and passes, reaching
    // INT64_MIN exactly. Digit 9 gives a bound of -922337203685477579, and the number is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a minus sign has no signed 64-bit form, and negating INT64_MIN
  // would overflow.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

Result<engine::Database> open_contacts_db(const std::filesystem::path& db_path) {
  engine::OpenOptions options;
  // In WAL mode readers can go on while another connection writes.
  options.wal = true;
  auto db = engine::Database::open(db_path, options);
  if (!db) return db;
  if (auto created = db->exec(kCreateContactsTable); !created) return error_of(created);
  // Must come before the merge, whose SELECT names all of these columns.
  for (auto alter : kAlterStatements) (void)db->exec(alter);  // "duplicate column" is expected

  // Most opens find nothing to merge and write nothing. When something must change, the rows
  // are read again and merged inside one immediate transaction, which holds the write lock from
  // the read on: a write another connection made after the first read is seen and kept, never
  // overwritten with what was read before it. Only the groups that change are written.
  {
    auto first = read_row_groups(*db);
    if (!first) return error_of(first);
    if (any_merge_changes(*first)) {
      // Sits between the first read and the write lock, the gap in which another connection can
      // still change rows; a test can use it to make such a write.
      run_before_merge_write_hook();
      auto tx = db->begin_immediate();
      if (!tx) return error_of(tx);
      auto groups = read_row_groups(*db);
      if (!groups) return error_of(groups);
      for (const auto& [key, group] : *groups) {
        // Checked again on the fresh rows, because another connection may have done the same merge
        // in the meantime. The transaction then commits with nothing written.
        if (!merge_changes(key, group)) continue;
        if (auto merged = merge_group(*db, key, group); !merged) return error_of(merged);
      }
      if (auto committed = tx->commit(); !committed) return error_of(committed);
    }
  }
  (void)db->exec("CREATE INDEX IF NOT EXISTS idx_contacts_account ON contacts(account_id)");
  // Has to follow the merge, since two rows with one canonical id would make the creation fail. An
  // error here is returned, unlike for the account index, because the upserts cannot work without
  // this one.
  if (auto index = db->exec(
          "CREATE UNIQUE INDEX IF NOT EXISTS idx_contacts_canonical ON contacts(canonical_id)");
      !index) {
    return error_of(index);
  }
  return db;
}

namespace contacts_testing {
// The hook stays set for later opens until it is replaced; an empty function removes it.
void set_before_merge_write(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_merge_write = std::move(hook);
}
}  // namespace contacts_testing

Result<std::vector<Contact>> list_contacts(const std::filesystem::path& db_path,
                                           std::optional<std::string_view> kind) {
  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  auto stmt = kind ? db->prepare_bound(kListByKind, *kind) : db->prepare(kListAll);
  if (!stmt) return error_of(stmt);
  std::vector<Contact> contacts;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return error_of(has_row);
    if (!*has_row) break;
    auto contact = read_contact(*stmt);
    // One unreadable row fails the whole call; no partial list is returned.
    if (!contact) return error_of(contact);
    contacts.push_back(std::move(*contact));
  }
  return contacts;
}

Result<Contact> upsert_contact(const std::filesystem::path& db_path, std::string_view name,
                               std::string_view reference, std::string_view kind) {
  const std::string_view trimmed_reference = engine::trim_white_space(reference);
  // Reference and name are both checked before the database is opened, so bad input does not touch
  // the file.
  auto canonical = canonical_device_id(trimmed_reference);
  if (!canonical) {
    return fail(EngineError::wrap("that doesn't look like a Brindlecove device ID or address code",
                                  std::move(canonical.error())));
  }
  const std::string_view trimmed_name = engine::trim_white_space(name);
  if (trimmed_name.empty()) return fail("needs a name");

  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  auto inserted =
      db->execute(kUpsert, trimmed_name, trimmed_reference, *canonical, kind, engine::unix_now());
  if (!inserted) return error_of(inserted);

  Contact c;
  {
    // When the device already had a row, its id, nickname, added_at and account are the stored
    // ones, so the result is read back and not built from the arguments.
    auto stmt = db->prepare_bound(kReadBack, *canonical);
    if (!stmt) return error_of(stmt);
    auto has_row = stmt->step();
    if (!has_row) return error_of(has_row);
    if (!*has_row) return fail("the stored contact could not be read back");
    BC_TRY_ASSIGN(c.id, stmt->column_int64(0));
    BC_TRY_ASSIGN(c.device_name, stmt->column_text(1));
    BC_TRY_ASSIGN(c.nickname, stmt->column_optional_text(2));
    BC_TRY_ASSIGN(c.kind, stmt->column_text(3));
    BC_TRY_ASSIGN(c.added_at, stmt->column_int64(4));
    BC_TRY_ASSIGN(c.account_id, stmt->column_optional_text(5));
    BC_TRY_ASSIGN(c.handle, stmt->column_optional_text(6));
  }
  {
    // Read from the table as well, because the upsert may have kept an earlier address code in
    // place of the reference given here.
    auto stmt =
        db->prepare_bound("SELECT device_id FROM contacts WHERE canonical_id=?1", *canonical);
    if (!stmt) return error_of(stmt);
    auto has_row = stmt->step();
    if (!has_row) return error_of(has_row);
    if (!*has_row) return fail("the stored contact could not be read back");
    BC_TRY_ASSIGN(c.device_id, stmt->column_text(0));
  }
  // Moved only now, after the last query that binds it.
  c.canonical_id = std::move(*canonical);
  c.name = shown_name(c.nickname, c.handle, c.device_name);
  contacts_changed(db_path);
  return c;
}

Result<bool> update_contact_nickname(const std::filesystem::path& db_path, std::int64_t id,
                                     std::optional<std::string_view> nickname) {
  std::optional<std::string> cleaned;
  // No nickname or a blank one leaves `cleaned` empty, which stores NULL and clears the nickname.
  // Text made only of control characters, such as U+0001, is not blank, so clean_name refuses it
  // with "needs a name".
  if (nickname && !engine::trim_white_space(*nickname).empty()) {
    auto name = clean_name(*nickname);
    if (!name) return error_of(name);
    cleaned = std::move(*name);
  }
  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  // An account is treated as one person: if row 5 belongs to an account with three devices, all
  // three rows get the nickname. A row without an account is changed alone.
  if (auto account = account_of_row(*db, id)) {
    return changed_rows(
        db->execute("UPDATE contacts SET nickname = ?1 WHERE account_id = ?2", cleaned, *account));
  }
  return changed_rows(db->execute("UPDATE contacts SET nickname = ?1 WHERE id = ?2", cleaned, id));
}

Result<bool> rename_device_contact(const std::filesystem::path& db_path, std::int64_t id,
                                   std::string_view name) {
  auto cleaned = clean_name(name);
  if (!cleaned) return error_of(cleaned);
  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  return changed_rows(
      db->execute("UPDATE contacts SET name = ?1 WHERE id = ?2 AND kind = 'device'", *cleaned, id));
}

Result<std::optional<Contact>> find_device_contact(const std::filesystem::path& db_path,
                                                   std::string_view canonical_id) {
  auto devices = list_contacts(db_path, kDeviceKind);
  if (!devices) return error_of(devices);
  for (auto& contact : *devices) {
    // Compares the id read from device_id, so canonical_id must be passed in the form to_hex
    // gives. Rows whose reference cannot be read are skipped. No match is an empty optional, not
    // an error.
    auto address = addressing::parse_peer_address(contact.device_id);
    if (!address) continue;
    if (address->id.to_hex() == canonical_id) return std::optional<Contact>(std::move(contact));
  }
  return std::optional<Contact>();
}

namespace {

// A delete's result, once the known devices took it in.
Result<bool> noted(const std::filesystem::path& db_path, Result<bool> changed) {
  // Not called when the statement failed or matched no row; the result is passed on unchanged in
  // either case.
  if (changed && *changed) contacts_changed(db_path);
  return changed;
}

}  // namespace

Result<bool> delete_contact_by_device_id(const std::filesystem::path& db_path,
                                         std::string_view reference) {
  auto canonical = canonical_device_id(reference);
  if (!canonical) return fail(EngineError::wrap("bad device ID", std::move(canonical.error())));
  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  return noted(db_path,
               changed_rows(db->execute("DELETE FROM contacts WHERE canonical_id=?1", *canonical)));
}

Result<bool> delete_contact(const std::filesystem::path& db_path, std::string_view text) {
  auto db = open_contacts_db(db_path);
  if (!db) return error_of(db);
  // The text is tried as an id, then as a device reference, then as a name. Text such as "42" is
  // therefore always taken as an id, even if a contact is called "42" and no row has that id.
  if (auto id = parse_contact_id(text)) {
    // The id of any row of an account removes all of the account's rows.
    if (auto account = account_of_row(*db, *id)) {
      return noted(db_path, changed_rows(db->execute("DELETE FROM contacts WHERE account_id = ?1",
                                                     *account)));
    }
    return noted(db_path, changed_rows(db->execute("DELETE FROM contacts WHERE id = ?1", *id)));
  }
  if (auto canonical = canonical_device_id(text)) {
    return noted(db_path, changed_rows(db->execute("DELETE FROM contacts WHERE canonical_id=?1",
                                                   *canonical)));
  }
  // Matches the stored name, not the nickname or handle, ignoring ASCII case; every row with that
  // name goes.
  return noted(db_path, changed_rows(db->execute(
                            "DELETE FROM contacts WHERE name = ?1 COLLATE NOCASE", text)));
}

engine::OrderedJson write_contact_json(const Contact& contact) {
  // Unset values are written as null and not left out, so each contact object has the same ten
  // keys.
  const auto optional = [](const std::optional<std::string>& value) {
    return value ? engine::OrderedJson(*value) : engine::OrderedJson(nullptr);
  };
  engine::OrderedJson out = engine::OrderedJson::object();
  out["id"] = contact.id;
  out["name"] = contact.name;
  out["device_name"] = contact.device_name;
  out["nickname"] = optional(contact.nickname);
  out["device_id"] = contact.device_id;
  out["canonical_id"] = contact.canonical_id;
  out["account_id"] = optional(contact.account_id);
  out["handle"] = optional(contact.handle);
  out["kind"] = contact.kind;
  out["added_at"] = contact.added_at;
  return out;
}

}  // namespace bc::core::contacts
