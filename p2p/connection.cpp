#include "p2p/connection.hpp"

#include "p2p/detail/state.hpp"

namespace bc::p2p {

using detail::on_strand;
using detail::OpPtr;
using detail::StreamState;

std::string CloseInfo::describe() const {
  auto with = [&](std::string head) {
    head += " (code " + std::to_string(code);
    if (!reason.empty()) head += ": " + reason;
    return head + ")";
  };
  switch (kind) {
    case Kind::local:
      return with("closed locally");
    case Kind::peer:
      return with("closed by the peer");
    case Kind::transport:
      return with("closed by a protocol error");
    case Kind::idle_timeout:
      // Said after "the connection was": a path that changed or a relay that went down looks
      // the same from here as a peer that went away, so the words blame none of them.
      return "lost: nothing was heard from the peer for the idle timeout";
    case Kind::stateless_reset:
      return "reset by the peer, which no longer knows it";
    case Kind::endpoint_closed:
      return "closed because the endpoint shut down";
  }
  return "closed";
}

// --- Stream -----------------------------------------------------------------------------

std::int64_t Stream::id() const { return state_->id; }

namespace {

// The strand that owns a stream, even after its connection dropped the back reference.
detail::Strand strand_of(const std::shared_ptr<detail::ConnState>& c);

}  // namespace

asio::awaitable<Result<void>> Stream::write_all(std::span<const std::uint8_t> data) {
  auto s = state_;
  auto conn = s->conn;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [s, conn, data](OpPtr<void> op) {
    conn->start_write(s, op, data);
  };
  co_return co_await on_strand<void>(strand_of(conn), std::move(start));
}

asio::awaitable<Result<void>> Stream::finish() {
  auto s = state_;
  auto conn = s->conn;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [s, conn](OpPtr<void> op) { conn->start_finish(s, op); };
  co_return co_await on_strand<void>(strand_of(conn), std::move(start));
}

asio::awaitable<Result<std::size_t>> Stream::read(std::span<std::uint8_t> buf,
                                                  std::size_t at_least) {
  auto s = state_;
  auto conn = s->conn;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [s, conn, buf, at_least](OpPtr<std::size_t> op) {
    conn->start_read(s, op, buf, at_least);
  };
  co_return co_await on_strand<std::size_t>(strand_of(conn), std::move(start));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> Stream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(std::min<std::size_t>(limit + 1, 256 * 1024));
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      co_return fail(ErrorCode::limit_exceeded,
                     "the stream holds more than " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void Stream::reset(std::uint64_t code) {
  auto s = state_;
  auto conn = s->conn;
  asio::post(strand_of(conn), [s, conn, code] { conn->reset_stream(s, code); });
}

void Stream::stop_reading(std::uint64_t code) {
  auto s = state_;
  auto conn = s->conn;
  asio::post(strand_of(conn), [s, conn, code] { conn->stop_reading(s, code); });
}

// --- Connection -------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnState> s)
    : state_(std::move(s)), remote_id_(state_->remote_id()), alpn_(state_->alpn()) {}

const EndpointId& Connection::remote_id() const { return remote_id_; }
const std::string& Connection::alpn() const { return alpn_; }

asio::awaitable<Result<Stream>> Connection::open_bi() {
  auto c = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [c](OpPtr<std::shared_ptr<StreamState>> op) { c->start_open_bi(op); };
  auto r = co_await on_strand<std::shared_ptr<StreamState>>(strand_of(c), std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(std::move(*r));
}

asio::awaitable<Result<Stream>> Connection::accept_bi(std::uint64_t receive_window) {
  auto c = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [c, receive_window](OpPtr<std::shared_ptr<StreamState>> op) {
    c->start_accept_bi(op, receive_window);
  };
  auto r = co_await on_strand<std::shared_ptr<StreamState>>(strand_of(c), std::move(start));
  if (!r) co_return std::unexpected(r.error());
  co_return Stream(std::move(*r));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = state_;
  asio::post(strand_of(c), [c, code, reason = std::string(reason)] {
    c->close_app(code, reason, CloseInfo::Kind::local);
  });
}

asio::awaitable<Result<CloseInfo>> Connection::closed() {
  auto c = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [c](OpPtr<CloseInfo> op) { c->start_closed(op); };
  co_return co_await on_strand<CloseInfo>(strand_of(c), std::move(start));
}

asio::awaitable<std::vector<PathInfo>> Connection::paths() {
  auto c = state_;
  // Named, not a temporary: GCC 12 destroys closures passed in a co_await twice.
  auto start = [c](OpPtr<std::vector<PathInfo>> op) { op->complete(c->current_paths()); };
  auto r = co_await on_strand<std::vector<PathInfo>>(strand_of(c), std::move(start));
  co_return r ? std::move(*r) : std::vector<PathInfo>{};
}

std::vector<PathInfo> Connection::current_paths() const { return state_->paths_snapshot(); }

namespace {
detail::Strand strand_of(const std::shared_ptr<detail::ConnState>& c) { return c->strand(); }
}  // namespace

}  // namespace bc::p2p
