// Removing a contact on the service: the one service call that the contact removal of the engine
// makes before it deletes local rows.
//
// remove_server_contact(account id):
//   1. reads the id as a public key in the device-id forms (64 lower-case hex, or 52 base32
//      characters in either case; a valid curve point) — "bad account ID" around the parse error,
//      before anything else;
//   2. reads the setting `cloud_token` — absent or unreadable: "create or join an account first",
//      and nothing is sent;
//   3. sends DELETE {base URL}/v1/contacts/{64 lower-case hex} with the header
//      "authorization: Bearer {token}" on a fresh client, following no redirect;
//   4. a transport failure gives "could not reach the Brindlecove server" around the client's
//      error; a status outside 200-299 fails with the answer's "message" text when the body is a
//      JSON object holding a string there, else "the server refused the request (HTTP {status})".
// No local row is touched. The token appears in no error text and no output; a stored token
// holding a line break is not sent at all (it would add header lines) and fails as a transport
// failure.
//
// The request goes through the service client (service_client.hpp).
//
// Thread: blocking; any thread (callers keep it off async workers). No state between calls.
#pragma once

#include <string>
#include <string_view>

#include "core/cloud/service_client.hpp"
#include "core/engine/error.hpp"

namespace bc::core::cloud {

Result<void> remove_server_contact(std::string_view account_id);

}  // namespace bc::core::cloud
