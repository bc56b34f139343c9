// The check of history.db at start with what the program needs of it.
//
// expected_history_schema(): a history every records module made its tables in (settings,
//   contacts, transfers, packages, names held by receives, offers, the file index), in a folder
//   of its own under the system's temporary folder that goes again at once, read back.
// check_history_at_start(db, limits): engine::check_history_db_at_start for the history, judged
//   against what the records modules need of it (their tables, columns and indexes as this build
//   makes them) and salvaged into those tables when it is damaged. Run once at start, before
//   anything else of the process opens the file.
//
// Thread: any.
#pragma once

#include <filesystem>
#include <optional>

#include "core/engine/damaged_databases.hpp"

namespace bc::core::ops {

// What the records modules need of the history, made once per process (empty when it could not
// be made: the check then asks only that the file's own schema reads and its tables answer).
const engine::ExpectedSchema& expected_history_schema();

engine::Result<std::optional<std::filesystem::path>> check_history_at_start(
    const std::filesystem::path& db, const engine::SalvageLimits& limits = {});

}  // namespace bc::core::ops
