#include "desktop/commands/pairing_commands.hpp"

#include <utility>

#include "core/cloud/enrolment.hpp"
#include "core/cloud/my_devices.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/runtime.hpp"
#include "core/ops/shell_ops.hpp"
#include "core/pairing/scan_code.hpp"
#include "core/profile/profile_sync.hpp"
#include "desktop/commands/body_answers.hpp"
#include "desktop/commands/ui_events.hpp"

namespace bc::desktop::commands {
namespace {

using Ordered = nlohmann::ordered_json;

// Passes each device that paired with one code to the page, in arrival order, until the code's
// channel closes (the code was replaced, stopped or found expired).
asio::awaitable<void> forward_paired_devices(Emitter* emitter,
                                             core::pairing::PairedReceiver events) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return;
    if (emitter) emit_paired_device(*emitter, PairedDevice{next->name, next->device_id});
  }
}

// The profile refresh a rename starts; nothing waits for it.
asio::awaitable<void> refresh_in_background() {
  auto syncing = core::profile::sync_device_profiles();
  (void)co_await std::move(syncing);
}

// The new name goes to the account too (when there is one); nothing waits for it either.
asio::awaitable<void> publish_in_background() {
  auto job = core::engine::run_blocking([] {
    (void)core::cloud::publish_device_name();
    return true;
  });
  (void)co_await std::move(job);
}

}  // namespace

BodyResult set_device_name(Context&, const Args& args) {
  auto stored = core::engine::store_device_name(args.text(0));
  if (!stored) return failed(stored);
  core::engine::spawn(refresh_in_background());
  core::engine::spawn(publish_in_background());
  return std::string("null");
}

BodyResult device_pair(Context&, const Args& args) {
  auto added = core::ops::add_device_contact(args.text(0), args.text(1));
  if (!added) return failed(added);
  return std::string("null");
}

BodyResult my_devices(Context&, const Args&) {
  auto devices = core::ops::list_device_contacts();
  if (!devices) return failed(devices);
  Ordered list = Ordered::array();
  for (const auto& device : *devices) list.push_back(core::contacts::write_contact_json(device));
  return dump(list);
}

BodyResult sync_devices(Context&, const Args&) {
  auto added = core::cloud::sync_my_devices();
  if (!added) return failed(added);
  return std::to_string(*added);
}

BodyResult refresh_device_names(Context&, const Args&) {
  auto counts = core::engine::block_on(core::profile::sync_device_profiles());
  if (!counts) return failed(counts);
  Ordered out;
  out["total"] = counts->total;
  out["reachable"] = counts->reachable;
  out["updated"] = counts->updated;
  return dump(out);
}

BodyResult pair_invite(Context& context, const Args& args) {
  auto prepared = core::engine::block_on(core::pairing::prepare_pairing_code(args.u64(0)));
  if (!prepared) return failed(prepared);
  Ordered out;
  out["payload"] = prepared->shown.invite.payload;
  out["qr_svg"] = prepared->shown.invite.qr_svg;
  out["name"] = prepared->shown.invite.name;
  if (!context.pair)
    return std::unexpected(BodyError(std::string("pairing state is not registered")));
  {
    // One lock for both swaps, PairState's first: an overlapping invite can never leave a code
    // on show that PairState does not hold. The previous invite is released inside the lock;
    // it empties the slot only if the slot still held its own secret.
    std::lock_guard lock(context.pair->mutex);
    core::pairing::put_pairing_code(std::move(prepared->code));
    auto previous = std::exchange(context.pair->invite, std::move(prepared->shown.invite));
    previous.reset();
  }
  core::engine::spawn(forward_paired_devices(context.emitter, std::move(prepared->shown.events)));
  return dump(out);
}

BodyResult pair_scan(Context&, const Args& args) {
  auto name = core::engine::block_on(core::pairing::scan_pairing_code(args.text(0)));
  if (!name) return failed(name);
  return dump(Ordered(*name));
}

BodyResult pair_stop(Context& context, const Args&) {
  if (context.pair) {
    std::lock_guard lock(context.pair->mutex);
    context.pair->invite.reset();
  }
  core::pairing::stop_pairing_code();
  return std::string("null");
}

}  // namespace bc::desktop::commands
