/*
 * Takes a received package from its staging folder to its final folder and keeps the database
 * paths in step. Validation compares the staged files with the manifest and records the items
 * below the staging folder. Publishing, which updates those same rows, gathers the items in a work
 * folder inside staging, moves that folder to the destination in one call, puts voice items into
 * the vault if it is unlocked, and rewrites the recorded paths last. A separate pass finds
 * finished packages whose rows still point into staging and publishes them from the manifest on
 * disk.
 */
#include "core/packages/received_packages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/package_titles.hpp"
#include "core/vault/vault.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::packages {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// Reads until read() returns 0, so an empty file gives an empty string and not an error. The
// context text becomes part of an open or read error.
Result<std::string> read_whole_file(const fs::path& path, std::string_view context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::context(context, errno_code(errno)));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal can interrupt read() before it has delivered anything; the call is simply
      // repeated.
      if (errno == EINTR) continue;
      // errno is saved first because close() may overwrite it.
      const int error = errno;
      ::close(fd);
      return fail(EngineError::context(context, errno_code(error)));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// lstat: true when anything, a link included, is at `path`.
bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// lstat does not follow links, so a link to a regular file is not a plain file here.
bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string voice_published_name(std::string_view original_name) {
  // The extension is the peer's text: it is taken from the cleaned name and the whole name is
  // cleaned again (length, trailing dots), as every name from a peer is.
  const std::string last = engine::sanitize_file_name(original_name);
  const auto dot = last.rfind('.');
  // A name such as ".ogg" has its only dot at index 0, which counts as no extension. "clip.ogg"
  // has its dot at 4 and passes "Voice message.ogg" to the second cleaning.
  if (dot == std::string::npos || dot == 0) return "Voice message";
  return engine::sanitize_file_name("Voice message." + last.substr(dot + 1));
}

namespace {

// Ties a manifest entry, which is also the key of its database row, to the place it was given. The
// path is kept relative so that it stays right when the work folder is moved to the destination.
struct PublishedItem {
  std::string entry;
  fs::path relative;  // below the work folder, later the destination
};

// Names placed so far in one folder of the published layout, in lower-case form. The layout is
// built by us alone, so names that differ only in letter case are kept apart here even on a
// volume that would tell them apart: the folder stays usable where names are not (a copy to a
// case-insensitive volume, the sender's platform).
using PlacedNames = std::unordered_set<std::string>;

// Moves source into folder under name or a free variant of it. The callback reports a candidate as
// taken when its lower-case form is in placed: after "A.txt", "a.TXT" is refused. A failed move
// leaves placed unchanged.
Result<fs::path> claim_by_rename(const fs::path& source, const fs::path& folder,
                                 std::string_view name, std::string_view original_name,
                                 PlacedNames& placed) {
  auto target = engine::move_to_unique_destination(
      source, folder, name,
      [&](std::string_view candidate) { return placed.contains(lower_case_name(candidate)); });
  if (!target) {
    return fail(EngineError::wrap(engine::format_template("publishing {}", {original_name}),
                                  std::move(target.error())));
  }
  // The name actually given is recorded, as it may differ from the one asked for.
  placed.insert(lower_case_name(engine::path_to_text(target->filename())));
  return target;
}

// Points the package, its transfer row and its items at their final paths. The updates share one
// transaction, and commit is reached only when each of them has succeeded.
Result<void> rewrite_records(const fs::path& db_path, const PackageManifest& manifest,
                             const fs::path& destination,
                             const std::vector<PublishedItem>& published,
                             const std::map<std::string, fs::path>& in_vault) {
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = db->begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::string destination_text = engine::path_to_text(destination);
  if (auto changed = db->execute("UPDATE packages SET local_path=?2 WHERE id=?1", manifest.id,
                                 destination_text);
      !changed) {
    return std::unexpected(std::move(changed.error()));
  }
  // A database that never held a transfer has no transfer rows to rewrite.
  auto has_transfers =
      db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'transfers'");
  if (!has_transfers) return std::unexpected(std::move(has_transfers.error()));
  auto found = has_transfers->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    const auto name = destination.filename();
    // A path that ends in a slash has an empty filename(), so the transfer gets a fixed name
    // instead.
    const std::string file_name = name.empty() ? "Received transfer" : engine::path_to_text(name);
    auto changed = db->execute(
        "UPDATE transfers SET path=?2, file_name=?3 WHERE package_id=?1 AND direction='receive'",
        manifest.id, destination_text, file_name);
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  for (const auto& item : published) {
    const auto vaulted = in_vault.find(item.entry);
    // An item sealed in the vault is recorded at its vault file. Others are joined to the
    // destination: relative "trip/a.jpg" below "/in/Trip" becomes "/in/Trip/trip/a.jpg".
    const fs::path local =
        vaulted != in_vault.end() ? vaulted->second : destination / item.relative;
    if (auto changed = db->execute(
            "UPDATE package_items SET local_path=?3 WHERE package_id=?1 AND entry_path=?2",
            manifest.id, item.entry, engine::path_to_text(local));
        !changed) {
      return std::unexpected(std::move(changed.error()));
    }
  }
  return tx->commit();
}

// Whether every recorded item of the package still points at `root` joined with its entry: the
// mark of a package that was validated but never published.
Result<bool> items_point_into(engine::Database& db, std::string_view id, const fs::path& root) {
  auto stmt = db.prepare_bound(
      "SELECT entry_path, local_path FROM package_items WHERE package_id = ?1", id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The rows ran out without a mismatch. A package with no item rows also ends here and gives
    // true.
    if (!*row) return true;
    auto entry = stmt->column_text(0);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto local = stmt->column_optional_text(1);
    if (!local) return std::unexpected(std::move(local.error()));
    // A null path counts as not pointing into root, and one differing item settles the answer for
    // the whole package.
    if (!*local || **local != engine::path_to_text(root / *entry)) return false;
  }
}

}  // namespace

// Checks the staged manifest and its files first and writes to the database only at the end, so a
// package that fails a check is not recorded. Returns the parsed manifest for the caller to
// publish.
Result<PackageManifest> validate_received_package(const fs::path& db_path,
                                                  std::string_view package_id, const fs::path& root,
                                                  std::string_view peer_id,
                                                  std::string_view peer_name) {
  const std::string missing_context =
      engine::format_template("package manifest missing from {}", {engine::path_to_text(root)});
  auto bytes = read_whole_file(root / kPackageMetadataFolder / "package.json", missing_context);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto manifest = read_package_manifest_json(*bytes);
  if (!manifest) {
    return fail(
        EngineError::wrap("received package manifest is invalid", std::move(manifest.error())));
  }
  if (manifest->version != 1) return fail("unsupported transfer package version");
  if (manifest->id != package_id) return fail("transfer package ID does not match its offer");
  // The id names folders later (the vault's voice folder); the peer chose it, so it must have
  // the id's own form whatever the caller checked.
  if (!is_package_id(manifest->id)) return fail("invalid transfer package ID");
  if (manifest->items.size() > kMaxPackageItems) {
    return fail("transfer package contains too many items");
  }
  for (const auto& item : manifest->items) {
    if (item.role != "file" && item.role != "voice") {
      return fail("invalid transfer package item role");
    }
    // This must come before the join below: joining an absolute path with operator/ would discard
    // root altogether.
    if (!engine::is_safe_relative_path(item.entry))
      return fail("unsafe transfer package item path");
    const fs::path path = root / item.entry;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return fail(EngineError::context(
          engine::format_template("package item missing: {}", {item.original_name}),
          errno_code(errno)));
    }
    // The stat above follows links, while this test does not, so a link is refused even when its
    // target is a regular file of the right size.
    if (!is_plain_file(path)) return fail("package item is not a file");
    if (static_cast<std::uint64_t>(info.st_size) != item.size) {
      return fail("package item size does not match manifest");
    }
  }
  // Has to run before the insert, so that an ID refused for this peer never reaches the package
  // rows.
  if (auto own = refuse_foreign_package_id(db_path, manifest->id, peer_id); !own) {
    return std::unexpected(std::move(own.error()));
  }
  // Passing root records the items at their staged paths. items_point_into later compares against
  // exactly these to recognise a package that still awaits publishing.
  if (auto recorded =
          insert_package_with_items(db_path, *manifest, peer_id, peer_name, "receive", root);
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return std::move(*manifest);
}

// Publishes in a fixed order: collect in the work folder, clear the staged folders, move to the
// destination, seal voice items, update the database. The recorded paths change last, once the
// files they name are in place.
Result<void> publish_received_package(const fs::path& db_path, const PackageManifest& manifest,
                                      const fs::path& staging, const fs::path& destination,
                                      bool reserved) {
  struct stat info {};
  if (::lstat(staging.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("received package staging directory is missing");
  }
  // lstat rules out a link to an empty folder, and an error from is_empty counts as not empty.
  const auto is_empty_folder = [](const fs::path& path) {
    struct stat found {};
    std::error_code ec;
    return ::lstat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode) &&
           fs::is_empty(path, ec) && !ec;
  };
  // With reserved set, an empty folder may already stand at the destination. Without it, or with
  // anything in that folder, the test below refuses the name.
  const bool placeholder = reserved && is_empty_folder(destination);
  if (!placeholder && exists_at(destination)) {
    return fail("received package destination already exists");
  }

  const fs::path work = staging / kPublishWorkFolder;
  // mkdir fails if the folder already exists, so files left there by an earlier run are not mixed
  // with this one's.
  if (::mkdir(work.c_str(), 0755) != 0) return fail(EngineError::from_errno(errno));

  // The note is placed first, so it gets the name itself; only this file is ever taken out again.
  std::map<fs::path, PlacedNames> placed;
  std::optional<fs::path> moved_note;
  if (const fs::path note = staging / "message.txt"; exists_at(note)) {
    auto target = engine::move_to_unique_destination(note, work, "Message.txt");
    if (!target) return std::unexpected(std::move(target.error()));
    placed[work].insert(lower_case_name(engine::path_to_text(target->filename())));
    // Kept relative to work, because the note may be looked up again after that folder has become
    // the destination.
    moved_note = target->lexically_relative(work);
  }

  std::vector<PublishedItem> published;
  for (const auto& item : manifest.items) {
    const fs::path source = staging / item.entry;
    // An entry listed twice fails here the second time, since the first pass has already moved its
    // file away.
    if (!is_plain_file(source)) return fail("package item disappeared before publish");
    fs::path folder = work;
    std::string name;
    // Voice items go straight into the work folder under a neutral name; the folder part of their
    // entry is not carried over.
    if (item.role == "voice") {
      name = voice_published_name(item.original_name);
    } else {
      constexpr std::string_view kFiles = "files/";
      if (!std::string_view(item.entry).starts_with(kFiles)) {
        return fail(EngineError::missing("ordinary package item is outside files/"));
      }
      // The staging prefix is dropped from the published layout: "files/trip/a.jpg" becomes
      // "trip/a.jpg" and lands in the work folder's "trip".
      const std::string_view rel = std::string_view(item.entry).substr(kFiles.size());
      // Cutting the prefix can change what a path means: "files//a" leaves "/a", which is absolute
      // and would replace work in the join below.
      if (!engine::is_safe_relative_path(rel)) return fail("unsafe published package path");
      const fs::path rel_path(rel);
      const auto last = rel_path.filename();
      name = last.empty() ? std::string("file")
                          : engine::sanitize_file_name(engine::path_to_text(last));
      // A top-level file shares the work folder's set of placed names with the note and the
      // voice item ("work" / "" would be another key, "work/").
      if (rel_path.has_parent_path()) folder = work / rel_path.parent_path();
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return fail(EngineError::from_error_code(ec));
    }
    // placed[folder] creates an empty set for the first item of a folder, so equal names in
    // different folders do not compete.
    auto target = claim_by_rename(source, folder, name, item.original_name, placed[folder]);
    if (!target) return std::unexpected(std::move(target.error()));
    const fs::path relative = target->lexically_relative(work);
    // lexically_relative gives an empty path or one starting with ".." when the target is not
    // below work. Such a path joined to the destination would name something outside it.
    if (relative.empty() || *relative.begin() == "..") {
      return fail(EngineError::formatted("published item {} lies outside the package folder",
                                         {engine::path_to_text(*target)}));
    }
    published.push_back({item.entry, relative});
  }

  // Each listed item has been moved to work by now, so these folders hold just emptied directories
  // and files the manifest did not name.
  for (const char* staged : {"files", "voice"}) {
    const fs::path folder = staging / staged;
    if (!exists_at(folder)) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
  }
  hide_package_metadata_folder(staging);

  // rmdir takes only an empty folder: whatever arrived there meanwhile stays, and the move below
  // then refuses the taken name.
  if (placeholder) ::rmdir(destination.c_str());
  // The tree moves as a whole, so the relative paths in published now hold below destination. A
  // non-zero result is an errno value and is reported as one.
  if (const int moved = platform::move_no_replace(work, destination); moved != 0) {
    return fail(EngineError::context(engine::format_template("publishing received package to {}",
                                                             {engine::path_to_text(destination)}),
                                     errno_code(moved)));
  }
  {
    // The work folder has already left staging, so this removes leftovers such as the metadata
    // folder. An error is ignored because the package is in place by then.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  hide_package_metadata_folder(destination);

  // Maps an entry to its vault file. It stays empty while the vault is locked, and the items are
  // then recorded below the destination.
  std::map<std::string, fs::path> in_vault;
  if (vault::vault_unlocked() && moved_note) {
    std::error_code ec;
    // With the vault unlocked the note does not stay behind as a plain file. Removing a file that
    // is already gone is not an error for fs::remove.
    fs::remove(destination / *moved_note, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
  }
  if (vault::vault_unlocked()) {
    for (const auto& item : manifest.items) {
      if (item.role != "voice") continue;
      const auto found =
          std::find_if(published.begin(), published.end(),
                       [&](const PublishedItem& p) { return p.entry == item.entry; });
      if (found == published.end()) continue;
      const fs::path plain = destination / found->relative;
      const fs::path vault_file =
          vault::private_voice_path(db_path, manifest.id, item.original_name);
      // Sealing comes before the removal of the plain file, so a failed encryption leaves the
      // voice message readable at the destination.
      if (auto sealed = vault::encrypt_voice_file(plain, vault_file,
                                                  engine::sanitize_file_name(item.original_name));
          !sealed) {
        return sealed;
      }
      std::error_code ec;
      fs::remove(plain, ec);
      if (ec) return fail(EngineError::from_error_code(ec));
      // Reached only after the plain copy is gone, so the database is pointed at the vault file
      // and not at a removed path.
      in_vault[item.entry] = vault_file;
    }
  }
  return rewrite_records(db_path, manifest, destination, published, in_vault);
}

// Retries packages marked done whose files are still in the staged layout. Failing to read the
// list of rows is an error, but a package that cannot be checked or published is skipped and left
// out of the returned count.
Result<std::uint64_t> republish_staged_packages(const fs::path& db_path) {
  auto db = open_packages_db(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // The rows are copied out and the statement is closed before any publishing starts, because
  // publishing updates the packages table through a database handle of its own.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto stmt = db->prepare(
        "SELECT id, local_path FROM packages WHERE direction = 'receive' AND status = 'done'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::optional<EngineError> failure;
    while (auto row = engine::next_text_pair_row(*stmt, failure)) rows.push_back(std::move(*row));
    // The loop ends both at the last row and on a read error; failure tells the two apart.
    if (failure) return fail(std::move(*failure));
  }

  std::uint64_t published = 0;
  for (const auto& [id, local_text] : rows) {
    const fs::path local = engine::path_from_text(local_text);
    // A cheap look at the disk that passes over packages without a staged folder before the
    // manifest or the item rows are read.
    if (!exists_at(local / "files") && !exists_at(local / "voice")) continue;
    auto bytes = read_whole_file(local / kPackageMetadataFolder / "package.json", "");
    if (!bytes) continue;
    auto manifest = read_package_manifest_json(*bytes);
    // The manifest on disk must belong to this row, since its ID decides which rows publishing
    // rewrites.
    if (!manifest || manifest->id != id) continue;
    // A published folder may hold a "files" folder of its own; only rows whose items are still
    // recorded below the staging folder are in the staged layout.
    auto staged = items_point_into(*db, id, local);
    if (!staged || !*staged) continue;
    const fs::path parent = local.parent_path();
    // For a path ending in a slash, such as "/in/x/", filename() is empty and parent_path() is
    // "/in/x", the staging folder itself. The new folder would then be placed inside the one being
    // emptied.
    if (parent.empty() || local.filename().empty()) continue;
    // The folder is named after the title and put beside the staging folder: files "trip/a.jpg"
    // and "trip/b.jpg" give the title "trip" to build the name from.
    const std::string name = received_package_folder_name(package_title(*manifest));
    auto destination = engine::unique_destination_path(parent, name);
    if (!destination) continue;
    if (publish_received_package(db_path, *manifest, local, *destination)) ++published;
  }
  return published;
}

void hide_package_metadata_folder(const fs::path&) {}

}  // namespace bc::core::packages
