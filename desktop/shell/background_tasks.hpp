// The shell's long-lived work besides the window, started once by set-up.
//
// stop_leftover_transfers_at_start marks the transfers an earlier run left "active" (the program
// ended, or was killed, while they ran) as stopped, before this run starts any transfer of its own;
// it is the once-per-process run the first history listing would otherwise make, so a later
// listing never stops a transfer of this run. Synchronous (one short database statement batch);
// a failure is dropped.
//
// start_republishing hands one job to the blocking pool: received packages still in their
// staging form (the program ended between receiving and publishing) are published now. Its
// outcome is not reported; a failed package stays staged for the next start. After it, the hidden
// staging folders of receives the earlier run left unfinished are removed (staging_folders.hpp),
// and the names those receives claimed and never filled (history/name_claims.hpp).
//
// start_name_search_build hands one job to the blocking pool: the file index's name index is
// checked, and dropped when damaged, then made or completed (core/files/name_search.hpp), for a
// database written before it existed, one salvaged without it, or one whose index was damaged. Its
// outcome is not reported; searches scan until it is complete. The future it returns is ready once
// the job has ended (the start does not wait for it; a test does, since the index's state read
// while the job runs can be from before its drop and after it at once).
//
// start_store_collection opens the blob store as a task of the engine's runtime, so that its
// collection (core/transfer/blob_store.hpp) runs at every start, not only once something shares
// or receives. A store that does not open is left to the first use, which says why.
//
// start_wake_heartbeat runs wake_heartbeat_loop as a task of the engine's runtime for the life of
// the process. wake_heartbeat_loop keeps this device registered with the service for wake delivery:
// it registers at once, then again `pause` after each registration ended, forever. Failures (no
// account, no network, a refusal, a job that threw) only wait for the next turn.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>

#include <asio/awaitable.hpp>

namespace bc::desktop::shell {

void stop_leftover_transfers_at_start(const std::filesystem::path& history_db);

void start_republishing(std::filesystem::path history_db);

std::future<void> start_name_search_build(std::filesystem::path history_db);

void start_store_collection();

void start_wake_heartbeat();

asio::awaitable<void> wake_heartbeat_loop(
    std::chrono::steady_clock::duration pause = std::chrono::seconds(20));

}  // namespace bc::desktop::shell
