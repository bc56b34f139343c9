// A Stream decorator for tests: flips one bit of the byte at a given offset of what is written, or
// ends the stream early once a given number of bytes has gone through. Test code only.
#pragma once

#include <cstdint>
#include <vector>

#include "blobs/stream.hpp"

namespace bc::blobs {

// The provider's end of the stream, with a byte flipped or the stream cut at a response offset.
class FaultStream : public Stream {
 public:
  FaultStream(Stream& inner, int64_t flip_at, int64_t cut_at)
      : inner_(inner), flip_at_(flip_at), cut_at_(cut_at) {}
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    std::vector<uint8_t> copy(data.begin(), data.end());
    int64_t start = written_;
    written_ += static_cast<int64_t>(copy.size());
    if (flip_at_ >= start && flip_at_ < written_) copy[flip_at_ - start] ^= 0x01;
    if (cut_at_ >= 0 && written_ > cut_at_) {
      copy.resize(static_cast<size_t>(cut_at_ - start > 0 ? cut_at_ - start : 0));
      // A clean early end: what was written before the cut reaches the reader.
      co_await inner_.write_all(copy);
      co_await inner_.finish();
      co_return fail(Errc::closed, "cut");
    }
    co_return co_await inner_.write_all(copy);
  }
  asio::awaitable<Result<void>> finish() override { return inner_.finish(); }
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    return inner_.read_some(out);
  }
  void reset() override { inner_.reset(); }

 private:
  Stream& inner_;
  int64_t flip_at_;
  int64_t cut_at_;
  int64_t written_ = 0;
};

}  // namespace bc::blobs
