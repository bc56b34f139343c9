// The figure of a device's memory under ticket holders flooding resume lists, for
// bc_stranger_bench: prints its lines and returns 0, or 1 when it could not be measured.
#pragma once

#include <string>

#include "tests/e2e/device_process.hpp"

namespace bc::bench::stranger {

// `a` serves `file_ticket`; `b` receives it while `flooders` connections flood for `hold` s.
int ticket_flood_figure(tests::e2e::DeviceProcess& a, tests::e2e::DeviceProcess& b,
                        const std::string& file_ticket, int flooders, int hold);

}  // namespace bc::bench::stranger
