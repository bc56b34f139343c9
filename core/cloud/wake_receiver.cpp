/*
 * Makes the recipient's calls for offers parked on the server, each one a single blocking request.
 * They share one shape: read the token, build the request, send it and turn the answer into a
 * Result, returning at the first step that fails. A caller lists the pending offers, claims one to
 * get its sender and contents, then reports a decision under the same id. Nothing is kept between
 * calls, so that id is the only link from one to the next.
 */
#include "core/cloud/wake_receiver.hpp"

#include "core/cloud/service_client.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/json.hpp"
#include "core/offers/offer.hpp"

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;

namespace {

constexpr std::string_view kNeedsEnrollment = "wake delivery needs enrollment";
constexpr std::string_view kEnrollFirst = "enroll this device before enabling wake delivery";

// Claiming and deciding post to the same address; only the "decision" word in the body tells them
// apart. The id is encoded as one path segment because claim_wake_offer also takes it as free
// text.
std::string decision_url(std::string_view id) {
  return server_base_url() + "/v1/offers/" + percent_encode_segment(id) + "/decision";
}

// Reads one list element and returns at the first bad member, so a PendingWake comes back complete
// or not at all. Its position is unknown here; pending_wake_offers adds that to the error.
Result<PendingWake> read_pending(const engine::Json& item) {
  if (!item.is_object()) return fail("expected a JSON object");
  PendingWake pending;
  auto id = engine::json_i64(item, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto from = engine::json_string(item, "from_device");
  if (!from) return std::unexpected(std::move(from.error()));
  auto expires = engine::json_i64(item, "expires_at");
  if (!expires) return std::unexpected(std::move(expires.error()));
  // Absent keeps the default of false, but once present it must be a bool: null is an error, not
  // another way to leave it out.
  if (const auto it = item.find("auto_accept"); it != item.end()) {
    if (engine::is_repeated_member(*it)) return fail(engine::repeated_key_error("auto_accept"));
    auto flag = engine::json_as_bool(*it, "field \"auto_accept\"");
    if (!flag) return std::unexpected(std::move(flag.error()));
    pending.auto_accept = *flag;
  }
  pending.id = *id;
  pending.from_device = std::move(*from);
  pending.expires_at = *expires;
  return pending;
}

}  // namespace

Result<void> register_desktop_wake_listener() {
  auto token = read_token(kEnrollFirst);
  if (!token) return std::unexpected(std::move(token.error()));
  auto device = engine::this_device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  // Two different tokens travel here: the one in the body is built from this device's id, while
  // the enrollment token goes into request.token.
  engine::Json body = {{"provider", "poll"}, {"token", "desktop-poll:" + *device}};
  auto request = api_post(server_base_url() + "/v1/push/register");
  request.token = std::move(*token);
  request.json_body = json_request_body(body);
  auto answer = send_request(request, "could not register the desktop wake listener");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return fail(EngineError::formatted("the server refused the desktop wake heartbeat (HTTP {})",
                                       {std::to_string(answer->status)}));
  }
  return {};
}

Result<std::vector<PendingWake>> pending_wake_offers() {
  auto token = read_token(kEnrollFirst);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("GET", server_base_url() + "/v1/offers/pending");
  request.token = std::move(*token);
  auto answer = send_request(request, "could not check transfer requests");
  if (!answer) return std::unexpected(std::move(answer.error()));

  constexpr std::string_view kUnreadable = "could not read the list of transfer requests";
  // Tested before parsing, so the size is given as the reason and not whatever the parser would
  // make of the body.
  if (answer->oversized) {
    return fail(EngineError::context(kUnreadable, "the answer was larger than 10 MiB"));
  }
  // Strict: a field of an element given twice fails the whole list.
  auto value = engine::parse_json(answer->body);
  if (!value) return fail(EngineError::wrap(kUnreadable, std::move(value.error())));
  // An error object sent with, say, a 401 ends here, as the status is not consulted.
  if (!value->is_array()) {
    return fail(EngineError::context(kUnreadable, "the answer was not a JSON array"));
  }
  std::vector<PendingWake> list;
  list.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto pending = read_pending((*value)[i]);
    if (!pending) {
      // Elements count from zero, so a bad second entry is reported as "element 1"; the entries
      // already read are dropped with the list.
      return fail(EngineError::wrap(
          kUnreadable, std::move(pending.error()).with_context("element " + std::to_string(i))));
    }
    list.push_back(std::move(*pending));
  }
  return list;
}

Result<ClaimedOffer> claim_wake_offer(std::int64_t id) {
  return claim_wake_offer(std::to_string(id));
}

Result<ClaimedOffer> claim_wake_offer(std::string_view id) {
  auto token = read_token(kNeedsEnrollment);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_post(decision_url(id));
  request.token = std::move(*token);
  request.json_body = json_request_body({{"decision", "claim"}});
  auto answer = send_request(request, "could not claim the wake request");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));

  // Stays null for an answer that is no object, has no sender or has one that is not text, so one
  // check covers all three. It points into value, which must live until the return.
  const engine::Json* from = nullptr;
  if (value->is_object()) {
    if (const auto it = value->find("from_device"); it != value->end() && it->is_string()) {
      from = &*it;
    }
  }
  if (from == nullptr) return fail("claimed offer contained no sender");
  // A missing payload stays JSON null and is left for the offer reader to refuse, giving the same
  // outer error as a malformed one.
  engine::Json payload = nullptr;
  if (const auto it = value->find("payload"); it != value->end()) payload = *it;
  auto offer = offers::read_offer_json(payload);
  if (!offer) {
    return fail(EngineError::wrap("claimed offer payload was invalid", std::move(offer.error())));
  }
  return ClaimedOffer{from->get<std::string>(), std::move(*offer)};
}

Result<void> send_wake_decision(std::int64_t id, std::string_view decision,
                                std::optional<std::string_view> error) {
  auto token = read_token(kNeedsEnrollment);
  if (!token) return std::unexpected(std::move(token.error()));
  engine::Json body = engine::Json::object();
  body["decision"] = std::string(decision);
  body["error"] = error ? engine::Json(std::string(*error)) : engine::Json(nullptr);
  auto request = api_post(decision_url(std::to_string(id)));
  request.token = std::move(*token);
  request.json_body = json_request_body(body);
  auto answer = send_request(request, format_template("could not {} the wake request", {decision}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Called for its verdict alone: a refusal becomes this call's error.
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

}  // namespace bc::core::cloud
