// Turning a received package's staging folder into what the user gets.
//
// Staged layout below the staging folder (the root): ".brindlecove/package.json" (the manifest),
// each item at its `entry` ("files/…" for ordinary items, "voice/…" for the voice item) and an
// optional "message.txt". Published layout in the destination: "Message.txt" (the staged note,
// while the vault is locked), each file item at its entry without "files/" (folders kept, the
// file name sanitized) and the voice item as "Voice message[.ext]" (in the vault, encrypted,
// while the vault is unlocked). Every published name is made free within its folder, both on
// disk and ignoring letter case among the names this publish placed there ("a.txt" then
// "A.txt" gives "a.txt" and "A (2).txt", as on a case-insensitive volume); in the top folder the
// note, the voice item and the files count alike.
//
// validate_received_package reads the root's manifest and checks, in this order, each with its
// message: the manifest file ("package manifest missing from {root}" around the I/O failure), its
// JSON ("received package manifest is invalid" around the reader's failure), version 1
// ("unsupported transfer package version"), the id of the accepted offer ("transfer package ID
// does not match its offer"), the id's form, 32 lower-case hex digits ("invalid transfer package
// ID"), at most 1024 items ("transfer package contains too many items"),
// then per item in manifest order: role "file" or "voice" ("invalid transfer package item role"),
// a safe entry ("unsafe transfer package item path"), present ("package item missing: {name}"
// around the I/O failure), a regular file and no link ("package item is not a file"), its size
// ("package item size does not match manifest"). An id already recorded for a package of the
// other direction or another peer is refused ("transfer package ID already belongs to another
// package") rather than merged into it. Then the package and its items are recorded with
// direction "receive", pointing into the root. Nothing is recorded when a check fails.
//
// publish_received_package assembles the published layout in "<staging>/.brindlecove-published"
// by renames only, renames that folder to `destination` (which must not exist; nothing is ever
// replaced — but with `reserved`, an empty folder the caller created there to hold the name
// gives the name up just before the work folder takes it; a folder with anything in it is still
// refused), removes the rest of the staging folder, takes the note and the voice item into the
// vault while it is unlocked, and rewrites the package, item and transfer rows in one
// transaction. Only the note file it moved itself is ever deleted: a received item that happens
// to be named "Message.txt" stays. A failure ends the operation with no undo of the moves made:
// before the final rename the staging folder keeps the work folder (so a second attempt fails
// at creating it) and the records still point into it.
//
// republish_staged_packages publishes, once at start-up, every "receive" package recorded as
// "done" whose folder is still in the staged layout: its "files" or "voice" folder exists, its
// manifest reads and names the row's id, and every item row still points into that folder. A
// package already published is never touched. Per-package problems are skipped silently; only
// opening the database or reading the list fails. Gives the number published.
//
// hide_package_metadata_folder: nothing to do on this platform, where the leading '.' of
// ".brindlecove" already hides it.
//
// Thread: blocking file-system and database calls; any thread. No locks: the database's own
// locking coordinates, and republishing touches only rows that are already "done".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/engine/error.hpp"
#include "core/packages/package_records.hpp"

namespace bc::core::packages {

using engine::Result;

inline constexpr std::string_view kPackageMetadataFolder = ".brindlecove";
inline constexpr std::string_view kPublishWorkFolder = ".brindlecove-published";

Result<PackageManifest> validate_received_package(const std::filesystem::path& db_path,
                                                  std::string_view package_id,
                                                  const std::filesystem::path& root,
                                                  std::string_view peer_id,
                                                  std::string_view peer_name);

// The published name of the voice item: "Voice message" followed by '.' and the extension of
// the cleaned original name (sanitize_file_name), the whole cleaned again; "Voice message" when
// the cleaned name has no extension.
std::string voice_published_name(std::string_view original_name);

Result<void> publish_received_package(const std::filesystem::path& db_path,
                                      const PackageManifest& manifest,
                                      const std::filesystem::path& staging,
                                      const std::filesystem::path& destination,
                                      bool reserved = false);

Result<std::uint64_t> republish_staged_packages(const std::filesystem::path& db_path);

void hide_package_metadata_folder(const std::filesystem::path& folder);

}  // namespace bc::core::packages
