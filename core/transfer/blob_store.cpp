/*
 * Opens the process's blob store under a folder named after the running executable and keeps it
 * tidy in the background. The first successful get_blob_store() fills the shared cell and starts
 * one collection loop, which holds the store only weakly between rounds. Each round reads the
 * history for stopped receives, passes them to the store as holds, and writes back to the history
 * what was given up. The loop and the test hooks share one mutex-guarded Collection for timing,
 * observer and current pause.
 */
#include "core/transfer/blob_store.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/resume_leftovers.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::data_dir;
using engine::EngineError;
using engine::fail;
using engine::lossy_utf8;
using engine::Result;
using engine::to_scalars;
using engine::with_timeout;

AsyncOnceCell<BlobStoreHandle, EngineError>& BLOB_STORE =
    *new AsyncOnceCell<BlobStoreHandle, EngineError>();

// Different executables can share a store, because distinct characters map to one: "a_b" and "a b"
// both become "a-b".
std::string blob_store_name(const std::filesystem::path& executable) {
  std::string file = executable.filename().string();
  if (file.empty()) return "core";
  const auto dot = file.rfind('.');
  if (dot != std::string::npos && dot != 0) file.erase(dot);
  std::string name;
  // Works on whole characters and not bytes, so a two-byte letter such as "é" gives one '-'
  // instead of two.
  auto scalars = to_scalars(lossy_utf8(file));
  for (char32_t c : scalars.value_or(std::u32string{})) {
    if (c >= 'A' && c <= 'Z')
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      name.push_back(static_cast<char>(c));
    else
      name.push_back('-');
  }
  return name;
}

std::filesystem::path executable_from_link(const std::filesystem::path& link_target) {
  constexpr std::string_view kMark = " (deleted)";
  const std::string& text = link_target.native();
  if (!text.ends_with(kMark)) return link_target;
  // A live executable whose name really ends that way keeps it.
  struct stat named {};
  struct stat running {};
  // Device and inode together identify a file, so this asks whether the path, mark included, is
  // the running executable. If either stat fails, the mark is cut. For a removed "x (deleted)" the
  // link reads "x (deleted) (deleted)", and cutting once gives back the real name.
  if (::stat(text.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return link_target;
  }
  return std::filesystem::path(text.substr(0, text.size() - kMark.size()));
}

std::string current_blob_store_name() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "core";
  return blob_store_name(executable_from_link(exe));
}

asio::awaitable<Result<BlobStoreHandle>> open_blob_store(
    std::filesystem::path dir, std::chrono::steady_clock::duration limit) {
  auto opened = co_await with_timeout(limit, blobs::Store::open_async(std::move(dir)));
  // The outer result is empty only when the time ran out; the inner one carries the store's own
  // error. They are tested in this order because the inner one exists only if the open finished.
  if (!opened) co_return fail(kBlobStoreBusyMessage);
  if (!*opened) co_return fail(EngineError::from_library(opened->error().message()));
  co_return std::move(**opened);
}

namespace {

struct Collection {
  std::mutex mutex;
  std::chrono::milliseconds min_age{kStoreMinAge};                     // guarded by mutex
  std::chrono::milliseconds every{kStoreCollectEvery};                 // guarded by mutex
  std::function<void(const blobs::Result<blobs::GcStats>&)> observer;  // guarded by mutex
  std::shared_ptr<asio::steady_timer> pause;  // guarded by mutex: the loop's wait, while it waits
};

// Allocated once and not destroyed, so a collection still running at process exit can lock its
// mutex.
Collection& collection() {
  static Collection& c = *new Collection();
  return c;
}

// The receives that stopped within a resume's age, as the history has them: the collection keeps
// what each left (blobs::ResumeHold). None when the history does not read: not knowing which
// receives stopped is not knowing that none did.
std::optional<std::vector<blobs::ResumeHold>> resume_holds(std::int64_t since) {
  std::vector<blobs::ResumeHold> holds;
  auto db = engine::history_db_path();
  if (!db) return std::nullopt;
  auto stopped = history::stopped_receives_since(*db, since);
  if (!stopped) return std::nullopt;
  for (const auto& receive : *stopped) {
    // A hash that does not parse is skipped alone; the other receives keep their holds.
    if (auto hash = blobs::BlobHash::from_hex(receive.hash)) holds.push_back({*hash, receive.since});
  }
  return holds;
}

// What the collection gave up for room is said on the rows of the receives that left it.
void note_given_up(const blobs::GcStats& stats, std::int64_t since) {
  if (stats.given_up.empty()) return;
  auto db = engine::history_db_path();
  if (!db) return;
  for (const auto& given : stats.given_up) {
    // Adding half a MiB before the shift rounds to the nearest: 1,600,000 bytes show as 2, and
    // anything under 524,288 bytes shows as 0.
    const std::string mib = std::to_string((given.verified + (1 << 19)) >> 20);
    const std::string note = EngineError::formatted(kGivenUpForRoomNote, {mib}).short_text();
    (void)history::note_on_stopped_receives(*db, given.root.to_hex(), note, since);
  }
}

asio::awaitable<void> collect_now_and_then(std::weak_ptr<blobs::Store> weak) {
  auto& c = collection();
  for (;;) {
    std::chrono::milliseconds min_age;
    {
      std::lock_guard lock(c.mutex);
      min_age = c.min_age;
    }
    // A strong reference is taken for one round only; if the store is gone, the loop ends here.
    auto store = weak.lock();
    if (!store) co_return;
    // The job is made outside the co_await and holds the store by reference to this frame's
    // copy: GCC 12 destroys a temporary of a co_await expression twice.
    blobs::Store& held = *store;
    auto job = engine::run_blocking([&held, min_age] {
      blobs::GcPolicy policy;
      // The cast drops fractions of a second: 1500 ms becomes 1 s, and a test's 300 ms becomes 0.
      policy.min_age = std::chrono::duration_cast<std::chrono::seconds>(min_age);
      // Computed once, so the holds and the notes written afterwards cover the same receives.
      const std::int64_t since = engine::unix_now() - policy.partial_max_age.count();
      auto holds = resume_holds(since);
      // Tells the store that the holds are unknown, which an empty list alone would not show.
      policy.holds_unread = !holds;
      if (holds) policy.holds = std::move(*holds);
      auto stats = held.collect_garbage(policy);
      if (stats) note_given_up(*stats, since);
      std::function<void(const blobs::Result<blobs::GcStats>&)> observer;
      {
        // The observer is copied under the lock and called outside it, so it may call
        // set_collection or on_collected without locking the same mutex twice.
        std::lock_guard lock(collection().mutex);
        observer = collection().observer;
      }
      if (observer) observer(stats);
      return 0;
    });
    (void)co_await std::move(job);
    // Released before the pause; otherwise the sleeping loop would keep the store open by itself.
    store.reset();
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(c.mutex);
      timer->expires_after(c.every);
      c.pause = timer;
    }
    (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Once the wait is over, the timer is withdrawn so that set_collection does not cancel one
    // that is no longer in use.
    std::lock_guard lock(c.mutex);
    if (c.pause == timer) c.pause.reset();
  }
}

}  // namespace

namespace blob_store_testing {
void set_collection(std::optional<std::chrono::milliseconds> min_age,
                    std::optional<std::chrono::milliseconds> every) {
  auto& c = collection();
  std::lock_guard lock(c.mutex);
  c.min_age = min_age.value_or(kStoreMinAge);
  c.every = every.value_or(kStoreCollectEvery);
  // The cancel is posted to the timer's executor because a timer must not be used from two threads
  // at once, and the captured pointer keeps it alive until then. The ended wait sends the loop
  // into a collection first; the next pause uses the new timing.
  if (c.pause) asio::post(c.pause->get_executor(), [timer = c.pause] { timer->cancel(); });
}
void on_collected(std::function<void(const blobs::Result<blobs::GcStats>&)> observer) {
  auto& c = collection();
  std::lock_guard lock(c.mutex);
  c.observer = std::move(observer);
}
}  // namespace blob_store_testing

asio::awaitable<Result<BlobStoreHandle>> get_blob_store() {
  co_return co_await BLOB_STORE.get_or_try_init([]() -> asio::awaitable<Result<BlobStoreHandle>> {
    const std::string name = current_blob_store_name();
    auto data = data_dir();
    if (!data) co_return fail(std::move(data.error()));
    // A failure here is returned through the cell, so the notice and the loop below belong to a
    // successful open only. That is what limits the process to one loop.
    auto opened = co_await open_blob_store(*data / "stores" / name, kBlobStoreOpenLimit);
    if (opened && !(*opened)->damaged_index().empty()) {
      engine::add_startup_notice(
          engine::notice_text(engine::kBlobIndexDamagedNotice, (*opened)->damaged_index()));
    }
    if (opened) {
      std::weak_ptr<blobs::Store> weak = *opened;
      engine::spawn(collect_now_and_then(std::move(weak)));
    }
    co_return opened;
  });
}

}  // namespace bc::core::transfer
