#include "core/signal/unknown_offers.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <asio/ip/address_v6.hpp>

namespace bc::core::signal {
namespace {

constexpr std::int64_t kMinute = 60;

struct Window {
  std::int64_t started = 0;
  std::uint64_t recorded = 0;
  std::uint64_t unrecorded = 0;  // since its last recorded offer (senders only)
};

struct State {
  std::mutex mutex;
  // Only senders and sources with a recorded offer in the last minute (or, for a sender, an
  // unreported count) are kept: entries are made only for recorded offers, at most
  // kUnknownOffersPerMinute a minute.
  std::map<std::string, Window, std::less<>> senders;  // guarded by mutex
  std::map<std::string, Window, std::less<>> sources;  // guarded by mutex
  std::int64_t all_started = 0;                        // guarded by mutex
  std::uint64_t all_recorded = 0;                      // guarded by mutex
  std::uint64_t unrecorded_total = 0;                  // guarded by mutex
  // The window after the last announcement (an own event or a summary), and the burst being
  // folded: offers counted, and whether a summary is on its way.
  bool announced = false;         // guarded by mutex
  std::int64_t announced_at = 0;  // guarded by mutex
  bool burst_pending = false;     // guarded by mutex
  std::uint64_t burst_count = 0;  // guarded by mutex
  // Numbers the bursts; never reset, so that a summary's sender of a burst forgotten meanwhile
  // takes nothing from a later one.
  std::uint64_t burst = 0;  // guarded by mutex
};

// One line per sender and minute at most, so the log cannot grow faster than the table would.
void report(const std::string& sender, std::uint64_t unrecorded) {
  if (unrecorded == 0) return;
  // The sender text may come from the service as given: only a short printable form is logged.
  std::string shown;
  for (char c : sender.substr(0, 80)) shown += (c >= 0x21 && c <= 0x7E) ? c : '?';
  std::fprintf(stderr, "brindlecove: %llu offers from %s, not a contact, were refused unrecorded\n",
               static_cast<unsigned long long>(unrecorded), shown.c_str());
}

State& state() {
  static State s;
  return s;
}

bool over(std::int64_t started, std::int64_t now) {
  return now - started >= kMinute || now < started;
}

}  // namespace

UnknownOfferAdmission admit_unknown_offer(std::string_view sender, std::string_view source,
                                          std::int64_t now) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (over(s.all_started, now)) {
    s.all_started = now;
    s.all_recorded = 0;
  }
  std::erase_if(s.senders, [&](const auto& entry) {
    if (!over(entry.second.started, now)) return false;
    report(entry.first, entry.second.unrecorded);
    return true;
  });
  std::erase_if(s.sources, [&](const auto& entry) { return over(entry.second.started, now); });
  auto it = s.senders.find(sender);
  auto from = s.sources.find(source);
  const bool sender_full =
      it != s.senders.end() && it->second.recorded >= kUnknownOffersPerSenderPerMinute;
  const bool source_full =
      from != s.sources.end() && from->second.recorded >= kUnknownOffersPerSourcePerMinute;
  const bool record = !sender_full && !source_full && s.all_recorded < kUnknownOffersPerMinute;

  UnknownOfferAdmission admission;
  const std::int64_t window = kUnknownOfferBurstWindow.count();
  const bool in_window =
      s.burst_pending || (s.announced && now >= s.announced_at && now - s.announced_at < window);
  if (in_window || !record) {
    // Inside a burst, or turned away unrecorded with none announced lately: the summary says it.
    ++s.burst_count;
    admission.announce = UnknownOfferAdmission::Announce::folded;
    if (!s.burst_pending) {
      admission.announce = UnknownOfferAdmission::Announce::start_burst;
      s.burst_pending = true;
      ++s.burst;
    }
    admission.burst = s.burst;
  } else {
    s.announced = true;
    s.announced_at = now;
  }

  if (!record) {
    ++s.unrecorded_total;
    // A sender turned away by another limit alone gets no entry: its count is in the total.
    if (it != s.senders.end()) ++it->second.unrecorded;
    return admission;
  }
  if (it == s.senders.end()) it = s.senders.emplace(std::string(sender), Window{now, 0, 0}).first;
  if (from == s.sources.end())
    from = s.sources.emplace(std::string(source), Window{now, 0, 0}).first;
  ++it->second.recorded;
  ++from->second.recorded;
  ++s.all_recorded;
  admission.record = true;
  admission.unrecorded_before = std::exchange(it->second.unrecorded, 0);
  report(it->first, admission.unrecorded_before);
  return admission;
}

std::uint64_t take_unknown_offer_burst(std::uint64_t burst, std::int64_t now) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.burst_pending || burst != s.burst) return 0;
  s.burst_pending = false;
  s.announced = true;
  s.announced_at = now;
  return std::exchange(s.burst_count, 0);
}

std::uint64_t unrecorded_unknown_offers() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.unrecorded_total;
}

std::string offer_source(const asio::ip::address& address, bool relayed) {
  if (relayed) return std::string(kRelayedSource);
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace unknown_offers_testing {
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.senders.clear();
  s.sources.clear();
  s.all_started = 0;
  s.all_recorded = 0;
  s.unrecorded_total = 0;
  s.announced = false;
  s.announced_at = 0;
  s.burst_pending = false;
  s.burst_count = 0;
}
}  // namespace unknown_offers_testing

}  // namespace bc::core::signal
