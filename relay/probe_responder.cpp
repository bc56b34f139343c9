#include "relay/probe_responder.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/detail/reflexive.hpp"

namespace bc::relay {

ProbeResponder::ProbeResponder() { randombytes_buf(hash_key_.data(), hash_key_.size()); }

namespace {

// The queue, of kQueues, that a datagram from `v6` or IPv4 joins: a mix of its source's network
// (an IPv4 /24, an IPv6 /56; as the budgets count) cut to its top bits. A flood fills only its
// own networks' queues, so what it overflows is dropped from them, not from everyone's.
std::vector<sock_filter> queue_program(bool v6) {
  constexpr std::uint32_t kMix = 0x9E3779B1;  // odd, the golden ratio's: neighbours land apart
  static_assert(ProbeResponder::kQueues == 64);
  constexpr std::uint32_t kShift = 32 - 6;
  const auto net = [](std::int32_t offset) {
    return static_cast<std::uint32_t>(SKF_NET_OFF + offset);
  };
  if (!v6) {
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(12)),  // the source address
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 8),
        BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kShift),
        BPF_STMT(BPF_RET | BPF_A, 0),
    };
  }
  return {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, net(8)),  // the source's first four bytes
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix),
      BPF_STMT(BPF_ST, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, net(14)),  // its seventh
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, net(12)),  // its fifth and sixth
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 8),
      BPF_STMT(BPF_ALU | BPF_OR | BPF_X, 0),
      BPF_STMT(BPF_LDX | BPF_W | BPF_MEM, 0),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, kMix),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kShift),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
}

}  // namespace

p2p::Result<std::unique_ptr<ProbeResponder>> ProbeResponder::start(
    const asio::ip::udp::endpoint& at, const p2p::SecretKey* key) {
  std::unique_ptr<ProbeResponder> r(new ProbeResponder());
  if (key) r->signer_ = std::make_unique<p2p::detail::ReflexiveSigner>(*key);
  const bool v6 = at.address().is_v6();
  asio::ip::udp::endpoint bind_at = at;
  // One port, kQueues sockets sharing it (SO_REUSEPORT): the kernel queues what comes for each
  // network in its own (queue_program), so an honest probe finds room in its queue however full
  // a flood keeps the others. Only sockets of this user can join the group.
  for (std::size_t q = 0; q < kQueues; ++q) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return p2p::fail(p2p::ErrorCode::io, std::string("udp socket: ") + std::strerror(errno));
    r->fds_.push_back(fd);
    int one = 1;
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    // Each datagram's destination address, which a bound answer names: on a wildcard address
    // the socket's own says nothing.
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    } else {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    }
    // Room for what comes while this thread waits for a core; the system caps it
    // (net.core.rmem_max), and less is no fault: a queue's depth helps only its own networks.
    int rcvbuf = 256 << 10;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (::bind(fd, bind_at.data(), static_cast<socklen_t>(bind_at.size())) != 0)
      return p2p::fail(p2p::ErrorCode::io, "cannot bind UDP " + at.address().to_string() + ":" +
                                               std::to_string(bind_at.port()) + ": " +
                                               std::strerror(errno));
    if (q == 0) {
      socklen_t len = static_cast<socklen_t>(r->local_.capacity());
      ::getsockname(fd, r->local_.data(), &len);
      r->local_.resize(len);
      bind_at.port(r->local_.port());  // the others join the port the first was given
    }
  }
  // Without the program (an older kernel) the kernel spreads datagrams over the queues by their
  // addresses and ports, which still keeps most honest probes out of a flood's queue.
  auto program = queue_program(v6);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  setsockopt(r->fds_.front(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof(fprog));
  r->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_fd_ < 0)
    return p2p::fail(p2p::ErrorCode::io, std::string("eventfd: ") + std::strerror(errno));
  r->thread_ = std::thread([p = r.get()] {
    pthread_setname_np(pthread_self(), "udp-probe");
    p->run();
  });
  return r;
}

ProbeResponder::~ProbeResponder() {
  stop();
  for (int fd : fds_) ::close(fd);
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
  // A source that asked already this second counts in both of its cells; one with either still
  // at nought is asking for the first time (rarely, one whose cells others took both is missed).
  if (a == 0 || b == 0) ++asking_;
  // Every source that asks gets its share of the whole, and no more: what floods from some
  // networks leaves every other network's share unspent, however many flood. Beyond
  // kAnswersPerSecond networks asking in one second each still has one.
  const unsigned sources = std::max({asking_, asked_before_, 1u});
  const unsigned share = std::clamp(kAnswersPerSecond / sources, 1u, kAnswersPerSourcePerSecond);
  bool may = std::min(a, b) < share;
  if (a < UINT32_MAX) ++a;
  if (b < UINT32_MAX) ++b;
  return may;
}

void ProbeResponder::new_second(bool recent) {
  // A second long past says nothing of who asks now.
  asked_before_ = recent ? asking_ : 0;
  asking_ = 0;
  for (auto& row : per_source_) row.fill(0);
}

void ProbeResponder::run() {
  using clock = std::chrono::steady_clock;
  auto window = clock::now();
  unsigned in_window = 0;
  // Read in batches, a batch from each queue that has any in turn: an honest network's queue
  // waits no longer than one turn, however full the others are.
  constexpr unsigned kBatch = 64;
  std::array<std::array<std::uint8_t, 256>, kBatch> bufs;
  std::array<sockaddr_storage, kBatch> froms;
  std::array<iovec, kBatch> iovs;
  std::array<mmsghdr, kBatch> msgs;
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(in6_pktinfo));
  alignas(cmsghdr) std::array<std::array<std::uint8_t, kControl>, kBatch> controls;
  std::vector<pollfd> fds;
  for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_fd_, POLLIN, 0});
  while (!stopping_) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds.back().revents & POLLIN)) return;
    for (std::size_t q = 0; q + 1 < fds.size(); ++q) {
      if (!(fds[q].revents & POLLIN)) continue;
      const int fd = fds[q].fd;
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
      int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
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
          new_second(now - window < std::chrono::seconds(2));
          window = now;
          in_window = 0;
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
          sent = ::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        } else if (signed_probe) {
          auto answer = signer_->answer(*signed_probe, seen);
          size = static_cast<ssize_t>(answer.size());
          sent = ::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        } else {
          auto answer = p2p::detail::make_reflexive_answer(*plain, seen);
          size = static_cast<ssize_t>(answer.size());
          sent = ::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&from), from_len);
        }
        if (sent == size) answered_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace bc::relay
