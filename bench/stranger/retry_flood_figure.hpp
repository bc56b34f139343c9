// The figures of a household's own traffic while one address replays Retry-token Initials at a
// device, for bc_stranger_bench: prints its lines and returns 0, or 1 when it could not be
// measured.
#pragma once

#include "tests/e2e/device_process.hpp"

namespace bc::bench::stranger {

// `a` and `b` are each other's contacts, each taking offers; the flood goes at `a`, `rate` a
// second, from 127.0.0.2.
int retry_flood_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b, int rate);

}  // namespace bc::bench::stranger
