// Recording a package on the device that sends it, after its send started and before it is
// offered: the package row and its items (direction "send"), each item's local path, an
// encrypted copy of the voice note while the vault is unlocked, the link from the send's history
// row to the package, and the package id on the send handle (so the end of the send also
// finishes the package).
//
// record_outgoing_package, in this order:
// - history_db_path; when it fails nothing is written and the handle is left unchanged;
// - insert_package_with_items (direction "send", `root`); a failure is discarded;
// - for each (entry, source) of `sources`: the local path is the source file, except for the
//   manifest's "voice" item of that entry while the vault is unlocked, whose local path becomes
//   its encrypted copy at private_voice_path(db, id, original name) (the source stays where it
//   is; a failed encryption keeps the source as the local path). One UPDATE per entry on a fresh
//   connection; an entry that no item has changes nothing; failures are discarded;
// - when the handle is pending, link_transfer_to_package (failure discarded);
// - the handle's package_id becomes the manifest's id.
// It never fails and reports nothing.
//
// Thread: the task that owns the handle; every statement opens its own connection.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/packages/package_records.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/package_building.hpp"

namespace bc::core::transfer {

using packages::PackageManifest;

void record_outgoing_package(transfer::OutgoingTransfer& transfer, const PackageManifest& manifest,
                             std::string_view peer_id, std::string_view peer_name,
                             const std::filesystem::path& root, std::span<const ItemPath> sources);

}  // namespace bc::core::transfer
