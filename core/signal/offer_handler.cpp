/*
 * Answers one offer per connection: the sender's bytes are read from the stream it opened, parsed,
 * put to the registered inbox if there is one, and the resulting text goes back on the same
 * stream. The inbox registration is shared state behind a mutex, and each run works from its own
 * copy of it. A failure at any step up to and including the write returns early with an error, so
 * an answer is written only after the whole offer has parsed.
 */
#include "core/signal/offer_handler.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/offers/offer.hpp"
#include "core/signal/accepted_offer.hpp"
#include "core/signal/offer_decision.hpp"
#include "core/signal/offer_protocol.hpp"
#include "core/signal/unknown_offers.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::signal {

using engine::EngineError;
using engine::fail;
using engine::Result;
using offers::parse_offer_json;

namespace {

// As on the sending side, each bounded operation owns its handles.
asio::awaitable<p2p::Result<p2p::Stream>> accept_stream(p2p::Connection connection) {
  co_return co_await connection.accept_bi();
}
asio::awaitable<p2p::Result<std::vector<std::uint8_t>>> read_offer(p2p::Stream stream) {
  co_return co_await stream.read_to_end(OFFER_READ_LIMIT);
}
asio::awaitable<p2p::Result<p2p::CloseInfo>> wait_closed(p2p::Connection connection) {
  co_return co_await connection.closed();
}

// Where the offer came from, as strangers' offers are counted (offer_source): the connection's
// path now; "" when it has none.
std::string source_of(const p2p::Connection& connection) {
  const auto paths = connection.current_paths();
  // front() on an empty vector is undefined, so the empty case has to leave first.
  if (paths.empty()) return std::string();
  return offer_source(paths.front().remote.address(), paths.front().relayed);
}

struct Registered {
  std::string folder;
  InboxEventSender events;
};

// Returns by value, so the lock is released before the caller suspends. Folder and event sender
// are copied under one lock and therefore belong to the same registration.
std::optional<Registered> copy_registration() {
  std::lock_guard lock(INBOX_REGISTRATION.mutex);
  if (!INBOX_REGISTRATION.registration) return std::nullopt;
  return Registered{INBOX_REGISTRATION.registration->id, INBOX_REGISTRATION.registration->events};
}

}  // namespace

asio::awaitable<Result<void>> serve_offer(p2p::Connection connection) {
  const OfferTimings limits = offer_timings();
  std::string sender = connection.remote_id().to_hex();

  auto accept_task = accept_stream(connection);
  auto accepted = co_await engine::with_timeout(limits.accept_stream, std::move(accept_task));
  // The outer result is empty on a time-out and the inner one carries the stream's own error; both
  // must be tested before the double dereference below.
  if (!accepted) co_return fail("the sender opened no offer stream in time");
  if (!*accepted) co_return fail((*accepted).error().message);
  p2p::Stream stream = std::move(**accepted);

  // Passes a copy of the stream handle, because the answer is written through this one afterwards.
  auto read_task = read_offer(stream);
  auto read = co_await engine::with_timeout(limits.read_offer, std::move(read_task));
  if (!read) co_return fail("the sender did not finish its offer in time");
  if (!*read) co_return fail((*read).error().message);
  const auto& bytes = **read;
  auto offer =
      parse_offer_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!offer) co_return fail(EngineError::wrap("bad offer payload", std::move(offer.error())));

  std::string answer;
  // The wait for an offer that is turned away; only a completed decision replaces it.
  std::chrono::milliseconds close_wait = limits.close_after_not_accepting;
  if (auto registered = copy_registration()) {
    // Made before it is awaited: GCC 12 may destroy argument temporaries in a co_await twice.
    auto deciding = decide_incoming_offer(std::move(*offer), std::move(registered->events),
                                          engine::path_from_text(registered->folder), sender, false,
                                          source_of(connection));
    auto decided = co_await std::move(deciding);
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    answer = decided->answer();
    close_wait = limits.close_after_decision;
  } else {
    answer = std::string(kNotAcceptingAnswer);
  }

  // The span points into answer, which must stay unchanged until write_all has finished.
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                           answer.size());
  auto written = co_await stream.write_all(data);
  if (!written) co_return fail(written.error().message);
  auto finished = co_await stream.finish();
  (void)finished;

  auto close_task = wait_closed(connection);
  auto closed = co_await engine::with_timeout(close_wait, std::move(close_task));
  (void)closed;
  co_return Result<void>{};
}

void install_offer_handler() { transfer::set_offer_routine(serve_offer); }

}  // namespace bc::core::signal
