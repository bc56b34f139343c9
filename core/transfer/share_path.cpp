#include "core/transfer/share_path.hpp"

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "blobs/collection.hpp"
#include "core/engine/unicode.hpp"
#include "core/packages/folder_walk.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/warp.hpp"

namespace bc::core::transfer {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;

namespace fs = std::filesystem;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The most files, and about the most bytes, a share imports before it holds what it imported.
constexpr std::size_t kShareImportRunFiles = 4096;
constexpr std::uint64_t kShareImportRunBytes = std::uint64_t{4} << 30;

// What a share hands to start_send.
struct Shared {
  blobs::TempTag tag;
  blobs::BlobHash hash;
  std::uint64_t size = 0;
  std::uint32_t file_count = 0;
};

// The folder's regular files in walk order. They are gathered first and imported in one call:
// the store hashes them in parallel and commits them in batches, which is what keeps a folder of
// many small files quick, while the names and the collection keep the walk's order.
asio::awaitable<Result<Shared>> share_folder(const transfer::BlobStoreHandle& store,
                                             const fs::path& folder) {
  std::vector<std::string> names;
  std::vector<fs::path> files;
  std::uint64_t size = 0;
  packages::FolderWalk walk(folder);
  for (;;) {
    auto next = walk.next();
    if (!next) co_return fail(std::move(next.error()));
    if (!*next) break;
    const fs::directory_entry& found = **next;
    if (!packages::is_regular_entry(found)) continue;
    const std::string bytes = found.path().lexically_relative(folder).generic_string();
    std::string name = engine::lossy_utf8(bytes);
    // The share would give a ticket nobody can redeem: the sender hears it now, with the file
    // named.
    if (const auto why = unreceivable_name(bytes)) {
      co_return fail(EngineError::formatted("cannot share a folder holding {}: {}", {name, *why}));
    }
    names.push_back(std::move(name));
    files.push_back(found.path());
  }
  if (files.empty()) co_return fail("folder contains no files");

  // Imported in runs, each held from its import on until the share's tag covers the whole: one
  // import of a folder of many gigabytes would otherwise leave what it committed first an age old
  // before its end, for the store's collection to take. A run stays large enough for the import's
  // own parallel hashing and batches.
  Result<std::vector<blobs::ImportedBlob>> imported = std::vector<blobs::ImportedBlob>{};
  std::vector<blobs::TempTag> holds;
  for (std::size_t begin = 0; begin < files.size();) {
    std::size_t end = begin;
    std::uint64_t run_bytes = 0;
    while (end < files.size() && end - begin < kShareImportRunFiles &&
           run_bytes < kShareImportRunBytes) {
      std::error_code ec;
      const auto length = fs::file_size(files[end], ec);
      run_bytes += ec ? 0 : static_cast<std::uint64_t>(length);
      ++end;
    }
    std::vector<fs::path> run(files.begin() + static_cast<std::ptrdiff_t>(begin),
                              files.begin() + static_cast<std::ptrdiff_t>(end));
    auto import = store->import_files_async(std::move(run));
    auto part = co_await std::move(import);
    if (!part) co_return fail(EngineError::from_library(part.error().message()));
    for (const auto& blob : *part) holds.push_back(store->keep(blob.hash, blobs::BlobFormat::raw));
    imported->insert(imported->end(), std::make_move_iterator(part->begin()),
                     std::make_move_iterator(part->end()));
    begin = end;
  }
  // The sizes are those the import read the files at, so the total matches what is sent.
  std::vector<blobs::CollectionEntry> entries;
  entries.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries.push_back(blobs::CollectionEntry{std::move(names[i]), (*imported)[i].hash});
    size = saturating_add(size, (*imported)[i].size);
  }

  auto collect = store->create_collection_async(std::move(entries));
  auto root = co_await std::move(collect);
  if (!root) co_return fail(EngineError::from_library(root.error().message()));
  // Served from these files, not from other copies of their content the store knows.
  auto tag = store->temp_tag(*root, blobs::BlobFormat::hash_seq, *imported);
  if (!tag) co_return fail(EngineError::from_library(tag.error().message()));
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max()));
  co_return Shared{std::move(*tag), *root, size, count};
}

asio::awaitable<Result<Shared>> share_file(const transfer::BlobStoreHandle& store,
                                           const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t length = fs::file_size(file, ec);
  if (ec) co_return fail(EngineError::from_error_code(ec));
  auto import = store->import_file_async(file);
  auto imported = co_await std::move(import);
  if (!imported) co_return fail(EngineError::from_library(imported.error().message()));
  // The provider serves only what a live tag protects, so the single blob needs one as well; it
  // serves it from this file, not from another copy of the content the store knows.
  auto tag = store->temp_tag(imported->hash, blobs::BlobFormat::raw, {&*imported, 1});
  if (!tag) co_return fail(EngineError::from_library(tag.error().message()));
  co_return Shared{std::move(*tag), imported->hash, length, 1};
}

}  // namespace

std::optional<std::string_view> unreceivable_name(std::string_view path) {
  // Linux names may hold both as ordinary characters.
  if (path.find_first_of("\\:") != std::string_view::npos) return kSeparatorInName;
  if (!engine::is_valid_utf8(path)) return kNotUtf8Name;
  return std::nullopt;
}

asio::awaitable<Result<transfer::OutgoingTransfer>> share_path(fs::path path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) co_return fail(EngineError::context("file or folder not found", ec));

  // Warp counts a shared file while the store opens and the file is hashed.
  if (fs::is_regular_file(resolved, ec)) transfer::spawn_warp_accounting(resolved);

  auto opened = co_await transfer::get_blob_store();
  if (!opened) co_return fail(std::move(opened.error()));
  const transfer::BlobStoreHandle store = std::move(*opened);

  const bool is_folder = fs::is_directory(resolved, ec);
  std::string name =
      resolved.has_filename() ? engine::path_to_text(resolved.filename()) : std::string("file");

  Result<Shared> shared = fail("");
  if (is_folder) {
    auto task = share_folder(store, resolved);
    shared = co_await std::move(task);
  } else {
    auto task = share_file(store, resolved);
    shared = co_await std::move(task);
  }
  if (!shared) co_return fail(std::move(shared.error()));
  if (is_folder)
    name = format_template("{}/ ({} files)", {name, std::to_string(shared->file_count)});

  const blobs::BlobFormat format = is_folder ? blobs::BlobFormat::hash_seq : blobs::BlobFormat::raw;
  auto send =
      transfer::start_send(std::move(shared->tag), shared->hash, format, is_folder, shared->size,
                           shared->file_count, std::move(name), engine::path_to_text(resolved));
  auto started = co_await std::move(send);
  co_return started;
}

}  // namespace bc::core::transfer
