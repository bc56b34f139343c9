#include "desktop/commands/inbox_loop.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/addressing/address_code.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/signal/peer_resolution.hpp"
#include "core/signal/settle_claimed_offer.hpp"
#include "desktop/commands/receive_reports.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {

namespace {

using Ordered = nlohmann::ordered_json;

std::string inbox_compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Ordered or_null(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

// Runs one blocking step on the pool; a job that throws yields `fallback`.
// (Coroutines are made first and then awaited throughout: GCC 12 may destroy the argument
// temporaries of a call inside a co_await expression twice.)
template <class Fn, class T>
asio::awaitable<T> blocking_or(Fn fn, T fallback) {
  try {
    auto job = core::engine::run_blocking(std::move(fn));
    co_return co_await std::move(job);
  } catch (...) {
    co_return fallback;
  }
}

void emit_inbox(Context& context, std::string payload) {
  if (context.emitter) (void)context.emitter->emit_event(kInboxEvent, std::move(payload));
}

asio::awaitable<void> decline(const InboxService& service, std::int64_t id) {
  try {
    auto job = core::engine::run_blocking(
        [&service, id] { return service.decide(id, "decline", std::nullopt); });
    (void)co_await std::move(job);
  } catch (...) {
  }
}

// The sender's device key, or none when the reference does not read.
std::optional<std::string> device_key(std::string_view reference) {
  auto read = core::addressing::parse_peer_address(reference);
  if (!read) return std::nullopt;
  return read->id.to_hex();
}

// The contact-request boxes on show, and the requests the page decided, so that a box closes
// (or is never shown) once the page has answered its request.
struct ContactPrompts {
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<PromptCloser>> open;  // guarded by mutex
  std::set<std::int64_t> decided_on_page;                      // guarded by mutex
};

ContactPrompts& contact_prompts() {
  static ContactPrompts* prompts = new ContactPrompts();  // never destroyed: the loop outlives exit
  return *prompts;
}

}  // namespace

std::shared_ptr<PromptCloser> open_contact_prompt(std::int64_t request_id) {
  auto closer = std::make_shared<PromptCloser>();
  auto& prompts = contact_prompts();
  std::lock_guard lock(prompts.mutex);
  if (prompts.decided_on_page.contains(request_id)) closer->close();
  prompts.open[request_id] = closer;
  return closer;
}

void end_contact_prompt(std::int64_t request_id, const std::shared_ptr<PromptCloser>& closer) {
  auto& prompts = contact_prompts();
  std::lock_guard lock(prompts.mutex);
  auto it = prompts.open.find(request_id);
  if (it != prompts.open.end() && it->second == closer) prompts.open.erase(it);
}

void close_contact_prompt(std::int64_t request_id) {
  std::shared_ptr<PromptCloser> closer;
  {
    auto& prompts = contact_prompts();
    std::lock_guard lock(prompts.mutex);
    prompts.decided_on_page.insert(request_id);
    auto it = prompts.open.find(request_id);
    if (it != prompts.open.end()) closer = it->second;
  }
  // Outside the lock: closing may wait for the shell to take the box down.
  if (closer) closer->close();
}

InboxService service_inbox() {
  return InboxService{
      [] { return core::cloud::pending_wake_offers(); },
      [](std::int64_t id) { return core::cloud::claim_wake_offer(id); },
      [](std::int64_t id, std::string_view word, std::optional<std::string_view> error) {
        return core::signal::report_wake_decision(id, word, error);
      },
      [] { return core::cloud::list_contact_requests(); },
      [](std::int64_t id, std::string_view decision) {
        return core::cloud::decide_contact_request(id, decision);
      }};
}

std::string inbox_event_json(const core::signal::InboxEvent& event,
                             std::optional<std::uint64_t> receive_id) {
  using namespace core::signal;
  Ordered out = Ordered::object();
  out["kind"] = std::string(inbox_event_kind(event));
  std::visit(
      [&out, receive_id](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InboxAccepted>) {
          out["from"] = e.from;
          out["from_name"] = e.from_name;
          out["name"] = e.name;
          out["size"] = e.size;
          out["note"] = or_null(e.note);
          out["package_id"] = or_null(e.package_id);
          out["voice_name"] = or_null(e.voice_name);
          out["item_count"] = e.item_count;
          if (receive_id) out["receive_id"] = *receive_id;
        } else if constexpr (std::is_same_v<E, InboxRejectedUnknown>) {
          out["from"] = e.from;
          out["name"] = e.name;
        } else if constexpr (std::is_same_v<E, InboxRejectedTooLarge>) {
          out["from_name"] = e.from_name;
          out["name"] = e.name;
          out["size"] = e.size;
          out["limit_mb"] = e.limit_mb;
        } else if constexpr (std::is_same_v<E, InboxRejectedNoSpace>) {
          out["from_name"] = e.from_name;
          out["name"] = e.name;
          out["size"] = e.size;
          out["available"] = e.available;
        } else if constexpr (std::is_same_v<E, InboxUnknownBurst>) {
          out["count"] = e.count;
        } else if constexpr (std::is_same_v<E, InboxDownloaded>) {
          out["from_name"] = e.from_name;
          out["name"] = e.name;
          out["path"] = e.path;
          out["bytes"] = e.bytes;
          out["package_id"] = or_null(e.package_id);
          out["note"] = or_null(e.note);
          out["voice_name"] = or_null(e.voice_name);
          out["item_count"] = e.item_count;
        } else {
          out["name"] = e.name;
          out["error"] = e.error;
        }
      },
      event);
  return inbox_compact(out);
}

std::string inbox_failure_json(std::string_view error) {
  Ordered out = Ordered::object();
  out["error"] = std::string(error);
  out["kind"] = "failed";
  out["name"] = "transfer request";
  return inbox_compact(out);
}

namespace {

// The claimed offer's decision and receive; then no more events come.
asio::awaitable<Result<void>> settle_then_close(std::string sender, core::offers::Offer offer,
                                                std::filesystem::path folder, std::int64_t offer_id,
                                                core::signal::InboxEventSender events,
                                                core::signal::ReceiveObservers observers,
                                                core::signal::InboxEventReceiver receiver) {
  auto settling =
      core::signal::settle_claimed_offer(std::move(sender), std::move(offer), std::move(folder),
                                         offer_id, std::move(events), std::move(observers));
  auto settled = co_await std::move(settling);
  // Whatever the decision still holds goes to the page; a summary a burst of strangers' offers
  // would send later has no offer of this pass to belong to.
  receiver.close();
  co_return settled;
}

// What the page was told of a claimed offer: the name its "accepted" event gave, and whether its
// end ("downloaded" or "failed") went out too, and which.
struct PageTold {
  std::optional<std::string> accepted_name;
  bool ended = false;
  bool failed = false;
  // The decision's own refusal of the offer (too large, no room), which names it and its sender.
  bool refused = false;
};

// The claimed offer's events to the page as they come, from its "accepted" one (which names the
// id its receive reports under) up to the "downloaded" or "failed" one; or the refusal by this
// device's rules (too large, no room) that ends the offer before it is received, which names the
// offer and its sender, so that the page can keep a row of why it was not taken. What else a
// decision that turned the offer down sent before it returned is the loop's failure event to tell.
asio::awaitable<PageTold> tell_page(Context& context, core::signal::InboxEventReceiver receiver,
                                    std::uint64_t receive_id,
                                    std::shared_ptr<ReceiveReports> reports) {
  PageTold told;
  bool accepted = false;
  for (;;) {
    auto receiving = receiver.receive();
    auto next = co_await std::move(receiving);
    if (!next) break;
    const bool accepting = std::holds_alternative<core::signal::InboxAccepted>(*next);
    const bool refusing = std::holds_alternative<core::signal::InboxRejectedTooLarge>(*next) ||
                          std::holds_alternative<core::signal::InboxRejectedNoSpace>(*next);
    if (!accepted && refusing) {
      emit_inbox(context, inbox_event_json(*next));
      told.refused = true;
      continue;
    }
    if (!accepted && !accepting) continue;
    const bool last = std::holds_alternative<core::signal::InboxDownloaded>(*next) ||
                      std::holds_alternative<core::signal::InboxFailed>(*next);
    emit_inbox(context,
               inbox_event_json(*next, accepting ? std::optional(receive_id) : std::nullopt));
    if (accepting) {
      accepted = true;
      told.accepted_name = std::get<core::signal::InboxAccepted>(*next).name;
      reports->announce();
    }
    if (last) {
      told.ended = true;
      told.failed = std::holds_alternative<core::signal::InboxFailed>(*next);
      break;
    }
  }
  co_return told;
}

}  // namespace

asio::awaitable<void> contact_request_pass(Context& context, const InboxService& service,
                                           InboxLoopState& state) {
  using core::cloud::ContactRequest;
  if (!service.contact_requests || !service.decide_contact) co_return;
  using Listing = std::optional<std::vector<ContactRequest>>;
  auto listing = blocking_or(
      [&service]() -> Listing {
        auto requests = service.contact_requests();
        if (!requests) return std::nullopt;
        return std::move(*requests);
      },
      Listing());
  const Listing answered = co_await std::move(listing);
  if (!answered) co_return;
  const std::vector<ContactRequest>& listed = *answered;
  // A request this device sent that the list no longer holds as pending was answered: the page
  // shows it as sent until it draws the people again.
  std::set<std::int64_t> outgoing;
  for (const ContactRequest& request : listed)
    if (request.direction == "outgoing" && request.status == "pending") outgoing.insert(request.id);
  const bool answered_elsewhere =
      std::any_of(state.outgoing_request_ids.begin(), state.outgoing_request_ids.end(),
                  [&outgoing](std::int64_t id) { return !outgoing.contains(id); });
  state.outgoing_request_ids = std::move(outgoing);
  if (answered_elsewhere && context.emitter)
    (void)context.emitter->emit_event(kPeopleChangedEvent, "null");
  for (const ContactRequest& request : listed) {
    if (request.direction != "incoming") continue;
    if (!state.prompted_request_ids.insert(request.id).second) continue;
    const std::string& handle = request.profile.handle;
    const std::shared_ptr<PromptCloser> closer = open_contact_prompt(request.id);
    // nullopt: the request was decided on the page meanwhile, and the box closed.
    auto asking = blocking_or(
        [&context, &handle, &closer]() -> std::optional<bool> {
          if (!context.prompter) return false;
          return context.prompter->ask_yes_no_closable(
              std::string(kContactPromptTitle),
              core::engine::format_template(kContactPromptText, {handle}), closer);
        },
        std::optional<bool>(false));
    const std::optional<bool> yes = co_await std::move(asking);
    end_contact_prompt(request.id, closer);
    if (yes) {
      const std::string_view decision = *yes ? "accept" : "decline";
      auto deciding = blocking_or(
          [&service, &request, decision] {
            (void)service.decide_contact(request.id, decision);
            return true;
          },
          false);
      (void)co_await std::move(deciding);
    }
    if (context.emitter) (void)context.emitter->emit_event(kPeopleChangedEvent, "null");
  }
}

asio::awaitable<void> inbox_pass(Context& context, const InboxService& service,
                                 InboxLoopState& state) {
  using core::cloud::PendingWake;
  auto listing = blocking_or(
      [&service]() -> std::vector<PendingWake> {
        auto offers = service.pending();
        return offers ? std::move(*offers) : std::vector<PendingWake>();
      },
      std::vector<PendingWake>());
  auto listed = co_await std::move(listing);

  for (const PendingWake& wake : listed) {
    if (state.claimed_offer_ids.contains(wake.id)) continue;

    const std::optional<std::string> key = device_key(wake.from_device);
    if (!key) {
      co_await decline(service, wake.id);
      continue;
    }
    // A sender that cannot be looked up is no known sender: declined like a stranger (left in
    // place, the offer would be examined again every pass for as long as the fault lasts).
    auto looking = blocking_or(
        [&wake]() -> std::optional<std::string> {
          auto found = core::signal::find_contact_by_address(wake.from_device);
          if (!found) return std::nullopt;
          return *found;
        },
        std::optional<std::string>());
    const std::optional<std::string> contact = co_await std::move(looking);
    if (!contact) {
      co_await decline(service, wake.id);
      continue;
    }
    const std::string& display_name = *contact;

    if (!wake.auto_accept) {
      auto asking = blocking_or(
          [&context, &display_name] {
            if (!context.prompter) return false;
            return context.prompter->ask_yes_no(
                std::string(kTransferPromptTitle),
                core::engine::format_template(kTransferPromptText, {display_name}));
          },
          false);
      const bool yes = co_await std::move(asking);
      if (!yes) {
        co_await decline(service, wake.id);
        continue;
      }
    }

    using Claim = std::optional<core::cloud::ClaimedOffer>;
    auto claiming = blocking_or(
        [&service, &wake]() -> Claim {
          auto got = service.claim(wake.id);
          if (!got) return std::nullopt;
          return std::move(*got);
        },
        Claim());
    Claim claimed = co_await std::move(claiming);
    if (!claimed) continue;
    state.claimed_offer_ids.insert(wake.id);

    // What was shown to the user, what the decision names and what will be fetched must be one
    // and the same device.
    auto ticket =
        core::addressing::read_blob_ticket(core::engine::trim_white_space(claimed->offer.ticket));
    if (device_key(claimed->from_device) != key || !ticket || ticket->device_id.to_hex() != *key) {
      co_await decline(service, wake.id);
      emit_inbox(context, inbox_failure_json(kWrongClaimMessage));
      continue;
    }

    // The page hears of the offer while it is received: its events as they come, and the
    // receive's progress under an id of the ticket receives' series.
    const std::filesystem::path folder = default_download_dir(context);
    const std::uint64_t receive_id = next_share_id();
    auto reports = std::make_shared<ReceiveReports>(context.emitter, receive_id, /*held=*/true);
    auto [events, receiver] = core::engine::make_bounded_channel<core::signal::InboxEvent>(
        core::signal::kInboxChannelCapacity);
    auto settling = settle_then_close(claimed->from_device, std::move(claimed->offer), folder,
                                      wake.id, std::move(events), reports->observers(), receiver);
    auto telling = tell_page(context, std::move(receiver), receive_id, reports);
    using namespace asio::experimental::awaitable_operators;
    auto [settled, told] = co_await (std::move(settling) && std::move(telling));
    if (!settled) {
      // A decision that fails once the page was told the offer is being received ends that
      // offer's row under its own name (once: a failure its own event told is not told again);
      // one that failed before is the loop's failure to tell.
      if (told.accepted_name && !told.ended) {
        emit_inbox(context, inbox_event_json(core::signal::InboxFailed{
                                *told.accepted_name, settled.error().short_text()}));
      } else if (!told.failed && !told.refused) {
        emit_inbox(context, inbox_failure_json(settled.error().message()));
      }
    }
  }

  auto requests = contact_request_pass(context, service, state);
  co_await std::move(requests);
}

asio::awaitable<void> inbox_event_loop(Context& context, InboxService service,
                                       std::chrono::steady_clock::duration pause) {
  InboxLoopState state;
  for (;;) {
    try {
      auto pass = inbox_pass(context, service, state);
      co_await std::move(pass);
    } catch (...) {
      // No failure ends the loop; the next pass starts after the pause.
    }
    auto pausing = core::engine::sleep_for(pause);
    co_await std::move(pausing);
  }
}

void start_inbox_loop(Context& context) {
  core::engine::spawn(inbox_event_loop(context, service_inbox()));
}

}  // namespace bc::desktop::commands
