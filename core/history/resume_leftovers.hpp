// What stopped receives left for a resume, as the transfer history knows them: the receives
// whose content the store's collection keeps with their partials (blobs::ResumeHold), and the
// words their rows get when the collection gives what they left up for room.
//
// Every operation opens history.db as transfers.hpp says and closes it before returning.
// Thread: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::history {

struct StoppedReceive {
  std::string hash;        // the row's hash: the ticket's root
  std::int64_t since = 0;  // when it stopped (finished_at), or started when it has no end yet
};

// Every receive row that did not end "done" and stopped (or, with no end, started) at `since`
// or later: failed, stopped or cancelled ones, and those a killed process left "active".
engine::Result<std::vector<StoppedReceive>> stopped_receives_since(
    const std::filesystem::path& db_path, std::int64_t since);

// Adds `note` to what each failed, stopped or cancelled receive row of `hash` that stopped at
// `since` or later says ("<error> — <note>", or the note alone), once; returns the rows changed.
engine::Result<std::uint64_t> note_on_stopped_receives(const std::filesystem::path& db_path,
                                                       std::string_view hash,
                                                       std::string_view note, std::int64_t since);

}  // namespace bc::core::history
