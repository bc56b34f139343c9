// The transport the transfer protocol runs on: a bidirectional byte stream with a clean end of
// the sending side, and a connection that opens or accepts such streams. The QUIC endpoint, TCP
// on loopback and in-memory pipes implement it. A Stream is used by one coroutine at a time per
// direction; reads and writes may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blobs/error.hpp"

namespace bc::blobs {

class Stream {
 public:
  virtual ~Stream() = default;
  // Writes every byte or fails (Errc::closed when the peer is gone).
  virtual asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) = 0;
  // Ends the sending side; the peer's reads then return 0.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Reads at least one byte, or returns 0 once the peer finished.
  virtual asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) = 0;
  // As read_some, but a transport that can wait for `at_least` bytes (at most out's size) in one
  // call does so, returning fewer only when the peer finished or failed first: for a reader that
  // knows more is coming, it saves a hop per arriving batch (the QUIC endpoint). Others read
  // what is there, as read_some.
  virtual asio::awaitable<Result<size_t>> read_at_least(std::span<uint8_t> out, size_t at_least);
  // Abandons the stream in both directions (the peer sees an error, not a clean end).
  virtual void reset() = 0;
  // Refuses the rest of what the peer sends while the sending side goes on, so that an answer
  // already written still arrives. Transports that drop what arrives once the stream is
  // destroyed (pipes, TCP) need do nothing.
  virtual void stop_reading() {}

  // Fills `out` entirely; Errc::closed when the stream ends first.
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> open_bi() = 0;
  // Errc::closed once the connection is gone.
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> accept_bi() = 0;
  // Ends the connection, telling the peer `reason` where the transport can; its streams fail.
  // Transports that end with their one stream (pipes, TCP) need do nothing.
  virtual void close(std::string_view reason) { (void)reason; }
};

// Reads from a Stream through a buffer so that small protocol fields cost no call each.
class BufferedReader {
 public:
  // Each refill waits for `fill_at_least` bytes (bounded by the free room) unless the stream
  // ends first: only for a response that the peer sends whole without waiting for us.
  explicit BufferedReader(Stream& stream, size_t capacity = 256 * 1024, size_t fill_at_least = 1);
  asio::awaitable<Result<void>> read_exact(std::span<uint8_t> out);
  asio::awaitable<Result<uint8_t>> read_u8();
  asio::awaitable<Result<uint64_t>> read_u64();     // little endian
  asio::awaitable<Result<uint64_t>> read_varint();  // unsigned LEB128
  // True when the stream ended cleanly with nothing left.
  asio::awaitable<Result<bool>> at_end();
  // Bytes that arrived and were not read yet: reads of at most this many take them from the
  // buffer alone, without waiting and without refilling it.
  size_t buffered() const { return end_ - pos_; }
  // Takes the next `n` bytes (at most buffered()) as they lie in the buffer, without a copy. The
  // view stays valid until a read asks for more than buffered() (which refills the buffer from
  // its start) or the reader goes.
  std::span<const uint8_t> take_buffered(size_t n);

 private:
  asio::awaitable<Result<void>> fill();
  Stream& stream_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t fill_at_least_ = 1;
  bool eof_ = false;
};

}  // namespace bc::blobs
