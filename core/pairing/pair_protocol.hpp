// The pairing protocol "brindlecove/pair/1": one PairRequest in, one PairReply out, on one
// bidirectional stream of one connection.
//
// Messages are compact JSON objects, members in field order, no white space; an absent reply
// error is written as null. Readers accept members in any order, skip unknown members, refuse a
// repeated or missing member and anything but white space after the value, and also read the
// array of the values in field order (3 for a request, 4 for a reply). Either side reads at most
// PAIR_READ_LIMIT bytes (exactly the limit is read; one byte more is the stream's read error).
//
// request_pairing (the scanning side): refuses to dial this endpoint's own id ("could not reach
// the other device", as for any unreachable device); connects within timings().connect ("the other
// device did not answer (is the QR still on screen?)"; a refused connection is "could not reach the
// other device" around the transport's error; one turned away for room, at the handshake or
// after it, is made again after each of transfer::kBusyRetryPauses and then ends with
// kPairPeerBusyMessage), opens a stream, writes the request and finishes,
// reads the reply within timings().read_reply of the finish ("the other device did not finish
// pairing"), parses it ("bad pairing reply"), closes with code 0 and "paired" (whatever the reply
// says, a refusal or a name the caller then refuses included), and returns the reply with the
// id the connection proved. It stores nothing and judges no name.
//
// serve_pair_request (the showing side), for one connection:
//   - accepts the stream within timings().accept_stream and reads the request within
//     timings().read_request, so a peer that connects and stays silent cannot hold the task
//     ("the requester opened no pairing stream in time", "the requester did not send its pairing
//     request in time"); "bad pairing request" around the reader's error;
//   - decides under PAIRING_CODE's lock (never held across a wait): no code, or a code at or past
//     its expiry (which is then dropped), is the "no pairing code is being shown on that device"
//     refusal; a nonce that is not the secret (lengths first, then a constant-time comparison) is
//     "that pairing code has expired — show a fresh QR" and the code stays on show; the expiry is
//     read on the steady clock;
//   - accepted: stores the requester as a device contact (its own address code when that names
//     the proven id, else the id; the name as sent unless blank, then "Device"), sends one
//     PairedDevice on the code's channel, and answers with the code's name and address code;
//   - writes the reply, finishes, then waits at most timings().close_wait for the requester's
//     close. Failures before the reply end the routine with no answer at all.
// The copied secret and the request's nonce are wiped once compared.
//
// Thread: coroutines on the runtime; several connections are served at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "p2p/address.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::pairing {

using engine::Result;

inline constexpr std::string_view kPairAlpn = "brindlecove/pair/1";
inline constexpr std::size_t PAIR_READ_LIMIT = 16384;
inline constexpr std::string_view kNoCodeShown = "no pairing code is being shown on that device";
inline constexpr std::string_view kCodeExpired =
    "that pairing code has expired \u2014 show a fresh QR";
inline constexpr std::string_view kPairedReason = "paired";
inline constexpr std::string_view kPairPeerBusyMessage =
    "the other device is busy with too many connections — try again shortly";

struct PairRequest {
  std::string name;
  std::string addr;
  std::string nonce;
};

struct PairReply {
  bool ok = false;
  std::string name;
  std::string addr;
  std::optional<std::string> error;
};

std::string write_pair_request_json(const PairRequest& request);
std::string write_pair_reply_json(const PairReply& reply);
Result<PairRequest> read_pair_request_json(std::string_view bytes);
Result<PairReply> read_pair_reply_json(std::string_view bytes);

struct PairTimings {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds read_reply{20'000};
  std::chrono::milliseconds close_wait{10'000};
  std::chrono::milliseconds accept_stream{20'000};
  std::chrono::milliseconds read_request{20'000};
};
PairTimings pair_timings();
namespace pair_testing {
// Tests shorten the waits (nullopt restores the defaults).
void set_timings(std::optional<PairTimings> timings);
}  // namespace pair_testing

struct PairOutcome {
  PairReply reply;
  std::string remote_device_id;
};

asio::awaitable<Result<PairOutcome>> request_pairing(p2p::Endpoint endpoint,
                                                     p2p::PeerAddress answerer,
                                                     PairRequest request);

asio::awaitable<Result<void>> serve_pair_request(p2p::Connection connection);
// The router's routine for PairHandler: serve_pair_request; the connection goes when it returns.
asio::awaitable<Result<void>> serve_pair_connection(p2p::Connection connection);

// Installs serve_pair_connection as the router's pair routine (at start-up, before the first
// get_router).
void install_pair_handler();

}  // namespace bc::core::pairing
