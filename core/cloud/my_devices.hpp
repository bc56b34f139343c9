// The own devices the service lists under this device's token, stored as device contacts.
//
// sync_my_devices: "enroll this device first" without a cloud_token; GET /v1/mydevices with the
// bearer header, where a transport failure and an error status are both "could not reach the
// server"; the body (at most 10 MiB) must be one JSON array of strings. Entries other than this
// device's own id are numbered from 1 in list order; each that is not already a stored reference
// is stored as the device "My device {n}". Returns how many were stored; a failed store ends the
// call and keeps the ones before it.
//
// Thread: blocking (a service request and database work); for the blocking pool.
#pragma once

#include <cstdint>

#include "core/engine/error.hpp"

namespace bc::core::cloud {

using engine::Result;

Result<std::uint32_t> sync_my_devices();

}  // namespace bc::core::cloud
