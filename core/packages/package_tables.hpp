// The package tables of history.db: one `packages` row per package (either direction) and one
// `package_items` row per item, with the connection settings of every package operation.
//
// Every operation taking a database path opens its own connection with open_packages_db (busy
// timeout 2000 ms, WAL, synchronous NORMAL, the package schema; foreign keys on) and closes it
// before returning. Failures are EngineErrors carrying the database, I/O or encryption failure.
//
// Notes are stored encrypted ("qzv:v1:" form) while the private vault is unlocked, otherwise as
// plain text; the encryption happens before the database is opened, and its failure writes
// nothing.
//
// Thread: any; no lock in the process. SQLite's locking, WAL and the busy timeout coordinate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/engine/db.hpp"
#include "core/engine/error.hpp"
#include "core/packages/package_records.hpp"

namespace bc::core::packages {

using engine::Result;

// The schema batch, in this order: table packages, table package_items, index idx_packages_peer,
// index idx_package_items_package; every statement IF NOT EXISTS. Also run by the transfer
// history's opener on its own connection.
inline constexpr std::string_view kCreatePackageTables =
    "CREATE TABLE IF NOT EXISTS packages (\n"
    "            id          TEXT PRIMARY KEY,\n"
    "            peer_id     TEXT NOT NULL,\n"
    "            peer_name   TEXT NOT NULL,\n"
    "            direction   TEXT NOT NULL CHECK (direction IN ('send','receive')),\n"
    "            title       TEXT NOT NULL,\n"
    "            note        TEXT,\n"
    "            voice_name  TEXT,\n"
    "            item_count  INTEGER NOT NULL,\n"
    "            status      TEXT NOT NULL,\n"
    "            local_path  TEXT NOT NULL,\n"
    "            created_at  INTEGER NOT NULL,\n"
    "            finished_at INTEGER\n"
    "        );\n"
    "        CREATE TABLE IF NOT EXISTS package_items (\n"
    "            id            INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            package_id    TEXT NOT NULL REFERENCES packages(id) ON DELETE CASCADE,\n"
    "            role          TEXT NOT NULL CHECK (role IN ('file','voice')),\n"
    "            original_name TEXT NOT NULL,\n"
    "            entry_path    TEXT NOT NULL,\n"
    "            local_path    TEXT,\n"
    "            hash          TEXT NOT NULL,\n"
    "            size          INTEGER NOT NULL,\n"
    "            UNIQUE(package_id, entry_path)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_packages_peer ON packages(peer_id, created_at DESC);\n"
    "        CREATE INDEX IF NOT EXISTS idx_package_items_package ON package_items(package_id);";

Result<void> create_package_tables(engine::Database& db);
Result<engine::Database> open_packages_db(const std::filesystem::path& db_path);

// The package row (status "active") and one row per manifest item, in one transaction. An item's
// local path is `root` joined with its entry when `direction` is exactly "receive", else "".
Result<void> insert_package_with_items(const std::filesystem::path& db_path,
                                       const PackageManifest& manifest, std::string_view peer_id,
                                       std::string_view peer_name, std::string_view direction,
                                       const std::filesystem::path& root);

// Whether a package row named `id` may be written for a package received from `peer_id`: no row
// yet, or a received package from that same peer. Anything else fails with "transfer package ID
// already belongs to another package", so a sender cannot take over a package row it does not own.
Result<void> refuse_foreign_package_id(engine::Database& db, std::string_view id,
                                       std::string_view peer_id);
Result<void> refuse_foreign_package_id(const std::filesystem::path& db_path, std::string_view id,
                                       std::string_view peer_id);

// Checks the summary (validate_package_summary) and writes the package row only. A "receive" row
// is refused (refuse_foreign_package_id) when its id already names another package.
Result<void> record_incoming_package(const std::filesystem::path& db_path,
                                     const PackageSummary& summary, std::string_view peer_id,
                                     std::string_view peer_name, std::string_view direction,
                                     const std::filesystem::path& local_path,
                                     std::string_view status);

// "UPDATE transfers SET package_id = ?2 WHERE id = ?1"; an id without a row is no failure.
Result<void> link_transfer_to_package(const std::filesystem::path& db_path,
                                      std::int64_t transfer_id, std::string_view package_id);

// Any status word, with finished_at = now; an id without a row is no failure.
Result<void> set_package_status(const std::filesystem::path& db_path, std::string_view package_id,
                                std::string_view status);

// For the transfer history on its own connection: sets the package's status to "stopped" and
// nothing else (finished_at untouched). Callers run it only when their transfer row actually
// changed, so a cancel that found the transfer already finished leaves its package alone.
// Returns whether a package row changed.
Result<bool> mark_package_stopped(engine::Database& db, std::string_view package_id);

}  // namespace bc::core::packages
