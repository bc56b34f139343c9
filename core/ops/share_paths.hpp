// Sharing several local files and folders as one collection, for the page's staging list.
//
// share_several_paths(paths), all on the calling task, one item at a time in the given order:
// - the blob store (get_blob_store; its error unchanged);
// - each path is resolved with every link followed ("not found: {}" with the path exactly as
//   given, around the system's error); its top name is the resolved path's last component as
//   text ("file" when it has none);
// - a folder takes unique_collection_name of its top name; it is walked recursively without
//   following links and each regular file becomes "{folder name}/{relative path}" ('/' between
//   components); its size comes from the walk. Files inside folders get no Warp accounting. An
//   entry no receiver could take (transfer::unreceivable_name) fails with "cannot share a folder
//   holding {entry, ill-formed bytes as U+FFFD}: {the reason}";
// - anything else is read as one file (its size; the system's error when that fails), imported,
//   named unique_collection_name of its top name, and given Warp accounting; a top name holding
//   ':' or '\' fails first with "cannot share {top name}: {the reason}";
// - no entries at all: "those items contain no files";
// - the entries are stored as a collection in order and start_send is called with the name and
//   path "{n} files", the total bytes, the entry count and the folder and collection flags.
// Walk, import and collection failures end the call with their own text; blobs already imported
// stay in the store for its own clean-up.
//
// unique_collection_name(name, used): the name when it is not in `used`, else the first free
// "{stem} ({n}){ext}" for n = 2 … 9999 (stem and ext split at the last '.' unless that is the
// first character), else the name unchanged; the answer is added to `used`. Case-sensitive.
//
// Thread: one task on the engine's runtime.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::core::ops {

using engine::Result;
using transfer::OutgoingTransfer;

inline constexpr std::string_view kNoFilesInItemsMessage = "those items contain no files";

std::string unique_collection_name(std::string_view name, std::set<std::string>& used);

asio::awaitable<Result<OutgoingTransfer>> share_several_paths(std::vector<std::string> paths);

}  // namespace bc::core::ops
