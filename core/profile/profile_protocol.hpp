// The profile protocol "brindlecove/profile/1": two paired devices tell each other their names,
// one Exchange {"version":1,"name":...} each way on one stream of one connection.
//
// read_exchange_json: both keys required, others ignored; a repeated key, a wrong type, a version
// outside 0..255 (1.0 and -1 included), malformed JSON or trailing text fail. Either side reads at
// most PROFILE_READ_LIMIT bytes (exactly the limit is read).
//
// fetch_device_profile (requesting side): reads the contact's reference (parse_peer_address's
// error, nothing dialled); connects within 8 s ("device did not answer"; "could not reach device"
// around a refused connection); opens the stream within 5 s ("device did not open a profile
// stream"); writes this device's (already validated) name and finishes; reads the answer within
// 8 s ("device did not return its profile"); "device returned a bad profile" around the reader's
// error; "device profile needs a newer Brindlecove" for a version other than 1; validate_name on
// the name; closes with code 0 and "profile refreshed". Returns {stored name, contact id, name}.
//
// serve_profile_request (answering side): only for a requester that is a device contact
// ("profile request came from an unpaired device"); accepts the stream within 8 s and reads the
// request within 8 s ("profile requester did not open a stream", "profile requester did not send
// its name"); "profile requester sent bad data", "unsupported profile version"; validate_name;
// renames the requester's contact (every time); validates this device's own name and answers it.
// A failure writes nothing. The names that arrive are stored as text and never interpreted.
//
// Thread: coroutines on the runtime; several exchanges run at once on the one endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/error.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::profile {

using engine::Result;

inline constexpr std::string_view kProfileAlpn = "brindlecove/profile/1";
inline constexpr std::size_t PROFILE_READ_LIMIT = 4096;
inline constexpr std::string_view kProfileRefreshed = "profile refreshed";

struct Exchange {
  std::uint8_t version = 1;
  std::string name;
};

std::string write_exchange_json(const Exchange& exchange);
Result<Exchange> read_exchange_json(std::string_view bytes);

struct ProfileTimings {
  std::chrono::milliseconds connect{8'000};
  std::chrono::milliseconds open_stream{5'000};
  std::chrono::milliseconds read_answer{8'000};
  std::chrono::milliseconds accept_stream{8'000};
  std::chrono::milliseconds read_request{8'000};
};
ProfileTimings profile_timings();
namespace profile_testing {
void set_timings(std::optional<ProfileTimings> timings);
}  // namespace profile_testing

struct FetchedProfile {
  std::string stored_name;
  std::int64_t contact_id = 0;
  std::string name;
};

asio::awaitable<Result<FetchedProfile>> fetch_device_profile(contacts::Contact contact,
                                                             std::string own_name,
                                                             p2p::Endpoint endpoint);

asio::awaitable<Result<void>> serve_profile_request(p2p::Connection connection);

// Installs serve_profile_request as the router's profile routine (at start-up).
void install_profile_handler();

}  // namespace bc::core::profile
