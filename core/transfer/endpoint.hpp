// The engine's one peer-to-peer endpoint, created on first use and kept for the process.
//
// get_endpoint returns a copy of the handle in ENDPOINT, creating the endpoint through
// create_endpoint when the cell is empty. Concurrent first callers queue in arrival order while
// one creates it; a failed creation leaves the cell empty and the next caller tries afresh.
//
// create_endpoint binds with the identity key (load_identity_key's error is returned unchanged;
// a bind failure is the component's own error text) and the component's defaults: ephemeral
// ports on every interface, no relay and no address lookup unless BRINDLECOVE_RELAYS lists relay
// URLs (comma-separated), and no accepted application protocol until the router starts.
// BRINDLECOVE_BIND_ADDRESSES (comma-separated "ip:port" / "[ip]:port") replaces the bind
// addresses; tests and benchmarks set it to loopback so nothing else is bound or advertised. The
// online wait (at most 10 seconds for a home relay) is never an error; with no relay connection
// to wait for, it ends at once.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/async_once_cell.hpp"
#include "core/engine/error.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::engine {

extern AsyncOnceCell<p2p::Endpoint, EngineError> ENDPOINT;

asio::awaitable<Result<p2p::Endpoint>> get_endpoint();
asio::awaitable<Result<p2p::Endpoint>> create_endpoint();

// The entries of a comma-separated list (relay URLs, bind addresses); blanks around entries and
// empty entries dropped.
std::vector<std::string> parse_relay_list(std::string_view text);

}  // namespace bc::core::engine
