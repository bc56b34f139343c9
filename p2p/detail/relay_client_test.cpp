#include "p2p/detail/relay_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bc::p2p::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A relay that is there but lets nobody in: it takes each TCP connection on loopback and closes
// it at once, noting when it came, so a client's tries show its waits between them.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { take(); });
  }
  ~ClosingListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // When the n-th connection came (from 1), waiting for it up to `limit`.
  std::optional<Clock::time_point> nth(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!came_.wait_for(lock, limit, [&] { return times_.size() >= n; })) return std::nullopt;
    return times_[n - 1];
  }

 private:
  void take() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
      }
      came_.notify_all();
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<Clock::time_point> times_;  // guarded by mutex_
  std::thread thread_;
};

// A device that was offline waits ever longer between its tries to reach its relay (up to 5 s).
// When its network changes (it came back, or moved) that wait would keep it away from its relay,
// and from whoever looks for it there, for as long as the wait has left: it tries at once, and
// the waits begin short again, since the new network may take a moment to carry traffic.
TEST(RelayClient, ANetworkChangeEndsTheWaitBetweenTriesAndStartsTheWaitsAgain) {
  ClosingListener relay;
  ASSERT_NE(relay.port(), 0);
  const std::string url_text = "relay://127.0.0.1:" + std::to_string(relay.port()) + "/" +
                               SecretKey::generate().public_key().to_hex();
  auto url = parse_relay_url(url_text);
  ASSERT_TRUE(url) << url.error().message;
  RelayClient client(url_text, *url, SecretKey::generate(),
                     {asio::ip::make_address("127.0.0.1"), 9});

  // The tries come 0.1, 0.2, 0.4, 0.8 and 1.6 s apart; after the sixth the client would wait
  // 3.2 s.
  const auto sixth = relay.nth(6, 20s);
  ASSERT_TRUE(sixth) << "the client did not try six times";
  const auto fifth = relay.nth(5, 0ms);
  ASSERT_GE(*sixth - *fifth, 1200ms) << "the waits did not grow";
  client.drop_if_moved({});  // what a network change asks of every relay client
  const auto seventh = relay.nth(7, 10s);
  ASSERT_TRUE(seventh) << "no try after the network change";
  EXPECT_LT(*seventh - *sixth, 1600ms) << "the client went on waiting after the network change";
  const auto eighth = relay.nth(8, 10s);
  ASSERT_TRUE(eighth) << "no try after the one the network change brought";
  EXPECT_LT(*eighth - *seventh, 1600ms) << "the waits did not begin short again";
  client.stop();
}

}  // namespace
}  // namespace bc::p2p::detail
