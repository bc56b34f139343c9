/*
 * Builds the signed statements that tie this device to an account, sends them and the other
 * account requests, and stores what the service answers. Create, join and recover share one path:
 * check the input, take identity, name, nonce and time from this_signer, sign the joined lines,
 * post the body, then save the session. Create and recover also check the key slot before sending
 * and save the key before the session. That session's token is what the later handle, profile,
 * device and invitation calls read back. The first failing step ends a call through its Result,
 * except where an outcome is cast to void.
 */
#include "core/account/account_ops.hpp"

#include <sodium.h>

#include <chrono>

#include "core/addressing/address_code.hpp"
#include "core/cloud/account_state.hpp"
#include "core/cloud/enrolment.hpp"
#include "core/cloud/server_contacts.hpp"
#include "core/cloud/service_client.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::account {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

using cloud::RecordValue;
using engine::OrderedJson;

constexpr std::string_view kUnreachable = "could not reach the Brindlecove server";
constexpr std::string_view kBadAccountResponse = "bad account response";
constexpr std::string_view kBelongsToAnotherAccount =
    "this installation already belongs to a different account";
// Eleven bytes long, so the 43 to 267 byte limits in parse_invite leave 32 to 256 bytes of
// payload.
constexpr std::string_view kInvitePrefix = "qzaccount1:";

// A separator goes in only once something has been written, so nothing trails the last line. An
// empty field in the middle keeps its line ("a", "", "b" gives "a\n\nb"), but an empty first line
// would vanish; callers avoid that by starting with the operation line.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Whole seconds since 1970. A clock set before that gives a negative count, which the cast would
// wrap to a huge number, so it becomes 0.
std::uint64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Sixteen random bytes become 32 hex digits. A fresh nonce keeps two statements apart even when
// all their other fields, the second included, are the same.
std::string new_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex_lower(bytes);
}

// Signs the statement's bytes as they are, without hashing them first. An Ed25519 signature has a
// fixed 64 bytes, so the length output is not asked for, and the hex text has 128 digits.
std::string device_signature(const engine::IdentityKey& identity, std::string_view statement) {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                       identity.secret_key().data());
  return hex_lower(signature);
}

// What every statement needs of this device.
struct Signer {
  // Kept whole because the secret key is needed again after the statement is built.
  engine::IdentityKey identity;
  // The device's public key in hex, so whoever receives the statement can check device_sig from
  // the body alone.
  std::string device_id;
  // The name as check_device_name returned it; statement and body must both use this form, not the
  // raw one.
  std::string device_name;
  std::string nonce;
  // Unix seconds, read once: the statement holds it as decimal text and the body as an integer,
  // and the two must agree.
  std::uint64_t issued_at;
};

// Collects everything local before any request, so a missing identity or a refused device name
// ends the operation without the service hearing of it.
Result<Signer> this_signer() {
  auto identity = engine::load_identity_key();
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto raw_name = engine::this_device_name();
  if (!raw_name) return std::unexpected(std::move(raw_name.error()));
  auto name = cloud::check_device_name(*raw_name);
  if (!name) return std::unexpected(std::move(name.error()));
  // Taken before the next line moves the identity away; reading it afterwards would use a
  // moved-from object.
  std::string id = identity->device_id();
  return Signer{std::move(*identity), std::move(id), std::move(*name), new_nonce(), unix_now()};
}

// POSTs a signed statement and reads the service's AccountAuthResponse.
Result<AccountAuthResponse> post_statement(std::string_view path, const OrderedJson& body) {
  // Shared end of create, join and recover. No token is set on the request: the signatures in the
  // body are what vouch for the sender.
  auto request = cloud::api_post(cloud::server_base_url() + std::string(path));
  // The ordered JSON type writes members in the order they were inserted, so the order of the
  // assignments in each caller is the order on the wire.
  request.json_body = engine::write_json_pretty(body);
  auto answer = cloud::send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = cloud::read_record_answer(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  auto auth = cloud::read_account_auth_response(*value);
  // The reading failure is kept behind the general text, as in "bad account response: missing
  // field `token`".
  if (!auth) return fail(EngineError::wrap(kBadAccountResponse, std::move(auth.error())));
  return auth;
}

// An installation whose account.key holds a key other than `key` (or any key, when `key` is
// none) already belongs to an account; checked before anything is sent.
Result<void> key_slot_free_for(const AccountKey* key) {
  // The result has two layers: a failed read is an error and stops the caller, while a successful
  // read without a key means the slot is free.
  auto stored = read_account_key();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  // Recovery passes its key, so repeating it with the same code is allowed. Creation passes null,
  // since a newly generated key has nothing to match, and then a stored key of whatever value
  // refuses. The seeds are secret, hence the constant-time comparison.
  if (key != nullptr &&
      sodium_memcmp((*stored)->seed().data(), key->seed().data(), key->seed().size()) == 0) {
    return {};
  }
  return fail(kBelongsToAnotherAccount);
}

// Writes the id before the handle. If the second write fails, the new id stays beside whatever
// handle was stored earlier, and the caller gets the error.
Result<void> store_profile_settings(const AccountProfile& profile) {
  auto id = engine::set_setting("account_id", profile.account_id);
  if (!id) return id;
  return engine::set_setting("account_handle", profile.handle);
}

// Reads an AccountProfile answer, stores the account, adopts its devices and syncs the service
// contacts (whose failure is ignored).
Result<AccountProfile> take_profile_answer(const cloud::ServiceAnswer& answer) {
  auto value = cloud::read_record_answer(answer);
  if (!value) return std::unexpected(std::move(value.error()));
  auto profile = cloud::read_account_profile(*value);
  if (!profile) return fail(EngineError::wrap(kBadAccountResponse, std::move(profile.error())));
  // The stored values come from the answer, not from what was asked for, so the settings follow
  // the service when the two differ.
  auto stored = store_profile_settings(*profile);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A failure here is returned although id and handle are already written; the contact sync below
  // it is then not reached.
  auto adopted = cloud::adopt_account_devices(profile->devices);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  (void)cloud::sync_server_contacts();
  return profile;
}

// GET /v1/account with the token.
Result<AccountProfile> get_account(const std::string& token) {
  // Only reads: unlike take_profile_answer it leaves settings and contacts alone, which lets
  // remove_account_device look at the device list without adopting it again.
  auto request = cloud::api_request("GET", cloud::server_base_url() + "/v1/account");
  request.token = token;
  auto answer = cloud::send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = cloud::read_record_answer(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  auto profile = cloud::read_account_profile(*value);
  if (!profile) return fail(EngineError::wrap(kBadAccountResponse, std::move(profile.error())));
  return profile;
}

// The full upper-case mapping of the few non-ASCII letters that become ASCII letters; every other
// non-ASCII character stays non-ASCII under the mapping, so it is kept (and refused) as it is.
std::optional<std::string_view> ascii_upper_of(char32_t c) {
  // One character may yield up to three letters, which counts towards the code length: "abc-def"
  // followed by a sharp s becomes ABCDEFSS, eight letters and so a valid code.
  switch (c) {
    case 0x00DF:
      return "SS";  // sharp s
    case 0x0131:
      return "I";  // dotless i
    case 0x017F:
      return "S";  // long s
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
    case 0xFB06:
      return "ST";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Gives seven lines: the operation line and six fields, with the time in decimal. The caller must
// pass the same values it puts in the body, or the signatures will not match what the service
// rebuilds.
std::string create_statement(std::string_view account_id, std::string_view handle,
                             std::string_view device_id, std::string_view device_name,
                             std::string_view nonce, std::uint64_t issued_at) {
  const std::string at = std::to_string(issued_at);
  return join_lines(
      {"brindlecove/account/create/1", account_id, handle, device_id, device_name, nonce, at});
}

// Last step of create, join and recover. The token goes first, so a failure further on can leave a
// token stored without a matching profile. It does not sync the service contacts, which
// take_profile_answer does.
Result<void> save_account_session(const AccountAuthResponse& answer) {
  auto token = engine::set_setting("cloud_token", answer.token);
  if (!token) return token;
  auto stored = store_profile_settings(answer.profile);
  if (!stored) return stored;
  auto adopted = cloud::adopt_account_devices(answer.profile.devices);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return {};
}

Result<CreatedAccount> create_account(std::string_view handle) {
  auto normalised = cloud::normalize_handle(handle);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  // Asked before a key is generated or a request sent; null means that no stored key is
  // acceptable.
  auto free_slot = key_slot_free_for(nullptr);
  if (!free_slot) return std::unexpected(std::move(free_slot.error()));
  // Lives only in memory until the service has accepted the account, so a refused creation leaves
  // no key behind.
  const AccountKey key = AccountKey::generate();
  auto signer = this_signer();
  if (!signer) return std::unexpected(std::move(signer.error()));
  const std::string account_id = key.account_id();
  // The normalised handle is signed and sent, not the typed one: "  @Ann " goes out as "ann" in
  // both places.
  const std::string statement =
      create_statement(account_id, *normalised, signer->device_id, signer->device_name,
                       signer->nonce, signer->issued_at);
  OrderedJson body = OrderedJson::object();
  body["account_id"] = account_id;
  body["handle"] = *normalised;
  body["device_id"] = signer->device_id;
  body["device_name"] = signer->device_name;
  body["nonce"] = signer->nonce;
  body["issued_at"] = signer->issued_at;
  // Both signatures cover the same text: the account key proves ownership of the account id, the
  // identity key that of the device id.
  body["account_sig"] = hex_lower(key.sign(statement));
  body["device_sig"] = device_signature(signer->identity, statement);
  auto answer = post_statement("/v1/account/create", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Saved ahead of the session because the account now exists and this key is the way back into
  // it. If a settings write fails afterwards, current_recovery_code can still give the code.
  auto saved = save_account_key(key);
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto session = save_account_session(*answer);
  if (!session) return std::unexpected(std::move(session.error()));
  return CreatedAccount{std::move(answer->profile), format_recovery_code(key)};
}

// Makes no key slot check, since joining neither needs nor replaces an account key; an
// installation that still holds an older key can join another account.
Result<AccountProfile> join_account(std::string_view invitation) {
  auto invite = parse_invite(invitation);
  if (!invite) return std::unexpected(std::move(invite.error()));
  auto signer = this_signer();
  if (!signer) return std::unexpected(std::move(signer.error()));
  const std::string at = std::to_string(signer->issued_at);
  // The parsed invitation is signed: a typed "ab12-cd34" appears here and in the body as AB12CD34.
  const std::string statement =
      join_lines({"brindlecove/account/join/1", *invite, signer->device_id, signer->device_name,
                  signer->nonce, at});
  OrderedJson body = OrderedJson::object();
  body["invite"] = *invite;
  body["device_id"] = signer->device_id;
  body["device_name"] = signer->device_name;
  body["nonce"] = signer->nonce;
  body["issued_at"] = signer->issued_at;
  // The joining device has no account key to sign with, so its own signature goes with the
  // invitation and there is no account_sig.
  body["device_sig"] = device_signature(signer->identity, statement);
  auto answer = post_statement("/v1/account/join", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto session = save_account_session(*answer);
  if (!session) return std::unexpected(std::move(session.error()));
  // The profile is moved out only after save_account_session has read the answer.
  return std::move(answer->profile);
}

Result<AccountProfile> recover_account(std::string_view recovery_code) {
  auto key = parse_recovery_code(recovery_code);
  if (!key) return std::unexpected(std::move(key.error()));
  // The code's own key may already be stored, which makes recovery repeatable; a different stored
  // key is refused here.
  auto free_slot = key_slot_free_for(&*key);
  if (!free_slot) return std::unexpected(std::move(free_slot.error()));
  auto signer = this_signer();
  if (!signer) return std::unexpected(std::move(signer.error()));
  // Derived from the key in the recovery code, so the user need not know the account id or handle.
  const std::string account_id = key->account_id();
  const std::string at = std::to_string(signer->issued_at);
  const std::string statement =
      join_lines({"brindlecove/account/recover/1", account_id, signer->device_id,
                  signer->device_name, signer->nonce, at});
  OrderedJson body = OrderedJson::object();
  body["account_id"] = account_id;
  body["device_id"] = signer->device_id;
  body["device_name"] = signer->device_name;
  body["nonce"] = signer->nonce;
  body["issued_at"] = signer->issued_at;
  body["account_sig"] = hex_lower(key->sign(statement));
  body["device_sig"] = device_signature(signer->identity, statement);
  auto answer = post_statement("/v1/account/recover", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Key before session, as in create_account: a failed settings write then still leaves the key on
  // disk.
  auto saved = save_account_key(*key);
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto session = save_account_session(*answer);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::move(answer->profile);
}

Result<bool> handle_available(std::string_view text) {
  auto handle = cloud::normalize_handle(text);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto request = cloud::api_request("GET", cloud::server_base_url() + "/v1/handles/" + *handle);
  auto answer = cloud::send_request(request, "could not check that Brindlecove handle");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // These two statuses are answers to the question, so they are settled before read_api_response,
  // which would turn the 404 into an error.
  if (answer->status == 200) return false;
  if (answer->status == 404) return true;
  auto value = cloud::read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  // Reached by other successful statuses, such as 204; they count as taken, so a handle is called
  // free only on a plain 404.
  return false;
}

Result<AccountProfile> change_handle(std::string_view text) {
  // Checked before the token, so a malformed handle gets its own message even on a device that is
  // not linked.
  auto handle = cloud::normalize_handle(text);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto token = cloud::read_token("this device is not linked to an account");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = cloud::api_post(cloud::server_base_url() + "/v1/account/handle");
  request.token = std::move(*token);
  request.json_body = cloud::json_request_body(engine::Json{{"handle", *handle}});
  auto answer = cloud::send_request(request, "could not change your Brindlecove handle");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return take_profile_answer(*answer);
}

Result<AccountProfile> fetch_account_profile() {
  (void)cloud::publish_device_name();
  // Read after the name has been published, so an unlinked device runs that step too before it
  // gets this error.
  auto token = cloud::read_token("this device is not linked to a Brindlecove account");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = cloud::api_request("GET", cloud::server_base_url() + "/v1/account");
  request.token = std::move(*token);
  auto answer = cloud::send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return take_profile_answer(*answer);
}

Result<void> remove_account_device(std::string_view reference) {
  auto address = addressing::parse_peer_address(reference);
  if (!address) return fail(EngineError::wrap("bad device ID", std::move(address.error())));
  // The canonical hex form serves for the comparison, the URL and the local delete, whatever form
  // the reference was typed in.
  const std::string device_id = address->id.to_hex();
  auto token = engine::get_setting("cloud_token");
  // Without a token there is no account to ask, and the call goes straight to deleting the local
  // rows.
  if (token && *token) {
    auto profile = get_account(**token);
    if (!profile) return std::unexpected(std::move(profile.error()));
    bool listed = false;
    for (const auto& device : profile->devices) listed = listed || device.device_id == device_id;
    if (listed) {
      auto request = cloud::api_request(
          "DELETE", cloud::server_base_url() + "/v1/account/devices/" + device_id);
      request.token = **token;
      auto answer = cloud::send_request(request, kUnreachable);
      if (!answer) return std::unexpected(std::move(answer.error()));
      // Only a refusal matters here; the content of a successful answer is not used.
      auto value = cloud::read_api_response(*answer);
      if (!value) return std::unexpected(std::move(value.error()));
    }
  }
  // Reached when the service steps succeeded or were not needed. An earlier failure has already
  // returned, so the local row is still there for another attempt.
  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  auto deleted = contacts::delete_contact_by_device_id(*db, device_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

Result<std::string> parse_invite(std::string_view text) {
  // White space around the text goes first, so a line break pasted at either end does no harm and
  // does not count towards the length.
  const std::string_view trimmed = engine::trim_white_space(text);
  // The payload becomes one line of the signed join statement: a line break inside it would
  // shift the lines after it, so such a text is no invitation.
  if (trimmed.size() >= 43 && trimmed.size() <= 267 && trimmed.starts_with(kInvitePrefix) &&
      trimmed.find_first_of("\r\n") == std::string_view::npos) {
    // The payload keeps its case and inner spaces; the clean-up below is for typed codes only.
    return std::string(trimmed.substr(kInvitePrefix.size()));
  }
  std::string code;
  std::size_t pos = 0;
  bool readable = true;
  while (pos < trimmed.size()) {
    // Marks where the character begins, because next_scalar moves pos past it and its original
    // bytes may have to be copied.
    const std::size_t start = pos;
    const auto c = engine::next_scalar(trimmed, pos);
    if (!c) {
      readable = false;
      break;
    }
    // Only the plain space and hyphen are dropped. A tab is kept and fails the final check, so
    // "ab12\tcd34" is refused.
    if (*c == U' ' || *c == U'-') continue;
    // ASCII small letters lie 32 above their capitals: 'a' is 97, 'A' is 65.
    if (*c >= U'a' && *c <= U'z') {
      code.push_back(static_cast<char>(*c - 32));
    } else if (auto upper = ascii_upper_of(*c)) {
      code += *upper;
    } else {
      // Digits and capitals pass through here unchanged, and so do characters that cannot belong
      // to a code; those are left for the check after the loop.
      code.append(trimmed.substr(start, pos - start));
    }
  }
  // The length is counted in bytes after mapping. Bytes of a non-ASCII character lie outside both
  // ranges below, as does the underscore in "ab12_cd3", so eight bytes alone are not enough.
  bool valid = readable && code.size() == 8;
  for (const char c : code) valid = valid && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
  if (!valid) return fail("that device code is not valid");
  return code;
}

Result<AccountInvite> create_account_invite() {
  auto token = cloud::read_token("create or join a Brindlecove account first");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = cloud::api_post(cloud::server_base_url() + "/v1/account/invite");
  request.token = std::move(*token);
  request.json_body = "{}";
  auto answer = cloud::send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = cloud::read_record_answer(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  AccountInvite invite;
  // The callback gets each member's position in the name list, and the last argument names the
  // members that may be absent. A missing code therefore leaves invite.code empty, while a code of
  // null is still passed on and refused.
  auto read = cloud::read_record_fields(
      *value, {"payload", "code", "expires_at"},
      [&](std::size_t index, const RecordValue& member) -> Result<void> {
        // Position 2 is the one integer; the string "5" is an error here.
        if (index == 2) {
          auto at = cloud::record_i64(member, "expires_at");
          if (!at) return std::unexpected(std::move(at.error()));
          invite.expires_at = *at;
          return {};
        }
        auto text = cloud::record_text(member, index == 0 ? "payload" : "code");
        if (!text) return std::unexpected(std::move(text.error()));
        (index == 0 ? invite.payload : invite.code) = std::move(*text);
        return {};
      },
      {"code"});
  if (!read) return fail(EngineError::wrap("bad account invitation", std::move(read.error())));
  return invite;
}

// Accepts the payload or the typed code, and sends whichever parse_invite returns.
Result<InviteStatus> fetch_invite_status(std::string_view text) {
  auto token = cloud::read_token("this device is not linked to an account");
  if (!token) return std::unexpected(std::move(token.error()));
  auto invite = parse_invite(text);
  if (!invite) return std::unexpected(std::move(invite.error()));
  auto request = cloud::api_post(cloud::server_base_url() + "/v1/account/invite/status");
  request.token = std::move(*token);
  request.json_body = cloud::json_request_body(engine::Json{{"invite", *invite}});
  auto answer = cloud::send_request(request, kUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = cloud::read_record_answer(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  InviteStatus status;
  auto read =
      cloud::read_record_fields(*value, {"joined"},
                                [&](std::size_t, const RecordValue& member) -> Result<void> {
                                  // Null means the same as an absent member: nobody has joined
                                  // yet.
                                  if (member.is_null()) return {};
                                  auto device = cloud::read_account_device(member);
                                  if (!device) return std::unexpected(std::move(device.error()));
                                  status.joined = std::move(*device);
                                  return {};
                                },
                                {"joined"});
  if (!read) return fail(EngineError::wrap("bad invitation status", std::move(read.error())));
  // Adopts the newcomer as an own device here, through the profile's device list. It comes after
  // the status is complete, so a failed refresh cannot spoil the answer.
  if (status.joined) (void)fetch_account_profile();
  return status;
}

std::optional<std::string> current_recovery_code() {
  auto key = read_account_key();
  // Tests the read itself first, then whether it found a key; the order matters because the second
  // test looks inside the first.
  if (!key || !*key) return std::nullopt;
  return format_recovery_code(**key);
}

}  // namespace bc::core::account
