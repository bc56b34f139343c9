// Fetches between two processes on loopback: the peer (bc_blobs_peer) serves from a store of its
// own; this process fetches into another. Also the store's lock against a second process.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/fetch.hpp"
#include "blobs/store.hpp"
#include "blobs/tcp_stream.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"
#include "blobs/two_process_fixture.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

struct Shared {
  uint16_t port = 0;
  BlobFormat format = BlobFormat::raw;
  BlobHash root;
};

Shared parse_share(const std::optional<std::string>& line) {
  Shared s;
  if (!line) throw std::runtime_error("peer said nothing");
  std::istringstream in(*line);
  int port = 0, format = 0;
  std::string hex;
  in >> port >> format >> hex;
  auto h = BlobHash::from_hex(hex);
  if (!h) throw std::runtime_error("peer said: " + *line);
  s.port = static_cast<uint16_t>(port);
  s.format = static_cast<BlobFormat>(format);
  s.root = *h;
  return s;
}

Result<FetchStats> fetch_from(Store& store, const Shared& s) {
  asio::io_context io;
  return run_sync(io, [&]() -> asio::awaitable<Result<FetchStats>> {
    auto stream = co_await tcp_connect({asio::ip::make_address("127.0.0.1"), s.port});
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await fetch(store, **stream, s.root, s.format);
  }());
}

std::vector<std::string> serve_args(const fs::path& store, int64_t flip, int64_t cut,
                                    const fs::path& what) {
  return {BC_BLOBS_PEER,       "serve",      store.string(), std::to_string(flip),
          std::to_string(cut), what.string()};
}

class TwoProcesses : public TwoProcessFixture {};

TEST_F(TwoProcesses, AFolderFetchVerifiesAndTheSenderSeesOneCompletion) {
  auto files = write_share(
      200, [](int i) { return (i % 2 ? "inner/f" : "f") + std::to_string(i); },
      [](int i) { return i == 7 ? (2 << 20) + 11 : 4096; });
  uint64_t file_bytes = 0;
  for (auto& [name, data] : files) file_bytes += data.size();
  Child peer(serve_args(peer_store(), -1, -1, share()));
  Shared s = parse_share(peer.read_line());
  ASSERT_EQ(s.format, BlobFormat::hash_seq);

  auto r = fetch_from(*store, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blobs_received, 202u);
  expect_collection(s.root, files);
  EXPECT_GT(r->payload_bytes_read, file_bytes);  // plus the hash sequence and the names
  expect_one_completion(peer, r->payload_bytes_read);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(TwoProcesses, APeerThatFlipsAByteIsCaughtAndNothingIsExported) {
  const uint64_t size = 1 << 20;
  auto data = test_bytes(size, 42);
  write_file(dir.path() / "file", data);
  // Flip a byte inside the data of the group at 512 KiB.
  int64_t offset = response_offset_of_group(size, 512 * 1024);
  Child peer(serve_args(peer_store(), offset + 100, -1, dir.path() / "file"));
  Shared s = parse_share(peer.read_line());
  auto r = fetch_from(*store, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::verification);
  EXPECT_NE(r.error().message().find("chunk group at offset 524288 "), std::string::npos)
      << r.error().message();
  BlobStatus st = store->status(s.root);
  EXPECT_EQ(st.state, BlobState::partial);
  EXPECT_EQ(st.verified, 512u * 1024);  // the groups before it were good and are kept
  EXPECT_FALSE(store->export_blob(s.root, dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(TwoProcesses, APartialFetchResumesFromAnotherPeerProcess) {
  const uint64_t size = (3 << 20) + 5;
  auto data = test_bytes(size, 43);
  write_file(dir.path() / "file", data);
  uint64_t verified = 0;
  {
    Child peer(serve_args(peer_store(), -1, 1'000'000, dir.path() / "file"));
    Shared s = parse_share(peer.read_line());
    auto r = fetch_from(*store, s);
    ASSERT_FALSE(r);
    BlobStatus st = store->status(s.root);
    ASSERT_EQ(st.state, BlobState::partial);
    verified = st.verified;
    EXPECT_GT(verified, 0u);
    EXPECT_LT(verified, 1'000'000u);
    EXPECT_EQ(verified % kGroupLen, 0u);
  }
  Child peer(serve_args(peer_store(), -1, -1, dir.path() / "file"));
  Shared s = parse_share(peer.read_line());
  auto r = fetch_from(*store, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload_bytes_read, size - verified);
  EXPECT_EQ(peer.read_line(), "completed " + std::to_string(size - verified));
  ASSERT_TRUE(store->export_blob(s.root, dir.path() / "out"));
  EXPECT_EQ(read_file(dir.path() / "out"), data);
}

// A stream that runs `after_request` once the fetch has written its request (planned it), as if
// another fetch of this process began meanwhile.
class AfterRequest : public Stream {
 public:
  AfterRequest(Stream& inner, std::function<void()> after_request)
      : inner_(inner), after_request_(std::move(after_request)) {}
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    auto r = co_await inner_.write_all(data);
    co_return r;
  }
  asio::awaitable<Result<void>> finish() override {
    auto r = co_await inner_.finish();
    if (auto f = std::exchange(after_request_, nullptr)) f();
    co_return r;
  }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    auto r = co_await inner_.read_some(out);
    co_return r;
  }
  void reset() override { inner_.reset(); }

 private:
  Stream& inner_;
  std::function<void()> after_request_;
};

// A fetch that asked to resume after its verified prefix and then waited for another writer of
// the blob, which started it afresh (so the prefix went): the fetch ends as one to ask again
// (Errc::busy), not with "no verified prefix to resume from", and the request made again starts
// from what is verified then and completes.
TEST_F(TwoProcesses, AFetchWhosePrefixWentWhileItWaitedForAnotherWriterAsksAgain) {
  const uint64_t size = (3 << 20) + 5;
  auto data = test_bytes(size, 44);
  write_file(dir.path() / "file", data);
  {
    Child peer(serve_args(peer_store(), -1, 1'000'000, dir.path() / "file"));
    Shared s = parse_share(peer.read_line());
    ASSERT_FALSE(fetch_from(*store, s));
    ASSERT_GT(store->status(s.root).verified, 0u);
  }
  Child peer(serve_args(peer_store(), -1, -1, dir.path() / "file"));
  Shared s = parse_share(peer.read_line());
  asio::io_context io;
  std::unique_ptr<BlobWriter> other;
  auto r = run_sync(io, [&]() -> asio::awaitable<Result<FetchStats>> {
    auto stream = co_await tcp_connect({asio::ip::make_address("127.0.0.1"), s.port});
    if (!stream) co_return std::unexpected(stream.error());
    AfterRequest hooked(**stream, [&] {
      auto w = store->begin_blob(s.root, size, 0);
      if (!w) throw std::runtime_error(w.error().message());
      other = std::move(*w);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io, std::chrono::milliseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
            other.reset();  // ends unfinished, with nothing verified
          },
          asio::detached);
    });
    co_return co_await fetch(*store, hooked, s.root, s.format);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::busy) << r.error().message();
  EXPECT_EQ(store->status(s.root).verified, 0u);

  auto again = fetch_from(*store, s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->payload_bytes_read, size);
  ASSERT_TRUE(store->export_blob(s.root, dir.path() / "out"));
  EXPECT_EQ(read_file(dir.path() / "out"), data);
}

TEST_F(TwoProcesses, ASecondProcessWaitsForTheStoreOrFails) {
  fs::path held = dir.path() / "held";  // not the fixture's store, which this process holds
  auto holder =
      std::make_unique<Child>(std::vector<std::string>{BC_BLOBS_PEER, "hold", held.string()});
  ASSERT_EQ(holder->read_line(), "ready");
  auto locked = Store::open(held, {std::chrono::milliseconds(200)});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), Errc::locked);
  holder->close_stdin();
  EXPECT_EQ(holder->wait(), 0);
  auto opened = Store::open(held, {std::chrono::milliseconds(2000)});
  EXPECT_TRUE(opened) << opened.error().message();
}

}  // namespace
}  // namespace bc::blobs
