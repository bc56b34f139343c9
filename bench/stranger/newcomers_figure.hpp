// The figures of newcomers a device must still let in, for bc_stranger_bench: each prints its
// lines and returns 0, or 1 when it could not be measured.
#pragma once

#include <filesystem>

namespace bc::bench::stranger {

// A relay of its own on loopback and three devices that use it; `askers` connections of one
// machine through the relay (16 from each of as many fresh keys), each asking for a 100 KB share
// every 2 s; then a device that is no contact receives the share through the relay and a new
// device pairs through it: the time each takes, and how many places the askers kept.
int relayed_newcomers_figure(const std::filesystem::path& root, int askers);

// In a network namespace of its own, `sources` /64s of one /56 (then as many IPv4 addresses)
// each hold one handshake pending on a device that never finishes; meanwhile a contact fetches
// a share of the device's and offers it a file, six times each: how many succeed, and the
// slowest. Needs root.
int pending_handshakes_figure(const std::filesystem::path& root, int sources);

}  // namespace bc::bench::stranger
