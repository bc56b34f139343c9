// Test support: a UDP proxy between one client socket and a target, and a reader of QUIC long
// headers, for tests that stand between a client and an endpoint.
//
// UdpProxy: datagrams sent to front() go on to the target from a socket of the proxy's own bound
// at `back_address` (so the target sees them come from there), and the target's answers go back
// to whoever last sent to front(). Each way may hold every datagram `delay` (a path with a round
// trip of twice that, for loopback, whose kernel here has no netem), and a filter may look at a
// datagram and drop it, or send it on from a second back socket bound at `moved_address`, as if
// the client had moved there (its answers come back the same way). send_from_back() sends a
// datagram of the test's own from the back socket, as a client at that address would. One
// thread of its own; the filters run on it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bc::p2p::testing {

// The fields of a QUIC v1 long header a test looks at.
struct LongHeader {
  enum Type { initial = 0, zero_rtt = 1, handshake = 2, retry = 3 };
  int type = 0;
  std::vector<std::uint8_t> dcid;
  std::vector<std::uint8_t> scid;
  std::size_t token_len = 0;  // Initial only
  // Bytes of the datagram this packet takes (a datagram may hold several); all of it for Retry.
  std::size_t packet_len = 0;
};

inline std::optional<LongHeader> read_long_header(std::span<const std::uint8_t> d) {
  if (d.size() < 7 || !(d[0] & 0x80)) return std::nullopt;
  LongHeader h;
  h.type = (d[0] >> 4) & 0x3;
  std::size_t at = 5;
  auto take_cid = [&](std::vector<std::uint8_t>& out) {
    if (at >= d.size() || d[at] > 20 || at + 1 + d[at] > d.size()) return false;
    out.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 1),
               d.begin() + static_cast<std::ptrdiff_t>(at + 1 + d[at]));
    at += 1 + d[at];
    return true;
  };
  if (!take_cid(h.dcid) || !take_cid(h.scid)) return std::nullopt;
  auto take_varint = [&](std::uint64_t& v) {
    if (at >= d.size()) return false;
    const std::size_t n = std::size_t{1} << (d[at] >> 6);
    if (at + n > d.size()) return false;
    v = d[at] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | d[at + i];
    at += n;
    return true;
  };
  if (h.type == LongHeader::retry) {
    h.packet_len = d.size();
    return h;
  }
  std::uint64_t v = 0;
  if (h.type == LongHeader::initial) {
    if (!take_varint(v) || at + v > d.size()) return std::nullopt;
    h.token_len = static_cast<std::size_t>(v);
    at += h.token_len;
  }
  if (!take_varint(v) || at + v > d.size()) return std::nullopt;
  h.packet_len = at + static_cast<std::size_t>(v);
  return h;
}

// Whether every packet the datagram holds is an Initial (a client coalesces its first Handshake
// packet behind an Initial).
inline bool only_initials(std::span<const std::uint8_t> d) {
  while (!d.empty()) {
    auto h = read_long_header(d);
    if (!h || h->type != LongHeader::initial) return false;
    d = d.subspan(h->packet_len);
  }
  return true;
}

class UdpProxy {
 public:
  // Whether a datagram goes on; runs on the proxy's thread.
  using Filter = std::function<bool(std::span<const std::uint8_t>)>;
  struct Options {
    asio::ip::address back_address = asio::ip::make_address("127.0.0.1");
    std::chrono::milliseconds delay{0};  // each way
    Filter to_target;                    // unset: everything goes
    Filter to_client;
    // Datagrams to the target for which this is true go from `moved_address`; unset: none.
    Filter moves;
    asio::ip::address moved_address = asio::ip::make_address("127.0.0.2");
    // Where front() listens: ::1 for a client that dials over IPv6.
    asio::ip::address front_address = asio::ip::make_address("127.0.0.1");
  };

  UdpProxy(asio::ip::udp::endpoint target, Options options)
      : target_(target), options_(std::move(options)) {
    front_ = open(asio::ip::udp::endpoint(options_.front_address, 0));
    back_ = open(asio::ip::udp::endpoint(options_.back_address, 0));
    if (options_.moves) moved_ = open(asio::ip::udp::endpoint(options_.moved_address, 0));
    for (int fd : {back_, moved_})
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(target_.data()),
                               static_cast<socklen_t>(target_.size())) != 0)
        throw std::runtime_error("proxy: cannot connect its back socket");
    thread_ = std::thread([this] { run(); });
  }
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;
  ~UdpProxy() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
    if (moved_ >= 0) ::close(moved_);
  }

  asio::ip::udp::endpoint front() const { return local(front_); }
  asio::ip::udp::endpoint back() const { return local(back_); }
  // Sends `d` to the target from the back socket, now; any thread. False if the kernel refused.
  bool send_from_back(std::span<const std::uint8_t> d) const {
    return ::send(back_, d.data(), d.size(), MSG_DONTWAIT) == static_cast<ssize_t>(d.size());
  }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    int out;  // the socket it leaves from
    std::vector<std::uint8_t> bytes;
  };

  static int open(const asio::ip::udp::endpoint& at) {
    const int fd = ::socket(at.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(at.data()),
                         static_cast<socklen_t>(at.size())) != 0)
      throw std::runtime_error("proxy: cannot bind");
    return fd;
  }
  static asio::ip::udp::endpoint local(int fd) {
    asio::ip::udp::endpoint e;
    socklen_t len = static_cast<socklen_t>(e.capacity());
    ::getsockname(fd, reinterpret_cast<sockaddr*>(e.data()), &len);
    e.resize(len);
    return e;
  }
  void pass(int out, std::span<const std::uint8_t> d) {
    if (out != front_) {
      (void)::send(out, d.data(), d.size(), MSG_DONTWAIT);
    } else if (client_) {
      (void)::sendto(front_, d.data(), d.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(client_->data()),
                     static_cast<socklen_t>(client_->size()));
    }
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      while (!held_.empty() && held_.front().due <= now) {
        pass(held_.front().out, held_.front().bytes);
        held_.pop_front();
      }
      int wait = 20;
      if (!held_.empty())
        wait = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - now).count());
      pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {moved_, POLLIN, 0}};
      if (::poll(p, moved_ >= 0 ? 3 : 2, std::max(0, std::min(wait, 20))) <= 0) continue;
      for (int i = 0; i < (moved_ >= 0 ? 3 : 2); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const bool to_target = i == 0;
        for (;;) {
          asio::ip::udp::endpoint from;
          socklen_t len = static_cast<socklen_t>(from.capacity());
          const ssize_t n = ::recvfrom(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(from.data()), &len);
          if (n < 0) break;
          std::span<const std::uint8_t> d(buf.data(), static_cast<std::size_t>(n));
          if (to_target) {
            from.resize(len);
            client_ = from;
          }
          const Filter& keep = to_target ? options_.to_target : options_.to_client;
          if (keep && !keep(d)) continue;
          const int out = !to_target                            ? front_
                          : options_.moves && options_.moves(d) ? moved_
                                                                : back_;
          if (options_.delay.count() == 0) {
            pass(out, d);
          } else {
            held_.push_back({std::chrono::steady_clock::now() + options_.delay, out,
                             std::vector<std::uint8_t>(d.begin(), d.end())});
          }
        }
      }
    }
  }

  const asio::ip::udp::endpoint target_;
  const Options options_;
  int front_ = -1;
  int back_ = -1;
  int moved_ = -1;
  std::optional<asio::ip::udp::endpoint> client_;  // the proxy's thread only
  std::deque<Held> held_;                          // in order of due time (one delay)
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bc::p2p::testing
