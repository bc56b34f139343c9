/*
 * Supplies the reading logic that sits above any transport: loops that fill a span completely, and
 * a buffered reader for protocol fields. Small reads copy out of the buffer and call fill only
 * when it is empty, while large ones go straight to the stream. pos_ and end_ bound the unread
 * bytes, and a read of 0 in fill sets eof_.
 */
#include "blobs/stream.hpp"

#include <algorithm>
#include <cstring>

namespace bc::blobs {

asio::awaitable<Result<void>> Stream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail(Errc::closed, "the stream ended early");
    done += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Stream::read_at_least(std::span<uint8_t> out, size_t) {
  // One read: a transport without a way to wait for more in one call gains nothing from
  // looping, and reading again past the end it reported is not something every transport
  // answers at once.
  auto n = co_await read_some(out);
  co_return n;
}

BufferedReader::BufferedReader(Stream& stream, size_t capacity, size_t fill_at_least)
    : stream_(stream), buf_(capacity), fill_at_least_(fill_at_least) {}

asio::awaitable<Result<void>> BufferedReader::fill() {
  // Both callers fill only once everything buffered is consumed, so this rewind always applies and
  // the whole buffer is free.
  if (pos_ == end_) pos_ = end_ = 0;
  const auto room = std::span<uint8_t>(buf_).subspan(end_);
  Result<size_t> n = 0;
  if (fill_at_least_ > 1) {
    n = co_await stream_.read_at_least(room, fill_at_least_);
  } else {
    n = co_await stream_.read_some(room);
  }
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) eof_ = true;
  end_ += *n;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> BufferedReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      if (eof_) co_return fail(Errc::closed, "the stream ended early");
      // Large reads bypass the buffer.
      if (out.size() - done >= buf_.size()) {
        // Buffered bytes were copied out first, so order is kept. With the 256 KiB default, a 300
        // KiB read that finds 10 KiB buffered copies those and reads the other 290 KiB directly.
        auto r = co_await stream_.read_exact(out.subspan(done));
        co_return r;
      }
      auto f = co_await fill();
      if (!f) co_return f;
      continue;
    }
    size_t n = std::min(out.size() - done, end_ - pos_);
    std::memcpy(out.data() + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  co_return Result<void>{};
}

std::span<const uint8_t> BufferedReader::take_buffered(size_t n) {
  n = std::min(n, end_ - pos_);
  std::span<const uint8_t> view(buf_.data() + pos_, n);
  pos_ += n;
  return view;
}

asio::awaitable<Result<uint8_t>> BufferedReader::read_u8() {
  uint8_t b;
  auto r = co_await read_exact({&b, 1});
  if (!r) co_return std::unexpected(r.error());
  co_return b;
}

asio::awaitable<Result<uint64_t>> BufferedReader::read_u64() {
  uint8_t b[8];
  auto r = co_await read_exact(b);
  if (!r) co_return std::unexpected(r.error());
  uint64_t v = 0;
  // Going from b[7] down leaves b[0] in the lowest bits: 01 02 followed by six zeros gives 0x0201,
  // 513.
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  co_return v;
}

// Low seven bits first: AC 02 gives 0x2C + (2 << 7) = 300. A zero last byte after others is
// refused, so 80 00 fails while 00 reads as 0.
asio::awaitable<Result<uint64_t>> BufferedReader::read_varint() {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    auto b = co_await read_u8();
    if (!b) co_return std::unexpected(b.error());
    // The tenth byte has room for bit 63 alone; a larger value would overflow or ask for an
    // eleventh byte.
    if (shift == 63 && *b > 1) break;
    value |= static_cast<uint64_t>(*b & 0x7F) << shift;
    if (!(*b & 0x80)) {
      // One encoding per value, as the request and collection readers have it.
      if (*b == 0 && shift > 0) break;
      co_return value;
    }
  }
  co_return fail(Errc::protocol, "malformed variable-length integer");
}

// May wait for the peer, since only a read can tell a pause from the end. Bytes it receives stay
// buffered for the next read.
asio::awaitable<Result<bool>> BufferedReader::at_end() {
  while (pos_ == end_ && !eof_) {
    auto f = co_await fill();
    if (!f) co_return std::unexpected(f.error());
  }
  co_return pos_ == end_;
}

}  // namespace bc::blobs
