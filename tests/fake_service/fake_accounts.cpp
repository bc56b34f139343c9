// The account side of the fake service: phone enrolment, accounts entered by signed statements,
// handles, invitations, own devices and contacts between accounts.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "tests/fake_service/fake_service.hpp"

namespace bc::tests {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seconds by which issued_at may differ from the service clock in either direction, with both ends
// accepted: at clock 10000, stamps from 9400 to 10600 pass in fresh().
constexpr std::int64_t kStatementWindow = 600;
// Seconds from issuing an invitation to its expires_at. Join refuses once the clock reaches that
// value, so an invitation made at 1000 works at 1299 and not at 1300.
constexpr std::int64_t kInviteLifetime = 300;
// Thirty days in seconds, 2592000, added to a contact request's created_at to give the expires_at
// that the request list reports.
constexpr std::int64_t kRequestLifetime = 30 * 24 * 3600;

// Uses the clock set in the state when there is one, so a test can move time without waiting;
// otherwise wall time in seconds. Every time in these routes comes from here, which keeps stamps
// and expiry checks on one clock.
std::int64_t now_of(const FakeState& s) {
  return s.now ? s.now() : static_cast<std::int64_t>(std::time(nullptr));
}

// Only fills in the response. The handler runs on afterwards, so each caller must return right
// after it or a later answer would replace the refusal.
void refuse(httplib::Response& res, int status, const std::string& message) {
  answer_json(res, status, {{"message", message}});
}

// `bytes` is the decoded length, so 32 asks for 64 characters. Upper case is refused because ids
// and nonces are compared as plain strings: one value must have a single spelling.
bool lower_hex(const std::string& text, std::size_t bytes) {
  if (text.size() != bytes * 2) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result of the conversion is not looked at, so callers must have passed the text through
// lower_hex first, as signature_valid does.
std::vector<unsigned char> from_hex(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 2);
  sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, nullptr, nullptr);
  return out;
}

// Checks a detached Ed25519 signature. The key is the hex id itself: an account_id or device_id is
// the public key, so no key lookup is needed.
bool signature_valid(const std::string& sig_hex, const std::string& key_hex,
                     const std::string& statement) {
  // The library call reads exactly 64 signature bytes and 32 key bytes whatever the vectors hold,
  // so both lengths must be settled before decoding.
  if (!lower_hex(sig_hex, 64) || !lower_hex(key_hex, 32)) return false;
  const auto sig = from_hex(sig_hex);
  const auto key = from_hex(key_hex);
  return crypto_sign_verify_detached(sig.data(),
                                     reinterpret_cast<const unsigned char*>(statement.data()),
                                     statement.size(), key.data()) == 0;
}

// Allows 3 to 32 characters from a-z, 0-9, '_' and '-', starting with a letter or digit: "a_b"
// passes, "_ab" and "Abc" do not. The length test also comes first so that h[0] exists.
bool handle_shape(const std::string& h) {
  if (h.size() < 3 || h.size() > 32) return false;
  const auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!first(h[0])) return false;
  return std::all_of(h.begin() + 1, h.end(),
                     [&](char c) { return first(c) || c == '_' || c == '-'; });
}

json device_json(const FakeDevice& d) {
  return {{"device_id", d.device_id}, {"name", d.name}, {"created_at", d.created_at}};
}

json profile_json(const FakeAccount& a) {
  // Starting from an explicit array makes an account without devices answer [] instead of null.
  json devices = json::array();
  for (const auto& d : a.devices) devices.push_back(device_json(d));
  return {{"account_id", a.id}, {"handle", a.handle}, {"devices", devices}};
}

// Scans every account's device list. The first match is enough because place_device takes a device
// out of all other accounts before adding it. The pointer refers to the stored account, so writes
// through it change the state.
FakeAccount* account_of_device(FakeState& s, const std::string& device) {
  for (auto& [id, account] : s.accounts) {
    for (const auto& d : account.devices) {
      if (d.device_id == device) return &account;
    }
  }
  return nullptr;
}

// Exact comparison with no case folding, which is enough because handle_shape admits lower case
// only. One match at most is expected: create and the handle change both call this before storing
// a handle.
FakeAccount* account_by_handle(FakeState& s, const std::string& handle) {
  for (auto& [id, account] : s.accounts) {
    if (account.handle == handle) return &account;
  }
  return nullptr;
}

// The caller's account, or a 404 answered.
FakeAccount* own_account(FakeState& s, const Call& call, httplib::Response& res) {
  // Dereferences call.device, so it belongs only in routes where a device is present; the callers
  // here are all registered with `true`. On null the response is already written and the caller
  // just returns.
  FakeAccount* account = account_of_device(s, *call.device);
  if (account == nullptr) refuse(res, 404, "this device is not in an account");
  return account;
}

// Makes a token from 16 random bytes and maps it to the device. Existing tokens of the device are
// kept, so one device can hold several at once.
std::string issue(FakeState& s, const std::string& device) {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // 32 hex digits for 16 bytes plus the terminating zero that sodium_bin2hex writes.
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  std::string token = std::string("fake-account-token-") + hex;
  s.tokens[token] = device;
  return token;
}

// Puts the device into the account (leaving any other account), with its name.
void place_device(FakeState& s, FakeAccount& account, const std::string& device,
                  const std::string& name) {
  for (auto& [id, other] : s.accounts) {
    // The target account is skipped by address so that a device already in it keeps its entry, and
    // with it created_at, for the rename below.
    if (&other == &account) continue;
    std::erase_if(other.devices, [&](const FakeDevice& d) { return d.device_id == device; });
  }
  // Already a member: only the name changes, and there is no second entry. The device-name route
  // relies on this branch.
  for (auto& d : account.devices) {
    if (d.device_id == device) {
      d.name = name;
      return;
    }
  }
  account.devices.push_back({device, name, now_of(s)});
}

// Reads a signed statement body: exactly `keys` in this order, strings but issued_at.
// Answers 400 and gives none when the body is not that.
std::optional<ordered_json> signed_body(const httplib::Request& req,
                                        const std::vector<std::string>& keys,
                                        httplib::Response& res) {
  // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
  // object and so gets the 400 below. The ordered type keeps the fields as they were sent; plain
  // json would sort them and hide a wrong order.
  const ordered_json body = ordered_json::parse(req.body, nullptr, false);
  // Equal sizes also keep keys[i] within bounds in the loop below.
  if (!body.is_object() || body.size() != keys.size()) {
    refuse(res, 400, "the statement does not have the expected fields");
    return std::nullopt;
  }
  std::size_t i = 0;
  for (const auto& [key, value] : body.items()) {
    if (key != keys[i]) {
      refuse(res, 400, "the statement's fields are not in record order");
      return std::nullopt;
    }
    // A negative or fractional issued_at is refused here. Later code reads issued_at as uint64 and
    // the other fields as strings without checking again, so these types are what keeps those
    // reads from throwing.
    const bool ok = key == "issued_at" ? value.is_number_unsigned() : value.is_string();
    if (!ok) {
      refuse(res, 400, "field " + key + " has the wrong type");
      return std::nullopt;
    }
    ++i;
  }
  return body;
}

// Builds the text the signatures cover: a first line with the operation, then one value per line,
// with no newline at the end. For "join" it is "brindlecove/account/join/1", then invite,
// device_id, device_name, nonce and issued_at in decimal. Because the operation is part of the
// text, a signature made for join does not verify for recover. Order and separators must match the
// signing side byte for byte.
std::string statement(const std::string& op, const ordered_json& body,
                      const std::vector<std::string>& fields) {
  std::string out = "brindlecove/account/" + op + "/1";
  for (const auto& f : fields) {
    out += '\n';
    out += f == "issued_at" ? std::to_string(body[f].get<std::uint64_t>())
                            : body[f].get<std::string>();
  }
  return out;
}

// Nonce and time checks shared by the three statements; answers and gives false on a refusal.
bool fresh(FakeState& s, const ordered_json& body, httplib::Response& res) {
  const auto at = static_cast<std::int64_t>(body["issued_at"].get<std::uint64_t>());
  // The time is checked before the nonce is stored, so a statement refused for its age does not
  // use up its nonce.
  if (std::llabs(at - now_of(s)) > kStatementWindow) {
    refuse(res, 400, "the statement is too old or from the future");
    return false;
  }
  const std::string nonce = body["nonce"].get<std::string>();
  // insert() both tests and records: `second` is false when the nonce was seen before. A malformed
  // nonce stops at lower_hex and is never stored, yet gets the same 409.
  if (!lower_hex(nonce, 16) || !s.used_nonces.insert(nonce).second) {
    refuse(res, 409, "the statement was already used");
    return false;
  }
  return true;
}

// Needs a body that signed_body has accepted with device_id and device_name among its keys. The
// name must be 1 to 256 bytes, counted in bytes and not in characters.
bool device_fields_valid(const ordered_json& body, httplib::Response& res) {
  const std::string name = body["device_name"].get<std::string>();
  if (!lower_hex(body["device_id"].get<std::string>(), 32) || name.empty() || name.size() > 256) {
    refuse(res, 400, "bad device");
    return false;
  }
  return true;
}

// Shared ending of create, join and recover. Call it after place_device, so that the profile sent
// with the new token already lists the device.
void answer_session(FakeState& s, const FakeAccount& account, const std::string& device,
                    httplib::Response& res) {
  answer_json(res, 200, {{"token", issue(s, device)}, {"profile", profile_json(account)}});
}

std::string random_text(std::size_t n, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // randombytes_uniform gives an index below the alphabet's size, 0 to 9 for the ten digits,
    // without the bias of a plain remainder. The alphabet must not be empty.
    out.push_back(alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))]);
  }
  return out;
}

// One lookup is enough because connect stores each pair in both orders.
bool connected(const FakeState& s, const std::string& a, const std::string& b) {
  return s.connections.contains({a, b});
}

// Stores both orders, so either side can be asked first. Whoever removes a connection must erase
// both as well, as the contact DELETE route does.
void connect(FakeState& s, const std::string& a, const std::string& b) {
  s.connections.insert({a, b});
  s.connections.insert({b, a});
}

// Throws when the body is not an object, the key is missing or the value is not a string. Handlers
// call it without a catch, so the exception leaves the handler.
std::string text_member(const json& body, const char* key) {
  return body.at(key).get<std::string>();
}

}  // namespace

// Registers each route as a handler over the shared FakeState. Routes that read call.device pass
// `true`; those passing `false` work without a known caller. Calling this for several fakes in one
// process is fine, since sodium_init returns 1, not a negative value, when it has already run.
void install_account_routes(FakeService& fake) {
  // Without the library the fake cannot check a signature: nothing it answered would mean anything.
  if (sodium_init() < 0) std::abort();

  // Phone enrolment.
  fake.add_route("POST", "/v1/enroll", false,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const std::string phone = text_member(call.body, "phone");
                   // One code per phone every 60 seconds: a repeat after 59 seconds gets 429,
                   // after 60 it is served. A refused call changes neither the code nor the time,
                   // so retrying does not lengthen the wait.
                   if (const auto it = s.enroll_sent_at.find(phone);
                       it != s.enroll_sent_at.end() && now_of(s) - it->second < 60) {
                     refuse(res, 429, "slow down");
                     return;
                   }
                   // Replaces any earlier code, so only the latest one verifies. The answer does
                   // not carry the code; it is found in s.enroll_codes.
                   s.enroll_codes[phone] = random_text(6, "0123456789");
                   s.enroll_sent_at[phone] = now_of(s);
                   answer_json(res, 200, {{"sent", true}});
                 });
  fake.add_route("POST", "/v1/verify", false,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const std::string phone = text_member(call.body, "phone");
                   const std::string code = text_member(call.body, "code");
                   const std::string device = text_member(call.body, "device_id");
                   const auto it = s.enroll_codes.find(phone);
                   if (it == s.enroll_codes.end() || it->second != code) {
                     refuse(res, 400, "that code is not right");
                     return;
                   }
                   if (!lower_hex(device, 32)) {
                     refuse(res, 400, "bad device");
                     return;
                   }
                   // The code is spent only after both checks pass, so a wrong code or a bad
                   // device id leaves it usable. After this line the same code gets 400.
                   s.enroll_codes.erase(it);
                   // Phone enrolment is kept apart from accounts. The device gets a token, but
                   // own_account still answers 404 until it creates, joins or recovers an account.
                   s.phone_devices[phone].insert(device);
                   answer_json(res, 200, {{"token", issue(s, device)}});
                 });
  fake.add_route("GET", "/v1/mydevices", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   json list = json::array();
                   // Collects the devices of each phone the caller was verified with, the caller
                   // included. A device verified under two phones sees both sets, and ids found in
                   // both appear twice.
                   for (const auto& [phone, devices] : s.phone_devices) {
                     if (!devices.contains(*call.device)) continue;
                     for (const auto& d : devices) list.push_back(d);
                   }
                   answer_json(res, 200, list);
                 });

  // Entering an account.
  fake.add_route(
      "POST", "/v1/account/create", false,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        // Record order: signed_body enforces it and the signed text follows it. The signatures
        // must stay last, since the first six fields are what they sign; adding a field means
        // changing the 6 below too.
        static const std::vector<std::string> kKeys = {"account_id",  "handle",    "device_id",
                                                       "device_name", "nonce",     "issued_at",
                                                       "account_sig", "device_sig"};
        // Reads the raw request, not call.body, because the order of the fields has to be checked.
        auto body = signed_body(call.request, kKeys, res);
        if (!body || !device_fields_valid(*body, res)) return;
        const std::string text = statement("create", *body, {kKeys.begin(), kKeys.begin() + 6});
        const std::string account_id = (*body)["account_id"];
        const std::string device = (*body)["device_id"];
        // Both keys sign the same text: the account key shows control of the new account, the
        // device key shows control of the device being put into it. One signature alone gives 403.
        if (!signature_valid((*body)["account_sig"], account_id, text) ||
            !signature_valid((*body)["device_sig"], device, text)) {
          refuse(res, 403, "the statement's signatures do not verify");
          return;
        }
        const std::string handle = (*body)["handle"];
        if (!handle_shape(handle)) {
          refuse(res, 400, "that handle is not allowed");
          return;
        }
        // Placed after the signature and handle checks, so failing those does not use up the
        // nonce. The conflicts below come after it: retrying with another handle takes a new nonce
        // and so new signatures.
        if (!fresh(s, *body, res)) return;
        if (s.accounts.contains(account_id)) {
          refuse(res, 409, "that account already exists");
          return;
        }
        if (account_by_handle(s, handle) != nullptr) {
          refuse(res, 409, "that handle is already taken");
          return;
        }
        // operator[] creates the account here, so every refusal has to come before this line or a
        // half-filled account would stay in the state.
        FakeAccount& account = s.accounts[account_id];
        account.id = account_id;
        account.handle = handle;
        place_device(s, account, device, (*body)["device_name"]);
        answer_session(s, account, device, res);
      });
  fake.add_route(
      "POST", "/v1/account/join", false,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        // Only the device signs here: the invitation takes the place of the account key's
        // signature. The first five fields form the signed text.
        static const std::vector<std::string> kKeys = {"invite", "device_id", "device_name",
                                                       "nonce",  "issued_at", "device_sig"};
        auto body = signed_body(call.request, kKeys, res);
        if (!body || !device_fields_valid(*body, res)) return;
        const std::string text = statement("join", *body, {kKeys.begin(), kKeys.begin() + 5});
        const std::string device = (*body)["device_id"];
        if (!signature_valid((*body)["device_sig"], device, text)) {
          refuse(res, 403, "the statement's signature does not verify");
          return;
        }
        if (!fresh(s, *body, res)) return;
        const std::string invite = (*body)["invite"];
        // Accepts the long payload or the short code. The payload is stored without the
        // "qzaccount1:" prefix that the invite route puts before it, so the prefixed form does not
        // match.
        auto it = std::find_if(s.invites.begin(), s.invites.end(), [&](const FakeInvite& i) {
          return i.payload == invite || i.code == invite;
        });
        // A filled `joined` makes the invitation single-use. Unknown, expired and used ones share
        // one answer, so the caller cannot tell which it was.
        if (it == s.invites.end() || it->expires_at <= now_of(s) || it->joined) {
          refuse(res, 404, "that invitation is not valid any more");
          return;
        }
        auto account = s.accounts.find(it->account_id);
        if (account == s.accounts.end()) {
          refuse(res, 404, "that account is gone");
          return;
        }
        place_device(s, account->second, device, (*body)["device_name"]);
        // Marks the invitation as used and keeps the device's details for the status route, where
        // the inviting account learns who joined.
        it->joined = FakeDevice{device, (*body)["device_name"], now_of(s)};
        answer_session(s, account->second, device, res);
      });
  fake.add_route(
      "POST", "/v1/account/recover", false,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        // The first five fields are signed by both keys. No invitation is involved: the account
        // key's signature is what lets the device in.
        static const std::vector<std::string> kKeys = {"account_id", "device_id", "device_name",
                                                       "nonce",      "issued_at", "account_sig",
                                                       "device_sig"};
        auto body = signed_body(call.request, kKeys, res);
        if (!body || !device_fields_valid(*body, res)) return;
        const std::string text = statement("recover", *body, {kKeys.begin(), kKeys.begin() + 5});
        const std::string account_id = (*body)["account_id"];
        const std::string device = (*body)["device_id"];
        if (!signature_valid((*body)["account_sig"], account_id, text) ||
            !signature_valid((*body)["device_sig"], device, text)) {
          refuse(res, 403, "the statement's signatures do not verify");
          return;
        }
        if (!fresh(s, *body, res)) return;
        auto account = s.accounts.find(account_id);
        if (account == s.accounts.end()) {
          refuse(res, 404, "no account has that key");
          return;
        }
        // Adds the device beside those already in the account; recovery removes none of them and
        // their tokens keep working.
        place_device(s, account->second, device, (*body)["device_name"]);
        answer_session(s, account->second, device, res);
      });

  // Handles and the profile.
  fake.add_route("GET", "/v1/handles/([^/]+)", false,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   // 200 means taken and 404 means no account uses it. The shape is not checked
                   // here, so a handle that could never be registered also gets 404.
                   if (account_by_handle(s, call.captures[1].str()) != nullptr) {
                     answer_json(res, 200, {{"taken", true}});
                   } else {
                     refuse(res, 404, "no such handle");
                   }
                 });
  fake.add_route("POST", "/v1/account/handle", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   const std::string handle = text_member(call.body, "handle");
                   if (!handle_shape(handle)) {
                     refuse(res, 400, "that handle is not allowed");
                     return;
                   }
                   // Sending one's current handle again succeeds because a match on the caller's
                   // own account is not a conflict. Connections and requests are keyed by account
                   // id, so they survive a change of handle.
                   if (FakeAccount* other = account_by_handle(s, handle);
                       other != nullptr && other != account) {
                     refuse(res, 409, "that handle is already taken");
                     return;
                   }
                   account->handle = handle;
                   answer_json(res, 200, profile_json(*account));
                 });
  fake.add_route("GET", "/v1/account", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   if (FakeAccount* account = own_account(s, call, res))
                     answer_json(res, 200, profile_json(*account));
                 });
  fake.add_route("POST", "/v1/account/device-name", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   const std::string name = text_member(call.body, "device_name");
                   if (name.empty() || name.size() > 256) {
                     refuse(res, 400, "bad device name");
                     return;
                   }
                   // own_account found the device in this account, so place_device takes its
                   // rename branch and created_at stays as it was.
                   place_device(s, *account, *call.device, name);
                   answer_json(res, 200, profile_json(*account));
                 });
  fake.add_route(
      "DELETE", "/v1/account/devices/([^/]+)", true,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        FakeAccount* account = own_account(s, call, res);
        if (account == nullptr) return;
        const std::string device = call.captures[1].str();
        // Searches only the caller's account, so a device of another account gives 404. The caller
        // may name its own device, and then loses its token too.
        const auto removed = std::erase_if(
            account->devices, [&](const FakeDevice& d) { return d.device_id == device; });
        // Has to return before the tokens are erased; otherwise naming a foreign device would end
        // that device's sessions.
        if (removed == 0) {
          refuse(res, 404, "that device is not in your account");
          return;
        }
        // The removed device's tokens stop working.
        std::erase_if(s.tokens, [&](const auto& entry) { return entry.second == device; });
        answer_json(res, 200, {{"removed", true}});
      });

  // Invitations.
  fake.add_route("POST", "/v1/account/invite", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   // An empty object is enough; its contents are not read.
                   if (!call.body.is_object()) {
                     refuse(res, 400, "expected an object");
                     return;
                   }
                   FakeInvite invite;
                   invite.account_id = account->id;
                   // 40 characters from 32 symbols give 200 random bits.
                   invite.payload = random_text(40, "abcdefghijklmnopqrstuvwxyz234567");
                   // The short form has 8 characters from 32 symbols, 40 bits. The alphabet leaves
                   // out I, O, 0 and 1, which are easily mistaken for one another.
                   invite.code = random_text(8, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
                   invite.expires_at = now_of(s) + kInviteLifetime;
                   s.invites.push_back(invite);
                   answer_json(res, 200,
                               {{"payload", "qzaccount1:" + invite.payload},
                                {"code", invite.code},
                                {"expires_at", invite.expires_at}});
                 });
  fake.add_route(
      "POST", "/v1/account/invite/status", true,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        FakeAccount* account = own_account(s, call, res);
        if (account == nullptr) return;
        const std::string invite = text_member(call.body, "invite");
        auto it = std::find_if(s.invites.begin(), s.invites.end(), [&](const FakeInvite& i) {
          // The account condition limits the answer to the caller's own invitations; one from
          // another account looks unknown. Expiry is not tested, so the result of a join can still
          // be read afterwards.
          return (i.payload == invite || i.code == invite) && i.account_id == account->id;
        });
        if (it == s.invites.end()) {
          refuse(res, 404, "no such invitation");
          return;
        }
        // `joined` is null until a device has used the invitation, then holds that device.
        answer_json(res, 200, {{"joined", it->joined ? device_json(*it->joined) : json(nullptr)}});
      });

  // Contacts between accounts.
  fake.add_route("GET", "/v1/contacts", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   json list = json::array();
                   for (const auto& [id, other] : s.accounts) {
                     // The caller's own account does not turn up, since a contact request to one's
                     // own handle is refused.
                     if (connected(s, account->id, id)) list.push_back(profile_json(other));
                   }
                   answer_json(res, 200, list);
                 });
  fake.add_route(
      "POST", "/v1/contacts", true, [](FakeState& s, const Call& call, httplib::Response& res) {
        FakeAccount* account = own_account(s, call, res);
        if (account == nullptr) return;
        FakeAccount* other = account_by_handle(s, text_member(call.body, "handle"));
        if (other == nullptr) {
          refuse(res, 404, "no one uses that handle");
          return;
        }
        if (other == account) {
          refuse(res, 400, "that is your own handle");
          return;
        }
        // No request is searched for or created, so the answer carries 0 in place of a request's
        // id.
        if (connected(s, account->id, other->id)) {
          answer_json(res, 200, {{"id", 0}, {"status", "accepted"}});
          return;
        }
        // A request the other side already sent is answered by this one.
        for (auto& [id, r] : s.contact_requests) {
          // If A has asked B and B then posts A's handle, A's request becomes accepted and both
          // are connected, with no second request stored.
          if (r.status == "pending" && r.from_account == other->id && r.to_account == account->id) {
            r.status = "accepted";
            connect(s, account->id, other->id);
            answer_json(res, 200, {{"id", id}, {"status", "accepted"}});
            return;
          }
          // Asking again returns the existing request's id. A declined or accepted request matches
          // neither branch, so a new request can follow a refusal or a removed contact.
          if (r.from_account == account->id && r.to_account == other->id &&
              (r.status == "pending" || r.status == "blocked")) {
            // Blocked requests look pending to the sender.
            answer_json(res, 200, {{"id", id}, {"status", "pending"}});
            return;
          }
        }
        FakeContactRequest r;
        // status is not set here: the record keeps the default from FakeContactRequest, and the
        // routes that list and decide requests look for "pending".
        r.id = s.next_request_id++;
        r.from_account = account->id;
        r.to_account = other->id;
        r.created_at = now_of(s);
        r.expires_at = r.created_at + kRequestLifetime;
        s.contact_requests[r.id] = r;
        answer_json(res, 200, {{"id", r.id}, {"status", "pending"}});
      });
  fake.add_route("GET", "/v1/contact-requests", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   json list = json::array();
                   for (const auto& [id, r] : s.contact_requests) {
                     if (r.status != "pending") continue;
                     // Requests have two sides: the caller is either the addressee or, by the next
                     // test, the sender. The profile shown is that of the opposite side.
                     const bool incoming = r.to_account == account->id;
                     if (!incoming && r.from_account != account->id) continue;
                     const auto other = s.accounts.find(incoming ? r.from_account : r.to_account);
                     if (other == s.accounts.end()) continue;
                     list.push_back({{"id", id},
                                     {"direction", incoming ? "incoming" : "outgoing"},
                                     {"status", r.status},
                                     {"profile", profile_json(other->second)},
                                     {"created_at", r.created_at},
                                     {"expires_at", r.expires_at}});
                   }
                   answer_json(res, 200, list);
                 });
  fake.add_route("POST", "/v1/contact-requests/(-?[0-9]+)/decision", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   FakeAccount* account = own_account(s, call, res);
                   if (account == nullptr) return;
                   const auto it = s.contact_requests.find(std::stoll(call.captures[1].str()));
                   // Only the addressed account may decide; another account learns nothing of the
                   // request.
                   if (it == s.contact_requests.end() || it->second.to_account != account->id) {
                     refuse(res, 404, "no such request");
                     return;
                   }
                   const std::string decision = text_member(call.body, "decision");
                   static const std::map<std::string, std::string> kStatus = {
                       {"accept", "accepted"}, {"decline", "declined"}, {"block", "blocked"}};
                   // Maps the verb sent to the status stored, "accept" to "accepted". An unknown
                   // verb gives 400 even when the request has already been answered.
                   const auto status = kStatus.find(decision);
                   if (status == kStatus.end()) {
                     refuse(res, 400, "bad decision");
                     return;
                   }
                   // A request is decided once. Without this test a declined or blocked request
                   // could later be turned into a connection.
                   if (it->second.status != "pending") {
                     refuse(res, 409, "that request was already answered");
                     return;
                   }
                   it->second.status = status->second;
                   if (decision == "accept")
                     connect(s, it->second.from_account, it->second.to_account);
                   answer_json(res, 200, {{"status", status->second}});
                 });
  fake.add_route("DELETE", "/v1/contacts/([^/]+)", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const std::string other = call.captures[1].str();
                   // Noted before anything is looked up, so the list also holds ids that were not
                   // contacts and calls from devices without an account.
                   s.removed_contacts.push_back(other);
                   // Uses account_of_device directly, since own_account would answer 404 and here
                   // the reply is 204 in each case. The path segment is an account id, not a
                   // handle, and both stored orders are erased.
                   if (FakeAccount* account = account_of_device(s, *call.device)) {
                     s.connections.erase({account->id, other});
                     s.connections.erase({other, account->id});
                   }
                   res.status = 204;
                 });
}

}  // namespace bc::tests
