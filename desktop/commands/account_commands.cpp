/*
 * Turns the page's contact, account, phone-enrolment and plan commands into calls on the core, and
 * turns what comes back into the JSON text the page receives. Bodies read their arguments by
 * position; those that can reject hand the core's error to failed(), and the rest of the path ends
 * in dump() or in a literal such as true, null or a bare number. Nothing is remembered here
 * between commands and the Context goes unused, so lasting state sits behind the core calls. The
 * choice between ordered and plain nlohmann JSON decides the key order the page sees.
 */
#include "desktop/commands/account_commands.hpp"

#include <utility>

#include "core/account/account_ops.hpp"
#include "core/cloud/account_state.hpp"
#include "core/cloud/enrolment.hpp"
#include "core/cloud/features.hpp"
#include "core/cloud/server_contacts.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/settings.hpp"
#include "core/ops/shell_ops.hpp"
#include "core/pairing/pairing_code.hpp"
#include "desktop/commands/body_answers.hpp"

namespace bc::desktop::commands {

using core::engine::Result;

namespace {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// Common ending for join, fetch, recover and handle change, which keeps the four answers in one
// shape. It takes a non-const reference, so a caller has to store the result in a named variable
// first; a temporary would not bind.
BodyResult profile_answer(Result<core::cloud::AccountProfile>& profile) {
  if (!profile) return failed(profile);
  return dump(core::cloud::account_profile_json(*profile));
}

}  // namespace

BodyResult contact_add(Context&, const Args& args) {
  auto contact = core::ops::add_contact(args.text(0), args.text(1));
  if (!contact) return failed(contact);
  return dump(core::contacts::write_contact_json(*contact));
}

BodyResult contact_list(Context&, const Args&) {
  auto contacts = core::ops::list_all_contacts();
  if (!contacts) return failed(contacts);
  Ordered list = Ordered::array();
  for (const auto& contact : *contacts) list.push_back(core::contacts::write_contact_json(contact));
  return dump(list);
}

BodyResult contact_set_nickname(Context&, const Args& args) {
  const auto nickname = args.optional_text(1);
  // A missing nickname becomes nullopt, which clears the nickname so that the contact shows its
  // own name again. The core takes a view, so the text stays in a local until the call returns.
  auto changed = core::ops::set_contact_nickname(
      args.i64(0), nickname ? std::optional<std::string_view>(*nickname) : std::nullopt);
  // Two different negatives: a failed result rejects the command, while a successful false is an
  // ordinary answer, as for an id that matches no contact.
  if (!changed) return failed(changed);
  return std::string(*changed ? "true" : "false");
}

BodyResult contact_add_handle(Context&, const Args& args) {
  auto count = core::cloud::add_contact_by_handle(args.text(0));
  if (!count) return failed(count);
  return std::to_string(*count);
}

BodyResult contact_requests(Context&, const Args&) {
  auto requests = core::cloud::list_contact_requests();
  if (!requests) return failed(requests);
  Ordered list = Ordered::array();
  for (const auto& request : *requests) list.push_back(core::cloud::contact_request_json(request));
  return dump(list);
}

BodyResult contact_decide(Context&, const Args& args) {
  auto decided = core::cloud::decide_contact_request(args.i64(0), args.text(1));
  if (!decided) return failed(decided);
  // Success carries no value, but the answer still has to be JSON, and an empty string would not
  // parse.
  return std::string("null");
}

BodyResult contact_sync(Context&, const Args&) {
  auto count = core::cloud::sync_server_contacts();
  if (!count) return failed(count);
  return std::to_string(*count);
}

BodyResult account_cached(Context&, const Args&) {
  const auto account = core::cloud::cached_account();
  if (!account) return std::string("null");
  Ordered out = Ordered::object();
  out["account_id"] = account->account_id;
  out["handle"] = account->handle;
  return dump(out);
}

BodyResult account_create(Context&, const Args& args) {
  auto created = core::account::create_account(args.text(0));
  if (!created) return failed(created);
  Sorted devices = Sorted::array();
  for (const auto& d : created->profile.devices) {
    devices.push_back({{"created_at", d.created_at}, {"device_id", d.device_id}, {"name", d.name}});
  }
  // nlohmann turns a brace list into an object only if each entry is a pair that starts with a
  // string; one entry of another form would make it an array. The plain json type sorts keys, so
  // reordering these lines does not change the answer.
  Sorted out = {{"profile",
                 {{"account_id", created->profile.account_id},
                  {"devices", devices},
                  {"handle", created->profile.handle}}},
                {"recovery_code", created->recovery_code}};
  return dump(out);
}

BodyResult account_handle_available(Context&, const Args& args) {
  auto free = core::account::handle_available(args.text(0));
  if (!free) return failed(free);
  return std::string(*free ? "true" : "false");
}

BodyResult account_invite(Context&, const Args&) {
  auto invite = core::account::create_account_invite();
  if (!invite) return failed(invite);
  // The picture is drawn from the invite's payload, so it has to come second, and a drawing that
  // fails rejects the whole command.
  auto svg = core::pairing::render_qr_svg(invite->payload);
  if (!svg) return failed(svg);
  Ordered out = Ordered::object();
  out["payload"] = invite->payload;
  out["code"] = invite->code;
  out["expires_at"] = invite->expires_at;
  out["qr_svg"] = std::move(*svg);
  return dump(out);
}

BodyResult account_invite_status(Context&, const Args& args) {
  auto status = core::account::fetch_invite_status(args.text(0));
  if (!status) return failed(status);
  // An invite that nobody has used yet is a normal state and answers null, so the page can tell
  // waiting from a rejection.
  if (!status->joined) return std::string("null");
  return dump(core::cloud::account_device_json(*status->joined));
}

BodyResult account_join(Context&, const Args& args) {
  auto profile = core::account::join_account(args.text(0));
  return profile_answer(profile);
}

BodyResult account_profile(Context&, const Args&) {
  auto profile = core::account::fetch_account_profile();
  return profile_answer(profile);
}

BodyResult account_recover(Context&, const Args& args) {
  auto profile = core::account::recover_account(args.text(0));
  return profile_answer(profile);
}

BodyResult account_recovery_code(Context&, const Args&) {
  const auto code = core::account::current_recovery_code();
  if (!code) return std::string("null");
  // Wrapping the code in a JSON value adds the quotes and any escaping: ABC is answered as "ABC".
  return dump(Ordered(*code));
}

BodyResult account_remove_device(Context&, const Args& args) {
  auto removed = core::account::remove_account_device(args.text(0));
  if (!removed) return failed(removed);
  return std::string("null");
}

BodyResult account_set_handle(Context&, const Args& args) {
  auto profile = core::account::change_handle(args.text(0));
  return profile_answer(profile);
}

BodyResult enroll_start(Context&, const Args& args) {
  auto sent = core::cloud::request_enroll_code(args.text(0));
  if (!sent) return failed(sent);
  return std::string("null");
}

BodyResult enroll_verify(Context&, const Args& args) {
  auto verified = core::cloud::verify_enroll_code(args.text(0), args.text(1));
  if (!verified) return failed(verified);
  return std::string("null");
}

BodyResult enrolled_phone(Context&, const Args&) {
  auto phone = core::engine::get_setting("cloud_phone");
  // A failed read and an unset setting both answer null. The result is tested before the optional
  // inside it, because only a successful result may be dereferenced; the double star below then
  // unwraps both layers.
  if (!phone || !*phone) return std::string("null");
  return dump(Ordered(**phone));
}

BodyResult plan_info(Context&, const Args&) {
  auto plan = core::cloud::fetch_plan();
  if (!plan) return failed(plan);
  return dump(*plan);
}

}  // namespace bc::desktop::commands
