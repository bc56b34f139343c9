/*
 * Starts one name exchange per device contact and folds the results into counts and renames. The
 * tasks never touch the contacts table or the counts; they send their outcomes through one
 * channel, and the syncing coroutine alone applies them, so no lock is needed. Whatever can fail
 * for all devices alike, such as the endpoint, the router or this device's own name, is settled
 * before the first task is spawned.
 */
#include "core/profile/profile_sync.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/bounded_channel.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/runtime.hpp"
#include "core/profile/profile_protocol.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::profile {

using engine::fail;
using engine::Result;

namespace {

using Outcome = Result<FetchedProfile>;

// One exchange; its result (or the fact that it ended abnormally) goes to the sync's channel.
asio::awaitable<void> run_fetch(contacts::Contact contact, std::string own_name,
                                p2p::Endpoint endpoint, engine::BoundedSender<Outcome> results) {
  // Stays in place if the exchange throws, so the sync still receives a result for this contact
  // and counts it as not reachable.
  Outcome outcome = fail("the exchange ended abnormally");
  try {
    auto fetching =
        fetch_device_profile(std::move(contact), std::move(own_name), std::move(endpoint));
    outcome = co_await std::move(fetching);
  } catch (const std::exception&) {
  }
  // The result of the send is ignored: when the sync has returned early, nobody is left to take
  // the outcome.
  auto sending = results.send(std::move(outcome));
  (void)co_await std::move(sending);
}

}  // namespace

asio::awaitable<Result<ProfileSyncCounts>> sync_device_profiles() {
  auto db = engine::history_db_path();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto devices = contacts::list_contacts(*db, contacts::kDeviceKind);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  ProfileSyncCounts counts;
  counts.total = static_cast<std::uint32_t>(devices->size());
  // This also guarantees that the channel below has a capacity of at least 1.
  if (devices->empty()) co_return counts;

  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  {
    // Called for its effect and its error only; the handle is not used and is dropped with this
    // scope.
    auto router = co_await transfer::get_router();
    if (!router) co_return std::unexpected(std::move(router.error()));
  }
  auto own = engine::this_device_name();
  if (!own) co_return std::unexpected(std::move(own.error()));
  // fetch_device_profile sends the name as given, so the check is made once here for all the
  // tasks.
  auto own_name = engine::validate_name(*own);
  if (!own_name) co_return std::unexpected(std::move(own_name.error()));

  // One slot per contact, so a task can deliver its single result without waiting for the sync to
  // read.
  auto [sender, receiver] = engine::make_bounded_channel<Outcome>(devices->size());
  for (auto& contact : *devices) {
    engine::spawn(run_fetch(std::move(contact), *own_name, *endpoint, sender));
  }
  // Moving the contacts out did not change the vector's length. The sync's own sender is dropped
  // next; while it lived, receive() could not report that all the tasks had gone.
  const std::size_t expected = devices->size();
  { auto drop = std::move(sender); }

  for (std::size_t seen = 0; seen < expected; ++seen) {
    auto received = co_await receiver.receive();
    if (!received) break;  // every task has reported (or gone)
    Outcome& outcome = *received;
    if (!outcome) continue;
    // With three devices, one silent, one unchanged and one renamed, the counts end as total 3,
    // reachable 2 and updated 1.
    ++counts.reachable;
    if (outcome->name == outcome->stored_name) continue;
    auto path = engine::history_db_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto renamed = contacts::rename_device_contact(*path, outcome->contact_id, outcome->name);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    if (*renamed) ++counts.updated;
  }
  co_return counts;
}

}  // namespace bc::core::profile
