// Opening the store's folder (one Store per folder and process, held with the folder's lock) and
// the asynchronous forms of the store's operations on its worker threads. The rest of the store
// is in the store_*.cpp files beside this one (store_internal.hpp says which holds what).
#include "blobs/store.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "blobs/store_internal.hpp"
#include "platform/set_aside.hpp"

namespace bc::blobs {

// ---------------------------------------------------------------------------------------------
// Opening.

namespace {

std::mutex g_open_mutex;
std::map<std::string, std::weak_ptr<Store>> g_open_stores;  // guarded by g_open_mutex

Result<void> make_dirs(const fs::path& dir) {
  for (const char* sub : {"", "data", "partial", "tmp"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return std::unexpected(io_error("create folder", dir / sub, ec.value()));
  }
  return {};
}

// Tries the folder's lock once. Returns the held lock, an empty Fd when another process has it,
// or an error.
Result<Fd> try_lock(const fs::path& dir) {
  fs::path p = dir / "blobs.lock";
  Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error("open", p, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fd{};
    return std::unexpected(io_error("lock", p, errno));
  }
  return fd;
}

std::unexpected<Error> locked_error(const fs::path& dir) {
  return fail(Errc::locked, "the blob store " + dir.string() + " is in use by another process");
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : dir_(impl->dir), impl_(std::move(impl)) {}

const fs::path& Store::damaged_index() const { return impl_->damaged_index; }

Store::~Store() {
  impl_->pool.join();
  std::lock_guard lock(g_open_mutex);
  auto it = g_open_stores.find(dir_.string());
  if (it != g_open_stores.end() && it->second.expired()) g_open_stores.erase(it);
}

// Finishes an open once the lock is held; caller holds g_open_mutex.
static Result<std::shared_ptr<Store>> finish_open(const fs::path& dir, Fd lock) {
  auto impl = std::make_unique<Store::Impl>();
  impl->dir = dir;
  impl->lock_fd = std::move(lock);
  auto r = impl->db.open(dir / "blobs.db");
  if (!r && impl->db.damaged()) {
    // The index only says what the folder holds; one that cannot be read is set aside and made
    // again from nothing, and what it named is fetched or imported again when asked for.
    impl->db.close();
    auto aside = platform::set_aside_damaged_database(dir / "blobs.db");
    if (!aside) return std::unexpected(io_error("set aside", dir / "blobs.db", aside.error()));
    impl->damaged_index = *aside;
    r = impl->db.open(dir / "blobs.db");
  }
  if (!r) return std::unexpected(r.error());
  // Work files of an earlier process are garbage; nobody else can be using them now.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir / "tmp", ec)) fs::remove(e.path(), ec);
  collect_stale_partials(*impl);
  std::shared_ptr<Store> store(new Store(std::move(impl)));
  g_open_stores[dir.string()] = store;
  return store;
}

static Result<fs::path> prepare_dir(const fs::path& dir) {
  auto made = make_dirs(dir);
  if (!made) return std::unexpected(made.error());
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return std::unexpected(io_error("resolve", dir, ec.value()));
  return canon;
}

// One attempt at a prepared folder: the store this process has open there already, a new one
// once the lock is held, or null while another process holds the lock.
static Result<std::shared_ptr<Store>> open_once(const fs::path& canon) {
  std::lock_guard lock(g_open_mutex);
  auto it = g_open_stores.find(canon.string());
  if (it != g_open_stores.end())
    if (auto s = it->second.lock()) return s;
  auto fd = try_lock(canon);
  if (!fd) return std::unexpected(fd.error());
  if (*fd) return finish_open(canon, std::move(*fd));
  return std::shared_ptr<Store>{};
}

Result<std::shared_ptr<Store>> Store::open(const fs::path& dir, const OpenOptions& options) {
  auto canon = prepare_dir(dir);
  if (!canon) return std::unexpected(canon.error());
  auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  for (;;) {
    auto store = open_once(*canon);
    if (!store || *store) return store;
    if (std::chrono::steady_clock::now() >= deadline) return locked_error(*canon);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<Result<std::shared_ptr<Store>>> Store::open_async(fs::path dir) {
  auto canon = prepare_dir(dir);
  if (!canon) co_return std::unexpected(canon.error());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto store = open_once(*canon);
    if (!store || *store) co_return store;
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Errc::abandoned, "opening the blob store was abandoned");
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous forms.

template <class F>
auto Store::offload(F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  struct Runner {
    static asio::awaitable<R> run(F fn) { co_return fn(); }
  };
  auto r = co_await asio::co_spawn(impl_->pool, Runner::run(std::move(f)), asio::use_awaitable);
  co_return r;
}

// The lambdas are named locals: GCC 12 mishandles init-captures inside a co_await expression.
asio::awaitable<Result<ImportedBlob>> Store::import_file_async(fs::path path) {
  // The caller's frame keeps the store alive; the work holds only a plain pointer, so the last
  // reference is never dropped on (and the pool never joined from) one of the store's threads.
  auto self = shared_from_this();
  auto work = [s = this, p = std::move(path)] { return s->import_file(p); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<std::vector<ImportedBlob>>> Store::import_files_async(
    std::vector<fs::path> paths) {
  auto self = shared_from_this();
  auto work = [s = this, p = std::move(paths)] { return s->import_files(p); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<BlobHash>> Store::create_collection_async(
    std::vector<CollectionEntry> entries) {
  auto self = shared_from_this();
  auto work = [s = this, e = std::move(entries)] { return s->create_collection(e); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<uint64_t>> Store::export_blob_async(BlobHash hash, fs::path target) {
  auto self = shared_from_this();
  auto work = [s = this, hash, t = std::move(target)] { return s->export_blob(hash, t); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<uint64_t>> Store::export_blob_by_move_async(BlobHash hash, fs::path target) {
  auto self = shared_from_this();
  auto work = [s = this, hash, t = std::move(target)] { return s->export_blob_by_move(hash, t); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

asio::awaitable<Result<uint64_t>> Store::recover_partial_async(BlobHash hash) {
  auto self = shared_from_this();
  auto work = [s = this, hash] { return s->recover_partial(hash); };
  auto r = co_await offload(std::move(work));
  co_return r;
}

}  // namespace bc::blobs
