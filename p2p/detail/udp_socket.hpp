// One UDP socket of an endpoint, non-blocking, driven from the endpoint's strand.
// Sends use UDP generic segmentation offload (one sendmsg carries many equal-size QUIC packets)
// and receives use generic receive offload (one recvmsg returns many coalesced datagrams) where
// the kernel offers them; without them every packet is one system call, which still works.
// Bound to a wildcard address, it learns each datagram's destination and can send from a given
// address of the machine: on a machine with several, a peer only hears answers that come from
// the address it sent to (its NAT lets in nothing else), which the route need not pick.
#pragma once

#include <asio/ip/udp.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "p2p/detail/async_op.hpp"
#include "p2p/error.hpp"

namespace bc::p2p::detail {

class UdpSocket {
 public:
  // On failure, `failed` (when given) receives the system's error.
  static Result<std::unique_ptr<UdpSocket>> open(Strand strand, const asio::ip::udp::endpoint& bind,
                                                 asio::error_code* failed = nullptr);

  const asio::ip::udp::endpoint& local() const { return local_; }
  const sockaddr_storage& local_sockaddr() const { return local_sa_; }
  socklen_t local_sockaddr_len() const { return local_sa_len_; }
  bool is_v6() const { return local_.address().is_v6(); }
  asio::ip::udp::socket& socket() { return socket_; }

  // Sends len bytes as segments of `segment` bytes (the last may be shorter) to one peer, from
  // the address `from` names where it is given and the socket is bound to a wildcard (its port
  // is ignored), else from the address the route picks; an address the machine no longer has
  // is left to the route too. Returns 0, EAGAIN when the send buffer is full (nothing was
  // sent), EMSGSIZE when segments were too wide for the path (those were not sent; the others
  // were), or another errno.
  int send(const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
           std::size_t segment, const sockaddr_storage* from = nullptr);

  // One received (possibly coalesced) datagram: `len` bytes at `data`, each coalesced
  // datagram but the last `segment` bytes long.
  struct Received {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::size_t segment = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    // Where it was sent: one of the machine's addresses and this socket's port (the bound
    // address where the kernel does not say).
    sockaddr_storage at{};
    socklen_t at_len = 0;
  };
  // Receives up to `max` datagrams in one system call into `buf`, which holds `max` slots of
  // kReceiveSlot bytes, and describes them in `out` (`max` entries). Returns how many arrived,
  // or -errno (-EAGAIN when nothing is waiting).
  static constexpr std::size_t kReceiveSlot = 64 * 1024;
  int receive_many(std::uint8_t* buf, Received* out, unsigned max);

  // The largest UDP payload the kernel believes the path to `to` carries (its interface's MTU,
  // or less once ICMP said so); 0 when it cannot tell.
  std::size_t path_payload(const sockaddr* to, socklen_t to_len) const;

  // Bound to 0.0.0.0 or [::]: the source of what it sends is chosen per datagram.
  bool wildcard() const { return wildcard_; }
  bool gso() const { return gso_; }
  bool gro() const { return gro_; }

 private:
  explicit UdpSocket(Strand strand) : socket_(strand) {}
  int send_plain(const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                 std::size_t segment, const sockaddr_storage* from);
  int send_from(const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t len,
                std::size_t segment, const sockaddr_storage* from);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  sockaddr_storage local_sa_{};
  socklen_t local_sa_len_ = 0;
  bool wildcard_ = false;
  bool gso_ = false;
  bool gro_ = false;
};

}  // namespace bc::p2p::detail
