/*
 * Stores a package for a send that is already running and ties the two together. The package and
 * its items are inserted first, because the later UPDATE of each local path finds its row by
 * package id and entry path. Once the database path is known, writing is best effort: a failed
 * step is dropped and the next one still runs, so the send is not ended by trouble with its
 * records.
 */
#include "core/transfer/outgoing_package.hpp"

#include "core/engine/data_dir.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "core/packages/package_tables.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::transfer {

using packages::insert_package_with_items;
using packages::link_transfer_to_package;
using packages::open_packages_db;
using packages::PackageItem;
using packages::PackageManifest;

namespace fs = std::filesystem;

namespace {

const PackageItem* voice_item_of(const PackageManifest& manifest, std::string_view entry) {
  for (const PackageItem& item : manifest.items)
    if (item.entry == entry && item.role == "voice") return &item;
  return nullptr;
}

// Where the item of `source` lives on this device: its encrypted copy in the vault for the voice
// note while the vault is unlocked, else the file it was built from.
fs::path local_path_of(const fs::path& db, const PackageManifest& manifest,
                       const ItemPath& source) {
  const PackageItem* voice = voice_item_of(manifest, source.entry);
  if (voice == nullptr || !vault::vault_unlocked()) return source.path;
  const fs::path vault_file = vault::private_voice_path(db, manifest.id, voice->original_name);
  // The copy is written before the row is updated, so the row names the vault file only after
  // encryption has succeeded.
  if (!vault::encrypt_voice_file(source.path, vault_file,
                                 engine::sanitize_file_name(voice->original_name)))
    return source.path;
  return vault_file;
}

}  // namespace

void record_outgoing_package(transfer::OutgoingTransfer& transfer, const PackageManifest& manifest,
                             std::string_view peer_id, std::string_view peer_name,
                             const fs::path& root, std::span<const ItemPath> sources) {
  auto db = engine::history_db_path();
  if (!db) return;
  (void)insert_package_with_items(*db, manifest, peer_id, peer_name, "send", root);

  for (const ItemPath& source : sources) {
    const fs::path local = local_path_of(*db, manifest, source);
    auto conn = open_packages_db(*db);
    if (!conn) continue;
    (void)conn->execute(
        "UPDATE package_items SET local_path = ?3 WHERE package_id = ?1 AND entry_path = ?2",
        manifest.id, source.entry, engine::path_to_text(local));
  }

  if (transfer.pending) (void)link_transfer_to_package(*db, transfer.history_id, manifest.id);
  // Set even without a history row or a stored package. close_records reads it when the send ends,
  // to give the package the same status.
  transfer.package_id = manifest.id;
}

}  // namespace bc::core::transfer
