#include "core/signal/unknown_offers.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace bc::core::signal {
namespace {

constexpr std::int64_t kMinute = 60;

struct SenderWindow {
  std::int64_t started = 0;
  std::uint64_t recorded = 0;
  std::uint64_t unrecorded = 0;  // since its last recorded offer
};

struct State {
  std::mutex mutex;
  // Only senders with a recorded offer in the last minute or an unreported count are kept:
  // entries are made only for recorded offers, at most kUnknownOffersPerMinute a minute.
  std::map<std::string, SenderWindow, std::less<>> senders;  // guarded by mutex
  std::int64_t all_started = 0;                              // guarded by mutex
  std::uint64_t all_recorded = 0;                            // guarded by mutex
  std::uint64_t unrecorded_total = 0;                        // guarded by mutex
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

}  // namespace

UnknownOfferAdmission admit_unknown_offer(std::string_view sender, std::int64_t now) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto over = [now](std::int64_t started) { return now - started >= kMinute || now < started; };
  if (over(s.all_started)) {
    s.all_started = now;
    s.all_recorded = 0;
  }
  std::erase_if(s.senders, [&](const auto& entry) {
    if (!over(entry.second.started)) return false;
    report(entry.first, entry.second.unrecorded);
    return true;
  });
  auto it = s.senders.find(sender);
  const bool sender_full =
      it != s.senders.end() && it->second.recorded >= kUnknownOffersPerSenderPerMinute;
  if (sender_full || s.all_recorded >= kUnknownOffersPerMinute) {
    ++s.unrecorded_total;
    // A sender turned away by the overall limit alone gets no entry: its count is in the total.
    if (it != s.senders.end()) ++it->second.unrecorded;
    return {};
  }
  if (it == s.senders.end())
    it = s.senders.emplace(std::string(sender), SenderWindow{now, 0, 0}).first;
  ++it->second.recorded;
  ++s.all_recorded;
  const std::uint64_t before = std::exchange(it->second.unrecorded, 0);
  report(it->first, before);
  return {true, before};
}

std::uint64_t unrecorded_unknown_offers() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.unrecorded_total;
}

namespace unknown_offers_testing {
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.senders.clear();
  s.all_started = 0;
  s.all_recorded = 0;
  s.unrecorded_total = 0;
}
}  // namespace unknown_offers_testing

}  // namespace bc::core::signal
