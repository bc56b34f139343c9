// Building a transfer package from what the user chose to send: files and folders, an optional
// voice-note file and an optional note.
//
// build_package(paths, voice_path, note), in this order (the first failing step decides):
// - no paths and no voice file: the note is cleaned (clean_note); nothing left, or no note at
//   all, fails with "the package is empty";
// - the blob store (get_blob_store; its error unchanged);
// - each path in the given order: resolved with every link followed ("not found: {}" with the
//   path as given, around the system's error). Its name is the resolved path's last component,
//   sanitized ("file" when there is none), made unique among the names given directly
//   (unique_name_among, letter case ignored). A regular file becomes the item "files/{name}"
//   (the name made unique once more among all names below "files/"). A folder is walked
//   recursively without following links, in the order the walk yields entries; every regular
//   file in it becomes "files/{folder name}/{relative path}", each ordinary component sanitized
//   and made unique among the names beside it, files and folders alike (sanitizing cuts a long
//   name, so a file and a folder, or two folders, can come out alike: the later in walk order
//   gets the numbered name, and a folder keeps the name it got for every file below it);
//   links and everything that is not a regular file are skipped. A walk that cannot
//   read a folder fails with "could not read {folder}: {system error}"; a folder that gives no
//   file fails with "folder contains no files: {}" naming it by its package name. Anything else
//   (a device, a pipe) fails with "package item must be a file or folder";
// - the voice file as "voice/{name}" (its last component sanitized, "voice-note" when it has
//   none; no uniqueness pass), role "voice";
// - at most kMaxPackageItems items, the voice note included ("transfer package contains too many
//   items", checked before each item is added);
// - the manifest (version 1, new_package_id, now in Unix seconds, the cleaned note, the items in
//   import order) is added as ".brindlecove/package.json", then "{note}\n" as "message.txt"
//   when there is a note; the collection holds the items, the manifest and the note in that
//   order and is protected by a temporary tag that moves into the send (given the imported
//   files, so each item is served from the file it was made of);
// - start_send: the summary's title as the name, the first path as given (else the voice path,
//   else "text note") as the path text, the collection's hash, the package size (items, plus the
//   manifest and note texts with saturation), the number of items, collection and folder flags.
// Each item's content is held from its import on (Store::keep) until that tag takes over, so the
// store's collection never takes what an earlier item brought in during a long build. Blobs
// imported before a failure stay in the store (for the collection); nothing is recorded before
// start_send.
//
// add_package_item imports one file for a build: resolves `path` ("not found: {}" with the path
// as given), refuses anything that is not a regular file after links are followed ("package
// items must be files": a folder, and also a device or pipe, whose reading would never end),
// reads its size, imports it and appends to the three lists it is given, and what the import
// returned to `files` when given (for the build's temporary tag, which then serves the item from
// this file), and to `holds` when given a tag that keeps the item's content from the store's
// collection from its import on (until the build's own tag covers it); to nothing else. Returns
// the size.
//
// Thread: one build is one task on the engine's runtime; items are imported one after another,
// so names and orders depend only on the input and the file system. Builds may run concurrently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "blobs/collection.hpp"
#include "core/engine/error.hpp"
#include "core/packages/package_records.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::core::transfer {

using engine::Result;
using packages::PackageItem;
using packages::PackageManifest;

inline constexpr std::string_view kManifestEntry = ".brindlecove/package.json";
inline constexpr std::string_view kMessageEntry = "message.txt";
// The path text of a send that carries only a note.
inline constexpr std::string_view kNoteOnlyPathText = "text note";

// Where one item of a package came from: its entry and the resolved local file it was imported
// from.
struct ItemPath {
  std::string entry;
  std::filesystem::path path;
  friend bool operator==(const ItemPath&, const ItemPath&) = default;
};

struct BuiltPackage {
  transfer::OutgoingTransfer transfer;
  PackageManifest manifest;
  std::vector<ItemPath> item_paths;  // in item order
};

asio::awaitable<Result<BuiltPackage>> build_package(std::vector<std::filesystem::path> paths,
                                                    std::optional<std::filesystem::path> voice_path,
                                                    std::optional<std::string> note);

// The lists belong to the calling build and must outlive the returned task.
asio::awaitable<Result<std::uint64_t>> add_package_item(
    const transfer::BlobStoreHandle& store, std::string entry, std::string original_name,
    std::filesystem::path path, std::string role, std::vector<blobs::CollectionEntry>& entries,
    std::vector<PackageItem>& items, std::vector<ItemPath>& item_paths,
    std::vector<blobs::ImportedBlob>* files = nullptr,
    std::vector<blobs::TempTag>* holds = nullptr);

}  // namespace bc::core::transfer
