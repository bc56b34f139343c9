/*
 * Turns the kernel's rtnetlink announcements into a debounced callback. open() binds a
 * non-blocking netlink socket and starts a loop in which wait() sleeps until the socket is
 * readable, drain() empties it, and settle() arms a timer if anything relevant was read. The
 * handlers hold only weak pointers, so a pending wait does not keep the watch alive.
 */
#include "p2p/detail/network_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace bc::p2p::detail {

namespace {

constexpr auto kNetworkSettle = std::chrono::milliseconds(200);

bool is_change(std::uint16_t type) {
  switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<NetworkWatch> NetworkWatch::open(asio::any_io_executor ex,
                                                 std::function<void()> on_change) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    std::fprintf(stderr,
                 "p2p: no netlink socket (%s): network changes are noticed only every minute\n",
                 std::strerror(errno));
    return nullptr;
  }
  sockaddr_nl at{};
  at.nl_family = AF_NETLINK;
  at.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
    std::fprintf(stderr,
                 "p2p: netlink refused (%s): network changes are noticed only every minute\n",
                 std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  // The descriptor now belongs to the watch. wait() cannot move into the constructor:
  // weak_from_this() is empty until make_shared has finished.
  auto watch = std::make_shared<NetworkWatch>(ex, fd, std::move(on_change));
  watch->wait();
  return watch;
}

NetworkWatch::NetworkWatch(asio::any_io_executor ex, int fd, std::function<void()> on_change)
    : socket_(ex, fd), settle_timer_(ex), on_change_(std::move(on_change)), buf_(16 * 1024) {}

void NetworkWatch::stop() {
  // Cancelling does not reach a handler already queued with a success code, so both handlers check
  // this flag too.
  stopped_ = true;
  asio::error_code ec;
  settle_timer_.cancel();
  socket_.close(ec);
}

void NetworkWatch::wait() {
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [w = weak_from_this()](const asio::error_code& ec) {
                       auto self = w.lock();
                       if (ec || !self || self->stopped_) return;
                       if (self->drain()) self->settle();
                       // Each async_wait fires once, so it is armed again here; an error ends the
                       // loop.
                       self->wait();
                     });
}

bool NetworkWatch::drain() {
  bool changed = false;
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buf_.data(), buf_.size(), 0);
    if (n < 0) {
      // Messages that did not fit the socket's buffer are gone; whatever they said, something
      // changed.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: all read
    }
    const auto len = static_cast<std::size_t>(n);
    for (std::size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
      nlmsghdr h;
      std::memcpy(&h, buf_.data() + off, sizeof(h));
      // The loop condition keeps off below len, so the subtraction cannot wrap. A length shorter
      // than a header would stall the walk.
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
      changed = changed || is_change(h.nlmsg_type);
      // Messages start on 4-byte boundaries: a length of 29 advances off by 32.
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

void NetworkWatch::settle() {
  // Later changes do not push the timer back: changes at 0, 50 and 190 ms give one call at about
  // 200 ms.
  if (settling_) return;
  settling_ = true;
  settle_timer_.expires_after(kNetworkSettle);
  settle_timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (!self) return;
    // Cleared before the callback, so a change read afterwards arms a new timer.
    self->settling_ = false;
    if (ec || self->stopped_) return;
    self->on_change_();
  });
}

}  // namespace bc::p2p::detail
