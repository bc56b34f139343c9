// The receiving side of the offer protocol: serve_offer, the routine behind the router's
// OfferHandler for "brindlecove/offer/1".
//
// serve_offer(connection), for one connection, in order:
//   1. the sender is the connection's remote id as the handshake proved it (64 lower-case hex),
//      never anything the offer says;
//   2. accepts the one stream the sender opens, within offer_timings().accept_stream;
//   3. reads its half to the end, at most OFFER_READ_LIMIT bytes (exactly the limit is read),
//      within offer_timings().read_offer;
//   4. parses it as one Offer (parse_offer_json: nothing but white space around the object);
//      failure: "bad offer payload" around the reader's error — before the inbox is looked at;
//   5. copies INBOX_REGISTRATION under its lock (never held across a wait). Empty: the answer is
//      "rejected: that device is not accepting files right now" and the offer is dropped (no
//      decision, record or event). Present: decide_incoming_offer(offer, its events, its folder,
//      the sender, inline receive off, the source of the connection's path as offer_source
//      gives it); the answer is "accept" or the rejection text;
//   6. writes the answer, finishes the half (a failure to finish is ignored);
//   7. waits for the sender to close, at most offer_timings().close_after_not_accepting (5 s) or
//      close_after_decision (10 s); the outcome of the wait is ignored.
// Steps 2–4, the decision and the write end the routine with a failure and no answer; the router
// then closes this one connection and goes on serving others.
//
// The waits of steps 2 and 3 are bounded (30 s each by default) so that a peer that connects and
// stays silent cannot hold a serving task; time-outs fail with "the sender opened no offer
// stream in time" and "the sender did not finish its offer in time".
//
// A registered inbox keeps its receive folder as the registration's text.
//
// Thread: a coroutine on the endpoint's executor, one per connection; several run at once.
#pragma once

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "p2p/connection.hpp"

namespace bc::core::signal {

using engine::Result;

asio::awaitable<Result<void>> serve_offer(p2p::Connection connection);

// Installs serve_offer as the router's offer routine (at start-up, before the first get_router).
void install_offer_handler();

}  // namespace bc::core::signal
