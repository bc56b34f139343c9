// Changes of this machine's network: addresses and routes added or removed (in the network
// namespace the endpoint runs in), as the kernel announces them on rtnetlink's multicast
// groups.
//
// A device that moves to another network (another Wi-Fi, a cable plugged in, a VPN brought up)
// gets new addresses and a new default route, and the addresses it published and learnt from
// its relay name the network it left. Noticing it only at the next periodic refresh leaves a
// minute in which peers are sent to the old home; the watch tells the endpoint at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bc::p2p::detail {

// Calls on_change on the executor (the endpoint's strand) once per burst of changes: what
// arrives within kNetworkSettle of a burst's first message (an address comes with its routes,
// a move brings several of each) is one change. A message lost to a full socket buffer counts
// as a change too. Thread: the executor's, except open() and stop(), which may run anywhere
// before the executor runs or after it stopped using the watch.
class NetworkWatch : public std::enable_shared_from_this<NetworkWatch> {
 public:
  // Null, with the reason on stderr, where the kernel refuses a netlink socket (a sandbox);
  // the endpoint then learns of changes only through its periodic refresh.
  static std::shared_ptr<NetworkWatch> open(asio::any_io_executor ex,
                                            std::function<void()> on_change);
  // Closes the socket; on_change is not called after it.
  void stop();

  NetworkWatch(asio::any_io_executor ex, int fd, std::function<void()> on_change);

 private:
  void wait();
  // Reads what is queued; true when it holds an address or route change (or messages were lost).
  bool drain();
  void settle();

  asio::posix::stream_descriptor socket_;
  asio::steady_timer settle_timer_;
  bool settling_ = false;
  bool stopped_ = false;
  std::function<void()> on_change_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace bc::p2p::detail
