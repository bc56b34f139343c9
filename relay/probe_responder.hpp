// The relay's UDP side: answers reflexive-address probes (p2p/detail/reflexive.hpp) on the UDP
// port of the same number as the relay's TCP port, so that endpoints behind NAT learn the
// address their router shows outside. Nothing but a well-formed probe is answered and each answer
// is exactly as large as its probe. Answers of the signed and bound forms carry the relay's
// signature, so that only the relay can tell an endpoint where it is; a bound answer also names
// where its probe was sent as this socket saw it (the datagram's destination address, from its
// packet information, and the port), so that an answer from another holder of the key, wherever
// it listens, is not taken for the relay's.
//
// Answers are limited to kAnswersPerSecond in all, so that the port cannot be turned into a
// flood source, and that is shared among the sources (an IPv4 /24, an IPv6 /56) that ask in a
// second: each may have as many as its share, kAnswersPerSourcePerSecond at most, so flooding
// networks, however many, never spend another's share, and an endpoint's few probes (once a
// minute per socket, a few times a second at most while unanswered) are answered. The budgets
// choose only among what is read, so the port is read from kQueues sockets sharing it, the kernel
// putting each datagram in the queue of its network: a flood that comes faster than this thread
// reads overflows its own networks' queues, not everyone's.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p::detail {
class ReflexiveSigner;
}

namespace bc::relay {

class ProbeResponder {
 public:
  static constexpr unsigned kAnswersPerSecond = 4096;
  static constexpr unsigned kAnswersPerSourcePerSecond = 256;
  // Receive queues the port is read from, each holding what some networks sent.
  static constexpr std::size_t kQueues = 64;

  // Binds `at` (UDP) and answers from a thread of its own until stop(); signed probes only when
  // given the relay's key.
  static p2p::Result<std::unique_ptr<ProbeResponder>> start(const asio::ip::udp::endpoint& at,
                                                            const p2p::SecretKey* key = nullptr);
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  void stop();
  const asio::ip::udp::endpoint& local() const { return local_; }
  std::uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  ProbeResponder();
  void run();
  // Whether the source of `from` may have one more answer in this second; counts it.
  bool source_may(const sockaddr_storage& from);
  // Starts the count of a new second (`recent`: the last one ended a moment ago).
  void new_second(bool recent);

  asio::ip::udp::endpoint local_;
  std::vector<int> fds_;  // the port's sockets, one per queue
  int wake_fd_ = -1;
  std::unique_ptr<p2p::detail::ReflexiveSigner> signer_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;

  // Probes per source in this second, in a table of fixed size (a flood from many forged sources
  // costs no memory): each source counts in two cells chosen by a keyed hash of it, and may have
  // its answer while either cell is under the budget, so an honest network is held back only when
  // both of its cells are shared with floods. Responder thread only.
  static constexpr std::size_t kCells = 1024;
  std::array<std::array<std::uint32_t, kCells>, 2> per_source_{};
  // Sources that asked in this second (counted as each first asks) and in the one before: the
  // budget's share of each is kAnswersPerSecond over the larger. Responder thread only.
  unsigned asking_ = 0;
  unsigned asked_before_ = 0;
  std::array<std::uint8_t, 16> hash_key_{};
};

}  // namespace bc::relay
