#include "core/cloud/server_contacts.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/engine/json.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"
#include "core/signal/device_id.hpp"

#ifndef BRINDLECOVE_SERVICE_ORIGIN
// No real service is configured in this build; ".invalid" never resolves.
#define BRINDLECOVE_SERVICE_ORIGIN "https://service.brindlecove.invalid"
#endif

namespace bc::core::cloud {
namespace {

constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;

struct Answer {
  long status = 0;
  std::string body;
  bool oversized = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t n = size * count;
  if (answer->oversized || answer->body.size() + n > kAnswerLimit) {
    answer->oversized = true;
    answer->body.clear();
  } else {
    answer->body.append(data, n);
  }
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request on a fresh handle; error statuses come back as answers. The client's own error text
// never holds request headers, so the token cannot leak through it.
Result<Answer> send_request(const char* method, const std::string& url, const std::string& token) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return fail(EngineError::context("could not reach the Brindlecove server",
                                     "could not create an HTTP client"));
  }
  const std::string header = "authorization: Bearer " + token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, header.c_str()), curl_slist_free_all);
  Answer answer;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return fail(
        EngineError::context("could not reach the Brindlecove server", std::move(description)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// The answer's JSON value for a 2xx status (null when the body is empty, invalid or too large);
// otherwise the service's refusal.
Result<engine::Json> read_api_response(const Answer& answer) {
  engine::Json body = nullptr;
  if (!answer.oversized && !answer.body.empty()) {
    if (auto parsed = engine::parse_json_last_key_wins(answer.body)) body = std::move(*parsed);
  }
  if (answer.status >= 200 && answer.status <= 299) return body;
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) {
      return fail(EngineError::message(it->get<std::string>()));
    }
  }
  return fail(EngineError::formatted("the server refused the request (HTTP {})",
                                     {std::to_string(answer.status)}));
}

}  // namespace

std::string server_base_url() {
  if (const char* value = std::getenv("BRINDLECOVE_SERVER");
      value != nullptr && engine::is_valid_utf8(value)) {
    return value;
  }
  return BRINDLECOVE_SERVICE_ORIGIN;
}

Result<void> remove_server_contact(std::string_view account_id) {
  auto key = signal::parse_device_id(account_id);
  if (!key) return fail(EngineError::wrap("bad account ID", std::move(key.error())));
  auto token = engine::get_setting("cloud_token");
  if (!token || !*token) return fail("create or join an account first");
  auto answer =
      send_request("DELETE", server_base_url() + "/v1/contacts/" + key->to_hex(), **token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

}  // namespace bc::core::cloud
