/*
 * Parks an offer on the server and waits for the recipient's decision by polling. park_offer
 * returns the id from which start_wake_wait builds a status address; ask_wake_status then makes
 * one check, and wait_wake_decision repeats it with pauses until there is an outcome or the limit
 * passes. The only shared state is the atomic poll pause, which can be overridden.
 */
#include "core/cloud/wake_sender.hpp"

#include <atomic>
#include <thread>

#include "core/cloud/service_client.hpp"
#include "core/engine/json.hpp"
#include "core/offers/offer.hpp"

namespace bc::core::cloud {

using engine::fail;
using engine::Result;

namespace {

// Milliseconds; negative: the standard pause.
std::atomic<std::int64_t> g_poll_pause_ms{-1};

// Read again for each pause, so an override also reaches a wait already running. Zero is a valid
// override, meaning no pause, which is why the unset mark is negative.
std::chrono::milliseconds poll_pause() {
  const auto ms = g_poll_pause_ms.load();
  if (ms < 0) return std::chrono::seconds(WAKE_STATUS_POLL_SECS);
  return std::chrono::milliseconds(ms);
}

}  // namespace

Result<WakeParkResult> park_offer(std::string_view to_device,
                                  std::optional<std::string_view> to_account,
                                  const offers::Offer& offer) {
  auto token = read_token("wake delivery needs this device to be enrolled");
  if (!token) return std::unexpected(std::move(token.error()));
  engine::Json body = engine::Json::object();
  body["payload"] = offers::offer_to_json_value(offer);
  body["request_id"] = offer.request_id;
  body["to_account"] = to_account ? engine::Json(std::string(*to_account)) : engine::Json(nullptr);
  body["to_device"] = std::string(to_device);
  auto request = api_post(server_base_url() + "/v1/offers");
  request.token = std::move(*token);
  request.json_body = json_request_body(body);
  auto answer = send_request(request, "could not park the offer");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));

  const auto id = value->is_object() ? value->find("id") : value->end();
  if (!value->is_object() || id == value->end()) return fail("wake response contained no offer ID");
  auto parsed_id = engine::json_as_i64(*id, "id");
  // The reader's error is dropped, so an id of the wrong type reads the same as a missing one.
  if (!parsed_id) return fail("wake response contained no offer ID");
  WakeParkResult result;
  result.id = *parsed_id;
  // From here on nothing fails: a missing or wrongly typed wake field just leaves the default in
  // the result.
  if (const auto sent = value->find("wake_sent"); sent != value->end() && sent->is_boolean()) {
    result.wake_sent = sent->get<bool>();
  }
  if (const auto error = value->find("wake_error"); error != value->end() && error->is_string()) {
    result.wake_error = error->get<std::string>();
  }
  return result;
}

Result<std::string> wait_wake_decision(std::int64_t id, std::chrono::milliseconds limit) {
  return wait_wake_decision(std::to_string(id), limit);
}

// Token and address are taken once, so later changes to either setting do not touch a wait in
// progress.
Result<WakeWait> start_wake_wait(std::string_view id) {
  auto token = read_token("wake delivery needs enrollment");
  if (!token) return std::unexpected(std::move(token.error()));
  return WakeWait{std::move(*token),
                  server_base_url() + "/v1/offers/" + percent_encode_segment(id) + "/status"};
}

// An error means the check failed, an empty optional that no decision has come yet, and a text
// that the wait is over.
Result<std::optional<std::string>> ask_wake_status(const WakeWait& wait) {
  auto request = api_request("GET", wait.url);
  request.token = wait.token;
  auto answer = send_request(request, "could not check the wake request");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::string("expired");
  const auto status = value->find("status");
  if (status == value->end() || !status->is_string()) return std::string("expired");
  const auto text = status->get<std::string>();
  // "claimed" still means undecided, because the recipient claims an offer before reporting on it.
  if (text == "pending" || text == "claimed") return std::optional<std::string>();
  if (text == "failed") {
    const auto error = value->find("error");
    const std::string reason = error != value->end() && error->is_string()
                                   ? error->get<std::string>()
                                   : "the receiver could not save the transfer";
    return "failed: " + reason;
  }
  // Other words pass through unchanged, so callers must expect ones not named here.
  return text;
}

std::chrono::milliseconds wake_poll_pause() { return poll_pause(); }

Result<std::string> wait_wake_decision(std::string_view id, std::chrono::milliseconds limit) {
  auto wait = start_wake_wait(id);
  if (!wait) return std::unexpected(std::move(wait.error()));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto asked = ask_wake_status(*wait);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (*asked) return std::move(**asked);
    // Tested after asking, so even a zero limit makes one check. The pause is not cut to the time
    // left: with a 2 s pause and a 5 s limit, checks fall at about 0, 2, 4 and 6 s, and the last
    // one ends the wait.
    if (std::chrono::steady_clock::now() >= deadline) return std::string("expired");
    std::this_thread::sleep_for(poll_pause());
  }
}

namespace wake_testing {
// None stores -1, which brings back the standard pause.
void set_poll_pause(std::optional<std::chrono::milliseconds> pause) {
  g_poll_pause_ms.store(pause ? pause->count() : -1);
}
}  // namespace wake_testing

}  // namespace bc::core::cloud
