/*
 * Carries out contact operations with the service and mirrors the account's contacts into the
 * local database. Input is checked first, then the token is read, so a bad argument or a missing
 * token ends the call before anything is sent. Except for the removal, answers are read as record
 * values and then decoded field by field into the result types. An accepted request and an accept
 * decision both end in sync_server_contacts, the one place here that writes contacts locally; a
 * removal leaves the local rows to a later sync.
 */
#include "core/cloud/server_contacts.hpp"

#include "core/addressing/device_id.hpp"
#include "core/cloud/account_state.hpp"
#include "core/cloud/service_client.hpp"
#include "core/contacts/account_contacts.hpp"
#include "core/engine/data_dir.hpp"

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

constexpr std::string_view kNoToken = "create or join an account first";
constexpr std::string_view kUnreachable = "could not reach the Brindlecove server";

// Sends the request with the token and reads the answer as a record value.
Result<RecordValue> exchange(ServiceRequest request, std::string token) {
  request.token = std::move(token);
  auto answer = send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_record_answer(*answer);
}

// read_record_fields hands the callback a field's position in the name list, so 0 is "id" and 1 is
// "status". The callback fills result by reference, and an error it returns ends up as this
// function's error.
Result<ContactRequestResult> read_request_result(const RecordValue& value) {
  ContactRequestResult result;
  auto read = read_record_fields(value, {"id", "status"},
                                 [&](std::size_t index, const RecordValue& member) -> Result<void> {
                                   if (index == 0) {
                                     auto id = record_i64(member, "id");
                                     if (!id) return std::unexpected(std::move(id.error()));
                                     result.id = *id;
                                     return {};
                                   }
                                   auto status = record_text(member, "status");
                                   if (!status) return std::unexpected(std::move(status.error()));
                                   result.status = std::move(*status);
                                   return {};
                                 });
  if (!read) return std::unexpected(std::move(read.error()));
  return result;
}

// The positions in the name list drive the switch below, so a field added, removed or moved there
// needs the case labels, kNames and the index tests changed with it.
Result<ContactRequest> read_contact_request(const RecordValue& value) {
  ContactRequest request;
  auto read = read_record_fields(
      value, {"id", "direction", "status", "profile", "created_at", "expires_at"},
      [&](std::size_t index, const RecordValue& member) -> Result<void> {
        switch (index) {
          case 0:
          case 4:
          case 5: {
            // Indexed by field position so that an error names the right field. The case labels
            // let in just 0, 4 and 5, so entries 1 to 3 are not read.
            static constexpr std::string_view kNames[] = {"id", "",           "",
                                                          "",   "created_at", "expires_at"};
            auto n = record_i64(member, kNames[index]);
            if (!n) return std::unexpected(std::move(n.error()));
            (index == 0 ? request.id : index == 4 ? request.created_at : request.expires_at) = *n;
            return {};
          }
          case 3: {
            auto profile = read_account_profile(member);
            if (!profile) return std::unexpected(std::move(profile.error()));
            request.profile = std::move(*profile);
            return {};
          }
          // Positions 1 and 2 arrive here, the direction and the status, both plain texts.
          default: {
            auto text = record_text(member, index == 1 ? "direction" : "status");
            if (!text) return std::unexpected(std::move(text.error()));
            (index == 1 ? request.direction : request.status) = std::move(*text);
            return {};
          }
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return request;
}

}  // namespace

// The id is parsed before the token is read, and the path is built from the parsed key's hex form,
// not from the caller's text.
Result<void> remove_server_contact(std::string_view account_id) {
  auto key = addressing::parse_device_id(account_id);
  if (!key) return fail(EngineError::wrap("bad account ID", std::move(key.error())));
  auto token = read_token(kNoToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("DELETE", server_base_url() + "/v1/contacts/" + key->to_hex());
  request.token = std::move(*token);
  auto answer = send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Read to learn whether the service agreed; the value itself is dropped.
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

Result<ContactRequestResult> send_contact_request(std::string_view handle) {
  auto normalised = normalize_handle(handle);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  auto token = read_token(kNoToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_post(server_base_url() + "/v1/contacts");
  request.json_body = json_request_body(engine::Json{{"handle", *normalised}});
  auto value = exchange(std::move(request), std::move(*token));
  if (!value) return std::unexpected(std::move(value.error()));
  // Decoding errors get the "bad contact request response" context, while errors from the exchange
  // above pass through unchanged.
  auto result = read_request_result(*value);
  if (!result)
    return fail(EngineError::wrap("bad contact request response", std::move(result.error())));
  return result;
}

// Returns 0 when the service answered with a status other than "accepted", since there is no new
// contact to fetch yet. Otherwise the number comes from the full sync and covers the devices of
// all listed accounts, not just those of this handle.
Result<std::uint32_t> add_contact_by_handle(std::string_view handle) {
  auto result = send_contact_request(handle);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->status != "accepted") return 0u;
  return sync_server_contacts();
}

Result<std::vector<ContactRequest>> list_contact_requests() {
  auto token = read_token(kNoToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto value =
      exchange(api_request("GET", server_base_url() + "/v1/contact-requests"), std::move(*token));
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked before the loop, so a non-array answer is reported as an error and not as an empty
  // list.
  if (!value->is_array()) {
    return fail(EngineError::wrap("bad contact requests response",
                                  EngineError::message("expected a JSON array")));
  }
  std::vector<ContactRequest> requests;
  // One unreadable item fails the whole call; no partial list is returned.
  for (const auto& item : value->items) {
    auto request = read_contact_request(item);
    if (!request) {
      return fail(EngineError::wrap("bad contact requests response", std::move(request.error())));
    }
    requests.push_back(std::move(*request));
  }
  return requests;
}

Result<void> decide_contact_request(std::int64_t id, std::string_view decision) {
  // The three accepted words are checked here, before the token is read, so another word sends
  // nothing.
  if (decision != "accept" && decision != "decline" && decision != "block") {
    return fail("bad contact decision");
  }
  auto token = read_token(kNoToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request =
      api_post(server_base_url() + "/v1/contact-requests/" + std::to_string(id) + "/decision");
  request.json_body = json_request_body(engine::Json{{"decision", std::string(decision)}});
  auto value = exchange(std::move(request), std::move(*token));
  if (!value) return std::unexpected(std::move(value.error()));
  // Only an acceptance adds a contact, so the other two decisions skip the sync. An error from the
  // sync reaches the caller after the service has already answered the decision; it does not mean
  // the decision was refused.
  if (decision == "accept") {
    auto synced = sync_server_contacts();
    if (!synced) return std::unexpected(std::move(synced.error()));
  }
  return {};
}

// Works in two phases: every profile is decoded first, then the database is written. An unreadable
// item therefore ends the call before any local row changes, and the prune works from the complete
// list.
Result<std::uint32_t> sync_server_contacts() {
  auto token = read_token(kNoToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto value = exchange(api_request("GET", server_base_url() + "/v1/contacts"), std::move(*token));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) {
    return fail(
        EngineError::wrap("bad contacts response", EngineError::message("expected a JSON array")));
  }
  std::vector<AccountProfile> accounts;
  for (const auto& item : value->items) {
    auto profile = read_account_profile(item);
    if (!profile)
      return fail(EngineError::wrap("bad contacts response", std::move(profile.error())));
    accounts.push_back(std::move(*profile));
  }
  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  // Holds the id of each listed account, including one without devices, so that the prune at the
  // end spares them all.
  std::vector<std::string> keep;
  keep.reserve(accounts.size());
  for (const auto& account : accounts) keep.push_back(account.account_id);
  std::uint32_t count = 0;
  // A failed store returns at once: accounts stored before it stay, and the prune is not reached.
  for (const auto& account : accounts) {
    std::vector<contacts::AccountContactDevice> devices;
    for (const auto& device : account.devices) devices.push_back({device.device_id, device.name});
    auto stored =
        contacts::upsert_account_contacts(*db, account.account_id, account.handle, devices);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Counts listed devices whether or not they were stored before: accounts with 2 and 1 devices
    // give 3 on each sync.
    count += static_cast<std::uint32_t>(account.devices.size());
  }
  // Comes last, once every listed account has been stored, and takes out the accounts the service
  // no longer lists.
  auto pruned = contacts::prune_account_contacts(*db, keep);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return count;
}

// OrderedJson keeps insertion order, so the order of these assignments is the key order in the
// output.
engine::OrderedJson contact_request_json(const ContactRequest& request) {
  engine::OrderedJson out = engine::OrderedJson::object();
  out["id"] = request.id;
  out["direction"] = request.direction;
  out["status"] = request.status;
  out["profile"] = account_profile_json(request.profile);
  out["created_at"] = request.created_at;
  out["expires_at"] = request.expires_at;
  return out;
}

}  // namespace bc::core::cloud
