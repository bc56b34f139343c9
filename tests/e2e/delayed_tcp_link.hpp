// Test support: a TCP link on loopback that holds every byte each way for a while, a path with
// a round trip of twice that (this kernel has no netem). Connections to port() go on to the
// target; what either side writes reaches the other `delay` later, in order. A device given
// the relay's URL at this port talks to the relay over a slow link, as one far from it does.
// Threads: one accepting, and two per connection (one per direction); all joined when it goes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bc::tests::e2e {

class DelayedTcpLink {
 public:
  DelayedTcpLink(asio::ip::tcp::endpoint target, std::chrono::milliseconds delay)
      : target_(target), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("delayed link: cannot listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayedTcpLink() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : pipes_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  DelayedTcpLink(const DelayedTcpLink&) = delete;
  DelayedTcpLink& operator=(const DelayedTcpLink&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (out < 0 || ::connect(out, target_.data(), static_cast<socklen_t>(target_.size())) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      fds_.push_back(in);
      fds_.push_back(out);
      pipes_.emplace_back([this, in, out] { carry(in, out); });
      pipes_.emplace_back([this, in, out] { carry(out, in); });
    }
  }

  // Reads `from` and writes to `to` what has waited `delay_`; ends when either side does.
  void carry(int from, int to) {
    struct Chunk {
      Clock::time_point due;
      std::vector<char> bytes;
    };
    std::deque<Chunk> held;
    std::vector<char> buf(64 * 1024);
    bool open = true;
    while (!stop_ && (open || !held.empty())) {
      int wait = 20;
      if (!held.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            held.front().due - Clock::now());
        wait = static_cast<int>(std::clamp<long>(left.count(), 0, 20));
      }
      pollfd p{from, POLLIN, 0};
      if (open && ::poll(&p, 1, wait) > 0) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          open = false;
        } else {
          held.push_back({Clock::now() + delay_, std::vector<char>(buf.begin(), buf.begin() + n)});
        }
      } else if (!open) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
      while (!held.empty() && held.front().due <= Clock::now()) {
        const auto& c = held.front().bytes;
        for (std::size_t at = 0; at < c.size();) {
          const ssize_t n = ::send(to, c.data() + at, c.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
        held.pop_front();
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  asio::ip::tcp::endpoint target_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // the acceptor's only
  std::vector<int> fds_;            // the acceptor's only
};

}  // namespace bc::tests::e2e
