// The history list (active history and archive), the payload of one history row, and the
// rewriting of a transfer's stored paths after the user moved it.
//
// Each operation takes the path of history.db first and uses its own `open_transfers_db`
// connection. Failures are EngineErrors carrying the database error.
//
// Thread: any (in practice the blocking pool). The stale-row repair and the relocation write and
// rely on SQLite's locking only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::history {

using engine::Result;

// Shown in place of a private note that cannot be decrypted.
inline constexpr std::string_view kPrivateNoteUnavailable = "Private note unavailable";
// Written by the stale-row repair into a row that has no error yet.
inline constexpr std::string_view kProcessEndedBeforeCompletion =
    "transfer process ended before completion";
// An "active" row older than this many seconds belongs to a process that is gone.
inline constexpr std::int64_t kStaleTransferSeconds = 7200;

// One row of the history list. The package columns (`note`, `voice_name`, `item_count`,
// `items_size`) are none when the row has no package row; `file_name` is then the transfer's own
// name, else the title. `items_size` is what the person sent: the sizes of the package's items
// (its files and voice message) added up, the same on the sending and the receiving side, where
// `size` counts the bytes the transfer moved (the package's description included).
struct HistoryRow {
  std::int64_t id = 0;
  std::string direction;
  std::string file_name;
  std::string path;
  std::string hash;
  std::uint64_t size = 0;
  std::string status;
  std::optional<std::string> error;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> peer_id;
  std::optional<std::string> peer_name;
  std::optional<std::string> package_id;
  std::optional<std::string> note;
  std::optional<std::string> voice_name;
  std::optional<std::uint32_t> item_count;
  std::optional<std::uint64_t> items_size;
};

// One part of a history row's payload.
struct PayloadItem {
  std::string name;
  std::string path;
  std::string role;  // "file" or "voice"
  std::uint64_t size = 0;
};

// Stops stale "active" rows of other processes (older than two hours; failure ignored), then
// lists at most `limit` rows of the active history (`archived` false) or of the archive, newest
// first (ties: higher id first), with private notes decrypted. A column of the wrong type fails
// the whole listing.
Result<std::vector<HistoryRow>> query_history(const std::filesystem::path& db_path,
                                              std::uint32_t limit, bool archived);
Result<std::vector<HistoryRow>> query_history(const std::filesystem::path& db_path,
                                              std::uint32_t limit, bool archived, std::int64_t now);

// The compact JSON array of the rows, sixteen keys per object in HistoryRow's order, absent values
// as null.
std::string write_history_row_json(const std::vector<HistoryRow>& rows);

// The row's package items (files by id, then the rest by id), dropping items with a blank path;
// the transfer itself as one "file" item when that leaves nothing. Never empty on success. An id
// without a row, or an item whose local_path is NULL, fails.
Result<std::vector<PayloadItem>> transfer_payload_items(const std::filesystem::path& db_path,
                                                        std::int64_t id);

// The compact JSON array of the items with the keys "name", "path", "role", "size".
std::string write_payload_items_json(const std::vector<PayloadItem>& items);

// After the caller moved the transfer's file or folder to `new_location`: rewrites
// `transfers`.`path`, and for a package `packages`.`local_path` and the `local_path` of each item
// that lay below the old path (its part below it kept), all in one transaction. An item outside
// the old path (a voice note in the vault) did not move and keeps its path.
Result<void> relocate_transfer(const std::filesystem::path& db_path, std::int64_t id,
                               const std::filesystem::path& new_location);

}  // namespace bc::core::history
