// The receive's last step before the records: what the fetch put in the store goes in place, a
// raw blob as one file, a collection as a folder (all or none, through a hidden staging folder
// beside it) or into a package's staging folder. The rules are receive_transfer.hpp's ("Export
// safety"); only receive_transfer.cpp calls these.
//
// Thread: the receive's task; the file-system work runs on the store's threads and the blocking
// pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blobs/error.hpp"
#include "blobs/hash.hpp"
#include "blobs/store.hpp"
#include "core/engine/error.hpp"
#include "core/transfer/early_files.hpp"

namespace bc::core::transfer::detail {

engine::EngineError blob_error(const blobs::Error& error);
engine::EngineError link_refused(const std::filesystem::path& path);

// A named step for test builds that define receive_testing::at_step (see receive_transfer.hpp);
// nothing in the product.
asio::awaitable<void> test_step(std::string_view step, const std::filesystem::path& target,
                                std::string detail, std::size_t done);

// The target without trailing separators; empty when it names no folder of its own.
std::filesystem::path folder_target(std::filesystem::path target);

// A raw blob to `target`; `copy_changed` is set when the store's own copy was what failed.
asio::awaitable<engine::Result<std::uint64_t>> export_file(blobs::Store& store,
                                                           blobs::BlobHash hash,
                                                           std::filesystem::path target,
                                                           bool reserved, bool& copy_changed);

// A collection to `target` (`stage` true: a plain folder, all or none; false: into a package's
// staging folder); `copy_changed` as for export_file.
asio::awaitable<engine::Result<std::uint64_t>> export_collection(blobs::Store& store,
                                                                 blobs::BlobHash root,
                                                                 std::filesystem::path target,
                                                                 bool stage, EarlyFiles* early,
                                                                 bool& copy_changed);

}  // namespace bc::core::transfer::detail
