/*
 * Builds one collection out of mixed files and folders and starts a single send for it. As the
 * coroutine works through the paths it fills the entries that name the blobs, the import results
 * the tag is made with, and a byte total; these grow in step, one for each imported file.
 * start_send comes last, so a failure in a late path ends the call before anything is sent. One
 * set of used names lives for the whole call and is shared by files and folders, which keeps their
 * top-level names apart.
 */
#include "core/ops/share_paths.hpp"

#include <filesystem>
#include <limits>

#include "blobs/collection.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/packages/folder_walk.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/share_path.hpp"
#include "core/transfer/warp.hpp"

namespace bc::core::ops {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::kLastNumberedName;
using engine::lossy_utf8;
using engine::numbered_name;
using engine::path_to_text;
using engine::Result;
using transfer::BlobStoreHandle;
using transfer::get_blob_store;
using transfer::OutgoingTransfer;
using transfer::spawn_warp_accounting;
using transfer::start_send;

namespace fs = std::filesystem;

namespace {

// The test subtracts because a + b would already have wrapped before it could be compared. With a
// five below the maximum, b = 5 still adds up to the maximum exactly, and b = 6 takes the first
// branch and stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Tests a candidate and records it in one step, so an item must ask once only, with the same set
// for the whole collection. Three items called a.txt become a.txt, a (2).txt and a (3).txt.
std::string unique_collection_name(std::string_view name, std::set<std::string>& used) {
  for (int n = 1; n <= kLastNumberedName; ++n) {
    std::string candidate = numbered_name(name, n);
    if (!used.contains(candidate)) {
      used.insert(candidate);
      return candidate;
    }
  }
  return std::string(name);
}

asio::awaitable<Result<OutgoingTransfer>> share_several_paths(std::vector<std::string> paths) {
  auto opened = co_await get_blob_store();
  if (!opened) co_return fail(std::move(opened.error()));
  const BlobStoreHandle store = std::move(*opened);

  std::vector<blobs::CollectionEntry> entries;
  std::vector<blobs::ImportedBlob> imports;  // for the tag: each entry served from its own file
  std::set<std::string> used;
  std::uint64_t total = 0;
  for (const std::string& given : paths) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so this is the existence check as well. A
    // link "latest" to report.pdf is shared as report.pdf.
    const fs::path resolved = fs::canonical(fs::path(given), ec);
    if (ec) {
      co_return fail(EngineError::context(format_template("not found: {}", {given}), ec));
    }
    // After canonical only a root directory such as "/" has no last component; its files then go
    // under "file/".
    const std::string top =
        resolved.has_filename() ? path_to_text(resolved.filename()) : std::string("file");
    const fs::file_status status = fs::status(resolved, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));

    if (fs::is_directory(status)) {
      // The name is claimed before the walk, so a folder that turns out to be empty still uses it
      // up: a second folder "docs" becomes "docs (2)" even if the first added no entry.
      const std::string folder_name = unique_collection_name(top, used);
      // names[i] belongs to files[i]; both are pushed together after the checks, so a skipped or
      // refused entry leaves no gap.
      std::vector<std::string> names;
      std::vector<fs::path> files;
      packages::FolderWalk walk(resolved);
      for (;;) {
        auto next = walk.next();
        if (!next) co_return fail(std::move(next.error()));
        // Two layers: the outer result carries a walk error, the empty optional inside it marks
        // the end.
        if (!*next) break;
        const fs::directory_entry& found = **next;
        if (!packages::is_regular_entry(found)) continue;
        const std::string below = found.path().lexically_relative(resolved).generic_string();
        // This text is for the entry and the error message. The check below gets the bytes as they
        // are on disk, before any were replaced.
        std::string name = folder_name + "/" + lossy_utf8(below);
        // As for a folder shared alone: a ticket nobody could redeem is refused now.
        if (const auto why = transfer::unreceivable_name(folder_name + "/" + below)) {
          co_return fail(
              EngineError::formatted("cannot share a folder holding {}: {}", {name, *why}));
        }
        names.push_back(std::move(name));
        files.push_back(found.path());
      }
      if (files.empty()) continue;
      // One import covers the whole folder, and its results are matched to names and files by
      // position.
      auto import = store->import_files_async(files);
      auto imported = co_await std::move(import);
      if (!imported) co_return fail(EngineError::from_library(imported.error().message()));
      for (std::size_t i = 0; i < files.size(); ++i) {
        // The hash and size are read before the result is moved into imports.
        entries.push_back(blobs::CollectionEntry{std::move(names[i]), (*imported)[i].hash});
        total = saturating_add(total, (*imported)[i].size);
        imports.push_back(std::move((*imported)[i]));
      }
      continue;
    }

    // A file's own name arrives made valid text (and unique), but no receiver takes ':' or '\'.
    if (const auto why = transfer::unreceivable_name(top)) {
      co_return fail(EngineError::formatted("cannot share {}: {}", {top, *why}));
    }
    // Asked before the import, so a path whose size cannot be read fails without being stored.
    // Files in folders are counted by the size their import reports instead.
    const std::uintmax_t length = fs::file_size(resolved, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    total = saturating_add(total, length);
    auto import = store->import_file_async(resolved);
    auto imported = co_await std::move(import);
    if (!imported) co_return fail(EngineError::from_library(imported.error().message()));
    entries.push_back(blobs::CollectionEntry{unique_collection_name(top, used), imported->hash});
    imports.push_back(std::move(*imported));
    spawn_warp_accounting(resolved);
  }
  // A single empty folder among other items is passed over silently; only a list that yields
  // nothing at all is an error.
  if (entries.empty()) co_return fail(kNoFilesInItemsMessage);

  // Must be taken before entries is moved into the collection on the next step. The cast would
  // drop high bits, so larger counts are held at the 32-bit maximum.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(entries.size(), std::numeric_limits<std::uint32_t>::max()));
  auto collect = store->create_collection_async(std::move(entries));
  auto root = co_await std::move(collect);
  if (!root) co_return fail(EngineError::from_library(root.error().message()));
  auto tag = store->temp_tag(*root, blobs::BlobFormat::hash_seq, imports);
  if (!tag) co_return fail(EngineError::from_library(tag.error().message()));
  std::string label = std::to_string(count) + " files";
  auto send = start_send(std::move(*tag), *root, blobs::BlobFormat::hash_seq, true, total, count,
                         label, label);
  co_return co_await std::move(send);
}

}  // namespace bc::core::ops
