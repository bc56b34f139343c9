#include "core/cloud/server_contacts.hpp"

#include "core/addressing/device_id.hpp"
#include "core/cloud/service_client.hpp"

namespace bc::core::cloud {

Result<void> remove_server_contact(std::string_view account_id) {
  auto key = signal::parse_device_id(account_id);
  if (!key) return fail(EngineError::wrap("bad account ID", std::move(key.error())));
  auto token = read_token("create or join an account first");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("DELETE", server_base_url() + "/v1/contacts/" + key->to_hex());
  request.token = std::move(*token);
  auto answer = send_request(request, "could not reach the Brindlecove server");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

}  // namespace bc::core::cloud
