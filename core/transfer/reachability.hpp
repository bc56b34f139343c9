// Whether a peer can be reached at all from behind a NAT: an address that only its own network
// routes (private, shared carrier-grade, link-local) reaches it from that network alone, and
// with no relay to carry the connection a device elsewhere has no way in. Said in so many words
// instead of "offline", which would send the user looking for a fault on the other side.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "p2p/address.hpp"

#include <chrono>

namespace bc::core::transfer {

inline constexpr std::string_view kSenderNeedsRelayMessage =
    "the sender's device did not answer at its private addresses, and from another network it "
    "cannot be reached without a relay: set "
    "BRINDLECOVE_RELAYS to a relay's URL (relay://<ip>:<port>/<key>, from brindlecove-relay) on "
    "both devices and start Brindlecove again";
// The same case where the sender's private addresses are on one of this device's own networks
// and this receive reached it there: it was here, and it is not there now. Most likely it moved
// or got another address on this network, and the ticket names the old one.
// (It was heard from its new address: see kSenderLeftMessage for one that was not.)
inline constexpr std::string_view kSenderMovedMessage =
    "the sender's device did not answer at its private addresses on this network: its address "
    "has probably changed since it shared, and a new share is needed";
// The same where this receive was connected to it here and then heard nothing more from it, at
// its address or any other on this network: the sender left this network (carried elsewhere,
// its link down). A new share from where it is now names addresses there, which cannot be
// reached from here without a relay either.
inline constexpr std::string_view kSenderLeftMessage =
    "the sender's device left this network: it no longer answers here, and from another network "
    "it cannot be reached without a relay: set BRINDLECOVE_RELAYS to a relay's URL "
    "(relay://<ip>:<port>/<key>, from brindlecove-relay) on both devices and start Brindlecove "
    "again, or receive once it is back on this network";
// The same where nothing says the sender was ever on this network: its addresses lie on one of
// ours, but another home numbered alike (192.168.1.x is in most) holds the same addresses, and
// a ticket from there names no address that would tell it apart. Both cases, and what helps in
// each.
inline constexpr std::string_view kSenderMovedOrElsewhereMessage =
    "the sender's device did not answer at its private addresses on this network: if it is on "
    "this network, its address has probably changed since it shared, and a new share is needed; "
    "if it is on another network that uses the same addresses, it cannot be reached without a "
    "relay: set BRINDLECOVE_RELAYS to a relay's URL (relay://<ip>:<port>/<key>, from "
    "brindlecove-relay) on both devices and start Brindlecove again";
inline constexpr std::string_view kRecipientNeedsRelayMessage =
    "the recipient's device did not answer at its private addresses, and from another network it "
    "cannot be reached without a relay: set "
    "BRINDLECOVE_RELAYS to a relay's URL (relay://<ip>:<port>/<key>, from brindlecove-relay) on "
    "both devices and start Brindlecove again";

// A device out of room (its places or its handshakes in progress all taken, p2p's no_room) is
// there and busy: a dial a moment later may well get in, where one at once would meet the same
// crowd. What meets one tries again on its own after each of these pauses before it gives up,
// with words that say the other device is busy and to try again shortly.
inline constexpr std::array<std::chrono::milliseconds, 3> kBusyRetryPauses{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};
inline constexpr std::string_view kRecipientBusyMessage =
    "the recipient's device is busy with too many connections — try again shortly";

// A device on the same network answers a dial within a second; waiting longer for one that is
// not does not make it reachable.
inline constexpr std::chrono::seconds kNeedsRelayAttemptLimit{5};

// Routed only inside the network it belongs to (loopback counts: this machine's own).
inline bool local_only(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 22) == (100u << 2 | 1) || (v >> 16) == (169u << 8 | 254) || (v >> 24) == 127;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return local_only(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xFE) == 0xFC;
}

// True when none of `forms` (one dial's forms of one peer) names a relay, this endpoint has none
// of its own, and every address is local-only with at least one not loopback. A peer listing
// only loopback is on this very machine, where no relay would help; it is left to the usual
// retries.
inline bool needs_relay(const std::vector<p2p::PeerAddress>& forms, bool own_relay) {
  if (own_relay) return false;
  bool beyond_loopback = false;
  for (const auto& f : forms) {
    if (f.relay_url) return false;
    for (const auto& e : f.direct_addresses) {
      if (!local_only(e.address())) return false;
      const auto& ip = e.address();
      const bool loopback = ip.is_loopback() ||
                            (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                             asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback());
      beyond_loopback = beyond_loopback || !loopback;
    }
  }
  return beyond_loopback;
}

// True when a direct address of `forms`, loopback left out, lies on one of `networks` (this
// device's own: p2p::interface_networks()).
inline bool on_own_network(const std::vector<p2p::PeerAddress>& forms,
                           const std::vector<p2p::InterfaceNetwork>& networks) {
  for (const auto& f : forms)
    for (const auto& e : f.direct_addresses)
      for (const auto& n : networks)
        if (n.contains(e.address())) return true;
  return false;
}

}  // namespace bc::core::transfer
