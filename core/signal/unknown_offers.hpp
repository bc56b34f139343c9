// How many offers from senders who are not contacts are recorded and announced.
//
// Every offer from a stranger is answered "rejected: not in contacts", but only the first few
// of each minute are written to the offers table and raised as an inbox event: a stranger needs
// nothing but a freshly made key to offer, and each offer would otherwise add a row and an event
// without bound. Per sender at most kUnknownOffersPerSenderPerMinute in a minute (counted from
// that sender's first recorded offer), and at most kUnknownOffersPerMinute from all strangers
// together (so that many fresh keys do not add up to the same flood). The rest are counted: the
// count is kept in memory, and a sender's is written to stderr (one line) with its next recorded
// offer or when its minute is found over.
//
// Thread: any; the state is process-wide, guarded by its own mutex.
#pragma once

#include <cstdint>
#include <string_view>

namespace bc::core::signal {

inline constexpr std::uint64_t kUnknownOffersPerSenderPerMinute = 3;
inline constexpr std::uint64_t kUnknownOffersPerMinute = 30;

struct UnknownOfferAdmission {
  bool record = false;  // write the row and raise the event
  // Offers from this sender refused unrecorded since its last recorded one (when `record`).
  std::uint64_t unrecorded_before = 0;
};

// Decides for one offer from `sender` (not a contact) at Unix time `now`.
UnknownOfferAdmission admit_unknown_offer(std::string_view sender, std::int64_t now);

// Offers from strangers refused unrecorded since the process started.
std::uint64_t unrecorded_unknown_offers();

namespace unknown_offers_testing {
// Forgets every sender and count, as at process start.
void reset();
}  // namespace unknown_offers_testing

}  // namespace bc::core::signal
