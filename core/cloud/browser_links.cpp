/*
 * Creates a browser link for a share and asks the gateway how such a link stands. Both calls build
 * a request, send it, read the JSON answer and hand the first error up to the caller. The code
 * returned by creation is what the status call takes. Members that are missing or of the wrong
 * type do not fail a call; they come back as empty text or no size.
 */
#include "core/cloud/browser_links.hpp"

#include <utility>

#include "core/cloud/service_client.hpp"

namespace bc::core::cloud {

using engine::Result;

namespace {

std::string text_member(const engine::Json& object, const char* key) {
  // An answer that is null or an array has no members to look up, so it reads as empty text too.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Result<BrowserLink> create_browser_link(std::string_view ticket, std::string_view filename,
                                        std::uint32_t ttl_days, std::uint64_t size) {
  auto token = read_token(kNoBrowserLinkToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_post(server_base_url() + "/v1/weblink");
  request.token = std::move(*token);
  request.json_body = json_request_body(engine::Json{{"filename", std::string(filename)},
                                                     {"size", size},
                                                     {"ticket", std::string(ticket)},
                                                     {"ttl_days", ttl_days}});
  auto answer = send_request(request, "could not reach the gateway");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Refusals are read here, so the service's own message can reach the user.
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return BrowserLink{text_member(*value, "code"), text_member(*value, "url")};
}

Result<BrowserLinkStatus> browser_link_status(std::string_view code) {
  auto request = api_request(
      "GET", server_base_url() + "/v1/weblink/" + percent_encode_segment(code) + "/status");
  // Makes a refusal fail in send_request with the gateway text, before the body is read.
  request.error_status = ErrorStatus::failure;
  request.timeout = kBrowserLinkStatusTimeout;
  auto answer = send_request(request, kGatewayUncheckable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_json_body(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  BrowserLinkStatus status;
  status.status = text_member(*value, "status");
  if (value->is_object()) {
    if (const auto it = value->find("size"); it != value->end()) {
      // A size of -1 fails both branches as negative and 2.5 as a fraction, so size stays unset.
      if (it->is_number_unsigned()) {
        status.size = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        status.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  return status;
}

}  // namespace bc::core::cloud
