// Stream and Connection over TCP, for loopback tests, benchmarks and processes on one machine.
// One TCP connection carries exactly one stream.
#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "blobs/stream.hpp"

namespace bc::blobs {

std::unique_ptr<Stream> make_tcp_stream(asio::ip::tcp::socket socket);
asio::awaitable<Result<std::unique_ptr<Stream>>> tcp_connect(asio::ip::tcp::endpoint endpoint);

// A Connection whose single stream is the TCP connection: open_bi (dialling side) or accept_bi
// (accepting side) hands it out once; later calls fail with Errc::closed.
std::unique_ptr<Connection> make_tcp_connection(asio::ip::tcp::socket socket);

}  // namespace bc::blobs
