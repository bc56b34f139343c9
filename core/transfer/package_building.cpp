/*
 * Builds one package out of given files and folders, an optional voice file and an optional note,
 * and starts sending it. Each item is imported into the blob store in turn, which adds its
 * collection entry, its manifest item and its source path to the Build that all steps share. The
 * manifest can only be written once the last item is known, so it and then the note are imported
 * after the items. All entries then become one collection, whose root is tagged and handed to
 * start_send. The first error ends the build and drops the Build with every tag it holds.
 */
#include "core/transfer/package_building.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/addressing/address_code.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unix_now.hpp"
#include "core/packages/folder_walk.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_titles.hpp"

namespace bc::core::transfer {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;
using packages::FolderWalk;
using packages::is_regular_entry;
using packages::kMaxPackageItems;
using packages::new_package_id;
using packages::package_title;
using packages::PackageItem;
using packages::PackageManifest;
using packages::PackageSummary;
using packages::unique_name_among;
using packages::voice_item_name;
using packages::write_package_manifest_json;

namespace fs = std::filesystem;

namespace {

// The sum is compared before it is made, since unsigned addition would wrap. With a = max - 5 and
// b = 10, 10 is greater than the 5 that are left, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Borrows the text without copying it: the string has to outlive the use of the span, which is why
// callers keep theirs in a named local.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Serves every failure of fs::canonical, not only a missing path; `ec` keeps the actual cause in
// the error.
EngineError not_found(const fs::path& given, const std::error_code& ec) {
  return EngineError::context(format_template("not found: {}", {engine::path_to_text(given)}), ec);
}

// Called before an item is imported, so a package over the limit fails without reading that file.
// A list may reach exactly kMaxPackageItems. The manifest and the note are entries but not items,
// so they do not count.
Result<void> check_room(const std::vector<PackageItem>& items) {
  if (items.size() >= kMaxPackageItems) return fail("transfer package contains too many items");
  return {};
}

// Whether a component of a path below a folder names an entry of its own.
bool is_ordinary_part(const fs::path& part) {
  // Iterating a path can give an empty part, for example after a trailing slash, and "." or ".."
  // would not name anything below the folder.
  const std::string& text = part.native();
  return !text.empty() && text != "." && text != ".." && !part.has_root_directory();
}

// What one build keeps between its steps.
struct Build {
  transfer::BlobStoreHandle store;
  // The first items.size() entries match `items` and `item_paths` one to one. The manifest's entry
  // and the note's follow them and have no counterpart there.
  std::vector<blobs::CollectionEntry> entries;
  std::vector<PackageItem> items;
  std::vector<ItemPath> item_paths;
  std::vector<blobs::ImportedBlob> files;  // what each item's import returned
  // Each item's content from its import on, the manifest's and the note's too, until the build's
  // own tag covers them: a long build would otherwise see the store's collection take the first
  // items, which are complete content nothing else holds, once they are an age old.
  std::vector<blobs::TempTag> holds;
  // Payload bytes of the items, the manifest and the note together.
  std::uint64_t size = 0;
  // Names taken by the given paths themselves. This code never adds to either name set directly;
  // both are only handed to unique_name_among.
  std::unordered_set<std::string> top_names;
  // Every name an entry or a folder of one takes below `files/`, lower-cased: cut to fit a file
  // name, a file's and a folder's names (or two folders') can come out alike, and a receiver
  // could not hold both.
  std::unordered_set<std::string> entry_names;
  // The name each folder below a given folder took, by its path as found (after its top name).
  std::unordered_map<std::string, std::string> folder_names;
};

// The entry name of the folder `relative` (as found below a given folder) under `top_name`:
// each component sanitized and made unique beside the names already taken there, the same for
// every file below it.
std::string folder_entry_name(Build& b, const std::string& top_name, const fs::path& relative) {
  // `found` follows the path as it is on disk and `chosen` the name it was given. For "a/b" under
  // "docs" the keys are "docs/a" and "docs/a/b". For a file directly in the folder `relative` is
  // empty and the result is top_name. Since top names are unique, two given folders never share a
  // key.
  std::string chosen = top_name;
  std::string found = top_name;
  for (const fs::path& part : relative) {
    if (!is_ordinary_part(part)) continue;
    found += '/';
    found += part.native();
    // Looking up by the found path gives every file of a folder the same name, while two folders
    // whose sanitized names are alike keep separate keys and get different names.
    if (auto known = b.folder_names.find(found); known != b.folder_names.end()) {
      chosen = known->second;
      continue;
    }
    // Built on the parent's chosen name, so a renamed parent carries its new name down to
    // everything below it.
    chosen = unique_name_among(
        chosen + "/" + engine::sanitize_file_name(engine::path_to_text(part)), b.entry_names);
    b.folder_names.emplace(found, chosen);
  }
  return chosen;
}

asio::awaitable<Result<void>> add_item(Build& b, std::string entry, std::string original_name,
                                       fs::path path, std::string role) {
  // The vectors of `b` are lent by reference for the whole import, so `b` must outlive the await.
  // The size grows only after the item was added.
  auto task = add_package_item(b.store, std::move(entry), std::move(original_name), std::move(path),
                               std::move(role), b.entries, b.items, b.item_paths, &b.files,
                               &b.holds);
  auto added = co_await std::move(task);
  if (!added) co_return fail(std::move(added.error()));
  b.size = saturating_add(b.size, *added);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> add_folder(Build& b, const fs::path& folder,
                                         const std::string& top_name) {
  FolderWalk walk(folder);
  bool gave_file = false;
  for (;;) {
    // Three outcomes: an error ends the build, an empty optional ends the walk, and otherwise
    // there is an entry. `found` refers into `next`, which lives until the end of this turn, the
    // import included.
    auto next = walk.next();
    if (!next) co_return fail(std::move(next.error()));
    if (!*next) break;
    const fs::directory_entry& found = **next;
    if (!is_regular_entry(found)) continue;
    // Set only after the check for a regular entry, so a folder that holds nothing but empty
    // subfolders still counts as having no files.
    gave_file = true;
    if (auto room = check_room(b.items); !room) co_return fail(std::move(room.error()));
    // Works on the text of the paths alone: "/t/docs/a/x.txt" relative to "/t/docs" is "a/x.txt".
    // Its parent "a" then gives the folder name and its last part the file name.
    const fs::path relative = found.path().lexically_relative(folder);
    const fs::path last = relative.filename();
    if (!is_ordinary_part(last)) co_return fail("folder item has no safe name");
    std::string name = unique_name_among(
        folder_entry_name(b, top_name, relative.parent_path()) + "/" +
            engine::sanitize_file_name(engine::path_to_text(last)),
        b.entry_names);
    // Made before `name` is moved away as the item's original name. That name keeps the folders,
    // as in "docs/a/x.txt", and the entry is the same below "files/".
    std::string entry = "files/" + name;
    auto task = add_item(b, std::move(entry), std::move(name), found.path(), "file");
    auto added = co_await std::move(task);
    if (!added) co_return fail(std::move(added.error()));
  }
  if (!gave_file)
    co_return fail(EngineError::formatted("folder contains no files: {}", {top_name}));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> add_given_path(Build& b, const fs::path& given) {
  std::error_code ec;
  // Resolves links, so the item is named after the target: a link "latest" to "/srv/v2" is sent as
  // "v2". The root directory has no file name and falls back to "file".
  const fs::path resolved = fs::canonical(given, ec);
  if (ec) co_return fail(not_found(given, ec));
  const std::string name =
      resolved.has_filename()
          ? engine::sanitize_file_name(engine::path_to_text(resolved.filename()))
          : std::string("file");
  const std::string top_name = unique_name_among(name, b.top_names);

  // A resolved path names no link any more, so following links here reads the target itself.
  const fs::file_status status = fs::status(resolved, ec);
  if (!ec && status.type() == fs::file_type::regular) {
    if (auto room = check_room(b.items); !room) co_return fail(std::move(room.error()));
    // Also passed through entry_names, the set that the folder contents use, because files and
    // folders end up side by side below "files/".
    std::string entry_name = unique_name_among(top_name, b.entry_names);
    std::string entry = "files/" + entry_name;
    auto task = add_item(b, std::move(entry), std::move(entry_name), resolved, "file");
    auto added = co_await std::move(task);
    co_return added;
  }
  if (!ec && status.type() == fs::file_type::directory) {
    auto added = co_await add_folder(b, resolved, top_name);
    co_return added;
  }
  // Reached for devices, pipes and sockets, and also when the status could not be read, since both
  // branches above require a clear `ec`.
  co_return fail("package item must be a file or folder");
}

// The path text that start_send gets for the send. Of several given paths only the first is named,
// in the form the caller gave and not resolved.
std::string path_text_of_send(const std::vector<fs::path>& paths,
                              const std::optional<fs::path>& voice_path) {
  if (!paths.empty()) return engine::path_to_text(paths.front());
  if (voice_path) return engine::path_to_text(*voice_path);
  return std::string(kNoteOnlyPathText);
}

}  // namespace

// Imports one file and returns its size in bytes. The vectors are touched only after the import
// succeeded, and nothing after that returns an error, so a failed call leaves them as they were.
// `files` and `holds` may be null when the caller does not need them.
asio::awaitable<Result<std::uint64_t>> add_package_item(
    const transfer::BlobStoreHandle& store, std::string entry, std::string original_name,
    fs::path path, std::string role, std::vector<blobs::CollectionEntry>& entries,
    std::vector<PackageItem>& items, std::vector<ItemPath>& item_paths,
    std::vector<blobs::ImportedBlob>* files, std::vector<blobs::TempTag>* holds) {
  std::error_code ec;
  // Resolved here as well, because not every caller has done so: the voice path arrives just as it
  // was given.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) co_return fail(not_found(path, ec));
  const fs::file_status status = fs::status(resolved, ec);
  // Only regular files: a device or pipe would make the import read forever.
  if (ec || status.type() != fs::file_type::regular) co_return fail("package items must be files");
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) co_return fail(EngineError::from_error_code(ec));

  auto task = store->import_file_async(resolved);
  auto imported = co_await std::move(task);
  if (!imported) co_return fail(EngineError::from_library(imported.error().message()));
  if (holds) holds->push_back(store->keep(imported->hash, blobs::BlobFormat::raw));

  entries.push_back(blobs::CollectionEntry{entry, imported->hash});
  items.push_back(PackageItem{.role = std::move(role),
                              .original_name = std::move(original_name),
                              .entry = entry,
                              .size = size,
                              .hash = imported->hash.to_hex()});
  // `entry` is moved only here, after its two copies above; `imported` is likewise moved last,
  // once its hash has been read.
  item_paths.push_back(ItemPath{std::move(entry), resolved});
  if (files) files->push_back(std::move(*imported));
  co_return static_cast<std::uint64_t>(size);
}

asio::awaitable<Result<BuiltPackage>> build_package(std::vector<fs::path> paths,
                                                    std::optional<fs::path> voice_path,
                                                    std::optional<std::string> note) {
  std::optional<std::string> cleaned_note;
  if (note) cleaned_note = addressing::clean_note(*note);
  // Tested on the cleaned note and before the store is opened, so an empty request costs nothing.
  if (paths.empty() && !voice_path && !cleaned_note) co_return fail("the package is empty");

  Build b;
  auto opened = co_await transfer::get_blob_store();
  if (!opened) co_return fail(std::move(opened.error()));
  b.store = std::move(*opened);

  for (const fs::path& given : paths) {
    auto added = co_await add_given_path(b, given);
    if (!added) co_return fail(std::move(added.error()));
  }

  if (voice_path) {
    if (auto room = check_room(b.items); !room) co_return fail(std::move(room.error()));
    std::string name = voice_item_name(*voice_path);
    // Not passed through entry_names: there is at most one voice item, and nothing else is placed
    // below "voice/".
    std::string entry = "voice/" + name;
    auto task = add_item(b, std::move(entry), std::move(name), *voice_path, "voice");
    auto added = co_await std::move(task);
    if (!added) co_return fail(std::move(added.error()));
  }

  auto id = new_package_id();
  if (!id) co_return fail(std::move(id.error()));
  // The items are copied, since b.items is still counted for the send below. The manifest lists
  // neither itself nor the note's entry; its own hash could not be part of the text it is computed
  // from.
  PackageManifest manifest{.version = 1,
                           .id = std::move(*id),
                           .created_at = engine::unix_now(),
                           .note = cleaned_note,
                           .items = b.items};

  const std::string manifest_text = write_package_manifest_json(manifest);
  auto manifest_blob = b.store->import_bytes(bytes_of(manifest_text));
  if (!manifest_blob) co_return fail(EngineError::from_library(manifest_blob.error().message()));
  b.holds.push_back(b.store->keep(manifest_blob->hash, blobs::BlobFormat::raw));
  b.entries.push_back(blobs::CollectionEntry{std::string(kManifestEntry), manifest_blob->hash});
  b.size = saturating_add(b.size, manifest_text.size());

  if (manifest.note) {
    // The line break belongs to the message entry only, while the manifest keeps the note without
    // it. It counts in the size: "hi" adds 3 bytes.
    const std::string message = *manifest.note + "\n";
    auto message_blob = b.store->import_bytes(bytes_of(message));
    if (!message_blob) co_return fail(EngineError::from_library(message_blob.error().message()));
    b.holds.push_back(b.store->keep(message_blob->hash, blobs::BlobFormat::raw));
    b.entries.push_back(blobs::CollectionEntry{std::string(kMessageEntry), message_blob->hash});
    b.size = saturating_add(b.size, message.size());
  }

  const PackageSummary summary = package_title(manifest);

  auto collect = b.store->create_collection_async(b.entries);
  auto root = co_await std::move(collect);
  if (!root) co_return fail(EngineError::from_library(root.error().message()));
  // From here one tag on the root stands for the whole collection. It is taken while b.holds still
  // covers the single blobs, so there is no moment at which they are unprotected.
  auto tag = b.store->temp_tag(*root, blobs::BlobFormat::hash_seq, b.files);
  if (!tag) co_return fail(EngineError::from_library(tag.error().message()));

  // Counts the items only, whereas b.size also includes the manifest and the note.
  const auto file_count = static_cast<std::uint32_t>(b.items.size());
  auto send =
      transfer::start_send(std::move(*tag), *root, blobs::BlobFormat::hash_seq, true, b.size,
                           file_count, summary.title, path_text_of_send(paths, voice_path));
  auto started = co_await std::move(send);
  if (!started) co_return fail(std::move(started.error()));

  // The result owns the running send: destroying it while the send is pending stops the send. The
  // remaining holds go with `b` on return.
  co_return BuiltPackage{.transfer = std::move(*started),
                         .manifest = std::move(manifest),
                         .item_paths = std::move(b.item_paths)};
}

}  // namespace bc::core::transfer
