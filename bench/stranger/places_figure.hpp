// The figures of strangers holding a device's places and of fetchers that never read, for
// bc_stranger_bench: each prints its lines and returns 0, or 1 when it could not be measured.
#pragma once

#include <string>

#include "tests/e2e/device_process.hpp"

namespace bc::bench::stranger {

// While 256 stranger connections that keep a stream open dial `a` (16 fresh keys of 16, from
// one address and then from sixteen), `b` (no contact of `a`'s) receives a 2 MB share of `a`'s
// and a new device (`c`, then `d`) pairs with `a` by its shown code: the time each takes, and
// how many places the strangers held.
int places_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                  tests::e2e::DeviceProcess& c, tests::e2e::DeviceProcess& d);

// `fetchers` connections (16 from each of as many addresses) ask `a` for the whole of a 50 MB
// share and never read: `a`'s memory before, at its peak, and once they went, and the time `b`
// (no contact) takes to receive 10 MB from `a` meanwhile.
int unread_fetchers_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                           int fetchers);

}  // namespace bc::bench::stranger
