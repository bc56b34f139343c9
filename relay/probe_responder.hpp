// The relay's UDP side: answers reflexive-address probes (p2p/detail/reflexive.hpp) on the UDP
// port of the same number as the relay's TCP port, so that endpoints behind NAT learn the
// address their router shows outside. Nothing but a well-formed probe is answered, each answer
// is exactly as large as its probe, and answers are limited to kAnswersPerSecond in all, so the
// port cannot be turned into an amplifier or a flood source.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "p2p/error.hpp"

namespace bc::relay {

class ProbeResponder {
 public:
  static constexpr unsigned kAnswersPerSecond = 4096;

  // Binds `at` (UDP) and answers from a thread of its own until stop().
  static p2p::Result<std::unique_ptr<ProbeResponder>> start(const asio::ip::udp::endpoint& at);
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  void stop();
  const asio::ip::udp::endpoint& local() const { return local_; }
  std::uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  ProbeResponder() = default;
  void run();
  asio::ip::udp::endpoint local_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

}  // namespace bc::relay
