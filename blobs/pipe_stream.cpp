/*
 * Joins two stream ends in memory through a pair of bounded channels, one for each direction. A
 * write is cut into pieces that are queued on the channel; the other end takes one piece at a time
 * and hands it out in whatever amounts its reader asks for. An empty piece marks the end of a
 * direction, while a cancelled or closed channel is reported as a reset. A writer waits once the
 * queue is full, so both ends need to make progress on the executor.
 */
#include "blobs/pipe_stream.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

namespace bc::blobs {
namespace {

using Channel = asio::experimental::channel<void(asio::error_code, std::vector<uint8_t>)>;
// A write of 150000 bytes becomes pieces of 65536, 65536 and 18928 bytes.
constexpr size_t kPiece = 64 * 1024;

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Channel> out, std::shared_ptr<Channel> in)
      : out_(std::move(out)), in_(std::move(in)) {}
  // Dropping an end without finishing it resets it, so the peer gets an error rather than waiting
  // for bytes that will not come.
  ~PipeEnd() override { reset(); }

  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    if (finished_) co_return fail(Errc::invalid_argument, "write after finish");
    // Empty data never enters the loop, which matters because an empty piece would be read as the
    // end of the stream.
    for (size_t off = 0; off < data.size(); off += kPiece) {
      size_t n = std::min(kPiece, data.size() - off);
      // The channel gets its own copy, so the caller may reuse its buffer once the write returns,
      // even if pieces are still unread.
      std::vector<uint8_t> piece(data.begin() + off, data.begin() + off + n);
      auto [ec] = co_await out_->async_send(asio::error_code{}, std::move(piece),
                                            asio::experimental::as_tuple(asio::use_awaitable));
      // Pieces sent before the failing one may already have reached the peer.
      if (ec) co_return fail(Errc::closed, "the stream was reset");
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> finish() override {
    if (finished_) co_return Result<void>{};
    // Set before the wait below, so a write started while the end marker is still waiting for room
    // is refused.
    finished_ = true;
    auto [ec] = co_await out_->async_send(asio::error_code{}, std::vector<uint8_t>{},
                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Errc::closed, "the stream was reset");
    co_return Result<void>{};
  }

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    // An empty buffer returns 0 without touching the channel; here 0 does not mean the end.
    if (out.empty()) co_return size_t{0};
    // Entered only when the held piece is used up. An empty piece sets eof_ and leaves the buffer
    // empty, so the next turn returns 0, as do all later reads.
    while (pos_ == buf_.size()) {
      if (eof_) co_return size_t{0};
      auto [ec, piece] =
          co_await in_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(Errc::closed, "the stream was reset");
      if (piece.empty()) eof_ = true;
      buf_ = std::move(piece);
      pos_ = 0;
    }
    // A piece of 65536 bytes read with a 10000-byte buffer takes seven calls, the last giving
    // 5536.
    size_t n = std::min(out.size(), buf_.size() - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // A channel's close() wakes only its waiting receivers; a sender blocked on a full channel
  // would wait for ever (a provider writing a response the fetch abandoned), so waiters of both
  // kinds are cancelled first, and the peer sees the reset as an error as Stream::reset promises.
  void reset() override {
    // A direction that finish() was called on, or whose end was read, is left alone, so pieces
    // still queued and the end marker remain for the peer.
    if (!finished_) {
      out_->cancel();
      out_->close();
    }
    if (!eof_) {
      in_->cancel();
      in_->close();
    }
  }

 private:
  // Both ends share each channel, so one end can be destroyed while the other still uses it.
  std::shared_ptr<Channel> out_;
  std::shared_ptr<Channel> in_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool finished_ = false;
  bool eof_ = false;
};

}  // namespace

// The channels are crossed: a carries what the first end writes and the second reads, b the
// reverse.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_pipe(asio::any_io_executor ex,
                                                                      size_t depth) {
  auto a = std::make_shared<Channel>(ex, depth);
  auto b = std::make_shared<Channel>(ex, depth);
  return {std::make_unique<PipeEnd>(a, b), std::make_unique<PipeEnd>(b, a)};
}

}  // namespace bc::blobs
