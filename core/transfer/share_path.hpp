// Sharing one local file or folder without a package: its content goes into the blob store and a
// send is started for it, whose ticket another device can redeem.
//
// share_path(path), in this order (the first failing step decides; nothing is undone):
// - the path is resolved with every link followed ("file or folder not found" around the
//   system's error); a link given as the path is shared under its target's name;
// - a regular file has its Warp accounting started at once (spawn_warp_accounting);
// - the blob store (get_blob_store; its error unchanged);
// - a folder is walked recursively without following links, in the order the walk yields
//   entries; each regular file is named by its path below the folder with '/' between
//   components (the file system's names as they are: neither cleaned nor made unique), links
//   and everything else that is not a regular file are skipped. A folder or file that cannot be
//   read fails with "could not read {path}: {system error}", a file whose path below the folder
//   a receiver could not take (see unreceivable_name) with "cannot share a folder holding {that
//   path, ill-formed bytes as U+FFFD}: {the reason}", a folder without any regular file with
//   "folder contains no files". The files are imported together (in parallel, results in walk
//   order) and stored as one collection in walk order;
// - anything else is shared as one file (the system's error when its size cannot be read);
// - start_send with the display name (the resolved path's last component, "file" when it has
//   none; for a folder "{name}/ ({n} files)"), the resolved path as text, the hash, the size (the
//   file's length, or the sum of the folder's files), the file count (1 for a file), and the
//   collection and folder flags (both set for a folder, both clear for a file).
// The send's temporary tag protects the collection or the single blob: the provider serves only
// what a live tag protects, so a single file gets a tag of its own too.
// There is no item limit.
//
// Thread: one task on the engine's runtime; shares may run concurrently.
//
// unreceivable_name(path): why a collection entry of that path (the file system's bytes, '/'
// between components) cannot arrive, or nothing when it can: kSeparatorInName when it holds ':'
// or '\' (every receiver refuses an entry holding either: elsewhere they separate folders and
// mark drives), kNotUtf8Name when it is not UTF-8 text (a receiver sees U+FFFD for each bad
// byte, so two names can become one, and each such byte grows to three, past the longest name).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::core::transfer {

using engine::Result;

inline constexpr std::string_view kSeparatorInName = "names with ':' or '\\' cannot be received";
inline constexpr std::string_view kNotUtf8Name =
    "names that are not valid UTF-8 cannot be received";

std::optional<std::string_view> unreceivable_name(std::string_view path);

asio::awaitable<Result<transfer::OutgoingTransfer>> share_path(std::filesystem::path path);

}  // namespace bc::core::transfer
