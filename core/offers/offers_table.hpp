// The offers table of history.db: an append-only record of every decision this device took on an
// incoming offer. Nothing in the system updates, deletes or reads these rows.
//
// record_offer opens its own connection (standard busy timeout 5000 ms, WAL), creates the table
// when missing and inserts one row; it returns the new row's id. Outcome words in use:
// "accepted", "rejected_unknown", "rejected_invalid_package", "rejected_too_large",
// "rejected_no_space". Failures are the database's own errors; a failed insert leaves no row.
//
// Thread: any; WAL and the busy timeout coordinate with other writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"

namespace bc::core::offers {

using engine::Result;

inline constexpr std::string_view kCreateOffersTable =
    "CREATE TABLE IF NOT EXISTS offers (\n"
    "            id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            peer_id    TEXT NOT NULL,\n"
    "            name       TEXT NOT NULL,\n"
    "            size       INTEGER NOT NULL,\n"
    "            is_folder  INTEGER NOT NULL,\n"
    "            status     TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL\n"
    "        );";

// Stores the sender's id text as given, the offer's name, its size (the unsigned value's bit
// pattern as a signed 64-bit integer), its folder flag (1 or 0), the outcome and now.
Result<std::int64_t> record_offer(const std::filesystem::path& db_path, std::string_view peer_id,
                                  const Offer& offer, std::string_view status);

}  // namespace bc::core::offers
