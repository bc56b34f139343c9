/*
 * Stores transfer packages and their items in SQLite and keeps their status up to date. The
 * functions that take a path open a fresh connection through open_packages_db, which also makes
 * sure the schema exists, while those that take a Database work on the caller's connection. Both
 * ways of writing a package first pass the note through stored_note and then share upsert_package,
 * so a repeated id updates its row instead of failing. Errors are handed up unchanged, and a
 * transaction left without a commit rolls back.
 */
#include "core/packages/package_tables.hpp"

#include <optional>
#include <string>

#include "core/engine/unicode.hpp"
#include "core/engine/unix_now.hpp"
#include "core/packages/package_titles.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::packages {

using engine::fail;
using engine::Result;

namespace {

// On a repeated id, direction and created_at keep their first values because the update list
// leaves them out. finished_at is in neither list, so it is NULL in a new row and survives an
// update.
constexpr std::string_view kUpsertPackage =
    "INSERT INTO packages (id, peer_id, peer_name, direction, title, note, voice_name, "
    "item_count, status, local_path, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "         ON CONFLICT(id) DO UPDATE SET peer_id = excluded.peer_id, peer_name = "
    "excluded.peer_name,\n"
    "         title = excluded.title, note = excluded.note, voice_name = excluded.voice_name,\n"
    "         item_count = excluded.item_count, status = excluded.status, local_path = "
    "excluded.local_path";

// The conflict key is the package together with the entry path. A repeat replaces only local path,
// hash and size, so the row keeps its id, role and original name.
constexpr std::string_view kUpsertItem =
    "INSERT INTO package_items (package_id, role, original_name, entry_path, local_path, hash, "
    "size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "         ON CONFLICT(package_id, entry_path) DO UPDATE SET local_path = excluded.local_path,\n"
    "         hash = excluded.hash, size = excluded.size";

// The note as stored: encrypted while the vault is unlocked, plain otherwise.
Result<std::optional<std::string>> stored_note(const std::optional<std::string>& note,
                                               std::string_view package_id) {
  // An absent note stays NULL whether or not the vault is unlocked, so it remains distinct from an
  // encrypted empty one.
  if (!note) return std::optional<std::string>{};
  if (!vault::vault_unlocked()) return note;
  // The package id goes into the encryption, and decrypting with a different id fails. It must
  // therefore be the id of the row the note is stored in.
  auto encrypted = vault::encrypt_note(*note, package_id);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  return std::optional<std::string>(std::move(*encrypted));
}

// Sizes travel as unsigned 64-bit values and are stored as the signed value of the same bits.
std::int64_t as_stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }

Result<void> upsert_package(engine::Database& db, std::string_view id, std::string_view peer_id,
                            std::string_view peer_name, std::string_view direction,
                            std::string_view title, const std::optional<std::string>& note,
                            const std::optional<std::string>& voice_name, std::uint32_t item_count,
                            std::string_view status, const std::string& local_path,
                            std::int64_t created_at) {
  // Arguments bind by position to ?1 through ?11, so their order has to follow the column list in
  // kUpsertPackage.
  auto changed = db.execute(kUpsertPackage, id, peer_id, peer_name, direction, title, note,
                            voice_name, std::int64_t{item_count}, status, local_path, created_at);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

// Sends the whole batch in one exec call, since its statements take no bound values.
Result<void> create_package_tables(engine::Database& db) { return db.exec(kCreatePackageTables); }

Result<engine::Database> open_packages_db(const std::filesystem::path& db_path) {
  engine::OpenOptions options;
  options.busy_timeout_ms = 2000;
  options.wal = true;
  options.synchronous_normal = true;
  auto db = engine::Database::open(db_path, options);
  if (!db) return db;
  // Runs on every open, which is why no caller needs a separate setup step. It costs little once
  // the tables exist, because each statement then does nothing.
  if (auto created = create_package_tables(*db); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return db;
}

Result<void> insert_package_with_items(const std::filesystem::path& db_path,
                                       const PackageManifest& manifest, std::string_view peer_id,
                                       std::string_view peer_name, std::string_view direction,
                                       const std::filesystem::path& root) {
  // Title, count and voice name are worked out from the manifest itself, so they replace whatever
  // an earlier offer put in the same row.
  const PackageSummary summary = package_title(manifest);
  auto note = stored_note(summary.note, summary.id);
  if (!note) return std::unexpected(std::move(note.error()));

  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // Declared after db and so destroyed before it, which lets a rollback run while the connection
  // is still open.
  auto tx = db->begin();
  if (!tx) return std::unexpected(std::move(tx.error()));

  // The package row has to come first, because each item row refers to it through a foreign key.
  if (auto row = upsert_package(*db, summary.id, peer_id, peer_name, direction, summary.title,
                                *note, summary.voice_name, summary.item_count, "active",
                                engine::path_to_text(root), summary.created_at);
      !row) {
    return row;  // the transaction rolls back when it goes out of scope
  }
  // Looks at the argument, not at the direction already stored. A later call with "send" therefore
  // empties the items' local paths even where the row still says "receive".
  const bool receiving = direction == "receive";
  for (const auto& item : manifest.items) {
    const std::string local_path = receiving ? engine::path_to_text(root / item.entry) : "";
    // Two items with the same entry end up as one row. as_stored keeps the bits of the size, so
    // 18446744073709551615 is stored as -1 and must be cast back to unsigned when read.
    auto changed = db->execute(kUpsertItem, manifest.id, item.role, item.original_name, item.entry,
                               local_path, item.hash, as_stored(item.size));
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  return tx->commit();
}

Result<void> refuse_foreign_package_id(engine::Database& db, std::string_view id,
                                       std::string_view peer_id) {
  auto stmt = db.prepare_bound("SELECT direction, peer_id FROM packages WHERE id = ?1", id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row means the id is still free.
  if (!*row) return {};
  auto direction = stmt->column_text(0);
  if (!direction) return std::unexpected(std::move(direction.error()));
  auto peer = stmt->column_text(1);
  if (!peer) return std::unexpected(std::move(peer.error()));
  // Both conditions are needed: a package sent to this very peer must not be overwritten by one
  // received from it, and neither must another peer's package.
  if (*direction != "receive" || *peer != peer_id) {
    return fail("transfer package ID already belongs to another package");
  }
  return {};
}

Result<void> refuse_foreign_package_id(const std::filesystem::path& db_path, std::string_view id,
                                       std::string_view peer_id) {
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  return refuse_foreign_package_id(*db, id, peer_id);
}

Result<void> record_incoming_package(const std::filesystem::path& db_path,
                                     const PackageSummary& summary, std::string_view peer_id,
                                     std::string_view peer_name, std::string_view direction,
                                     const std::filesystem::path& local_path,
                                     std::string_view status) {
  // Comes before encryption and before the database is opened, so an invalid summary does not even
  // create the file.
  if (auto valid = validate_package_summary(summary); !valid) return valid;
  auto note = stored_note(summary.note, summary.id);
  if (!note) return std::unexpected(std::move(note.error()));
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  if (direction == "receive") {
    // Has to run before the upsert, which would otherwise replace the peer, title and path of
    // whatever row holds this id. Other directions skip the check.
    if (auto own = refuse_foreign_package_id(*db, summary.id, peer_id); !own) return own;
  }
  return upsert_package(*db, summary.id, peer_id, peer_name, direction, summary.title, *note,
                        summary.voice_name, summary.item_count, status,
                        engine::path_to_text(local_path), summary.created_at);
}

Result<void> link_transfer_to_package(const std::filesystem::path& db_path,
                                      std::int64_t transfer_id, std::string_view package_id) {
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // The transfers table is not part of the package schema, so the statement fails if the transfer
  // history has not yet created it in this database.
  auto changed =
      db->execute("UPDATE transfers SET package_id = ?2 WHERE id = ?1", transfer_id, package_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

Result<void> set_package_status(const std::filesystem::path& db_path, std::string_view package_id,
                                std::string_view status) {
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // finished_at is set on every call whatever the status word is, "active" included.
  auto changed = db->execute("UPDATE packages SET status = ?2, finished_at = ?3 WHERE id = ?1",
                             package_id, status, engine::unix_now());
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

Result<bool> mark_package_stopped(engine::Database& db, std::string_view package_id) {
  auto changed = db.execute("UPDATE packages SET status = 'stopped' WHERE id = ?1", package_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // SQLite counts the rows an UPDATE matches, even when the new value equals the old one. True
  // therefore means the package exists, not that its status was something else before.
  return *changed > 0;
}

}  // namespace bc::core::packages
