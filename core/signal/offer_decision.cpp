/*
 * Decides what happens to an incoming offer and starts the receive of an accepted one. The checks
 * run in a fixed order: known contact, valid package, size limit, free space; the first that fails
 * gives the refusal text. Outcomes are written to the offers table before their inbox event is
 * sent, so an event does not announce an offer whose row failed. An accepted offer then gets a
 * claimed destination and goes to receive_accepted_offer, awaited or spawned as the caller chose.
 * An error result means the decision itself broke down, which is different from a refusal.
 */
#include "core/signal/offer_decision.hpp"

#include <limits>
#include <mutex>
#include <utility>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/addressing/device_id.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/engine/unix_now.hpp"
#include "core/history/name_claims.hpp"
#include "core/offers/offers_table.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_tables.hpp"
#include "core/packages/package_titles.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/unknown_offers.hpp"
#include "core/transfer/receive_hand_over.hpp"
#include "platform/free_space.hpp"

namespace bc::core::signal {

using addressing::clean_note;
using addressing::DeviceId;
using addressing::parse_device_id;
using addressing::parse_peer_address;
using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;
using offers::Offer;
using offers::record_offer;

namespace {

std::mutex g_query_mutex;
decision_testing::FreeSpaceQuery g_query;  // guarded by g_query_mutex

// The override is copied under the lock and called after it is released, so a slow query holds
// nobody up and one that calls set_free_space_query does not deadlock.
std::expected<std::uint64_t, std::error_code> query_free_space(
    const std::filesystem::path& folder) {
  decision_testing::FreeSpaceQuery query;
  {
    std::lock_guard lock(g_query_mutex);
    query = g_query;
  }
  if (query) return query(folder);
  return platform::free_space(folder);
}

// The first contact that names the sender, in the listed order.
std::optional<contacts::Contact> find_sender(std::vector<contacts::Contact> listed,
                                             std::string_view sender,
                                             const std::optional<DeviceId>& key) {
  for (auto& contact : listed) {
    // The text comparison comes first and works even when the sender is not a readable device id.
    // The key comparison then also finds a contact stored as an address code for the same device.
    if (engine::trim_white_space(contact.device_id) == sender) return std::move(contact);
    if (!key) continue;
    auto address = parse_peer_address(contact.device_id);
    if (address && address->id == *key) return std::move(contact);
  }
  return std::nullopt;
}

// A setting that cannot be read counts like one that is not set: 0, which the decision takes as no
// limit.
std::uint64_t size_limit_mb() {
  auto stored = engine::get_setting(kMaxAutoAcceptKey);
  if (!stored || !*stored) return 0;
  return parse_size_limit_mb(**stored);
}

// Waits for room; a channel whose receiving side is gone drops the event.
asio::awaitable<void> send_event(const InboxEventSender& events, InboxEvent event) {
  auto sending = events.send(std::move(event));
  auto sent = co_await std::move(sending);
  (void)sent;
}

// Once "accepted" went out, the page shows the offer as being received: a decision that fails
// after it says so under the offer's name, or that row would read "downloading…" for good.
asio::awaitable<Result<OfferDecision>> failed_after_accepted(const InboxEventSender& events,
                                                             std::string name, EngineError error) {
  // The short text is taken here, before the error is moved into the result below.
  auto sending = send_event(events, InboxEvent(InboxFailed{std::move(name), error.short_text()}));
  co_await std::move(sending);
  co_return std::unexpected(std::move(error));
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Once the burst's window is over: the one event that tells of every offer it folded.
asio::awaitable<void> send_burst_summary(InboxEventSender events, std::uint64_t burst) {
  // Runs as a spawned task that outlives the decision, so it holds its own sender by value for the
  // whole window.
  auto pausing = engine::sleep_for(kUnknownOfferBurstWindow);
  co_await std::move(pausing);
  const std::uint64_t count = take_unknown_offer_burst(burst, engine::unix_now());
  // Nothing was folded into the burst, so there is nothing to tell.
  if (count == 0) co_return;
  auto sending = send_event(events, InboxEvent(InboxUnknownBurst{count}));
  co_await std::move(sending);
}

}  // namespace

// A decision without a rejection, such as a default-constructed one, answers "accept".
std::string OfferDecision::answer() const { return rejection ? *rejection : std::string("accept"); }

// The spawned form of the receive. Its result can be dropped because receive_accepted_offer
// reports success or failure as an event itself; the parameters are by value because the spawning
// call returns first.
asio::awaitable<void> run_accepted_offer_receive(AcceptedOffer offer, InboxEventSender events) {
  auto receiving = receive_accepted_offer(std::move(offer), std::move(events));
  auto received = co_await std::move(receiving);
  (void)received;
}

// Reads a whole decimal number with optional surrounding white space and one leading plus: " +25 "
// gives 25. Missing text, "-5", "2.5" and numbers too large for 64 bits all give 0, the value for
// no limit.
std::uint64_t parse_size_limit_mb(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = engine::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With value 1844674407370955161
    // a digit 5 still fits and gives the 64-bit maximum; a digit 6 lowers the bound to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

namespace decision_testing {
// An empty function brings the platform's own query back.
void set_free_space_query(FreeSpaceQuery query) {
  std::lock_guard lock(g_query_mutex);
  g_query = std::move(query);
}
}  // namespace decision_testing

// The parameters are by value because the coroutine suspends several times and must not depend on
// the caller's objects. Errors before "accepted" goes out are returned without an event; later
// ones are also reported as "failed".
asio::awaitable<Result<OfferDecision>> decide_incoming_offer(
    Offer offer, InboxEventSender events, std::filesystem::path receive_folder, std::string sender,
    bool inline_receive, std::string source, ReceiveObservers observers) {
  auto db = engine::history_db_path();
  if (!db) co_return std::unexpected(std::move(db.error()));

  // Stays empty when the sender is not a plain device id; contacts can then match by text only.
  std::optional<DeviceId> key;
  if (auto parsed = parse_device_id(sender)) key = *parsed;

  auto listed = contacts::list_contacts(*db);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto contact = find_sender(std::move(*listed), sender, key);

  if (!contact) {
    // A stranger's offer is answered every time, but only a few a minute leave a row, and those
    // keep the cleaned name rather than whatever length the sender chose; a burst of them is
    // told as one summary.
    const UnknownOfferAdmission admitted = admit_unknown_offer(sender, source, engine::unix_now());
    // The summary task gets a copy of the sender, since this call may still send an event of its
    // own.
    if (admitted.announce == UnknownOfferAdmission::Announce::start_burst)
      engine::spawn(send_burst_summary(events, admitted.burst));
    // The answer is the same whether or not a row is written.
    if (!admitted.record) co_return OfferDecision{std::string(kNotInContacts)};
    offer.name = engine::sanitize_file_name(offer.name);
    auto recorded = record_offer(*db, sender, offer, "rejected_unknown");
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    if (admitted.announce == UnknownOfferAdmission::Announce::own) {
      InboxEvent event = InboxRejectedUnknown{sender, offer.name};
      auto sending = send_event(events, std::move(event));
      co_await std::move(sending);
    }
    co_return OfferDecision{std::string(kNotInContacts)};
  }
  // The name shown and used for folders is the one in the contact list, not one the offer brings.
  const std::string from_name = contact->name;

  // This refusal leaves a row but sends no event; InboxEvent has no kind for it.
  if (offer.package && !packages::validate_package_summary(*offer.package)) {
    auto recorded = record_offer(*db, sender, offer, "rejected_invalid_package");
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    co_return OfferDecision{std::string(kInvalidPackage)};
  }

  const std::uint64_t limit = size_limit_mb();
  // A limit of 0, or one from kLargestSizeLimitMb up, is not applied, and the multiplication is
  // reached only below that bound. An offer of exactly the limit passes.
  if (limit != 0 && limit < kLargestSizeLimitMb && offer.size > limit * kBytesPerMb) {
    auto recorded = record_offer(*db, sender, offer, "rejected_too_large");
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    InboxEvent event = InboxRejectedTooLarge{from_name, offer.name, offer.size, limit};
    auto sending = send_event(events, std::move(event));
    co_await std::move(sending);
    co_return OfferDecision{format_template(kTooLargeTemplate, {decimal(limit)})};
  }

  auto free = free_space_context(query_free_space(receive_folder), receive_folder);
  if (!free) co_return std::unexpected(std::move(free.error()));
  // The sum is capped at the 64-bit maximum. Without that, an announced size close to it would
  // wrap to a small number and pass the space check.
  const std::uint64_t needed =
      offer.size > std::numeric_limits<std::uint64_t>::max() - FREE_SPACE_MARGIN
          ? std::numeric_limits<std::uint64_t>::max()
          : offer.size + FREE_SPACE_MARGIN;
  if (*free < needed) {
    auto recorded = record_offer(*db, sender, offer, "rejected_no_space");
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    InboxEvent event = InboxRejectedNoSpace{from_name, offer.name, offer.size, *free};
    auto sending = send_event(events, std::move(event));
    co_await std::move(sending);
    // The division rounds down, so the answer does not promise more room than there is.
    co_return OfferDecision{format_template(kNoSpaceTemplate, {decimal(*free / kBytesPerMb)})};
  }

  auto recorded = record_offer(*db, sender, offer, "accepted");
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  std::optional<std::string> package_id;
  std::optional<std::string> voice_name;
  std::uint32_t item_count = offer.file_count;
  std::optional<std::string> chosen_note = offer.note;
  // A package's own fields replace the offer's, except that the offer's note stays when the
  // package has none.
  if (offer.package) {
    package_id = offer.package->id;
    voice_name = offer.package->voice_name;
    item_count = offer.package->item_count;
    if (offer.package->note) chosen_note = offer.package->note;
  }
  std::optional<std::string> note;
  if (chosen_note) note = clean_note(*chosen_note);

  // From here on the page shows a running download, so each later failure in this function has to
  // end it with a "failed" event.
  InboxEvent accepted = InboxAccepted{sender, from_name,  offer.name, offer.size,
                                      note,   package_id, voice_name, item_count};
  auto sending = send_event(events, std::move(accepted));
  co_await std::move(sending);

  // A receive of this sender's that has gone silent waits on a sender that is no more (it started
  // again, and sends anew): it ends first, and leaves its name and what it verified to this one.
  (void)co_await transfer::end_silent_receives_from(sender);

  // The destination is claimed here, not only chosen: a second offer of the same name accepted
  // while this one still downloads must find the name taken, or it would download everything and
  // then fail to put its file in place.
  std::filesystem::path destination;
  bool reserved = false;
  if (offer.package) {
    const auto sender_folder = receive_folder / engine::sanitize_file_name(from_name);
    std::error_code ec;
    // An existing folder is not an error here, so only the error code is checked, not the return
    // value.
    std::filesystem::create_directories(sender_folder, ec);
    if (ec)
      co_return co_await failed_after_accepted(events, offer.name,
                                               EngineError::from_error_code(ec));
    auto claimed = history::claim_receive_name(
        sender_folder, packages::received_package_folder_name(*offer.package), /*as_folder=*/true);
    if (!claimed)
      co_return co_await failed_after_accepted(events, offer.name, std::move(claimed.error()));
    destination = std::move(*claimed);
    reserved = true;
    auto stored = packages::record_incoming_package(*db, *offer.package, sender, from_name,
                                                    "receive", destination, "active");
    if (!stored) {
      // No receive will start for this claim, so it has to be given back here or the empty folder
      // would keep the name taken.
      history::end_receive_claim(destination, /*received=*/false);
      co_return co_await failed_after_accepted(events, offer.name, std::move(stored.error()));
    }
  } else {
    const std::string name = engine::sanitize_file_name(offer.name);
    // A ticket that does not read is the receive's to refuse; nothing is claimed for it.
    auto ticket = addressing::read_blob_ticket(engine::trim_white_space(offer.ticket));
    // Raw format means a single file, so the name is held by a file; other formats hold it with a
    // folder. An unreadable ticket only gets a free path chosen.
    auto claimed = !ticket ? engine::unique_destination_path(receive_folder, name)
                           : history::claim_receive_name(
                                 receive_folder, name,
                                 /*as_folder=*/ticket->format != blobs::BlobFormat::raw);
    if (!claimed)
      co_return co_await failed_after_accepted(events, offer.name, std::move(claimed.error()));
    destination = std::move(*claimed);
    // True only when something was really claimed; it tells the receive to remove the placeholder
    // if it fails.
    reserved = ticket.has_value();
  }

  AcceptedOffer receive{
      .ticket = offer.ticket,
      .destination = destination,
      .peer_id = sender,
      .from_name = from_name,
      .name = offer.name,
      .package_id = package_id,
      .note = note,
      .voice_name = voice_name,
      .item_count = item_count,
      .size = offer.size,
      .destination_reserved = reserved,
      .observers = std::move(observers),
  };
  if (inline_receive) {
    auto receiving = receive_accepted_offer(std::move(receive), std::move(events));
    auto received = co_await std::move(receiving);
    // The receive has already sent its "failed" event, so the error is passed on directly;
    // failed_after_accepted would report it twice.
    if (!received) co_return std::unexpected(std::move(received.error()));
    co_return OfferDecision{};
  }
  // The answer goes back while the download is still running; how it ends is known only from the
  // event.
  engine::spawn(run_accepted_offer_receive(std::move(receive), std::move(events)));
  co_return OfferDecision{};
}

}  // namespace bc::core::signal
