#include "p2p/detail/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <asio/ip/v6_only.hpp>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace bc::p2p::detail {

namespace {

// Large buffers absorb bursts at gigabytes per second; without root the kernel caps them at
// net.core.[rw]mem_max, which is still better than the default.
constexpr int kSocketBuffer = 8 << 20;

void set_buffer(int fd, int force_opt, int opt) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof(size)) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &size, sizeof(size));
}

// Room for the control messages of one datagram: a segment size and a packet's addresses.
constexpr std::size_t kControl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));

// Appends to `msg` the control message that makes the kernel send from `from`'s address.
void put_source(msghdr& msg, cmsghdr* cm, const sockaddr_storage& from) {
  if (from.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    in6_pktinfo info{};
    info.ipi6_addr = a.sin6_addr;
    // A link-local address exists on one interface only.
    info.ipi6_ifindex = a.sin6_scope_id;
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
  } else {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
  }
  msg.msg_controllen += CMSG_SPACE(cm->cmsg_len - CMSG_LEN(0));
}

bool is_unspecified(const asio::ip::udp::endpoint& at) { return at.address().is_unspecified(); }

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::open(Strand strand,
                                                   const asio::ip::udp::endpoint& bind,
                                                   asio::error_code* failed) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(strand));
  asio::error_code ec;
  s->socket_.open(bind.protocol(), ec);
  if (!ec && bind.address().is_v6()) s->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->socket_.bind(bind, ec);
  if (!ec) s->socket_.native_non_blocking(true, ec);
  if (!ec) s->local_ = s->socket_.local_endpoint(ec);
  if (ec) {
    if (failed) *failed = ec;
    return fail(ErrorCode::io, "cannot bind UDP " + bind.address().to_string() + ": " + ec.message());
  }
  int fd = s->socket_.native_handle();
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // QUIC packets must not be fragmented: with the don't-fragment bit set a datagram wider than
  // the path is refused (EMSGSIZE) or dropped on the way, never split, so that path-MTU
  // discovery learns the path's real size and a refused send can be sent again smaller.
  int pmtud = IP_PMTUDISC_DO;
  if (s->is_v6()) {
    int v6 = IPV6_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof(v6));
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof(pmtud));
  }
  int one = 1;
  // Bound to every address, the kernel would answer each peer from whichever its route picks.
  if (is_unspecified(s->local_)) {
    s->wildcard_ = s->is_v6()
                       ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) == 0
                       : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0;
  }
  s->gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // GSO has no switch: probe that the option is known; a failing send later turns it off.
  int seg = 0;
  socklen_t seg_len = sizeof(seg);
  s->gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
  std::memcpy(&s->local_sa_, s->local_.data(), s->local_.size());
  s->local_sa_len_ = static_cast<socklen_t>(s->local_.size());
  return s;
}

int UdpSocket::send_plain(const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                          std::size_t len, std::size_t segment, const sockaddr_storage* from) {
  int fd = socket_.native_handle();
  bool too_big = false;
  for (std::size_t off = 0; off < len; off += segment) {
    std::size_t n = std::min(segment, len - off);
    ssize_t rv;
    if (from) {
      iovec iov{const_cast<std::uint8_t*>(data + off), n};
      alignas(cmsghdr) char control[kControl] = {};
      msghdr msg{};
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = to_len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      msg.msg_controllen = 0;
      put_source(msg, cm, *from);
      do rv = ::sendmsg(fd, &msg, 0);
      while (rv < 0 && errno == EINTR);
    } else {
      do rv = ::sendto(fd, data + off, n, 0, to, to_len);
      while (rv < 0 && errno == EINTR);
    }
    if (rv >= 0) continue;
    // A packet wider than the path is lost on its own; the shorter ones after it (a batch may
    // end in one) still go.
    if (errno == EMSGSIZE) {
      too_big = true;
      continue;
    }
    // Packets already handed over stay sent; the rest are lost and QUIC repairs the loss.
    if (off > 0) return too_big ? EMSGSIZE : 0;
    return errno == EWOULDBLOCK || errno == ENOBUFS ? EAGAIN : errno;
  }
  return too_big ? EMSGSIZE : 0;
}

int UdpSocket::send(const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                    std::size_t len, std::size_t segment, const sockaddr_storage* from) {
  const int family = is_v6() ? AF_INET6 : AF_INET;
  if (!wildcard_ || !from || from->ss_family != family || to->sa_family != family)
    return send_from(to, to_len, data, len, segment, nullptr);
  const int rv = send_from(to, to_len, data, len, segment, from);
  // The address is gone (the machine's network changed; the kernel says EINVAL for IPv6 and
  // ENETUNREACH for IPv4): the peer hears the route's choice, as it would a first packet, and
  // answers to it.
  if (rv == EINVAL || rv == EADDRNOTAVAIL || rv == ENETUNREACH)
    return send_from(to, to_len, data, len, segment, nullptr);
  return rv;
}

int UdpSocket::send_from(const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                         std::size_t len, std::size_t segment, const sockaddr_storage* from) {
  if (!gso_ || len <= segment) return send_plain(to, to_len, data, len, segment, from);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[kControl] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::uint16_t seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  msg.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
  if (from)
    put_source(msg, reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(sizeof(std::uint16_t))), *from);
  ssize_t rv;
  do rv = ::sendmsg(socket_.native_handle(), &msg, 0);
  while (rv < 0 && errno == EINTR);
  if (rv >= 0) return 0;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return EAGAIN;
  // Segments wider than the path are refused as a whole batch (EMSGSIZE, or EINVAL when the
  // segment size exceeds the device's MTU): they go again one by one, so that the packets that
  // fit still leave and the caller learns which size did not.
  if (errno == EMSGSIZE) return send_plain(to, to_len, data, len, segment, from);
  if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
    int rv_plain = send_plain(to, to_len, data, len, segment, from);
    // Refused for its size, not for the offload: keep using it.
    if (rv_plain == EMSGSIZE) return rv_plain;
    // Refused for its source address, which the caller sends without.
    if (from && (rv_plain == EINVAL || rv_plain == EADDRNOTAVAIL || rv_plain == ENETUNREACH))
      return rv_plain;
    // The device or kernel refuses segmentation offload: stop using it for good.
    gso_ = false;
    return rv_plain;
  }
  return errno;
}

int UdpSocket::receive_many(std::uint8_t* buf, Received* out, unsigned max) {
  constexpr unsigned kMax = 16;
  max = std::min(max, kMax);
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  alignas(cmsghdr) char control[kMax][kControl];
  for (unsigned i = 0; i < max; ++i) {
    iov[i] = {buf + i * kReceiveSlot, kReceiveSlot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &out[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof(out[i].from);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
  }
  int n;
  do n = ::recvmmsg(socket_.native_handle(), msgs, max, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (int i = 0; i < n; ++i) {
    auto& r = out[i];
    auto& m = msgs[i].msg_hdr;
    r.data = buf + static_cast<std::size_t>(i) * kReceiveSlot;
    r.len = msgs[i].msg_len;
    r.segment = r.len;
    r.from_len = m.msg_namelen;
    r.at = local_sa_;
    r.at_len = local_sa_len_;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(cm), sizeof(gso));
        if (gso > 0) r.segment = static_cast<std::size_t>(gso);
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        reinterpret_cast<sockaddr_in&>(r.at).sin_addr = info.ipi_addr;
      } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
        auto& a = reinterpret_cast<sockaddr_in6&>(r.at);
        a.sin6_addr = info.ipi6_addr;
        a.sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? info.ipi6_ifindex : 0;
      }
    }
    if (r.segment == 0) r.segment = r.len ? r.len : 1;
  }
  return n;
}

std::size_t UdpSocket::path_payload(const sockaddr* to, socklen_t to_len) const {
  // The kernel keeps what ICMP taught it about a destination's path per route, not per socket,
  // and tells it only to a connected socket: a short-lived one asks.
  const bool v6 = to->sa_family == AF_INET6;
  int fd = ::socket(to->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t mtu_len = sizeof(mtu);
  bool ok = ::connect(fd, to, to_len) == 0 &&
            getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &mtu_len) == 0;
  ::close(fd);
  const int headers = v6 ? 40 + 8 : 20 + 8;
  if (!ok || mtu <= headers) return 0;
  return static_cast<std::size_t>(mtu - headers);
}

}  // namespace bc::p2p::detail
