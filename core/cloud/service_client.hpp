// The one HTTP client of the service's API: where the base URL comes from, how a request is built
// and sent, and how an answer becomes a JSON value or an EngineError.
//
// Requests: every call gets a fresh libcurl handle (no connection outlives a call), follows no
// redirect, prints nothing (verbose output would show the authorization header), speaks only
// http and https, and sends no header of its own beyond the client's defaults, the bearer token,
// the content type of a JSON body and, for the drop download's resumption, a range. A request
// either lets error statuses come back as answers (ErrorStatus::answer) or counts a status from 400
// up as a transport failure (ErrorStatus::failure). A transport failure is an EngineError whose
// message is the calling operation's own text and whose cause is the client's description; the
// token never appears in any error text, and a token holding a line break is never sent (it would
// add header lines): the request fails in transport with "the stored token cannot be sent in a
// header".
//
// Time limits: no request waits without one. Every request gives up connecting (name resolution,
// TCP and TLS) after ServiceLimits::connect; a request whose answer is read into memory ends after
// its own `timeout` when it names one, else after ServiceLimits::whole_request; a streamed answer
// (the drop download) has no overall limit, since a large file may take long, but fails once
// fewer than one byte a second has arrived over ServiceLimits::stall (the wait for its head
// included). Either way the failure is a transport failure, with the client's description of the
// time-out as its cause.
//
// Answers: the body is kept up to 10,485,760 bytes; a larger body is drained and marked
// oversized. read_api_response maps a status from 200 to 299 to the body's value (null when the
// body is empty, not one JSON value, or too large) and any other status to the body's "message"
// string, else "the server refused the request (HTTP {status})".
//
// Paths: values that come from outside (codes, ids given as text) go into a path through
// percent_encode_segment, so a value can never add a segment, a query or a fragment.
//
// Thread: blocking; any thread, never an async worker. No state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::cloud {

using engine::Result;

inline constexpr std::size_t kAnswerLimit = 10 * 1024 * 1024;

// BRINDLECOVE_SERVER when set and valid UTF-8, unchanged (an empty value included); otherwise
// the built-in origin (the build setting BRINDLECOVE_SERVICE_ORIGIN).
std::string server_base_url();

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex digits;
// a segment that is "." or ".." has its dots encoded too.
std::string percent_encode_segment(std::string_view value);

struct ServiceLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds whole_request{60'000};
  std::chrono::seconds stall{30};
};
// The limits in force: the defaults above, or what a test set.
ServiceLimits service_limits();
namespace service_testing {
// Tests shorten the limits (nullopt restores the defaults).
void set_limits(std::optional<ServiceLimits> limits);
}  // namespace service_testing

enum class ErrorStatus { answer, failure };

struct ServiceRequest {
  std::string method = "GET";
  std::string url;
  // Sent as "authorization: Bearer {token}" when present (an empty token included).
  std::optional<std::string> token;
  // JSON text sent with "content-type: application/json; charset=utf-8" when present.
  std::optional<std::string> json_body;
  ErrorStatus error_status = ErrorStatus::answer;
  // Limit on the whole request; none: ServiceLimits::whole_request (streamed: the stall limit).
  std::optional<std::chrono::milliseconds> timeout;
  // Sent as "range: {range}" when present (the drop download's resumption).
  std::optional<std::string> range;
};

struct ServiceAnswer {
  long status = 0;
  std::string body;
  bool oversized = false;
};

// A POST for `url` whose error statuses come back as answers; the caller adds token and body.
ServiceRequest api_post(std::string url);
// A GET (or another method) built the same way.
ServiceRequest api_request(std::string method, std::string url);

// Sends the request and waits for the answer. Transport failure: `failure_text` around the
// client's error.
Result<ServiceAnswer> send_request(const ServiceRequest& request, std::string_view failure_text);

// A streamed answer, for bodies that go to disk rather than into memory. `start` is called once,
// when the status and headers of the final answer have arrived and before any body byte (also
// for an empty body); `write` then gets each chunk of the body in order. A failure returned by
// either stops the transfer and becomes the call's result unchanged.
struct AnswerHead {
  long status = 0;
  // The value of the "content-range" header, when the answer has one.
  std::optional<std::string> content_range;
  // The body's length as the answer announces it ("content-length"), when it does.
  std::optional<std::uint64_t> content_length;
};
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual Result<void> start(const AnswerHead& head) = 0;
  virtual Result<void> write(std::string_view chunk) = 0;
};
// Streams one request into `sink`, reading the body in chunks of up to `chunk_size` bytes and
// without a size limit. Failures, in order of where they happen:
//   - before the answer's head arrived (and, with ErrorStatus::failure, a status of 400 or
//     more): `failure_text` around the client's description;
//   - in the sink: the sink's failure;
//   - while the body is read (a cut connection, a body shorter than announced): the client's
//     own description, with no text of the caller's around it.
struct StreamOutcome {
  long status = 0;
};
Result<StreamOutcome> stream_request(const ServiceRequest& request, std::string_view failure_text,
                                     AnswerSink& sink, std::size_t chunk_size);

// A request body built as a key/value object: keys in ascending byte order, two-space pretty
// printing, ": " between key and value.
std::string json_request_body(const engine::Json& body);

// The reading of `cloud_token`: the stored text, or `missing_text` when it is absent or the
// settings cannot be read (that failure is dropped).
Result<std::string> read_token(std::string_view missing_text);

// The body as one JSON value (a repeated key keeps its last value); fails on an oversized,
// empty or unreadable body.
Result<engine::Json> read_json_body(const ServiceAnswer& answer);
Result<engine::Json> read_api_response(const ServiceAnswer& answer);
// The body as one JSON array under the same limit.
Result<std::vector<engine::Json>> read_json_array_body(const ServiceAnswer& answer);

}  // namespace bc::core::cloud
