// Test seam, compiled only into test builds (CMake option BRINDLECOVE_TEST_SEAMS; the program
// scripts/run builds has none): when BRINDLECOVE_TEST_SEND_RATE holds a whole number of bytes per
// second, every response this device sends over the blob protocol goes out at most that fast, so
// that a page test can watch a receive that lasts (another device receiving it twice at once).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/transfer/router.hpp"

namespace bc::core::transfer::serve_testing {
namespace {

constexpr char kSendRateVariable[] = "BRINDLECOVE_TEST_SEND_RATE";
constexpr std::size_t kChunk = 16 * 1024;

std::uint64_t send_rate() {
  const char* text = std::getenv(kSendRateVariable);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long long rate = std::strtoull(text, &end, 10);
  return end && *end == '\0' ? rate : 0;
}

class PacedStream : public blobs::Stream {
 public:
  PacedStream(std::unique_ptr<blobs::Stream> inner, std::uint64_t rate)
      : inner_(std::move(inner)), rate_(rate) {}
  asio::awaitable<blobs::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (written_ == 0) start_ = std::chrono::steady_clock::now();
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kChunk);
      // Each chunk waits until the bytes before it and itself are within the rate.
      const auto due = start_ + std::chrono::microseconds((written_ + n) * 1'000'000 / rate_);
      if (due > std::chrono::steady_clock::now()) {
        timer.expires_at(due);
        (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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
  std::uint64_t rate_;
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point start_;
};

class PacedConnection : public blobs::Connection {
 public:
  PacedConnection(std::unique_ptr<blobs::Connection> inner, std::uint64_t rate)
      : inner_(std::move(inner)), rate_(rate) {}
  asio::awaitable<blobs::Result<std::unique_ptr<blobs::Stream>>> open_bi() override {
    auto s = co_await inner_->open_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<PacedStream>(std::move(*s), rate_);
  }
  asio::awaitable<blobs::Result<std::unique_ptr<blobs::Stream>>> accept_bi() override {
    auto s = co_await inner_->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<PacedStream>(std::move(*s), rate_);
  }

 private:
  std::unique_ptr<blobs::Connection> inner_;
  std::uint64_t rate_;
};

}  // namespace

std::unique_ptr<blobs::Connection> served_connection(
    std::unique_ptr<blobs::Connection> connection) {
  const std::uint64_t rate = send_rate();
  if (rate == 0) return connection;
  return std::make_unique<PacedConnection>(std::move(connection), rate);
}

}  // namespace bc::core::transfer::serve_testing
