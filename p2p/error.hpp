// Errors of the peer-to-peer component.
//
// Every fallible operation returns Result<T>: the value, or an Error carrying a category (so
// callers can branch without parsing text) and an English message meant for logs and for the
// caller to wrap in its own vocabulary. Nothing in this library throws across its interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace bc::p2p {

enum class ErrorCode {
  invalid_argument,   // a malformed id, address or option
  io,                 // a socket call failed
  tls,                // the TLS stack could not be set up
  handshake_failed,   // the QUIC/TLS handshake did not complete
  peer_id_mismatch,   // the server's key is not the id that was dialled
  alpn_refused,       // the peer does not serve the application protocol
  unreachable,        // no address or route to dial, or the lookup of one failed
  no_answer,          // addresses were dialled and none answered within the handshake time-out
  connection_closed,  // the connection ended (locally, by the peer, or by idle timeout)
  stream_reset,       // the peer reset or stopped the stream
  limit_exceeded,     // more data than the caller allowed
  cancelled,          // the caller cancelled the operation
  endpoint_closed,    // the endpoint was shut down
  no_room,            // the peer refused the connection or its handshake: it has no room for
                      // more (kNoRoomCode, or its handshakes in progress); a dial later may get in
};

struct Error {
  ErrorCode code;
  std::string message;

  Error(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace bc::p2p
