/*
 * Adapts an asio TCP socket to the Stream and Connection interfaces. The socket moves into the
 * stream, which owns it from then on. Errors from connecting, reading, writing and finishing come
 * back as Errc::closed, while an end of file becomes a read of 0. A connection wraps one such
 * stream and gives it away on the first open_bi or accept_bi.
 */
#include "blobs/tcp_stream.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace bc::blobs {
namespace {

// Awaiting with this yields the error code in a tuple instead of throwing, so each failure can be
// turned into a Result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    // Keeps small messages from being held back until earlier data is acknowledged. An error is
    // ignored because the option affects timing, not correctness.
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return fail(Errc::closed, "stream write failed: " + ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> finish() override {
    asio::error_code ec;
    // Closes only the sending half, so the peer's answer can still be read.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(Errc::closed, "stream finish failed: " + ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return fail(Errc::closed, "stream read failed: " + ec.message());
    co_return n;
  }

  void reset() override {
    asio::error_code ec;
    // A linger time of zero makes close drop unsent data and send a reset, so the peer sees an
    // error instead of a clean end. It has to be set before the close.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

 private:
  asio::ip::tcp::socket socket_;
};

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(asio::ip::tcp::socket socket)
      : stream_(make_tcp_stream(std::move(socket))) {}
  asio::awaitable<Result<std::unique_ptr<Stream>>> open_bi() override { co_return take(); }
  asio::awaitable<Result<std::unique_ptr<Stream>>> accept_bi() override { co_return take(); }

 private:
  Result<std::unique_ptr<Stream>> take() {
    if (!stream_) return fail(Errc::closed, "the connection is closed");
    // Moving out leaves stream_ null, which is what makes the next call fail.
    return std::move(stream_);
  }
  std::unique_ptr<Stream> stream_;
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

asio::awaitable<Result<std::unique_ptr<Stream>>> tcp_connect(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  if (ec) co_return fail(Errc::closed, "cannot connect: " + ec.message());
  co_return make_tcp_stream(std::move(socket));
}

std::unique_ptr<Connection> make_tcp_connection(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpConnection>(std::move(socket));
}

}  // namespace bc::blobs
