// Profile sync: one profile exchange with every own device at once, storing the names that came
// back different.
//
// sync_device_profiles: lists the device contacts (its error); none gives {0, 0, 0} without
// starting the endpoint or the router; else the endpoint and the router (their errors), this
// device's name through validate_name (its error, before any exchange), then one
// fetch_device_profile task per contact, all at once. Results are taken as tasks end: a failed
// exchange only goes uncounted; a success counts in `reachable`, and a name that differs byte for
// byte from the stored one is stored (rename_device_contact; a changed row counts in `updated`).
// A failure to rename ends the sync with that error at once; the remaining tasks are abandoned.
//
// Thread: a coroutine on the runtime; holds no lock.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"

namespace bc::core::profile {

using engine::Result;

struct ProfileSyncCounts {
  std::uint32_t total = 0;
  std::uint32_t reachable = 0;
  std::uint32_t updated = 0;
};

asio::awaitable<Result<ProfileSyncCounts>> sync_device_profiles();

}  // namespace bc::core::profile
