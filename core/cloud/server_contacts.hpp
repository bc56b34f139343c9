// Contacts and contact requests at the service, and the mirror of the service's contact list in
// the local contacts table. Every call reads `cloud_token` first (absent or unreadable: "create or
// join an account first", nothing sent), except that the checks of the caller's own input come
// before it (the handle rule, the decision word, the account id). Every answer goes through
// read_api_response rules (a refusal is the service's "message", else the generic text); a request
// that cannot be carried out is "could not reach the Brindlecove server" around the client's error.
//
// send_contact_request(handle): POST /v1/contacts {"handle": normalised}; the answer must read as
//   {id i64, status text} ("bad contact request response" around the reading failure).
// add_contact_by_handle(handle): the request; when its status is exactly "accepted", the sync's
//   result; otherwise 0 without a sync.
// list_contact_requests: GET /v1/contact-requests; an array of {id, direction, status, profile,
//   created_at, expires_at}, all required, read whole ("bad contact requests response").
// decide_contact_request(id, decision): decision exactly "accept", "decline" or "block" ("bad
//   contact decision", before the token); POST /v1/contact-requests/{id}/decision; after an
//   accept, the sync (its failure is the result, its count dropped).
// sync_server_contacts: GET /v1/contacts, an array of AccountProfile read whole before anything is
//   stored ("bad contacts response"); each account in turn upserted (the first failure ends the
//   sync, earlier accounts stay), then every account-linked row of an unlisted account pruned.
//   Returns the total number of listed devices.
//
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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/account_records.hpp"
#include "core/cloud/service_client.hpp"
#include "core/engine/error.hpp"

namespace bc::core::cloud {

using engine::Result;

Result<void> remove_server_contact(std::string_view account_id);

struct ContactRequestResult {
  std::int64_t id = 0;
  std::string status;
};

struct ContactRequest {
  std::int64_t id = 0;
  std::string direction;
  std::string status;
  AccountProfile profile;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

Result<ContactRequestResult> send_contact_request(std::string_view handle);
Result<std::uint32_t> add_contact_by_handle(std::string_view handle);
Result<std::vector<ContactRequest>> list_contact_requests();
Result<void> decide_contact_request(std::int64_t id, std::string_view decision);
Result<std::uint32_t> sync_server_contacts();

// The request as the page receives it: id, direction, status, profile, created_at, expires_at.
engine::OrderedJson contact_request_json(const ContactRequest& request);

}  // namespace bc::core::cloud
