// A QUIC connection to an authenticated peer, and its bidirectional streams.
//
// Handles are cheap shared references; every method may be called from any thread or executor.
// Awaitable operations resume the caller on its own executor and support per-operation
// cancellation (cancelling one leaves the connection and stream usable, except that a
// cancelled write may have queued some of its data). Once the connection has ended, every
// operation fails with ErrorCode::connection_closed and a message saying how it ended.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p {

// A stream's receive window while the application reads it: the credit a sender may have in
// flight, handed back as the application reads. Several MiB keep a gigabit-class path busy.
inline constexpr std::uint64_t kStreamReceiveWindow = 8 << 20;
// The receive window of a stream the peer opened, until the application accepts it.
inline constexpr std::uint64_t kOpeningStreamWindow = 64 << 10;

namespace detail {
class ConnState;
class StreamState;
struct EndpointAccess;
}  // namespace detail

// One network path of a connection.
struct PathInfo {
  asio::ip::udp::endpoint remote;
  std::chrono::nanoseconds rtt{};  // smoothed round-trip time
  bool relayed = false;            // through a relay server rather than direct UDP
  std::size_t packet_size = 0;     // the UDP payload of its packets now (path-MTU discovery's)
};

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    local,              // this side called close()
    peer,               // the peer closed with an application code and reason
    transport,          // a protocol error (either side), code is the QUIC transport code
    idle_timeout,       // nothing heard from the peer for the idle timeout
    stateless_reset,    // the peer lost the connection state
    endpoint_closed,    // this endpoint shut down
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;
  std::string reason;

  // An English sentence for logs and errors, e.g. "closed by the peer (code 42: bye)".
  std::string describe() const;
};

// A bidirectional stream: a send half and a receive half.
class Stream {
 public:
  std::int64_t id() const;

  // Queues all of data for sending, waiting while the stream's send buffer is full. The bytes
  // are copied; the span may be reused once this returns.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Ends the send half after everything queued so far.
  asio::awaitable<Result<void>> finish();
  // Reads what has arrived into buf, waiting for at least `at_least` bytes (at least one, at
  // most buf's size) unless the stream ends first; 0 at the end of the stream. A reader that
  // knows more is coming asks for more at once: every read is a hop to the connection's strand
  // and back. `at_least` must stay below the stream's receive window (kStreamReceiveWindow, or
  // what accept_bi asked for), or the sender stops before the read is satisfied.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf, std::size_t at_least = 1);
  // Reads to the end of the stream. Exactly `limit` bytes are accepted; more fail with
  // ErrorCode::limit_exceeded; the stream stays as it is, for the caller to answer or reset.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Abandons both halves with an application error code.
  void reset(std::uint64_t code);
  // Refuses the rest of what the peer sends (it is told with `code`), dropping what arrived
  // unread; the send half goes on, so an answer already written still arrives.
  void stop_reading(std::uint64_t code);

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<detail::StreamState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::StreamState> state_;
};

class Connection {
 public:
  // The peer's Ed25519 key, proven in the handshake.
  const EndpointId& remote_id() const;
  // The application protocol negotiated in the handshake.
  const std::string& alpn() const;

  // Opens a stream; waits while the peer's stream limit is reached.
  asio::awaitable<Result<Stream>> open_bi();
  // The next stream the peer opened (it becomes visible once the peer sends on it). Its receive
  // window grows from kOpeningStreamWindow to `receive_window` (never below the former): a
  // handler that reads only a short message from the peer keeps the window small, so that a peer
  // writing more than the handler reads makes us hold no more than that.
  asio::awaitable<Result<Stream>> accept_bi(std::uint64_t receive_window = kStreamReceiveWindow);

  // Closes at once with an application code and reason, which the peer sees. Unacknowledged
  // data is abandoned. Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended.
  asio::awaitable<Result<CloseInfo>> closed();
  // The current paths with their round-trip times; empty once closed.
  asio::awaitable<std::vector<PathInfo>> paths();
  // The same without waiting: the paths as of the connection's last packet sent.
  std::vector<PathInfo> current_paths() const;

 private:
  friend class detail::ConnState;
  friend class Endpoint;
  friend struct detail::EndpointAccess;
  explicit Connection(std::shared_ptr<detail::ConnState> s);
  std::shared_ptr<detail::ConnState> state_;
  EndpointId remote_id_;
  std::string alpn_;
};

}  // namespace bc::p2p
