// The decision on an incoming offer, by this device's own rules and without asking anybody.
//
// decide_incoming_offer(offer, events, receive_folder, sender, inline_receive), in order; every
// outcome is first recorded as an `offers` row (record_offer with the sender text as given):
//   1. history_db_path (its failure);
//   2. the sender text read as a device id (no trimming; unreadable = no key, never a failure);
//   3. the first contact (list_contacts, every kind, listed order) whose trimmed device_id equals
//      the sender text byte for byte, or, when the sender has a key, whose device_id reads
//      (parse_peer_address) as that key; unreadable references are passed over;
//   4. none: "rejected: not in contacts" — this check comes before every other; recorded as
//      "rejected_unknown" and announced (its own event rejected_unknown, or folded into a burst's
//      summary, rejected_unknown_burst, sent once the burst's window is over) as
//      admit_unknown_offer decides for the sender and `source` (offer_source of the address the
//      offer came from; kServiceSource for one the service handed over);
//   5. an invalid package summary: "rejected_invalid_package", no event, "rejected: invalid
//      transfer package metadata";
//   6. the limit "ui.max_auto_accept_mb" (read_size_limit_mb; 0 and anything from 2^44 on are no
//      limit): size > limit × 1,048,576 gives "rejected_too_large", its event and "rejected:
//      larger than the {limit} MB this device accepts automatically";
//   7. the free bytes of the receive folder's volume (platform free_space); a failure is
//      "checking free space in {folder}" around the system's error, nothing recorded;
//   8. free < size + 256 MiB (saturating at 2^64 − 1) gives "rejected_no_space", its event
//      (available = the exact bytes) and "rejected: not enough free space ({free / 2^20} MiB
//      available)"; exactly enough is enough;
//   9. "accepted"; then the accepted event (before the destination is prepared);
//  10. the destination: for a package, receive folder / sanitize_file_name(contact name) (created
//      with its parents) / a free name for received_package_folder_name, and the package row
//      (record_incoming_package, direction "receive", status "active"); without one, a free
//      name for sanitize_file_name(offer name) directly in the receive folder, no row. The free
//      name is claimed at once, not only chosen (an empty folder for a package or a folder's
//      ticket, an empty file for a file's, created exclusively): two offers of one name whose
//      receives overlap each get a name of their own ("image.jpg", "image (2).jpg"). The receive
//      puts its result in place of the claim and removes it when it fails; a claim whose package
//      row cannot be written is removed at once. A ticket that does not read claims nothing (the
//      receive refuses it before writing);
//  11. inline_receive: awaits receive_accepted_offer (its failure is the decision's); otherwise
//      spawns run_accepted_offer_receive on the runtime and returns at once. Either receive
//      reports to `observers`.
// The accepted offer's note is the summary's note when the offer has a package that carries one,
// else the offer's note, through clean_note. Events wait for room in the bounded channel; a closed
// channel drops them and the decision goes on.
//
// Thread: a coroutine on the engine's runtime. Database work and the free-space query run on the
// calling worker, as the engine's asynchronous operations do. No lock of its own: the exclusive
// create is what keeps two decisions of one name apart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/inbox_event.hpp"
#include "core/signal/unknown_offers.hpp"

namespace bc::core::signal {

using engine::Result;
using offers::Offer;

inline constexpr std::uint64_t FREE_SPACE_MARGIN = 268'435'456;
inline constexpr std::uint64_t kBytesPerMb = 1'048'576;
// A limit from this many MB on has no byte count within 64 bits and so is no limit.
inline constexpr std::uint64_t kLargestSizeLimitMb = 17'592'186'044'416;
inline constexpr std::string_view kMaxAutoAcceptKey = "ui.max_auto_accept_mb";

inline constexpr std::string_view kNotInContacts = "rejected: not in contacts";
inline constexpr std::string_view kInvalidPackage = "rejected: invalid transfer package metadata";
inline constexpr std::string_view kTooLargeTemplate =
    "rejected: larger than the {} MB this device accepts automatically";
inline constexpr std::string_view kNoSpaceTemplate =
    "rejected: not enough free space ({} MiB available)";

// Acceptance, or a rejection text (always beginning with "rejected: ").
struct OfferDecision {
  std::optional<std::string> rejection;

  bool accepted() const { return !rejection; }
  // What the offer protocol answers: "accept" or the rejection text.
  std::string answer() const;
};

asio::awaitable<Result<OfferDecision>> decide_incoming_offer(
    Offer offer, InboxEventSender events, std::filesystem::path receive_folder, std::string sender,
    bool inline_receive, std::string source = std::string(kServiceSource),
    ReceiveObservers observers = {});

// The receive task of an offer accepted on a live connection: awaits receive_accepted_offer and
// drops its result (a failure has already gone out as the "failed" event). Nothing awaits it.
asio::awaitable<void> run_accepted_offer_receive(AcceptedOffer offer, InboxEventSender events);

// The preference text as a limit in MB: trimmed of Unicode white space, one optional leading
// '+', then ASCII digits within 64 bits; anything else (absent, empty, a lone sign, '-', other
// characters, overflow) is 0.
std::uint64_t parse_size_limit_mb(std::optional<std::string_view> text);

namespace decision_testing {
using FreeSpaceQuery =
    std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;
// Replaces the free-space query (an empty function restores the platform's).
void set_free_space_query(FreeSpaceQuery query);
}  // namespace decision_testing

}  // namespace bc::core::signal
