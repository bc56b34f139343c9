// Bodies of the contact, account, phone-enrolment and plan commands.
//
// contact_add / contact_list / contact_set_nickname work on the local contact store (main
// thread); contact_add_handle, contact_requests, contact_decide and contact_sync go through the
// service client; the account commands run the account operations of core/account; the account
// and enrolment results are written in the orders the page expects (profile: account_id, handle,
// devices; account_create: sorted keys at every level; account_invite: payload, code, expires_at,
// qr_svg). account_cached and account_recovery_code never reject; enrolled_phone never fails.
//
// The runtime-task bodies run on the task's own blocking thread (the dispatcher spawns them off
// the main thread), so their service and database work never runs on an async worker.
// No body puts a token into its answer.
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

BodyResult contact_add(Context& context, const Args& args);
BodyResult contact_list(Context& context, const Args& args);
BodyResult contact_set_nickname(Context& context, const Args& args);
BodyResult contact_add_handle(Context& context, const Args& args);
BodyResult contact_requests(Context& context, const Args& args);
BodyResult contact_decide(Context& context, const Args& args);
BodyResult contact_sync(Context& context, const Args& args);

BodyResult account_cached(Context& context, const Args& args);
BodyResult account_create(Context& context, const Args& args);
BodyResult account_handle_available(Context& context, const Args& args);
BodyResult account_invite(Context& context, const Args& args);
BodyResult account_invite_status(Context& context, const Args& args);
BodyResult account_join(Context& context, const Args& args);
BodyResult account_profile(Context& context, const Args& args);
BodyResult account_recover(Context& context, const Args& args);
BodyResult account_recovery_code(Context& context, const Args& args);
BodyResult account_remove_device(Context& context, const Args& args);
BodyResult account_set_handle(Context& context, const Args& args);

BodyResult enroll_start(Context& context, const Args& args);
BodyResult enroll_verify(Context& context, const Args& args);
BodyResult enrolled_phone(Context& context, const Args& args);
BodyResult plan_info(Context& context, const Args& args);

}  // namespace bc::desktop::commands
