// How a connection to a peer runs, in words for the speed display, and the last one recorded.
//
// describe_connection never fails: "connecting…" without a path, else by the chosen path's
// remote address "relayed ({} ms) — both sides behind strict NATs" ("relayed ({} ms) — this relay
// cannot confirm your public address" while this device's relay confirms none, so that no peer
// could punch towards it whatever NATs lie between; "relayed ({} ms) — looking for a direct path"
// while a punch round is still under way, which a public peer or a NAT on one side only would
// end on a direct path), "direct · LAN ({} ms)" for
// a local IP address (IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7,
// fe80::/10 — an IPv4-mapped IPv6 address counts as IPv6) or "direct · internet ({} ms)", with
// the round-trip time in whole milliseconds rounded down.
//
// record_connection_path stores the description in LAST_CONNECTION_PATH while the service's
// switch "speed_hud" is on (a list that does not name it counts as on) and otherwise leaves the
// previous text in place. LAST_CONNECTION_PATH holds the most recent stored description; it is
// guarded by its own mutex, held for the copy or the replacement only, and never cleared.
// Thread: any; record_connection_path reads the settings store (the cached switch list).
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/connection.hpp"

namespace bc::core::transfer {

struct LastConnectionPath {
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex
};
extern LastConnectionPath LAST_CONNECTION_PATH;

// `public_unconfirmed`: p2p::Endpoint::public_address_unconfirmed() of this device's endpoint.
std::string describe_connection(const p2p::Connection& connection,
                                bool public_unconfirmed = false);
// The description of a list of paths (the first is the chosen one).
std::string describe_paths(const std::vector<p2p::PathInfo>& paths,
                           bool public_unconfirmed = false);
bool is_local_address(const asio::ip::address& address);

// Replaces LAST_CONNECTION_PATH with the connection's description when "speed_hud" is on.
void record_connection_path(const p2p::Connection& connection, bool public_unconfirmed = false);
// Replaces LAST_CONNECTION_PATH with the connection's description, whatever the switch says.
void store_connection_path(const p2p::Connection& connection, bool public_unconfirmed = false);
std::optional<std::string> last_connection_path();

}  // namespace bc::core::transfer
