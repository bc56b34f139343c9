// How many offers from senders who are not contacts are recorded and announced.
//
// Every offer from a stranger is answered "rejected: not in contacts", but only the first few
// of each minute are written to the offers table: a stranger needs nothing but a freshly made
// key to offer, and each offer would otherwise add a row without bound. In a minute (each
// counted from its own first recorded offer) at most kUnknownOffersPerSenderPerMinute per sender
// key, at most kUnknownOffersPerSourcePerMinute per source address (an IPv4 address, an IPv6 /64,
// all relayed offers together, or the service; see offer_source), and at most
// kUnknownOffersPerMinute from all strangers together. Keys cost nothing, addresses do: one
// machine's fresh keys share their address's few, and a newcomer elsewhere is still recorded.
// The rest are counted: the count is kept in memory, and a sender's is written to stderr (one
// line) with its next recorded offer or when its minute is found over.
//
// What is announced to the page: a stranger's offer when none was announced in the last
// kUnknownOfferBurstWindow is an event of its own; the offers after it within that window,
// recorded or not, are folded into one summary (InboxUnknownBurst, "N offers from people not in
// your contacts"), which the first folded offer's decision sends once the window is over
// (take_unknown_offer_burst), so a flood shows one toast per window rather than one per offer.
//
// Thread: any; the state is process-wide, guarded by its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace bc::core::signal {

inline constexpr std::uint64_t kUnknownOffersPerSenderPerMinute = 3;
// A household's newcomers behind one address (each offering a few times) fit; one machine's
// fresh keys get no more.
inline constexpr std::uint64_t kUnknownOffersPerSourcePerMinute = 10;
inline constexpr std::uint64_t kUnknownOffersPerMinute = 120;
inline constexpr std::chrono::seconds kUnknownOfferBurstWindow{10};

struct UnknownOfferAdmission {
  bool record = false;  // write the row
  // Offers from this sender refused unrecorded since its last recorded one (when `record`).
  std::uint64_t unrecorded_before = 0;
  enum class Announce {
    own,          // its own event (when recorded)
    folded,       // counted into the summary of the burst it falls in
    start_burst,  // folded, and the first of its burst: its caller sends the summary after the
                  // window (take_unknown_offer_burst)
  };
  Announce announce = Announce::own;
  // The burst it falls in (folded, start_burst): what its summary's sender names.
  std::uint64_t burst = 0;
};

// Decides for one offer from `sender` (not a contact), which came from `source` (offer_source's
// text, or kServiceSource), at Unix time `now`.
UnknownOfferAdmission admit_unknown_offer(std::string_view sender, std::string_view source,
                                          std::int64_t now);

// For the summary's sender of `burst`, once the window is over (at Unix time `now`): how many
// offers the burst folded (0 when none, or when that burst is no longer the one being folded).
// The burst ends; offers within a window from now are folded into the next one, so that a flood
// that goes on is one summary a window.
std::uint64_t take_unknown_offer_burst(std::uint64_t burst, std::int64_t now);

// Offers from strangers refused unrecorded since the process started.
std::uint64_t unrecorded_unknown_offers();

// The source an offer is counted by: the IPv4 address (an IPv4-mapped IPv6 one too), the /64
// of an IPv6 address (a home gets a /64 or more, and so does an attacker), or kRelayedSource for
// every offer that came through a relay: only the relay knows the sender's own address, and the
// one the connection shows is a bridge socket of our own, one per peer key.
std::string offer_source(const asio::ip::address& address, bool relayed);
inline constexpr std::string_view kRelayedSource = "relayed";
// Offers handed over by the account service, which names no address.
inline constexpr std::string_view kServiceSource = "service";

namespace unknown_offers_testing {
// Forgets every sender, source, count and burst, as at process start.
void reset();
}  // namespace unknown_offers_testing

}  // namespace bc::core::signal
