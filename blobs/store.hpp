// The blob store: a folder holding the SQLite index `blobs.db` and data files, content addressed
// by BLAKE3.
//
// Layout of the folder (ours): blobs.db; blobs.lock (flock held while open); data/<hex>.data for
// blobs we own, data/<hex>.obao for the outboard of every blob larger than one 16 KiB group;
// partial/<hex>.data and partial/<hex>.obao for blobs being received; tmp/ for work files.
// Imported bytes of up to 1 MiB live inside blobs.db (their outboard is made when they are read);
// received blobs of at most one group live together in pack files data/pack-*.pack. An imported
// file is not copied: the index records its path, size and modification time, and it is served or
// exported only while those still match (a file of one group, having no outboard, must also still
// hash to its name). The index names one file per content, the first imported; a share of another
// copy gives its temporary tag its own file, is served from it (Store::sources), and, once the
// file the index names changes, has the index name its copy instead.
//
// One Store per folder and process: open() of a folder this process already has open returns the
// same object; another process holding it makes open() wait up to `lock_wait` and then fail.
// All methods are thread-safe and blocking; the *_async forms run them on the store's own worker
// threads and resume the caller on its executor. A Store must outlive the TempTags it handed out
// only in the sense that a tag keeps the registry alive, not the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/collection.hpp"
#include "blobs/error.hpp"
#include "blobs/hash.hpp"

namespace bc::blobs {

struct ImportedBlob {
  BlobHash hash;
  uint64_t size = 0;
  // For an imported file: where it lies (absolute) and its modification time as the import read
  // it, `size` being its length then; empty and 0 for imported bytes. What a share of the file
  // gives its tag (temp_tag), so that it is served from this file and no other.
  std::string path;
  int64_t mtime_ns = 0;
};

enum class BlobState { absent, partial, complete };

struct BlobStatus {
  BlobState state = BlobState::absent;
  uint64_t size = 0;      // announced size (partial) or size (complete)
  uint64_t verified = 0;  // verified prefix of a partial blob, a multiple of 16 KiB
};

// How long a partial blob is kept for a later fetch to resume, counted from the last time a fetch
// wrote or resumed it: a sender that has not come back within a day most likely stopped its share,
// and what it left can never be completed.
inline constexpr std::chrono::seconds kPartialMaxAge{24 * 3600};
// The free space the file system holding the store keeps for everything else: 1/kFreeDiskShare of
// its size, at most kMostKeptFree (a tenth of a 2 TB disk is far more than anything else will ask
// for soon; a disk with 150 GB free is not short of room). What a stopped receive left for a
// resume is given up for room only while the disk has less free than that, never for its own size.
inline constexpr uint64_t kFreeDiskShare = 10;
inline constexpr uint64_t kMostKeptFree = uint64_t{4} << 30;

struct OpenOptions {
  // How long to wait for another process to release the folder before failing with Errc::locked.
  std::chrono::milliseconds lock_wait{0};
};

// A stopped receive a later one may resume: its root (raw or hash sequence) and when it stopped
// (Unix seconds). While it is younger than GcPolicy::partial_max_age, the root and, when the root
// is a hash sequence the store holds, every blob it names (whole ones too, however old) stay
// with the partial the receive left.
struct ResumeHold {
  BlobHash root;
  int64_t since = 0;
};

// Untagged complete content older than `min_age` (by its last import or receive) is removed,
// except what a young hold keeps. A partial blob is kept for a resume while it is younger than
// `partial_max_age` (or a young hold names it). What stopped receives left (each hold with what
// it keeps, each partial no hold names) is given up for room only, while the file system has less
// free than `keep_free_bytes`: the oldest first and, of equal age, the smallest verified part, so
// that the newest and largest is the last to go. Content a live temporary tag protects
// (Store::keep's too), or that a fetch is writing, is never touched.
struct GcPolicy {
  std::chrono::seconds min_age{0};
  std::chrono::seconds partial_max_age{kPartialMaxAge};
  // nullopt: 1/kFreeDiskShare of the file system the store lies on, at most kMostKeptFree.
  std::optional<uint64_t> keep_free_bytes;
  std::vector<ResumeHold> holds;
  // The file system's free space as the collection is to see it (nullopt: what statvfs says).
  std::optional<uint64_t> free_bytes;
  // The stopped receives could not be read (their record did not answer): `holds` may lack any of
  // them, so complete content within a resume's age is kept as a hold would keep it, given up for
  // room only, like a partial no hold names.
  bool holds_unread = false;
};

// What a collection gave up for room: a hold's root (or a partial no hold names) and the bytes of
// it that were verified and are gone.
struct GivenUp {
  BlobHash root;
  uint64_t verified = 0;
};

struct GcStats {
  uint64_t blobs_removed = 0;  // partials included
  uint64_t bytes_removed = 0;  // what the removed blobs took in the store's own files
  uint64_t partials_removed = 0;
  std::vector<GivenUp> given_up;
};

class TagRegistry;

// Keeps a root (and, for a hash sequence, every blob it names) alive and servable until it is
// released or destroyed. Movable, not copyable.
class TempTag {
 public:
  TempTag() = default;
  TempTag(std::shared_ptr<TagRegistry> registry, uint64_t id, BlobHash root, BlobFormat format);
  TempTag(TempTag&& other) noexcept;
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag();

  void release();
  bool live() const { return registry_ != nullptr; }
  // Unique in the process (not only in its store), and kept after release: what the provider
  // names a share by when its file changed (RequestObserver::source_changed).
  uint64_t id() const { return id_; }
  const BlobHash& root() const { return root_; }
  BlobFormat format() const { return format_; }

 private:
  std::shared_ptr<TagRegistry> registry_;
  uint64_t id_ = 0;
  BlobHash root_{};
  BlobFormat format_ = BlobFormat::raw;
};

// Reading side of a complete blob, for the provider. Not thread-safe; one per request.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly out.size() bytes of data at `offset`.
  virtual Result<void> read_data(uint64_t offset, std::span<uint8_t> out) = 0;
  // Reads the data that follows on from `offset` into slices that lie apart in memory, each
  // filled whole in turn (a response's groups, with their parents placed between them).
  virtual Result<void> read_data_slices(uint64_t offset,
                                        std::span<const std::span<uint8_t>> slices) {
    for (const auto& slice : slices) {
      auto r = read_data(offset, slice);
      if (!r) return r;
      offset += slice.size();
    }
    return {};
  }
  // Reads exactly out.size() bytes of outboard at byte offset `offset`.
  virtual Result<void> read_outboard(uint64_t offset, std::span<uint8_t> out) = 0;
  // Errc::changed when the file the bytes come from no longer has the size and time it was
  // imported with (a shared file edited, truncated or replaced while it is read): the bytes read
  // since the last check may be the new ones, and must not be sent. Blobs the store holds itself
  // never change.
  virtual Result<void> check_unchanged() { return {}; }
};

// Writing side of a blob larger than one group being received. Only verified bytes may be
// written. finish() makes the blob complete; destroying it unfinished keeps the verified prefix
// given to keep_prefix() (nothing when never called) for a later resume.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  virtual Result<void> write_parent(uint64_t index, std::span<const uint8_t, 64> block) = 0;
  virtual Result<void> write_group(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Verified groups that follow each other in the blob from `offset`, in slices that lie apart in
  // memory (where they arrived); each slice is read during the call only.
  virtual Result<void> write_slices(uint64_t offset,
                                    std::span<const std::span<const uint8_t>> slices) {
    for (const auto& slice : slices) {
      auto w = write_group(offset, slice);
      if (!w) return w;
      offset += slice.size();
    }
    return {};
  }
  // Whether write_slices takes the slices where they lie, so that a caller spares itself copying
  // them together first; false where the writer wants one aligned slice (a disk written around
  // the page cache).
  virtual bool takes_slices() const { return false; }
  virtual void keep_prefix(uint64_t verified) = 0;
  virtual Result<void> finish() = 0;
};

// Writing side of many verified blobs of at most one group each, being received. Their bytes go
// to the store's files as they are added; they become present together, at commit() (which may be
// called again for what follows) or when the writer is destroyed. What was added but not yet
// committed is lost in a crash, never half there. Not thread-safe.
class SmallBlobWriter {
 public:
  virtual ~SmallBlobWriter() = default;
  virtual Result<void> add(const BlobHash& hash, std::span<const uint8_t> data) = 0;
  virtual Result<void> commit() = 0;
};

// Many exports by move one after the other on one thread, as a received folder needs: the pack
// files its small blobs lie in stay open from one export to the next. Not thread-safe; it keeps
// its store alive.
class ExportBatch {
 public:
  ~ExportBatch();
  ExportBatch(const ExportBatch&) = delete;
  ExportBatch& operator=(const ExportBatch&) = delete;

  // Store::export_blob_by_move into the folder open at `dirfd` (a descriptor the caller keeps
  // open for the call; the folder is not looked up again, so it cannot be swapped for a link
  // meanwhile) under `name`, one path component. `target` is that same place as a path: for
  // messages, and for the store's reference to a moved file.
  Result<uint64_t> export_by_move(const BlobHash& hash, int dirfd, const std::string& name,
                                  const std::filesystem::path& target);

 private:
  friend class Store;
  struct State;
  explicit ExportBatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens (creating what is missing) the store in `dir`. An index that is not a database or is
  // malformed is set aside and started afresh (see damaged_index). Errors: Errc::locked when
  // another process holds it past lock_wait; Errc::io / Errc::database otherwise.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& dir,
                                             const OpenOptions& options = {});
  // Waits for the folder's lock as long as it takes, polling on the caller's executor. Cancelling
  // the awaiting operation (for example with a timer through awaitable operators) abandons the
  // open: it returns Errc::abandoned and keeps no lock.
  static asio::awaitable<Result<std::shared_ptr<Store>>> open_async(std::filesystem::path dir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Where the open set aside an index it found damaged (not a database, or malformed) before
  // starting a fresh one (platform/set_aside.hpp): empty when it found none.
  const std::filesystem::path& damaged_index() const;

  // Imports a regular file, hashing while reading. The file is referenced where it lies, not
  // copied; only the outboard of a file larger than one group is written into the store.
  Result<ImportedBlob> import_file(const std::filesystem::path& path);
  // Imports many files in parallel; results in the order of `paths`; the first failure fails all.
  Result<std::vector<ImportedBlob>> import_files(std::span<const std::filesystem::path> paths);
  Result<ImportedBlob> import_bytes(std::span<const uint8_t> data);
  // Writes the meta blob and the hash sequence [meta, h1 … hn]; returns the root. Entries' blobs
  // need not be present.
  Result<BlobHash> create_collection(std::span<const CollectionEntry> entries);
  // Names and hashes of the collection rooted at `root` (root and meta blob must be present).
  Result<std::vector<CollectionEntry>> read_collection(const BlobHash& root);
  // The bytes of a complete blob of at most `max_size` bytes.
  Result<std::vector<uint8_t>> read_blob(const BlobHash& hash, uint64_t max_size = 64 << 20);
  // Copies a complete blob to `target` through a temporary file in the same folder, then moves it
  // to the target's name without replacing anything (platform/no_replace.hpp): when something is
  // at `target` by then (a link too), fails with Errc::exists and leaves it. Refuses a target
  // whose folder is a symbolic link and never writes through one. Returns bytes.
  Result<uint64_t> export_blob(const BlobHash& hash, const std::filesystem::path& target);
  // export_blob without the copy, for a receive: a blob held in a data file of the store's own
  // (larger than one group) on the target's file system, and neither protected by a live
  // temporary tag nor being written, is moved to `target` (never replacing anything, as
  // export_blob: a taken name leaves the file in the store). The store then references the exported
  // file the way it references an imported one: the blob stays present, served or exported again
  // only while that file keeps its size and modification time, and absent (fetched again) once
  // it changes or goes. Anything else is copied by export_blob. Returns bytes.
  Result<uint64_t> export_blob_by_move(const BlobHash& hash, const std::filesystem::path& target);

  // For exports of many blobs in a row (see ExportBatch). `into_private_folder`: every target
  // lies in a folder nobody else uses until the caller moves it into place whole (a staging
  // folder, removed on failure), so a copied blob is written under its own name, created and
  // never replacing one, without the temporary name and rename that keep a half-written file
  // from ever showing under a name people see.
  std::unique_ptr<ExportBatch> begin_exports(bool into_private_folder = false);

  // The files the store references at `from` (a file, or anything below a folder) were moved to
  // `to` (by a rename, so they keep their size and time): their rows name the new place.
  Result<void> rename_references(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

  BlobStatus status(const BlobHash& hash);

  // Protects `root` (which must be complete; for a hash sequence it must decode) and its entries.
  Result<TempTag> temp_tag(const BlobHash& root, BlobFormat format);
  // temp_tag for a share of files: `files` are what importing them returned (entries without a
  // path are left out). The index names one file per content, the first imported; a request for
  // this root reads each of these blobs from this share's own file instead (see sources), so of
  // two copies of one content shared apart, each is served from its own copy, and a change to one
  // stops only its share. Of several files of one content, the tag keeps the first.
  Result<TempTag> temp_tag(const BlobHash& root, BlobFormat format,
                           std::span<const ImportedBlob> files);
  // True while a live tag protects exactly this root in this format: what the provider serves.
  bool is_served(const BlobHash& root, BlobFormat format) const;
  // While served: how many blobs the root has, 1 for a raw blob and 1 + its length for a hash
  // sequence (the highest index a request may name, plus one); nullopt when not served.
  std::optional<uint64_t> served_blobs(const BlobHash& root, BlobFormat format) const;

  // Where a request for `root` in `format` may read blob `hash` from: one entry per live tag of
  // exactly that root and format, oldest first, with the file that tag was given for the blob, or
  // none when it was given none (the blob is then read from the index, open_reader(hash)).
  struct Source {
    uint64_t tag = 0;  // TempTag::id
    std::optional<ImportedBlob> file;
  };
  std::vector<Source> sources(const BlobHash& root, BlobFormat format, const BlobHash& hash) const;

  // Keeps `root` (and, for a hash sequence, whatever it names once the root is present: it need
  // not be yet) from collect_garbage while the tag lives, without serving it or keeping an
  // export from moving it out: what a receive holds while it fetches and exports.
  TempTag keep(const BlobHash& root, BlobFormat format);

  // Removes what nothing needs any more, as `policy` says. Safe while sends, fetches and exports
  // run: what they use is protected (tags, writers, packs being written).
  Result<GcStats> collect_garbage(const GcPolicy& policy);

  // For the transfer protocol.
  Result<std::unique_ptr<BlobReader>> open_reader(const BlobHash& hash);
  // A reader of blob `file.hash` from the file a share was made of (a Source's file), whatever
  // file the index names for that content: Errc::changed when it is no longer the regular file of
  // the size and time it was imported with (one of at most a group: no longer holds those bytes).
  Result<std::unique_ptr<BlobReader>> open_reader(const ImportedBlob& file);
  // For verified blobs of at most one group each, received together.
  Result<std::unique_ptr<SmallBlobWriter>> begin_small_blobs();
  // Starts (or, when `from` > 0 and a partial of the same size exists, continues) receiving a
  // blob larger than one group. The blob counts as in flight (never collected) until the writer
  // is gone. A write of the writer that fails for lack of space (Errc::no_space) drops the
  // partial when the writer goes, rather than keeping its prefix.
  //
  // A process killed while receiving never records its verified prefix; recover_partial finds it
  // again by checking what the partial files hold against the tree (from the recorded prefix on)
  // and records it. It gives the verified prefix (0 for a blob that is not partial) and leaves a
  // blob that a writer is writing as it is; one whose writer went idle (being_written() false:
  // its sender silent) is checked as a killed one's is, so that the next writer resumes after
  // what it verified rather than from the start. The files are read whole: the *_async form is for the
  // runtime. Partial blobs nobody asked for within kPartialMaxAge, and partial files that no row
  // names, are removed when the store is opened.
  //
  // A blob has one writer at a time: while one is open, begin_blob of the same hash fails with
  // Errc::busy (a second fetch waits for being_written() to turn false and then looks again).
  Result<std::unique_ptr<BlobWriter>> begin_blob(const BlobHash& hash, uint64_t size,
                                                 uint64_t from);
  // True while a writer of begin_blob is open for `hash`.
  bool being_written(const BlobHash& hash) const;
  Result<uint64_t> recover_partial(const BlobHash& hash);
  // What a resume of partial blob `hash` would likely find verified, without reading its files:
  // the recorded prefix, or what its data file holds in whole groups when more (a writer still has
  // it open, or a killed one left it, and neither recorded it). For weighing whether a new request
  // is worth it while a response waits; a resume itself starts from recover_partial's prefix.
  uint64_t likely_held(const BlobHash& hash);
  // Drops what a partial blob holds (its verified prefix, files and row) unless a writer has it
  // open: for a blob no sender can complete any more.
  void drop_partial_blob(const BlobHash& hash);
  asio::awaitable<Result<uint64_t>> recover_partial_async(BlobHash hash);

  // The same operations on the store's worker threads.
  asio::awaitable<Result<ImportedBlob>> import_file_async(std::filesystem::path path);
  asio::awaitable<Result<std::vector<ImportedBlob>>> import_files_async(
      std::vector<std::filesystem::path> paths);
  asio::awaitable<Result<BlobHash>> create_collection_async(std::vector<CollectionEntry> entries);
  asio::awaitable<Result<uint64_t>> export_blob_async(BlobHash hash, std::filesystem::path target);
  asio::awaitable<Result<uint64_t>> export_blob_by_move_async(BlobHash hash,
                                                              std::filesystem::path target);

  struct Impl;
  // Only open() can make an Impl; public for the factory's sake.
  explicit Store(std::unique_ptr<Impl> impl);

 private:
  template <class F>
  auto offload(F f) -> asio::awaitable<decltype(f())>;
  friend class ExportBatch;

  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bc::blobs
