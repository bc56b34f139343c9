// InboxEvent: what the decision on an incoming offer and the receive of an accepted offer report
// to the desktop shell's inbox loop, one value per outcome, on the loop's bounded channel.
//
// Seven kinds, told apart by the alternative held (inbox_event_kind gives the kind's name as the
// page receives it). The fields are the kind's own, in the order the page's JSON form writes
// them; turning a value into that JSON belongs to the inbox loop.
//   "accepted"           the decision accepted an offer
//   "rejected_unknown"   the sender is not a contact
//   "rejected_unknown_burst"
//                        `count` more offers from people not in the contacts came in the window
//                        after one announced (see unknown_offers.hpp), told once
//   "rejected_too_large" the offer exceeds the automatic-acceptance limit
//   "rejected_no_space"  the receive folder's volume lacks room
//   "downloaded"         the accepted offer arrived and was stored
//   "failed"             receiving the accepted offer failed
//
// Thread: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine/bounded_channel.hpp"

namespace bc::core::signal {

struct InboxAccepted {
  std::string from;  // the sender's device reference as the offer arrived
  std::string from_name;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  std::optional<std::string> package_id;
  std::optional<std::string> voice_name;
  std::uint32_t item_count = 0;
  friend bool operator==(const InboxAccepted&, const InboxAccepted&) = default;
};

struct InboxRejectedUnknown {
  std::string from;
  std::string name;
  friend bool operator==(const InboxRejectedUnknown&, const InboxRejectedUnknown&) = default;
};

struct InboxUnknownBurst {
  std::uint64_t count = 0;
  friend bool operator==(const InboxUnknownBurst&, const InboxUnknownBurst&) = default;
};

struct InboxRejectedTooLarge {
  std::string from_name;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t limit_mb = 0;
  friend bool operator==(const InboxRejectedTooLarge&, const InboxRejectedTooLarge&) = default;
};

struct InboxRejectedNoSpace {
  std::string from_name;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t available = 0;  // bytes
  friend bool operator==(const InboxRejectedNoSpace&, const InboxRejectedNoSpace&) = default;
};

struct InboxDownloaded {
  std::string from_name;
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::string> package_id;
  std::optional<std::string> note;
  std::optional<std::string> voice_name;
  std::uint32_t item_count = 0;
  friend bool operator==(const InboxDownloaded&, const InboxDownloaded&) = default;
};

struct InboxFailed {
  std::string name;
  std::string error;  // the outermost message only
  friend bool operator==(const InboxFailed&, const InboxFailed&) = default;
};

using InboxEvent =
    std::variant<InboxAccepted, InboxRejectedUnknown, InboxRejectedTooLarge, InboxRejectedNoSpace,
                 InboxDownloaded, InboxFailed, InboxUnknownBurst>;

// The sending end of the inbox loop's channel.
using InboxEventSender = engine::BoundedSender<InboxEvent>;

// "accepted", "rejected_unknown", "rejected_too_large", "rejected_no_space", "downloaded",
// "failed" or "rejected_unknown_burst".
std::string_view inbox_event_kind(const InboxEvent& event);

}  // namespace bc::core::signal
