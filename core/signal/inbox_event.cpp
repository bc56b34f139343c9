/*
 * Names an event's kind by visiting the variant with one overload per alternative. There is no
 * catch-all, so an alternative added to InboxEvent does not compile here until it is named. The
 * names are literals and outlive the event.
 */
#include "core/signal/inbox_event.hpp"

namespace bc::core::signal {

std::string_view inbox_event_kind(const InboxEvent& event) {
  struct Kind {
    std::string_view operator()(const InboxAccepted&) const { return "accepted"; }
    std::string_view operator()(const InboxRejectedUnknown&) const { return "rejected_unknown"; }
    std::string_view operator()(const InboxRejectedTooLarge&) const { return "rejected_too_large"; }
    std::string_view operator()(const InboxRejectedNoSpace&) const { return "rejected_no_space"; }
    std::string_view operator()(const InboxDownloaded&) const { return "downloaded"; }
    std::string_view operator()(const InboxFailed&) const { return "failed"; }
    std::string_view operator()(const InboxUnknownBurst&) const { return "rejected_unknown_burst"; }
  };
  return std::visit(Kind{}, event);
}

}  // namespace bc::core::signal
