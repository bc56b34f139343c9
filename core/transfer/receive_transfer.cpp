#include "core/transfer/receive_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "blobs/collection.hpp"
#include "blobs/fetch.hpp"
#include "blobs/hash.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "core/addressing/address_code.hpp"
#include "core/cloud/features.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/received_packages.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/connection_path.hpp"
#include "core/transfer/early_files.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/staging_folders.hpp"
#include "core/transfer/warp.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::transfer {

using addressing::parse_peer_address;
using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Connect timing (tests shorten it).

struct ConnectTiming {
  std::mutex mutex;
  std::chrono::milliseconds attempt_limit{kConnectAttemptLimit};  // guarded by mutex
  std::chrono::milliseconds pause_step{kConnectPauseStep};        // guarded by mutex
};
ConnectTiming& connect_timing() {
  static ConnectTiming timing;
  return timing;
}

EngineError blob_error(const blobs::Error& error) { return EngineError::message(error.message()); }

// The receive's named steps, for test builds that define receive_testing::at_step (it may
// block: it runs on a thread of the blocking pool). Nothing happens in the product.
asio::awaitable<void> test_step(std::string_view step, const fs::path& target, std::string detail,
                                std::size_t done) {
  if (&receive_testing::at_step == nullptr) co_return;
  // Made first and awaited after: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto job = engine::run_blocking([step, &target, &detail, done] {
    receive_testing::at_step(step, target, detail, done);
    return 0;
  });
  (void)co_await std::move(job);
}

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

EngineError errno_error(int error_number) { return EngineError::from_errno(error_number); }

EngineError link_refused(const fs::path& path) {
  return EngineError::formatted("cannot export through a link: {}", {engine::path_to_text(path)});
}

EngineError unsafe_entry(std::string_view name) {
  return EngineError::formatted(kUnsafeEntryMessage, {name});
}

// The components of a name that is_safe_relative_path accepted, without empty and "." ones.
std::vector<std::string> components_of(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view component = name.substr(start, end - start);
    if (!component.empty() && component != ".") parts.emplace_back(component);
    start = end + 1;
  }
  return parts;
}

// Why `name` in `dirfd` could not be opened as a folder: a link is refused as such, anything
// else (a file where a folder belongs, a missing folder) is the system's own error.
EngineError not_a_folder(int dirfd, const char* name, const fs::path& path, int error_number) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return link_refused(path);
  }
  return errno_error(error_number);
}

// The folder at `root` (which must be a real folder, not a link), opened for the walk below it.
Result<Fd> open_folder_no_link(const fs::path& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(not_a_folder(AT_FDCWD, root.c_str(), root, errno));
  return fd;
}

// Creates (or enters) each folder of `parts` below `base`, one component at a time and never
// through a link, so a link planted among the folders cannot send the export elsewhere.
Result<Fd> make_folders_below(Fd base, const fs::path& base_path,
                              std::span<const std::string> parts) {
  fs::path at = base_path;
  for (const auto& component : parts) {
    at /= component;
    if (::mkdirat(base.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(errno_error(errno));
    }
    Fd next(::openat(base.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(not_a_folder(base.get(), component.c_str(), at, errno));
    base = std::move(next);
  }
  return base;
}

// ---------------------------------------------------------------------------------------------
// A stream that a byte limit can stop: once `stop` is set, the next read abandons the response.

class StoppableStream : public blobs::Stream {
 public:
  StoppableStream(std::unique_ptr<blobs::Stream> inner, std::shared_ptr<std::atomic<bool>> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  asio::awaitable<blobs::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    auto r = co_await inner_->write_all(data);
    co_return r;
  }
  asio::awaitable<blobs::Result<void>> finish() override {
    auto r = co_await inner_->finish();
    co_return r;
  }
  asio::awaitable<blobs::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (stop_->load()) {
      inner_->reset();
      co_return blobs::fail(blobs::Errc::refused, std::string(kTooManyBytesMessage));
    }
    auto r = co_await inner_->read_some(out);
    co_return r;
  }
  asio::awaitable<blobs::Result<std::size_t>> read_at_least(std::span<std::uint8_t> out,
                                                            std::size_t at_least) override {
    if (stop_->load()) {
      inner_->reset();
      co_return blobs::fail(blobs::Errc::refused, std::string(kTooManyBytesMessage));
    }
    auto r = co_await inner_->read_at_least(out, at_least);
    co_return r;
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<blobs::Stream> inner_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// ---------------------------------------------------------------------------------------------
// The steps.

struct ReceiveState {
  addressing::BlobTicket ticket;
  fs::path destination;
  std::optional<TransferSender> sender;
  std::optional<std::string> package_id;
  ReceiveProgress on_progress;
  ReceiveGuards guards;
  fs::path db_path;
  std::optional<fs::path> staging;  // as chosen, not made absolute
  std::uint64_t received = 0;
  std::optional<StagingClaim> staging_claim;  // holds `staging` until the receive ends
};

// The hidden folders that earlier receives into `folder` left behind (killed meanwhile) go
// before this one adds its own; those of running receives and of packages still to be published
// stay (see staging_folders.hpp).
asio::awaitable<void> sweep_beside(const ReceiveState& state, fs::path folder) {
  if (folder.empty()) co_return;
  auto job = engine::run_blocking([&state, &folder] {
    return remove_abandoned_staging(folder, staging_folders_to_keep(state.db_path));
  });
  (void)co_await std::move(job);
}

asio::awaitable<Result<p2p::Connection>> connect_to_sender(p2p::Endpoint endpoint,
                                                           p2p::PeerAddress address) {
  std::chrono::milliseconds limit, pause;
  {
    auto& timing = connect_timing();
    std::lock_guard lock(timing.mutex);
    limit = timing.attempt_limit;
    pause = timing.pause_step;
  }
  // Owns its arguments: an attempt that runs out of time is abandoned and may outlive this call.
  auto attempt = [](p2p::Endpoint ep, p2p::PeerAddress peer,
                    std::string alpn) -> asio::awaitable<p2p::Result<p2p::Connection>> {
    auto connected = co_await ep.connect(std::move(peer), std::move(alpn));
    co_return connected;
  };
  std::optional<std::string> last_error;
  for (int n = 1; n <= kConnectAttempts; ++n) {
    // The endpoint gives each address less time to answer than an attempt has: a dial that found
    // no one answering is made again while the attempt lasts, so a silent sender is given the
    // whole attempt, and an attempt that ends that way ran out of time rather than failed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        last_error.reset();
        break;
      }
      auto connecting = attempt(endpoint, address, std::string(blobs::kTransferProtocolName));
      auto outcome = co_await engine::with_timeout(left, std::move(connecting));
      if (outcome && *outcome) co_return std::move(**outcome);
      if (!outcome) {
        last_error.reset();
        break;
      }
      last_error = (*outcome).error().message;
      if ((*outcome).error().code != p2p::ErrorCode::no_answer) break;
    }
    if (n < kConnectAttempts) co_await engine::sleep_for(pause * n);
  }
  std::string text(kUnreachableMessage);
  if (last_error) text += ": " + *last_error;
  co_return fail(EngineError::message(text));
}

// What a fetch of the ticket's content ended with: nothing (success), or the blob error.
using FetchOutcome = blobs::Result<void>;

// A sender whose file changed can never complete this ticket: the verified prefix of what was
// partly received is of no use, and goes now rather than when it ages out.
void drop_unfinishable(blobs::Store& store, const addressing::BlobTicket& ticket) {
  store.drop_partial_blob(ticket.hash);
  if (ticket.format != blobs::BlobFormat::hash_seq) return;
  auto bytes = store.read_blob(ticket.hash);
  if (!bytes) return;
  auto seq = blobs::decode_hash_seq(*bytes);
  if (!seq) return;
  for (const auto& hash : *seq) {
    if (store.status(hash).state == blobs::BlobState::partial) store.drop_partial_blob(hash);
  }
}

// One request of the ticket's content on `transport`.
asio::awaitable<Result<FetchOutcome>> fetch_once(ReceiveState& state, blobs::Store& store,
                                                 blobs::Connection& transport,
                                                 blobs::SmallBlobSink on_small_blob,
                                                 std::uint64_t& earlier) {
  auto opened = co_await transport.open_bi();
  if (!opened) co_return FetchOutcome(std::unexpected(opened.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StoppableStream stream(std::move(*opened), stop);
  const auto limit = state.guards.max_bytes;
  bool exceeded = false;
  // A single file is one blob whose size its frame announces before the bytes; a collection's
  // total is known only once every frame has begun, so it has none. A file resumed after its
  // verified prefix reports that prefix as received too, so its bar ends full, as its final
  // count (the exported size) does.
  std::optional<std::uint64_t> total;
  std::uint64_t held = 0;
  blobs::BlobStarted started = [&state, &total, &held](std::uint64_t index, std::uint64_t size,
                                                       std::uint64_t from) {
    if (index != 0 || state.ticket.format != blobs::BlobFormat::raw) return;
    total = size;
    held = from;
  };
  blobs::FetchProgress progress = [&state, &exceeded, &total, &held, &earlier, limit,
                                   stop](std::uint64_t this_fetch) {
    const std::uint64_t so_far = earlier + this_fetch;
    state.received = so_far;
    if (limit && so_far > *limit) {
      exceeded = true;
      stop->store(true);
    }
    if (state.on_progress) state.on_progress(total ? held + this_fetch : so_far, total);
  };
  auto fetched =
      co_await blobs::fetch(store, stream, state.ticket.hash, state.ticket.format,
                            std::move(progress), std::move(on_small_blob), std::move(started));
  if (exceeded) co_return fail(kTooManyBytesMessage);
  if (!fetched) {
    earlier = state.received;
    co_return FetchOutcome(std::unexpected(fetched.error()));
  }
  state.received = earlier + fetched->payload_bytes_read;
  if (limit && state.received > *limit) co_return fail(kTooManyBytesMessage);
  co_return FetchOutcome{};
}

asio::awaitable<Result<void>> fetch_content(ReceiveState& state, blobs::Store& store,
                                            p2p::Connection connection,
                                            blobs::SmallBlobSink on_small_blob) {
  auto transport = blobs::make_p2p_connection(connection);
  std::uint64_t earlier = 0;
  auto first = co_await fetch_once(state, store, *transport, on_small_blob, earlier);
  if (!first) co_return std::unexpected(std::move(first.error()));
  FetchOutcome outcome = std::move(*first);
  // A stream the sender reset, or bytes that do not match their hash, is what a file changing
  // while it is read looks like from here. The sender's answer to one more request (from the
  // verified prefix on) tells: it refuses a changed file as such.
  if (!outcome && (outcome.error().code() == blobs::Errc::closed ||
                   outcome.error().code() == blobs::Errc::verification)) {
    auto again = co_await fetch_once(state, store, *transport, std::move(on_small_blob), earlier);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again || again->error().code() == blobs::Errc::peer_changed) outcome = std::move(*again);
  }
  if (outcome) co_return Result<void>{};
  if (outcome.error().code() == blobs::Errc::peer_changed) {
    auto job = engine::run_blocking([&store, &state] {
      drop_unfinishable(store, state.ticket);
      return 0;
    });
    (void)co_await std::move(job);
    co_return fail(kSenderFileChangedMessage);
  }
  co_return fail(blob_error(outcome.error()));
}

// Exports a raw blob to `target`, never replacing what is there.
// `copy_changed` is set when what failed the export was the store's own copy of the blob (a file
// a receive put in place and the user edited since, keeping its size and time): the store forgot
// it, and a fetch brings the content again.
asio::awaitable<Result<std::uint64_t>> export_file(blobs::Store& store, blobs::BlobHash hash,
                                                   fs::path target, bool reserved,
                                                   bool& copy_changed) {
  std::error_code ec;
  const fs::file_status found = fs::symlink_status(target, ec);
  // A reservation is the caller's own empty file; the export's final rename takes its place.
  const bool placeholder =
      reserved && found.type() == fs::file_type::regular && fs::file_size(target, ec) == 0 && !ec;
  if (found.type() != fs::file_type::not_found && !placeholder) {
    co_return fail(EngineError::formatted(kClashMessage, {engine::path_to_text(target)}));
  }
  co_await test_step("publish_file", target, hash.to_hex(), 0);
  // The reservation gives its name up just before the file takes it, so that the move itself
  // never replaces anything: whatever took the name meanwhile (another receive) stays.
  if (placeholder) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(target.c_str());
    }
  }
  // The received file is moved out of the store rather than copied (the store keeps referencing
  // it there): a copy would cost about as much as the whole fetch again. Another receive that
  // put a file at the same name first wins; this one fails as a clash.
  auto exported = co_await store.export_blob_by_move_async(hash, target);
  if (!exported) {
    if (exported.error().code() == blobs::Errc::exists) {
      co_return fail(EngineError::formatted(kClashMessage, {engine::path_to_text(target)}));
    }
    copy_changed = exported.error().code() == blobs::Errc::changed;
    co_return fail(blob_error(exported.error()));
  }
  auto size = fs::file_size(target, ec);
  co_return ec ? 0 : size;
}

EngineError clash_at(const fs::path& path) {
  return EngineError::formatted(kClashMessage, {engine::path_to_text(path)});
}

// The target without trailing separators; empty when it names no folder of its own ("", "/",
// "x/." or "x/..").
fs::path folder_target(fs::path target) {
  while (target.has_parent_path() && target.filename().empty() && target.parent_path() != target) {
    target = target.parent_path();
  }
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return target;
}

// True when `path` is a regular file (not a link) holding exactly the blob `hash`: the entry is
// in place already (an earlier receive of the same folder put it there and was cut short).
bool holds_blob(const fs::path& path, const blobs::BlobHash& hash) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto found = blobs::hash_file_tree(fd.get(), static_cast<std::uint64_t>(st.st_size), -1, 4, path);
  return found && *found == hash;
}

// Checks every entry against what `target` already holds, before anything is written: a path
// that is taken is a clash (reported as such) unless it holds the entry's own bytes (then the
// entry is marked in `in_place` and left as it is), a link on the way is refused, and a folder of
// the entry that does not exist yet ends the look (nothing below it can be taken).
Result<void> check_entries_free(const fs::path& target,
                                const std::vector<blobs::CollectionEntry>& entries,
                                std::vector<bool>& in_place) {
  in_place.assign(entries.size(), false);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(link_refused(target));
  if (!S_ISDIR(st.st_mode)) return fail(clash_at(target));
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    const auto parts = components_of(entry.name);
    fs::path at = target;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) break;
        return fail(errno_error(errno));
      }
      const bool leaf = i + 1 == parts.size();
      if (!leaf && S_ISLNK(st.st_mode)) return fail(link_refused(at));
      if (leaf && S_ISREG(st.st_mode) && holds_blob(at, entry.hash)) {
        in_place[index] = true;
        break;
      }
      if (leaf || !S_ISDIR(st.st_mode)) return fail(clash_at(at));
    }
  }
  return {};
}

// Exports each entry below `root` (a folder that exists), one after the other, all on one thread
// of the blocking pool: a folder of many small files would otherwise pay a hop to the store's
// threads and back, and a lookup of its folders, per file. A small file that `early` wrote while
// the folder arrived is only moved into place.
Result<std::uint64_t> export_entries_now(blobs::Store& store,
                                         const std::vector<blobs::CollectionEntry>& entries,
                                         const fs::path& root, EarlyFiles* early,
                                         bool& copy_changed) {
  if (early) early->finish();
  std::uint64_t exported = 0;
  // Every root here is a staging folder of this receive: hidden, moved into place whole, and
  // removed on a failure.
  auto batch = store.begin_exports(/*into_private_folder=*/true);
  // The folder of the entry before, kept open: the entries of one folder come together.
  std::optional<std::vector<std::string>> folder_parts;
  Fd folder_fd;
  fs::path parent;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    auto parts = components_of(entry.name);
    const std::string leaf = parts.back();
    parts.pop_back();
    if (!folder_parts || *folder_parts != parts) {
      auto root_fd = open_folder_no_link(root);
      if (!root_fd) return std::unexpected(std::move(root_fd.error()));
      auto folder = make_folders_below(std::move(*root_fd), root, parts);
      if (!folder) return std::unexpected(std::move(folder.error()));
      folder_fd = std::move(*folder);
      parent = root;
      for (const auto& part : parts) parent /= part;
      folder_parts = std::move(parts);
    }
    struct stat st;
    // What is already there stays: a repeated name (or one that clashes with a folder) would
    // otherwise replace a file of this receive or of the folder it was exported into.
    if (::fstatat(folder_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail(unsafe_entry(entry.name));
    }
    if (errno != ENOENT) return fail(errno_error(errno));
    if (early) {
      if (auto moved = early->take(index, folder_fd.get(), leaf)) {
        exported += *moved;
        continue;
      }
    }
    // Moved out of the store, not copied (see export_file); a blob named twice is copied from
    // where its first name took it.
    auto written = batch->export_by_move(entry.hash, folder_fd.get(), leaf, parent / leaf);
    if (!written) {
      copy_changed = written.error().code() == blobs::Errc::changed;
      return fail(blob_error(written.error()));
    }
    exported += *written;
  }
  return exported;
}

asio::awaitable<Result<std::uint64_t>> export_entries(
    blobs::Store& store, const std::vector<blobs::CollectionEntry>& entries, fs::path root,
    EarlyFiles* early, bool& copy_changed) {
  // Made first and awaited after: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto job = engine::run_blocking([&store, &entries, root, early, &copy_changed] {
    return export_entries_now(store, entries, root, early, copy_changed);
  });
  auto exported = co_await std::move(job);
  co_return exported;
}

// Moves the staged entries into `target`, a folder that exists, creating the folders they need;
// an entry `in_place` (or found holding its own bytes when its move meets a taken name) stays as
// it is. All or none: on a failure the files moved so far and the folders made for them go
// again. A process killed part-way leaves the entries moved so far in place, and a retry of the
// same folder counts them in place.
Result<void> merge_staged(const fs::path& staged, const fs::path& target,
                          const std::vector<blobs::CollectionEntry>& entries,
                          const std::vector<bool>& in_place, std::string_view root_hex) {
  std::vector<fs::path> moved, made;
  auto undo = [&](EngineError error) -> Result<void> {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) ::unlink(it->c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    return fail(std::move(error));
  };
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (in_place[index]) continue;
    const auto parts = components_of(entry.name);
    auto folder = open_folder_no_link(target);
    if (!folder) return undo(std::move(folder.error()));
    fs::path at = target;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      if (::mkdirat(folder->get(), parts[i].c_str(), 0755) == 0) {
        made.push_back(at);
      } else if (errno != EEXIST) {
        return undo(errno_error(errno));
      }
      Fd next(
          ::openat(folder->get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return undo(not_a_folder(folder->get(), parts[i].c_str(), at, errno));
      *folder = std::move(next);
    }
    at /= parts.back();
    fs::path from = staged;
    for (const auto& part : parts) from /= part;
    if (const int error =
            platform::move_no_replace(AT_FDCWD, from.c_str(), folder->get(), parts.back().c_str());
        error != 0) {
      if (error == EEXIST && holds_blob(at, entry.hash)) continue;
      return undo(error == EEXIST ? clash_at(at) : errno_error(error));
    }
    moved.push_back(at);
    if (&receive_testing::at_step != nullptr) {
      receive_testing::at_step("merge_entry", target, root_hex, moved.size());
    }
  }
  return {};
}

// The entries of the collection rooted at `root`, checked: the hash sequence, the names blob and
// every name.
Result<std::vector<blobs::CollectionEntry>> read_entries(blobs::Store& store,
                                                         blobs::BlobHash root) {
  auto root_bytes = store.read_blob(root);
  if (!root_bytes) return fail(blob_error(root_bytes.error()));
  auto seq = blobs::decode_hash_seq(*root_bytes);
  if (!seq) return fail(blob_error(seq.error()));
  auto meta = store.read_blob(seq->front());
  if (!meta) return fail(blob_error(meta.error()));
  auto names = blobs::decode_collection_names(*meta);
  if (!names) return fail(blob_error(names.error()));
  auto entries = blobs::pair_collection(*seq, std::move(*names));
  if (!entries) return fail(blob_error(entries.error()));
  // Every name is checked before anything is written, so a bad one leaves nothing behind.
  for (const auto& entry : *entries) {
    if (!engine::is_safe_relative_path(entry.name) || components_of(entry.name).empty()) {
      return fail(unsafe_entry(entry.name));
    }
  }
  return std::move(*entries);
}

// A collection into a package's staging folder (`stage` false: the package's own staging is the
// all-or-none step) or into a plain folder. A plain folder receive is all or none: the entries
// are checked against what the folder already holds, exported into a hidden folder of their own
// beside it, and then moved into place (the whole folder at once when it did not exist); a
// failure leaves the destination as it was.
asio::awaitable<Result<std::uint64_t>> export_collection(blobs::Store& store, blobs::BlobHash root,
                                                         fs::path target, bool stage,
                                                         EarlyFiles* early, bool& copy_changed) {
  auto entries = read_entries(store, root);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  std::error_code ec;
  if (!stage) {
    if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) {
      co_return fail(link_refused(target));
    }
    fs::create_directories(target, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    auto exported = co_await export_entries(store, *entries, target, early, copy_changed);
    co_return exported;
  }

  target = folder_target(std::move(target));
  if (target.empty()) co_return fail(kNoDestinationMessage);
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) co_return fail(EngineError::from_error_code(ec));
  // As for a single file: the folder that receives is never a link.
  auto parent_fd = open_folder_no_link(parent);
  if (!parent_fd) co_return std::unexpected(std::move(parent_fd.error()));
  std::vector<bool> in_place;
  if (auto free = check_entries_free(target, *entries, in_place); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  auto claim =
      StagingClaim::create(parent, std::string(kStagingPrefix) + root.to_hex().substr(0, 12));
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  const fs::path* staged = &claim->path();
  // Removed while still held, so that no sweep takes it for abandoned meanwhile; once it was
  // renamed into place its old name may be another receive's claim, which stays.
  struct RemoveAtEnd {
    StagingClaim& claim;
    ~RemoveAtEnd() { claim.remove(); }
  } remove_at_end{*claim};

  auto exported = co_await export_entries(store, *entries, *staged, early, copy_changed);
  if (!exported) co_return exported;
  const std::string name = target.filename().string();
  const std::string staged_name = staged->filename().string();
  co_await test_step("publish_folder", target, root.to_hex(), 0);
  // The store references the large files it moved out where they lie: it follows them.
  const int published = platform::move_no_replace(parent_fd->get(), staged_name.c_str(),
                                                  parent_fd->get(), name.c_str());
  if (published == 0) {
    (void)store.rename_references(*staged, target);
    co_await test_step("published_folder", target, root.to_hex(), 0);
    co_return exported;
  }
  if (published != EEXIST) co_return fail(errno_error(published));
  // The folder exists: its entries were checked free above, and go in one by one.
  if (auto free = check_entries_free(target, *entries, in_place); !free) {
    co_return std::unexpected(std::move(free.error()));
  }
  if (auto merged = merge_staged(*staged, target, *entries, in_place, root.to_hex()); !merged) {
    co_return std::unexpected(std::move(merged.error()));
  }
  (void)store.rename_references(*staged, target);
  co_return exported;
}

// Steps 6 to 13; the caller finishes the records.
asio::awaitable<Result<void>> run_receive(ReceiveState& state) {
  if (state.guards.expected_sender) {
    auto expected = parse_peer_address(*state.guards.expected_sender);
    if (!expected || expected->id != state.ticket.device_id) co_return fail(kWrongSenderMessage);
  }
  // A destination of white space alone names no place either (it would be a file of that name in
  // the working folder).
  if (!state.package_id &&
      engine::trim_white_space(engine::path_to_text(state.destination)).empty()) {
    co_return fail(kNoDestinationMessage);
  }
  if (state.package_id) {
    const fs::path parent = state.destination.parent_path();
    if (parent.empty()) co_return fail(kNoParentMessage);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    // The staging folder and the published one lie in this folder: as for a single file, it is
    // never a link.
    if (fs::symlink_status(parent, ec).type() == fs::file_type::symlink) {
      co_return fail(link_refused(parent));
    }
    // Claimed here rather than only chosen: a second receive of the same package cannot pick
    // the same folder in the moment between the choice and the export.
    co_await sweep_beside(state, parent);
    auto claimed = StagingClaim::create(parent, staging_folder_name(*state.package_id));
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    state.staging = claimed->path();
    state.staging_claim = std::move(*claimed);
  }
  fs::path export_target = state.staging ? *state.staging : state.destination;
  if (export_target.is_relative()) {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (ec) co_return fail(EngineError::from_error_code(ec));
    export_target = here / export_target;
  }
  if (!state.staging) co_await sweep_beside(state, folder_target(export_target).parent_path());

  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto store = co_await transfer::get_blob_store();
  if (!store) co_return std::unexpected(std::move(store.error()));

  auto connection = co_await connect_to_sender(*endpoint, peer_address_of(state.ticket));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Released (closed without a reason of its own) whatever happens next.
  struct CloseAtEnd {
    p2p::Connection& connection;
    ~CloseAtEnd() { connection.close(0, ""); }
  } close_at_end{*connection};

  // A folder's small files are written while the rest still arrives, beside the destination
  // (see EarlyFiles); only where that folder already exists.
  std::optional<EarlyFiles> early;
  if (state.ticket.format == blobs::BlobFormat::hash_seq) {
    const fs::path beside =
        state.staging ? state.staging->parent_path() : folder_target(export_target).parent_path();
    std::error_code ec;
    if (!beside.empty() && fs::symlink_status(beside, ec).type() == fs::file_type::directory)
      early.emplace(beside);
  }
  Result<std::uint64_t> exported = 0;
  for (int round = 1;; ++round) {
    auto fetched = co_await fetch_content(state, **store, *connection,
                                          early && round == 1 ? early->sink() : nullptr);
    if (!fetched) co_return std::move(fetched);
    if (round == 1 && cloud::feature_enabled("speed_hud")) {
      transfer::store_connection_path(*connection);
    }
    bool copy_changed = false;
    EarlyFiles* early_files = early && round == 1 ? &*early : nullptr;
    if (state.ticket.format == blobs::BlobFormat::raw) {
      exported = co_await export_file(**store, state.ticket.hash, export_target,
                                      state.guards.destination_reserved, copy_changed);
    } else {
      exported = co_await export_collection(**store, state.ticket.hash, export_target,
                                            !state.staging.has_value(), early_files, copy_changed);
    }
    // The store's copy of some of the content was a file that an earlier receive put in place
    // and the user has edited since: the store forgot it, and it comes again from the sender.
    if (exported || !copy_changed || round == 2) break;
    if (state.staging) {
      // What the failed export put into the package's staging folder goes; the folder stays held.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(*state.staging, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
      }
    }
  }
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  state.received = std::max(state.received, *exported);

  if (state.package_id) {
    const std::string peer_id = state.sender ? state.sender->peer_id : std::string();
    const std::string peer_name = state.sender ? state.sender->peer_name : std::string();
    auto manifest = packages::validate_received_package(state.db_path, *state.package_id,
                                                        *state.staging, peer_id, peer_name);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    auto published = packages::publish_received_package(state.db_path, *manifest, *state.staging,
                                                        state.destination);
    if (!published) co_return std::move(published);
  }
  co_return Result<void>{};
}

std::string last_component_text(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty()) return "download";
  return engine::path_to_text(name);
}

}  // namespace

p2p::PeerAddress peer_address_of(const addressing::BlobTicket& ticket) {
  p2p::PeerAddress address{p2p::EndpointId(ticket.device_id.bytes()), ticket.relay_url, {}};
  for (const auto& a : ticket.direct_addresses) {
    if (a.is_v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(a.address.begin(), 16, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v6(bytes), a.port);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(a.address.begin(), 4, bytes.begin());
      address.direct_addresses.emplace_back(asio::ip::address_v4(bytes), a.port);
    }
  }
  return address;
}

std::string staging_folder_name(std::string_view package_id) {
  const std::string clean = engine::sanitize_file_name(package_id);
  return std::string(kStagingPrefix) + std::string(engine::first_scalars(clean, 12));
}

asio::awaitable<Result<std::uint64_t>> receive_transfer(std::string ticket, fs::path destination,
                                                        std::optional<TransferSender> sender,
                                                        std::optional<std::string> package_id,
                                                        ReceiveProgress on_progress,
                                                        ReceiveGuards guards) {
  auto read = addressing::read_blob_ticket(engine::trim_white_space(ticket));
  if (!read) co_return fail(EngineError::ticket_context(read.error().full_text()));
  auto db_path = engine::history_db_path();
  if (!db_path) co_return std::unexpected(std::move(db_path.error()));

  ReceiveState state{std::move(*read),      std::move(destination), std::move(sender),
                     std::move(package_id), std::move(on_progress), std::move(guards),
                     std::move(*db_path),   std::nullopt,           0};

  std::optional<std::int64_t> history_id;
  if (auto id = history::insert_transfer(
          state.db_path, "receive", last_component_text(state.destination),
          engine::path_to_text(state.destination), state.ticket.hash.to_hex(), 0)) {
    history_id = *id;
  }
  if (history_id && state.sender) {
    (void)history::set_transfer_peer(state.db_path, *history_id, state.sender->peer_id,
                                     state.sender->peer_name);
  }
  // The package's records are touched only when the id is this sender's own received package;
  // a sender naming someone else's package id must not flip that package's status. Validation
  // refuses the merge itself.
  const bool package_is_ours =
      state.package_id &&
      packages::refuse_foreign_package_id(
          state.db_path, *state.package_id,
          state.sender ? std::string_view(state.sender->peer_id) : std::string_view())
          .has_value();
  if (history_id && package_is_ours) {
    (void)packages::link_transfer_to_package(state.db_path, *history_id, *state.package_id);
  }

  auto outcome = co_await run_receive(state);

  if (!outcome && state.staging_claim) state.staging_claim->remove();
  if (history_id) {
    if (!outcome) {
      const std::string shown = outcome.error().short_text();
      (void)history::finish_transfer(state.db_path, *history_id, "failed", shown, std::nullopt);
      if (package_is_ours) {
        (void)packages::set_package_status(state.db_path, *state.package_id, "failed");
      }
    } else {
      (void)history::finish_transfer(state.db_path, *history_id, "done", std::nullopt,
                                     state.received);
      if (package_is_ours) {
        (void)packages::set_package_status(state.db_path, *state.package_id, "done");
      }
      transfer::spawn_warp_accounting(state.destination);
    }
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return state.received;
}

namespace receive_testing {
void set_connect_timing(std::optional<std::chrono::milliseconds> attempt_limit,
                        std::optional<std::chrono::milliseconds> pause_step) {
  auto& timing = connect_timing();
  std::lock_guard lock(timing.mutex);
  timing.attempt_limit = attempt_limit.value_or(kConnectAttemptLimit);
  timing.pause_step = pause_step.value_or(kConnectPauseStep);
}
}  // namespace receive_testing

}  // namespace bc::core::transfer
