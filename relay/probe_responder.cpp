#include "relay/probe_responder.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "p2p/detail/reflexive.hpp"

namespace bc::relay {

ProbeResponder::ProbeResponder() { randombytes_buf(hash_key_.data(), hash_key_.size()); }

p2p::Result<std::unique_ptr<ProbeResponder>> ProbeResponder::start(
    const asio::ip::udp::endpoint& at, const p2p::SecretKey* key) {
  std::unique_ptr<ProbeResponder> r(new ProbeResponder());
  if (key) r->signer_ = std::make_unique<p2p::detail::ReflexiveSigner>(*key);
  r->fd_ = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (r->fd_ < 0) return p2p::fail(p2p::ErrorCode::io, std::string("udp socket: ") + std::strerror(errno));
  int one = 1;
  if (at.address().is_v6()) setsockopt(r->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  // Room for what comes while this thread waits for a core: a flood fills the default buffer in
  // a millisecond, and whatever arrives on a full one is dropped, an honest probe too. The
  // system caps it (net.core.rmem_max); less is no fault.
  // Each datagram's destination address, which a bound answer names: on a wildcard address the
  // socket's own says nothing.
  if (at.address().is_v6()) {
    setsockopt(r->fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
  } else {
    setsockopt(r->fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  }
  int rcvbuf = 4 << 20;
  setsockopt(r->fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (::bind(r->fd_, at.data(), static_cast<socklen_t>(at.size())) != 0)
    return p2p::fail(p2p::ErrorCode::io, "cannot bind UDP " + at.address().to_string() + ":" +
                                             std::to_string(at.port()) + ": " + std::strerror(errno));
  socklen_t len = static_cast<socklen_t>(r->local_.capacity());
  ::getsockname(r->fd_, r->local_.data(), &len);
  r->local_.resize(len);
  r->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_fd_ < 0) return p2p::fail(p2p::ErrorCode::io, std::string("eventfd: ") + std::strerror(errno));
  r->thread_ = std::thread([p = r.get()] {
    pthread_setname_np(pthread_self(), "udp-probe");
    p->run();
  });
  return r;
}

ProbeResponder::~ProbeResponder() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ProbeResponder::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

// Where `msg` was sent: its destination address (from its packet information, else the socket's
// own) and the socket's port.
asio::ip::udp::endpoint destination_of(const msghdr& msg, const asio::ip::udp::endpoint& local) {
  asio::ip::address to = local.address();
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      to = asio::ip::address_v4(ntohl(info.ipi_addr.s_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      to = asio::ip::address_v6(b);
    }
  }
  return {to, local.port()};
}

}  // namespace

bool ProbeResponder::source_may(const sockaddr_storage& from) {
  // The network, not the address: whoever floods from one address usually has its neighbours.
  std::array<std::uint8_t, 8> prefix{};
  std::size_t n = 0;
  if (from.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    prefix[0] = 4;
    std::memcpy(prefix.data() + 1, &a, 3);
    n = 4;
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
    prefix[0] = 6;
    std::memcpy(prefix.data() + 1, &a, 7);
    n = 8;
  }
  std::uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), prefix.data(), n, hash_key_.data());
  auto& a = per_source_[0][h % kCells];
  auto& b = per_source_[1][(h >> 32) % kCells];
  bool may = std::min(a, b) < kAnswersPerSourcePerSecond;
  if (a < UINT32_MAX) ++a;
  if (b < UINT32_MAX) ++b;
  return may;
}

void ProbeResponder::run() {
  using clock = std::chrono::steady_clock;
  auto window = clock::now();
  unsigned in_window = 0;
  // Read in batches: a flood is dropped by the kernel, everyone's probes alike, once it comes
  // faster than this thread reads, so reading fast is what keeps an honest probe from that.
  constexpr unsigned kBatch = 64;
  std::array<std::array<std::uint8_t, 256>, kBatch> bufs;
  std::array<sockaddr_storage, kBatch> froms;
  std::array<iovec, kBatch> iovs;
  std::array<mmsghdr, kBatch> msgs;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo));
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kBatch> controls;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    for (int round = 0; round < 16; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(froms[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].data();
        msgs[i].msg_hdr.msg_controllen = controls[i].size();
      }
      int got = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        const auto& from = froms[i];
        socklen_t from_len = msgs[i].msg_hdr.msg_namelen;
        // A datagram larger than the buffer is no probe: its length says so.
        std::size_t len = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
        const std::uint8_t* data = bufs[i].data();
        auto plain = p2p::detail::read_reflexive_probe(data, len);
        auto signed_probe = signer_ ? p2p::detail::read_signed_probe(data, len) : std::nullopt;
        auto bound_probe = signer_ ? p2p::detail::read_bound_probe(data, len) : std::nullopt;
        if (!plain && !signed_probe && !bound_probe) continue;
        auto now = clock::now();
        if (now - window >= std::chrono::seconds(1)) {
          window = now;
          in_window = 0;
          for (auto& row : per_source_) row.fill(0);
        }
        // A source over its budget spends none of everyone's.
        if (!source_may(from) || in_window >= kAnswersPerSecond) continue;
        ++in_window;
        asio::ip::udp::endpoint seen;
        std::memcpy(seen.data(), &from, from_len);
        seen.resize(from_len);
        ssize_t sent = 0, size = 0;
        if (bound_probe) {
          auto answer =
              signer_->bound_answer(*bound_probe, seen, destination_of(msgs[i].msg_hdr, local_));
          size = static_cast<ssize_t>(answer.size());
          sent = ::sendto(fd_, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        } else if (signed_probe) {
          auto answer = signer_->answer(*signed_probe, seen);
          size = static_cast<ssize_t>(answer.size());
          sent = ::sendto(fd_, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        } else {
          auto answer = p2p::detail::make_reflexive_answer(*plain, seen);
          size = static_cast<ssize_t>(answer.size());
          sent = ::sendto(fd_, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        }
        if (sent == size) answered_.fetch_add(1, std::memory_order_relaxed);
      }
      if (static_cast<unsigned>(got) < kBatch) break;
    }
  }
}

}  // namespace bc::relay
