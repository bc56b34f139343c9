// Entering an account (create, join, recover), handles, the account profile, the account's own
// devices and invitations. Every operation is one blocking call for the blocking pool; nothing is
// retried and nothing stored before a failure is undone.
//
// Statements: lines joined by "\n" (none at the end): the operation line
// ("brindlecove/account/{create,join,recover}/1") then the field values in body order. Bodies
// keep the record order: create {account_id, handle, device_id, device_name, nonce, issued_at,
// account_sig, device_sig}, join {invite, device_id, device_name, nonce, issued_at, device_sig},
// recover {account_id, device_id, device_name, nonce, issued_at, account_sig, device_sig}; every
// value a string but issued_at (an integer). Signatures are Ed25519 over the statement, in hex;
// the nonce is 16 random bytes in hex; none of the three carries a token.
//
// create_account and recover_account look at account.key before they send anything: an
// installation that holds another account's key fails with "this installation already belongs to
// a different account" without asking the service, so the service never makes an account whose
// key would then be thrown away. The key is saved only after the service accepted, then the
// session (`cloud_token`, `account_id`, `account_handle` from the answer, in this order) and the
// account's devices are adopted as own devices. join_account writes no key.
//
// Messages: "could not reach the Brindlecove server" (transport), the service's refusal, "bad
// account response" (around the reading failure); the handle, device-name, invitation and
// recovery-code rules' own texts.
//
// handle_available: GET /v1/handles/{normalised}, no token; 404 free, 200 or any other 2xx taken;
//   "could not check that Brindlecove handle" on a transport failure.
// change_handle: needs `cloud_token` ("this device is not linked to an account"); POST
//   /v1/account/handle; "could not change your Brindlecove handle" on a transport failure; stores
//   the answer's id and handle, adopts its devices, then syncs the service contacts (failure
//   ignored).
// fetch_account_profile: publishes this device's name (outcome ignored), needs `cloud_token`
//   ("this device is not linked to a Brindlecove account"), GET /v1/account, then as change_handle.
// remove_account_device(reference): "bad device ID" unless it reads as a device reference; with a
//   token, GET /v1/account and a DELETE /v1/account/devices/{hex} only when the account lists the
//   device (a failure of either keeps the local rows); then the device's local rows are deleted.
// parse_invite: the payload after "qzaccount1:" when the trimmed text is 43 to 267 bytes with that
//   prefix and no line break (CR or LF) inside; else an 8-character code of A-Z and 0-9 after
//   dropping spaces and hyphens and upper-casing ("that device code is not valid").
// create_account_invite: needs the token ("create or join a Brindlecove account first"); POST
//   /v1/account/invite {}; {payload, code?, expires_at} ("bad account invitation").
// fetch_invite_status(text): needs the token ("this device is not linked to an account") before
//   the text is read; POST /v1/account/invite/status {"invite"}; {"joined": device or null or
//   absent} ("bad invitation status"); a joined device triggers one profile refresh whose outcome
//   is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/account_key.hpp"
#include "core/cloud/account_records.hpp"
#include "core/engine/error.hpp"

namespace bc::core::account {

using engine::Result;

using cloud::AccountAuthResponse;
using cloud::AccountDevice;
using cloud::AccountProfile;

struct CreatedAccount {
  AccountProfile profile;
  std::string recovery_code;
};

struct AccountInvite {
  std::string payload;
  std::string code;
  std::int64_t expires_at = 0;
};

struct InviteStatus {
  std::optional<AccountDevice> joined;
};

Result<CreatedAccount> create_account(std::string_view handle);
Result<AccountProfile> join_account(std::string_view invitation);
Result<AccountProfile> recover_account(std::string_view recovery_code);
Result<void> save_account_session(const AccountAuthResponse& answer);

Result<bool> handle_available(std::string_view text);
Result<AccountProfile> change_handle(std::string_view text);

Result<AccountProfile> fetch_account_profile();
Result<void> remove_account_device(std::string_view reference);

Result<std::string> parse_invite(std::string_view text);
Result<AccountInvite> create_account_invite();
Result<InviteStatus> fetch_invite_status(std::string_view text);

// The recovery code of the key in account.key; none when the key is missing, unreadable or not
// 32 bytes. Read from the key file alone, whatever account the settings cache: after a join into
// another account the key of the earlier one is still the only way back into that one. Never
// fails.
std::optional<std::string> current_recovery_code();

// The statement text of each operation, for tests of what gets signed.
std::string create_statement(std::string_view account_id, std::string_view handle,
                             std::string_view device_id, std::string_view device_name,
                             std::string_view nonce, std::uint64_t issued_at);

}  // namespace bc::core::account
