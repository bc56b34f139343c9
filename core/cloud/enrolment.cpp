/*
 * Links this device to an account by phone, then publishes its name there. The caller first asks
 * for a code, then passes it back with the same phone; nothing is kept locally between those two
 * steps. A verified code leaves the token and phone in settings, and publishing later sends a
 * token as its authorization. Each step returns at its first failure, so later requests and writes
 * do not run.
 */
#include "core/cloud/enrolment.hpp"

#include "core/cloud/account_state.hpp"
#include "core/cloud/service_client.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {
constexpr std::string_view kUnreachable = "could not reach the Brindlecove server";
}  // namespace

Result<void> request_enroll_code(std::string_view phone) {
  auto request = api_post(server_base_url() + "/v1/enroll");
  request.json_body = json_request_body(engine::Json{{"phone", std::string(phone)}});
  auto answer = send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Tested before read_api_response so that a 429 gets this fixed wording instead of that
  // function's result.
  if (answer->status == 429) {
    return fail("a code was just sent — wait a minute before requesting another");
  }
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

Result<void> verify_enroll_code(std::string_view phone, std::string_view code) {
  // The id is read before anything is sent, so a failure here does not spend the code on a
  // request.
  auto device = engine::this_device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  auto request = api_post(server_base_url() + "/v1/verify");
  request.json_body = json_request_body(engine::Json{
      {"code", std::string(code)}, {"device_id", *device}, {"phone", std::string(phone)}});
  auto answer = send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return fail("bad server response");
  const auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return fail("bad server response");
  // The token goes first: if this write fails, the phone is left untouched. If only the phone
  // write fails, the caller gets an error although the token is already stored.
  auto stored = engine::set_setting("cloud_token", token->get<std::string>());
  if (!stored) return stored;
  return engine::set_setting("cloud_phone", phone);
}

Result<std::optional<AccountProfile>> publish_device_name() {
  // An unlinked device is a success with an empty optional, not an error, so callers must check
  // both the Result and the optional inside.
  if (!cached_account()) return std::optional<AccountProfile>();
  auto token = read_token("this device is not linked to an account");
  if (!token) return std::unexpected(std::move(token.error()));
  auto raw = engine::this_device_name();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto name = check_device_name(*raw);
  if (!name) return std::unexpected(std::move(name.error()));
  auto request = api_post(server_base_url() + "/v1/account/device-name");
  request.token = std::move(*token);
  request.json_body = json_request_body(engine::Json{{"device_name", *name}});
  auto answer = send_request(request, "could not publish this device name");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_record_answer(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  auto profile = read_account_profile(*value);
  if (!profile) return fail(EngineError::wrap("bad account response", std::move(profile.error())));
  // Runs after the server has accepted the name, so an error here does not mean the name went
  // unpublished. It must also precede the move of the profile below.
  auto adopted = adopt_account_devices(profile->devices);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return std::optional<AccountProfile>(std::move(*profile));
}

}  // namespace bc::core::cloud
