// The transfer protocol over the peer-to-peer endpoint: blobs Stream and Connection over a QUIC
// connection's bidirectional streams, and the handler the router runs for kTransferProtocolName.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "blobs/provider.hpp"
#include "blobs/stream.hpp"
#include "p2p/connection.hpp"

namespace bc::blobs {

std::unique_ptr<Stream> make_p2p_stream(p2p::Stream stream);
std::unique_ptr<Connection> make_p2p_connection(p2p::Connection connection);

// Serves the connection's streams, one request each, until the peer closes it. For
// p2p::Router::accept(std::string(kTransferProtocolName), ...).
asio::awaitable<p2p::Result<void>> serve_p2p_connection(std::shared_ptr<Provider> provider,
                                                        p2p::Connection connection);

}  // namespace bc::blobs
