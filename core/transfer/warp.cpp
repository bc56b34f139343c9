#include "core/transfer/warp.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/cloud/features.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/hex.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"
#include "core/transfer/fastcdc.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::transfer {

using engine::add_to_setting_counter;
using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::get_setting;
using engine::hex_encode;
using engine::history_db_path;
using engine::path_to_text;
using engine::Result;
using engine::set_setting;

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string chunk_hash(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex_encode(out);
}

// Reads `path` through the 1 MiB buffer and hands each chunk, in order, to `each`; stops at the
// first failure of `each`. Gives the file's size from its metadata.
template <class Each>
Result<std::uint64_t> for_each_chunk(const fs::path& path, Each each) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return fail(EngineError::context(format_template("reading {}", {path_to_text(path)}),
                                     errno_code(errno)));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(EngineError::context(format_template("reading {}", {path_to_text(path)}),
                                     errno_code(errno)));
  }
  std::vector<std::uint8_t> read_buffer(kWarpReadBuffer);
  // Bytes read but not yet cut: at most one maximum chunk plus one read.
  std::vector<std::uint8_t> pending;
  pending.reserve(kChunkMax + kWarpReadBuffer);
  std::size_t start = 0;
  bool at_end = false;
  while (true) {
    while (!at_end && pending.size() - start < kChunkMax) {
      const ssize_t got = ::read(file.get(), read_buffer.data(), read_buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(EngineError::context("chunking", errno_code(errno)));
      }
      if (got == 0) {
        at_end = true;
        break;
      }
      if (start > 0) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
      }
      pending.insert(pending.end(), read_buffer.begin(), read_buffer.begin() + got);
    }
    const std::span<const std::uint8_t> rest(pending.data() + start, pending.size() - start);
    if (rest.empty()) break;
    const std::size_t length = next_chunk_length(rest);
    if (auto handled = each(rest.first(length)); !handled) {
      return std::unexpected(std::move(handled.error()));
    }
    start += length;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

double sample_entropy(std::span<const std::uint8_t> bytes) {
  const auto sample = bytes.first(std::min<std::size_t>(bytes.size(), 4096));
  std::array<std::uint32_t, 256> counts{};
  for (auto b : sample) ++counts[b];
  double bits = 0;
  for (auto c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(sample.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// The accounting threads: one detached thread per accounted file, nobody joins them, so quitting
// never waits for a file being read. The bookkeeping below is allocated once and never freed:
// a thread still running while static destructors run at exit finds it intact. At most
// kWarpConcurrentFiles threads read at once (the others wait before allocating their buffers),
// so a share of many files holds a bounded amount of memory.
class WarpThreads {
 public:
  static WarpThreads& instance() {
    static WarpThreads* const threads = new WarpThreads();
    return *threads;
  }

  void spawn(fs::path path) {
    auto job = std::make_unique<Job>(Job{this, std::move(path)});
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
      started = pthread_attr_setstacksize(&attr, kWarpThreadStack) == 0 &&
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
      pthread_t thread;
      started = started && pthread_create(&thread, &attr, &WarpThreads::main, job.get()) == 0;
      pthread_attr_destroy(&attr);
    }
    if (started) {
      (void)job.release();  // the thread owns it now
      return;
    }
    // No thread to be had: this file is not accounted (Warp is an extra no transfer waits for).
    finish();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  struct Job {
    WarpThreads* owner;
    fs::path path;
  };

  static void* main(void* arg) {
    std::unique_ptr<Job> job(static_cast<Job*>(arg));
    job->owner->acquire_reader();
    (void)warp_account_file(job->path);
    job->owner->release_reader();
    job->owner->finish();
    return nullptr;
  }

  void acquire_reader() {
    std::unique_lock lock(mutex_);
    reader_free_.wait(lock, [this] { return readers_ < kWarpConcurrentFiles; });
    ++readers_;
  }

  void release_reader() {
    {
      std::lock_guard lock(mutex_);
      --readers_;
    }
    reader_free_.notify_one();
  }

  void finish() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable reader_free_;
  std::size_t pending_ = 0;  // guarded by mutex_: spawned and not yet finished
  std::size_t readers_ = 0;  // guarded by mutex_: accounting now
};

}  // namespace

bool warp_enabled() {
  auto value = get_setting(kWarpBetaKey);
  if (value && *value && **value == "on") return true;
  return cloud::feature_enabled("warp_mode");
}

Result<void> set_warp_beta(bool on) { return set_setting(kWarpBetaKey, on ? "on" : "off"); }

void spawn_warp_accounting(const fs::path& path) {
  if (!warp_enabled()) return;
  WarpThreads::instance().spawn(path);
}

void wait_for_warp_idle() { WarpThreads::instance().wait_idle(); }

Result<fs::path> open_chunk_store() {
  auto db = history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  const fs::path parent = db->parent_path();
  if (parent.empty()) return fail("no data dir");
  const fs::path store = parent / "chunkstore";
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  return store;
}

Result<ChunkedFile> chunk_file(const fs::path& path) {
  ChunkedFile out;
  auto size = for_each_chunk(path, [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    out.chunks.push_back({chunk_hash(chunk), static_cast<std::uint32_t>(chunk.size())});
    return {};
  });
  if (!size) return std::unexpected(std::move(size.error()));
  out.size = *size;
  return out;
}

bool chunk_known(const fs::path& store, std::string_view hash) {
  struct stat info {};
  return ::stat((store / std::string(hash)).c_str(), &info) == 0;
}

Result<void> store_new_chunks(const fs::path& store, const fs::path& path) {
  auto size = for_each_chunk(path, [&](std::span<const std::uint8_t> chunk) {
    return write_chunk(store, chunk_hash(chunk), chunk);
  });
  if (!size) return std::unexpected(std::move(size.error()));
  return {};
}

Result<void> write_chunk(const fs::path& store, std::string_view hash,
                         std::span<const std::uint8_t> bytes) {
  const fs::path target = store / std::string(hash);
  if (chunk_known(store, hash)) return {};
  std::vector<std::uint8_t> content;
  if (auto compressed = compress_chunk(bytes)) {
    content.reserve(compressed->size() + 1);
    content.push_back(1);
    content.insert(content.end(), compressed->begin(), compressed->end());
  } else {
    content.reserve(bytes.size() + 1);
    content.push_back(0);
    content.insert(content.end(), bytes.begin(), bytes.end());
  }

  // A private temporary name in the store, renamed over the chunk's name once complete.
  std::array<std::uint8_t, 8> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  const fs::path temp = store / (std::string(hash) + ".tmp-" + hex_encode(nonce));
  {
    FileDescriptor file(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return fail(EngineError::from_errno(errno));
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(file.get(), content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(EngineError::from_errno(error));
      }
      written += static_cast<std::size_t>(n);
    }
    // On disk before it has its name: a crash must never leave a short file under a chunk's
    // name, which would count as known for good.
    if (::fsync(file.get()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      return fail(EngineError::from_errno(error));
    }
  }
  // Another thread may have stored the same chunk since the check above: its file stays as it
  // is (a chunk file is never changed), and this copy is dropped.
  if (const int error = platform::move_no_replace(temp, target); error != 0) {
    ::unlink(temp.c_str());
    if (error == EEXIST) return {};
    return fail(EngineError::from_errno(error));
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> compress_chunk(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n <= 127) return std::nullopt;
  if (sample_entropy(bytes) > 7.4) return std::nullopt;

  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(ZSTD_compressBound(n));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 6);
  ZSTD_inBuffer input{bytes.data(), n, 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  std::size_t remaining = 0;
  do {
    remaining = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
  } while (!ZSTD_isError(remaining) && remaining != 0 && output.pos < output.size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(remaining) || remaining != 0) return std::nullopt;
  if (output.pos * 100 > n * 95) return std::nullopt;
  out.resize(output.pos);
  return out;
}

Result<void> warp_account_file(const fs::path& path) {
  auto store = open_chunk_store();
  if (!store) return std::unexpected(std::move(store.error()));
  auto chunked = chunk_file(path);
  if (!chunked) return std::unexpected(std::move(chunked.error()));
  std::uint64_t known = 0;
  for (const auto& chunk : chunked->chunks) {
    if (chunk_known(*store, chunk.hash)) known += chunk.length;
  }
  (void)store_new_chunks(*store, path);
  add_to_setting_counter(kWarpKnownBytesKey, known);
  add_to_setting_counter(kWarpTotalBytesKey, chunked->size);
  return {};
}

}  // namespace bc::core::transfer
