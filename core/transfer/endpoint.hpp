// The engine's one peer-to-peer endpoint, created on first use and kept for the process.
//
// get_endpoint returns a copy of the handle in ENDPOINT, creating the endpoint through
// create_endpoint when the cell is empty. Concurrent first callers queue in arrival order while
// one creates it; a failed creation leaves the cell empty and the next caller tries afresh.
//
// create_endpoint binds with the identity key (load_identity_key's error is returned unchanged;
// a bind failure is the component's own error text) and the component's defaults: ephemeral
// ports on every interface, no relay and no address lookup unless BRINDLECOVE_RELAYS lists relay
// URLs (separated by spaces or commas, read by the component), and no accepted application
// protocol until the router starts. BRINDLECOVE_BIND_ADDRESSES (comma-separated "ip:port" /
// "[ip]:port") replaces the bind addresses; tests and benchmarks set it to loopback so nothing
// else is bound or advertised. The endpoint knows the devices of the contacts table (contacts and
// own devices, contacts::KnownDevices) as known peers, whose incoming connections strangers
// cannot crowd out. After binding it waits until the endpoint is online (its home
// relay connected) for at most 10 seconds; a wait that runs out is never an error, and with no
// relay configured it ends at once.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/async_once_cell.hpp"
#include "core/engine/error.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::EngineError;
using engine::Result;

extern AsyncOnceCell<p2p::Endpoint, EngineError> ENDPOINT;

asio::awaitable<Result<p2p::Endpoint>> get_endpoint();
asio::awaitable<Result<p2p::Endpoint>> create_endpoint();

// At the program's end: marks the process as closing, then closes the endpoint when one was made,
// so that peers learn at once that this device went (a send to it ends now, not at its idle
// time-out); the close waits at most `limit`. A receive that the close ends is one the app
// closed before it finished (closing_for_exit), not a failure of its own. Blocking.
void close_endpoint_for_exit(std::chrono::milliseconds limit);
bool closing_for_exit();

// The entries of a comma-separated list (bind addresses); blanks around entries and empty
// entries dropped.
std::vector<std::string> parse_address_list(std::string_view text);

// Tests shorten the online wait (nullopt restores the 10 seconds), and the time one address may
// take to answer a handshake (nullopt restores the component's default); both apply to an
// endpoint created afterwards.
namespace endpoint_testing {
void set_online_wait(std::optional<std::chrono::milliseconds> limit);
void set_handshake_timeout(std::optional<std::chrono::milliseconds> limit);
// How long a relay bridge no connection uses stays quiet before it goes back (and the Retry
// token's life with it, which it must not be shorter than); unset, the endpoint's own.
void set_bridge_idle(std::optional<std::chrono::milliseconds> limit);
}  // namespace endpoint_testing

}  // namespace bc::core::transfer
