// Test-only: a sending device inside the test process. It has its own loopback endpoint, blob
// store and router serving the blob protocol (through a gate the test may shut); start_send is
// pointed at that router, so a send started here hands out a ticket that the engine's own receive
// (ENDPOINT, BLOB_STORE of the test's data directory) redeems over real QUIC on 127.0.0.1.
//
// The data directory is a fresh one per fixture; the engine's endpoint binds loopback only.
// Header-only; included by *_test.cpp files alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/provider.hpp"
#include "blobs/store.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/test_support.hpp"
#include "core/history/testing.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/transfer_events.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

namespace bc::core::transfer::testing {

using engine::Result;

inline p2p::EndpointOptions loopback_endpoint_options() {
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  options.relay_urls.clear();
  return options;
}

// One named entry of a folder send.
struct Entry {
  std::string name;
  std::string bytes;
};

// Holds back what the sender writes, so that a test decides when a receive has bytes to write:
// while shut, every response stream lets its first `allowance` bytes go and then waits for the
// gate to open. Open at first.
class SendGate {
 public:
  void shut_after(std::uint64_t allowance) {
    std::lock_guard lock(mutex_);
    shut_ = true;
    allowance_ = allowance;
  }
  void open() {
    std::lock_guard lock(mutex_);
    shut_ = false;
  }
  // How many of `wanted` bytes a stream that wrote `written` may write now.
  std::size_t room(std::uint64_t written, std::size_t wanted) {
    std::lock_guard lock(mutex_);
    if (!shut_) return wanted;
    if (written >= allowance_) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, allowance_ - written));
  }

 private:
  std::mutex mutex_;
  bool shut_ = false;            // guarded by mutex_
  std::uint64_t allowance_ = 0;  // guarded by mutex_
};

class GatedStream : public blobs::Stream {
 public:
  GatedStream(std::unique_ptr<blobs::Stream> inner, std::shared_ptr<SendGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<blobs::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!data.empty()) {
      const std::size_t n = gate_->room(written_, data.size());
      if (n == 0) {
        timer.expires_after(std::chrono::milliseconds(5));
        (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      auto w = co_await inner_->write_all(data.first(n));
      if (!w) co_return w;
      written_ += n;
      data = data.subspan(n);
    }
    co_return blobs::Result<void>{};
  }
  asio::awaitable<blobs::Result<void>> finish() override { return inner_->finish(); }
  asio::awaitable<blobs::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    return inner_->read_some(out);
  }
  asio::awaitable<blobs::Result<std::size_t>> read_at_least(std::span<std::uint8_t> out,
                                                            std::size_t at_least) override {
    return inner_->read_at_least(out, at_least);
  }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<blobs::Stream> inner_;
  std::shared_ptr<SendGate> gate_;
  std::uint64_t written_ = 0;
};

class GatedConnection : public blobs::Connection {
 public:
  GatedConnection(std::unique_ptr<blobs::Connection> inner, std::shared_ptr<SendGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<blobs::Result<std::unique_ptr<blobs::Stream>>> open_bi() override {
    auto s = co_await inner_->open_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<GatedStream>(std::move(*s), gate_);
  }
  asio::awaitable<blobs::Result<std::unique_ptr<blobs::Stream>>> accept_bi() override {
    auto s = co_await inner_->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<GatedStream>(std::move(*s), gate_);
  }

 private:
  std::unique_ptr<blobs::Connection> inner_;
  std::shared_ptr<SendGate> gate_;
};

inline asio::awaitable<p2p::Result<void>> serve_gated(std::shared_ptr<blobs::Provider> provider,
                                                      std::shared_ptr<SendGate> gate,
                                                      p2p::Connection connection) {
  GatedConnection gated(blobs::make_p2p_connection(std::move(connection)), std::move(gate));
  co_await provider->handle_connection(gated);
  co_return p2p::Result<void>{};
}

class LoopbackSender {
 public:
  explicit LoopbackSender(const std::filesystem::path& store_dir) {
    auto store = blobs::Store::open(store_dir);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    store_ = std::move(*store);
    auto endpoint = p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(),
                                        loopback_endpoint_options());
    EXPECT_TRUE(endpoint);
    endpoint_.emplace(std::move(*endpoint));
    router_ = std::make_shared<p2p::Router>(*endpoint_);
    provider_ = std::make_shared<blobs::Provider>(store_, transfer::spawn_provider_event_loop());
    router_->accept(std::string(blobs::kTransferProtocolName),
                    [provider = provider_, gate = gate_](p2p::Connection c) {
                      return serve_gated(provider, gate, std::move(c));
                    });
    router_->start();
    transfer::set_router_starter([router = router_]()
                                     -> asio::awaitable<Result<transfer::ServingRouter>> {
      co_return transfer::ServingRouter{router, [router] { return router->endpoint().address(); }};
    });
  }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  ~LoopbackSender() {
    transfer::set_router_starter({});
    engine::block_on(endpoint_->close());
  }

  blobs::Store& store() { return *store_; }
  p2p::Endpoint& endpoint() { return *endpoint_; }
  SendGate& gate() { return *gate_; }

  // Shares one file as a raw blob.
  transfer::OutgoingTransfer share_file(const std::filesystem::path& path) {
    auto blob = store_->import_file(path);
    EXPECT_TRUE(blob) << (blob ? "" : blob.error().message());
    auto tag = store_->temp_tag(blob->hash, blobs::BlobFormat::raw);
    EXPECT_TRUE(tag);
    return started(std::move(*tag), blob->hash, blobs::BlobFormat::raw, false, blob->size, 1,
                   path.filename().string(), path.string());
  }

  // Shares named contents as a collection, in the order given (names are taken as they are,
  // unsafe ones included: that is what a hostile sender can do).
  transfer::OutgoingTransfer share_entries(const std::vector<Entry>& entries,
                                           const std::string& name = "folder") {
    std::vector<blobs::CollectionEntry> collection;
    std::uint64_t size = 0;
    for (const auto& e : entries) {
      auto blob = store_->import_bytes(
          {reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()});
      EXPECT_TRUE(blob);
      collection.push_back({e.name, blob->hash});
      size += e.bytes.size();
    }
    auto root = store_->create_collection(collection);
    EXPECT_TRUE(root) << (root ? "" : root.error().message());
    auto tag = store_->temp_tag(*root, blobs::BlobFormat::hash_seq);
    EXPECT_TRUE(tag) << (tag ? "" : tag.error().message());
    return started(std::move(*tag), *root, blobs::BlobFormat::hash_seq, true, size,
                   static_cast<std::uint32_t>(entries.size()), name, "/nowhere/" + name);
  }

  // Shares the files below `folder` as a collection named by their relative paths.
  transfer::OutgoingTransfer share_folder(const std::filesystem::path& folder) {
    std::vector<blobs::CollectionEntry> collection;
    std::uint64_t size = 0;
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto blob = store_->import_file(file);
      EXPECT_TRUE(blob) << (blob ? "" : blob.error().message());
      collection.push_back({file.lexically_relative(folder).generic_string(), blob->hash});
      size += blob->size;
    }
    auto root = store_->create_collection(collection);
    EXPECT_TRUE(root);
    auto tag = store_->temp_tag(*root, blobs::BlobFormat::hash_seq);
    EXPECT_TRUE(tag);
    return started(std::move(*tag), *root, blobs::BlobFormat::hash_seq, true, size,
                   static_cast<std::uint32_t>(files.size()), folder.filename().string(),
                   folder.string());
  }

 private:
  transfer::OutgoingTransfer started(blobs::TempTag tag, blobs::BlobHash hash,
                                     blobs::BlobFormat format, bool is_folder, std::uint64_t size,
                                     std::uint32_t count, std::string name, std::string path) {
    auto send = engine::block_on(transfer::start_send(std::move(tag), hash, format, is_folder, size,
                                                      count, std::move(name), std::move(path)));
    if (!send) {
      ADD_FAILURE() << send.error().full_text();
      std::abort();
    }
    return std::move(*send);
  }

  std::shared_ptr<blobs::Store> store_;
  std::optional<p2p::Endpoint> endpoint_;
  std::shared_ptr<p2p::Router> router_;
  std::shared_ptr<blobs::Provider> provider_;
  std::shared_ptr<SendGate> gate_ = std::make_shared<SendGate>();
};

// A data directory of its own with the engine's endpoint on loopback, and a sender beside it.
class ReceiveTest : public ::testing::Test {
 protected:
  ReceiveTest() { data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0"); }

  const std::filesystem::path& root() const { return data_.root(); }
  std::filesystem::path db() const { return data_.data_dir() / "history.db"; }
  engine::testing::ScopedEnv& env() { return data_.env(); }

  engine::testing::TempDataDir data_;
  LoopbackSender sender_{data_.root() / "sender-store"};
};

}  // namespace bc::core::transfer::testing
