// The engine's one blob store: where it lives, how it is opened once per process, the time limit
// on opening and the failure messages.
//
// Contract:
// - BLOB_STORE is empty at start and filled by the first successful get_blob_store(); it is
//   never emptied or replaced, and the store stays open until the process ends. Concurrent first
//   callers queue for its one creation slot in arrival order; a failed attempt leaves it empty and
//   the next caller makes a full attempt of its own (name, data directory, open).
// - The store folder is <data_dir>/stores/<blob_store_name(running executable)>. When its open
//   set a damaged index aside (blobs::Store::damaged_index), kBlobIndexDamagedNotice is kept for
//   the next window start (core/engine/damaged_databases.hpp).
// - blob_store_name: the executable's file name without its last extension (a name whose only '.'
//   is its first character stays whole), invalid UTF-8 replaced by U+FFFD, then each character
//   mapped: ASCII letters to lower case, ASCII digits kept, anything else to '-'; "core" when the
//   path has no file name or the executable's path is unknown.
// - Failures: data_dir's error unchanged; an open still running kBlobStoreOpenLimit after it began
//   is abandoned (it keeps no lock) and fails with kBlobStoreBusyMessage; any other open failure
//   is the store component's own text with nothing added.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blobs/store.hpp"
#include "core/engine/async_once_cell.hpp"
#include "core/engine/error.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::EngineError;
using engine::Result;

using BlobStoreHandle = std::shared_ptr<blobs::Store>;

inline constexpr std::chrono::seconds kBlobStoreOpenLimit{10};
inline constexpr std::string_view kBlobStoreBusyMessage =
    "another Brindlecove is already using this device's file store — close the other Brindlecove "
    "window (or CLI) and try again";

// Never destroyed: the store stays open until the process ends, and other static objects the
// store relies on may already be gone when static destructors run.
extern AsyncOnceCell<BlobStoreHandle, EngineError>& BLOB_STORE;

asio::awaitable<Result<BlobStoreHandle>> get_blob_store();

std::string blob_store_name(const std::filesystem::path& executable);
// The running executable's path from the target of /proc/self/exe: the kernel marks an
// executable whose file was removed or replaced since it started with " (deleted)" after its
// path, and that mark is no part of the name.
std::filesystem::path executable_from_link(const std::filesystem::path& link_target);
// The store name of the running executable (/proc/self/exe).
std::string current_blob_store_name();

// The store is a cache: what nothing needs any more leaves it. Once the store is open, a
// collection runs at once and then every kStoreCollectEvery, on the blocking pool: complete
// content that no share serves and no receive holds goes once untouched for kStoreMinAge (a
// second receive of the same content soon after still finds it), partials by the store's own
// rules (blobs::GcPolicy). What a receive that stopped (failed, stopped, cancelled, or left
// running by a killed process) within blobs::kPartialMaxAge had received is held for a resume
// as long as its partial, whole blobs of a folder or package included (history rows as the
// policy's holds). What is given up for room is said on that receive's row: its error gets
// kGivenUpForRoomNote (the verified MiB). A failed collection is tried again at the next one.
inline constexpr std::chrono::seconds kStoreMinAge{3600};
inline constexpr std::chrono::seconds kStoreCollectEvery{3600};
inline constexpr std::string_view kGivenUpForRoomNote =
    "what it had received ({} MiB) was given up to keep room on the disk: receiving it again "
    "starts over";

namespace blob_store_testing {
// Shorter ages and pauses for tests (nullopt: the defaults above); a collection waiting for its
// next turn starts its pause again under the new timing at once.
void set_collection(std::optional<std::chrono::milliseconds> min_age,
                    std::optional<std::chrono::milliseconds> every);
// Called on the blocking pool after each collection with what it removed (or its error).
void on_collected(std::function<void(const blobs::Result<blobs::GcStats>&)> observer);
}  // namespace blob_store_testing

// Opens the store in `dir`, abandoning the open when it has not finished within `limit`.
asio::awaitable<Result<BlobStoreHandle>> open_blob_store(std::filesystem::path dir,
                                                         std::chrono::steady_clock::duration limit);

}  // namespace bc::core::transfer
