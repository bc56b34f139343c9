// The figure of keys that cost nothing spent on a device's relay bridges, for bc_stranger_bench.
#pragma once

#include <filesystem>

namespace bc::bench::stranger {

// A relay of its own on loopback, a device at home there, and `keys` fresh keys from ten
// addresses each sending it one client Initial through the relay; then a ticket holder it never
// met receives, a new own device pairs and a contact it has not heard from since it started
// receives, each only through the relay: the time each takes beside last round's, the bridges
// held, and how long until the strangers' went back once the keys were gone. Devices live under
// `dir`. Returns 0, or 1 when it could not be measured.
int relay_bridges_figure(const std::filesystem::path& dir, int keys);

}  // namespace bc::bench::stranger
