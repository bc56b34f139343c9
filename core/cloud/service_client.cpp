/*
 * Builds, sends and reads the service's HTTP requests over libcurl. A caller fills a
 * ServiceRequest, and prepared_handle turns it into a fresh easy handle for send_request, which
 * collects the answer in memory, or for stream_request, which feeds an AnswerSink from libcurl
 * callbacks. A collected answer then goes through read_json_body or read_api_response, which turn
 * status and body into a JSON value or an EngineError. Calls share just the limits override, kept
 * behind its mutex, and libcurl's one-time global initialisation.
 */
#include "core/cloud/service_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"

#ifndef BRINDLECOVE_SERVICE_ORIGIN
// No real service is configured in this build; ".invalid" never resolves.
#define BRINDLECOVE_SERVICE_ORIGIN "https://service.brindlecove.invalid"
#endif

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

// libcurl's write callback for send_request; it may run many times per answer. It returns n even
// when the bytes are dropped, because any other count makes libcurl abort the transfer. A body of
// exactly 10,485,760 bytes is kept; one byte more clears it.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<ServiceAnswer*>(user);
  const std::size_t n = size * count;
  // An oversized body is drained, not refused: it reads as null rather than as a failure.
  if (answer->oversized || answer->body.size() + n > kAnswerLimit) {
    // The flag has to stick: after the clear, a later small chunk would fit again and leave the
    // tail of the body looking like the whole.
    answer->oversized = true;
    answer->body.clear();
    answer->body.shrink_to_fit();
  } else {
    answer->body.append(data, n);
  }
  return n;
}

// Concurrent first callers wait here until the one initialisation is done, so none gets a handle
// from a half-initialised library.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::mutex g_limits_mutex;
std::optional<ServiceLimits> g_limits;  // guarded by g_limits_mutex

}  // namespace

// Hands out a copy taken under the lock, so a request works with one consistent set of limits; a
// later set_limits affects only requests prepared after it.
ServiceLimits service_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits.value_or(ServiceLimits{});
}

namespace service_testing {
void set_limits(std::optional<ServiceLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}
}  // namespace service_testing

std::string server_base_url() {
  // Only an unset variable or invalid UTF-8 falls through to the built-in origin; a set but empty
  // value is returned as it is.
  if (const char* value = std::getenv("BRINDLECOVE_SERVER");
      value != nullptr && engine::is_valid_utf8(value)) {
    return value;
  }
  return BRINDLECOVE_SERVICE_ORIGIN;
}

// Works byte by byte, so a multi-byte character becomes several escapes. For "a/b" the slash is
// 0x2F: the high half gives '2', the low half 15 gives 'F', and the result is "a%2Fb".
std::string percent_encode_segment(std::string_view value) {
  // A segment of dots alone would be removed or climb a level when the client tidies the path.
  if (value == "." || value == "..") return value.size() == 1 ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // With a signed char, a byte from 0x80 up would be negative and the shift below would index
    // before kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

ServiceRequest api_post(std::string url) { return api_request("POST", std::move(url)); }

// Leaves the other fields at their defaults: no token, body, range or own time limit, and error
// statuses returned as answers.
ServiceRequest api_request(std::string method, std::string url) {
  ServiceRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

namespace {

// Chooses the time rule in prepared_handle: a whole answer gets an overall limit, a streamed one
// the stall limit.
enum class Reading { whole, streamed };

// A fresh handle set up for `request`: URL, method, body, headers and the rules every request
// shares (no redirects, no verbose output, http and https only, the time limits). The header list
// must outlive the transfer.
Result<CurlHandle> prepared_handle(const ServiceRequest& request, std::string_view failure_text,
                                   HeaderList& headers, char* error_text, Reading reading) {
  // A stored token with a line break would smuggle further header lines into the request.
  if (request.token && request.token->find_first_of("\r\n") != std::string::npos) {
    return fail(EngineError::context(failure_text, "the stored token cannot be sent in a header"));
  }
  if (request.range && request.range->find_first_of("\r\n") != std::string::npos) {
    return fail(EngineError::context(failure_text, "the range cannot be sent in a header"));
  }
  // Must come before curl_easy_init, which would otherwise run the global initialisation itself,
  // outside the once guard.
  init_curl_once();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return fail(EngineError::context(failure_text, "could not create an HTTP client"));
  }
  // curl_slist_append returns null on failure and leaves the old list intact, so headers still
  // owns it. On success it returns the head, which for a non-empty list is the pointer already
  // held; without the release, reset would free the list it is about to keep.
  const auto add_header = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(grown);
      return true;
    }
    return false;
  };
  if (request.token && !add_header("authorization: Bearer " + *request.token)) {
    return fail(EngineError::context(failure_text, "out of memory"));
  }
  if (request.json_body && !add_header("content-type: application/json; charset=utf-8")) {
    return fail(EngineError::context(failure_text, "out of memory"));
  }
  if (request.range && !add_header("range: " + *request.range)) {
    return fail(EngineError::context(failure_text, "out of memory"));
  }

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    // Replaces only the method word, so a DELETE without a body goes out like a GET with another
    // verb.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json_body) {
    // The explicit size keeps libcurl from measuring the body up to its first zero byte. The text
    // itself is not copied, so the request must stay alive and unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
  } else if (request.method == "POST") {
    // Without explicit empty fields, libcurl would fetch the POST body through its read callback,
    // which reads standard input by default.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Verbose output would print the authorization header.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl writes here during the transfer, so the caller's buffer needs CURL_ERROR_SIZE bytes
  // and must outlive it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const ServiceLimits limits = service_limits();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // A request's own limit wins in both modes. A streamed request without one matches neither
  // branch and so has no overall limit.
  if (request.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  } else if (reading == Reading::whole) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count()));
  }
  if (reading == Reading::streamed) {
    // A download may rightly take hours; one that has stopped moving is given up, and the next
    // attempt resumes where it stopped.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With the defaults, a transfer that stays below 1 byte a second for 30 seconds ends as a
    // time-out. libcurl takes this value in whole seconds, unlike the millisecond options above.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  }
  return curl;
}

// Relies on the caller zeroing the buffer: an empty first byte means libcurl left no detail, and
// the generic text for the code is used.
std::string client_error(CURLcode code, const char* error_text) {
  // The client's error text never holds request headers, so the token cannot leak through it.
  return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
}

}  // namespace

Result<ServiceAnswer> send_request(const ServiceRequest& request, std::string_view failure_text) {
  // The header list and error buffer are declared before the handle, so they are destroyed after
  // it and never leave it with dangling pointers.
  HeaderList headers(nullptr, curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  auto curl = prepared_handle(request, failure_text, headers, error_text, Reading::whole);
  if (!curl) return std::unexpected(std::move(curl.error()));
  CURL* h = curl->get();
  ServiceAnswer answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // Makes libcurl fail the transfer for a status of 400 or more, which then takes the
  // transport-failure path below; a 302 still comes back as an answer.
  if (request.error_status == ErrorStatus::failure) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(h);
  // A connection cut halfway also ends here, so a partial body is never returned as an answer.
  if (code != CURLE_OK) {
    return fail(EngineError::context(failure_text, client_error(code, error_text)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

namespace {

// What the streaming callbacks share with stream_request.
struct Stream {
  CURL* handle = nullptr;
  const ServiceRequest* request = nullptr;
  AnswerSink* sink = nullptr;
  AnswerHead head;
  bool started = false;
  bool refused = false;              // an error status on a "failure" request
  std::optional<EngineError> error;  // the sink's failure

  // Called when the head of an answer is complete; false stops the transfer.
  bool begin() {
    // Reached from the header callback, the body callback and stream_request itself; this guard
    // makes the repeated calls harmless.
    if (started) return true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (request->error_status == ErrorStatus::failure && head.status >= 400) {
      refused = true;
      return false;
    }
    // Set before the sink is called, so start cannot run a second time even when it fails.
    started = true;
    // libcurl reports -1 when the answer announces no length; content_length then stays empty,
    // which keeps "unknown" apart from a length of 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (auto ok = sink->start(head); !ok) {
      error.emplace(std::move(ok.error()));
      return false;
    }
    return true;
  }
};

// Called by libcurl once per header line, including the status line and the blank line that closes
// a head. The data is not zero-terminated, hence the string_view with its length.
std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* stream = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer's headers are forgotten.
    stream->head.content_range.reset();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(stream->handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer, such as a 103 before a 206, also ends in a blank line but must not start
    // the sink. The blank line still holds its line ending, so n is above 0 and returning 0 tells
    // libcurl to abort.
    if (status >= 200 && !stream->begin()) return 0;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, so they are lowered before the comparison.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "content-range") {
    // A colon at the very end is fine: substr at the line's length yields an empty view.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    stream->head.content_range = std::string(value);
  }
  return n;
}

// Normally the header callback has already started the sink, and begin returns at once. A sink
// failure is stored in the stream because the callback can only signal an abort, not its reason.
std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* stream = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  if (!stream->begin()) return 0;
  if (auto ok = stream->sink->write(std::string_view(data, n)); !ok) {
    stream->error.emplace(std::move(ok.error()));
    return 0;
  }
  return n;
}

}  // namespace

Result<StreamOutcome> stream_request(const ServiceRequest& request, std::string_view failure_text,
                                     AnswerSink& sink, std::size_t chunk_size) {
  HeaderList headers(nullptr, curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  auto curl = prepared_handle(request, failure_text, headers, error_text, Reading::streamed);
  if (!curl) return std::unexpected(std::move(curl.error()));
  CURL* h = curl->get();
  Stream stream;
  stream.handle = h;
  stream.request = &request;
  stream.sink = &sink;
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(chunk_size));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &stream);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream);
  const CURLcode code = curl_easy_perform(h);
  // An abort by a callback reaches libcurl as a mere write error, so the recorded sink failure and
  // the refused status are checked before the code; otherwise the real reason would be lost.
  if (stream.error) return fail(std::move(*stream.error));
  if (stream.refused) {
    return fail(EngineError::context(
        failure_text, "the server answered HTTP " + std::to_string(stream.head.status)));
  }
  if (code != CURLE_OK) {
    std::string description = client_error(code, error_text);
    // Once the sink has started, the failure belongs to the body and carries the client's text
    // alone; before that, the caller's text goes around it.
    if (!stream.started) return fail(EngineError::context(failure_text, std::move(description)));
    return fail(EngineError::from_library(std::move(description)));
  }
  // An answer whose head never ended in a blank line the callback saw (should not happen with
  // HTTP/1.x, but costs nothing to cover).
  if (!stream.begin()) {
    if (stream.error) return fail(std::move(*stream.error));
    return fail(EngineError::context(
        failure_text, "the server answered HTTP " + std::to_string(stream.head.status)));
  }
  return StreamOutcome{stream.head.status};
}

std::string json_request_body(const engine::Json& body) {
  return engine::write_json_sorted_pretty(body);
}

// Two layers are tested: the settings read may fail, or succeed without a value. A stored empty
// token passes both and is returned.
Result<std::string> read_token(std::string_view missing_text) {
  auto token = engine::get_setting("cloud_token");
  if (!token || !*token) return fail(missing_text);
  return std::move(**token);
}

Result<engine::Json> read_json_body(const ServiceAnswer& answer) {
  // Checked first because collect_body has emptied the body, and the parser would report invalid
  // JSON instead of the size.
  if (answer.oversized) return fail("the answer was larger than 10 MiB");
  auto parsed = engine::parse_json_last_key_wins(answer.body);
  if (!parsed)
    return fail(EngineError::wrap("the answer was not valid JSON", std::move(parsed.error())));
  return std::move(*parsed);
}

// A body that cannot be read becomes null and its error is dropped, so the status alone decides
// between success and failure. "not json" at 200 gives null, while an HTML page at 500 gives the
// generic text with its number.
Result<engine::Json> read_api_response(const ServiceAnswer& answer) {
  engine::Json body = nullptr;
  if (auto parsed = read_json_body(answer)) body = std::move(*parsed);
  if (answer.status >= 200 && answer.status <= 299) return body;
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) {
      return fail(EngineError::message(it->get<std::string>()));
    }
  }
  return fail(EngineError::formatted("the server refused the request (HTTP {})",
                                     {std::to_string(answer.status)}));
}

// Looks only at the body; the status is left to the caller. Items keep their order and are moved
// out of the parsed array, which is discarded here.
Result<std::vector<engine::Json>> read_json_array_body(const ServiceAnswer& answer) {
  auto value = read_json_body(answer);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) return fail("the answer was not a JSON array");
  std::vector<engine::Json> items;
  items.reserve(value->size());
  for (auto& item : *value) items.push_back(std::move(item));
  return items;
}

}  // namespace bc::core::cloud
