#include "blobs/p2p_stream.hpp"

namespace bc::blobs {
namespace {

// Stream errors of the endpoint all mean the same to the protocol: the stream is gone.
Error closed_error(const p2p::Error& e) { return Error(Errc::closed, e.message); }

// Application code a stream is reset with when the transfer protocol gives up on it.
constexpr uint64_t kResetCode = 1;

class P2pStream : public Stream {
 public:
  explicit P2pStream(p2p::Stream s) : stream_(std::move(s)) {}

  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    auto r = co_await stream_.write_all(data);
    if (!r) co_return std::unexpected(closed_error(r.error()));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() override {
    auto r = co_await stream_.finish();
    if (!r) co_return std::unexpected(closed_error(r.error()));
    co_return Result<void>{};
  }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    auto r = co_await stream_.read(out);
    if (!r) co_return std::unexpected(closed_error(r.error()));
    co_return *r;
  }
  asio::awaitable<Result<size_t>> read_at_least(std::span<uint8_t> out, size_t at_least) override {
    auto r = co_await stream_.read(out, at_least);
    if (!r) co_return std::unexpected(closed_error(r.error()));
    co_return *r;
  }
  void reset() override { stream_.reset(kResetCode); }
  // A stream whose handle is dropped keeps taking what its window lets in until its end:
  // stopped here instead, so that it holds nothing and goes once the peer answers.
  void stop_reading() override { stream_.stop_reading(kResetCode); }

 private:
  p2p::Stream stream_;
};

class P2pConnection : public Connection {
 public:
  explicit P2pConnection(p2p::Connection c) : conn_(std::move(c)) {}
  asio::awaitable<Result<std::unique_ptr<Stream>>> open_bi() override {
    auto s = co_await conn_.open_bi();
    if (!s) co_return std::unexpected(closed_error(s.error()));
    co_return make_p2p_stream(std::move(*s));
  }
  asio::awaitable<Result<std::unique_ptr<Stream>>> accept_bi() override {
    // A stream the peer opens on this protocol carries one request, a few dozen bytes as a rule
    // and never more than kMaxRequestLen; the answer goes the other way, on the fetcher's own
    // window. A small window keeps what a peer can have us hold for a request it never
    // finishes to what the provider has read, and costs a request of many resume entries
    // a few round trips.
    auto s = co_await conn_.accept_bi(p2p::kOpeningStreamWindow);
    if (!s) co_return std::unexpected(closed_error(s.error()));
    co_return make_p2p_stream(std::move(*s));
  }
  void close(std::string_view reason) override { conn_.close(0, reason); }

 private:
  p2p::Connection conn_;
};

}  // namespace

std::unique_ptr<Stream> make_p2p_stream(p2p::Stream stream) {
  return std::make_unique<P2pStream>(std::move(stream));
}

std::unique_ptr<Connection> make_p2p_connection(p2p::Connection connection) {
  return std::make_unique<P2pConnection>(std::move(connection));
}

asio::awaitable<p2p::Result<void>> serve_p2p_connection(std::shared_ptr<Provider> provider,
                                                        p2p::Connection connection) {
  auto conn = make_p2p_connection(std::move(connection));
  co_await provider->handle_connection(*conn);
  co_return p2p::Result<void>{};
}

}  // namespace bc::blobs
