// Where the engine keeps its files.
//
// The data directory is $APPDATA, or $HOME when APPDATA is not set at all, joined with
// "brindlecove". A variable that is set but empty still counts (the result is then the relative
// path "brindlecove"). Nothing is cached: every call reads the environment again.
//
// Thread: any; no process-wide state besides the environment.
#pragma once

#include <filesystem>

#include "core/engine/error.hpp"

namespace bc::core::engine {

// The data directory's path; creates nothing. Fails with "cannot determine a data directory"
// when neither variable is set.
Result<std::filesystem::path> data_dir();

// data_dir(), created (with all missing parents; the directory itself with mode 0700) when it is
// missing. An existing directory is fine; an I/O failure is the system's error text.
Result<std::filesystem::path> ensure_data_dir();

// The path of history.db in the data directory, which is created first on every call. Nothing is
// opened here.
Result<std::filesystem::path> history_db_path();

}  // namespace bc::core::engine
