#include "core/signal/offer_protocol.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "core/cloud/account_state.hpp"
#include "core/cloud/features.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/waiter.hpp"
#include "core/signal/wake_delivery.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/reachability.hpp"
#include "core/transfer/send_progress.hpp"
#include "p2p/address.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::signal {

using addressing::PeerAddress;
using addressing::RelayAddress;
using addressing::SocketAddress;
using engine::EngineError;
using engine::fail;
using engine::Result;
using offers::Offer;
using offers::write_offer_json;

namespace {

std::mutex g_timings_mutex;
std::optional<OfferTimings> g_timings;  // guarded by g_timings_mutex

// The dialable forms of an address: the endpoint reaches a peer through one relay per dial, so
// there is one form per relay, the first also carrying every socket address (one form with only
// those when there is no relay). Custom transports have no dialler here and are left out.
std::vector<p2p::PeerAddress> dial_addresses(const PeerAddress& address) {
  const p2p::EndpointId id(address.id.bytes());
  std::vector<asio::ip::udp::endpoint> direct;
  std::vector<std::string> relays;
  for (const auto& entry : address.addrs) {
    if (const auto* relay = std::get_if<RelayAddress>(&entry)) {
      relays.push_back(relay->url);
    } else if (const auto* socket = std::get_if<SocketAddress>(&entry)) {
      asio::ip::address ip;
      if (socket->is_v6) {
        ip = asio::ip::address_v6(socket->address, socket->scope_id);
      } else {
        ip = asio::ip::address_v4(asio::ip::address_v4::bytes_type{
            socket->address[0], socket->address[1], socket->address[2], socket->address[3]});
      }
      direct.emplace_back(ip, socket->port);
    }
  }
  std::vector<p2p::PeerAddress> out;
  if (relays.empty()) {
    out.push_back(p2p::PeerAddress{id, std::nullopt, std::move(direct)});
    return out;
  }
  for (std::size_t i = 0; i < relays.size(); ++i) {
    out.push_back(p2p::PeerAddress{id, relays[i], i == 0 ? direct : decltype(direct){}});
  }
  return out;
}

// Coroutines are made in a statement of their own and then awaited: GCC 12 may destroy the
// argument temporaries of a call inside a co_await expression twice.
//
// Each operation below owns what it touches, so that one abandoned at its time limit never
// reaches into the caller's frame.
asio::awaitable<p2p::Result<p2p::Connection>> dial(p2p::Endpoint endpoint, p2p::PeerAddress peer) {
  std::string alpn(OFFER_ALPN);
  auto connecting = endpoint.connect(std::move(peer), std::move(alpn));
  co_return co_await std::move(connecting);
}
// Dials every form at once; the first connection wins and the other dials are cancelled (a
// connection that comes up after the winner is closed). When every dial fails, the last failure
// is the result. Cancelling this operation cancels every dial.
asio::awaitable<p2p::Result<p2p::Connection>> dial_first(p2p::Endpoint endpoint,
                                                         std::vector<p2p::PeerAddress> forms) {
  if (forms.size() == 1) {
    auto single = dial(std::move(endpoint), std::move(forms.front()));
    co_return co_await std::move(single);
  }
  struct Race {
    std::mutex mutex;
    std::optional<p2p::Connection> won;  // guarded by mutex
    std::optional<p2p::Error> failure;   // guarded by mutex: the last failed dial's error
    std::size_t running = 0;             // guarded by mutex
    std::shared_ptr<engine::detail::Waiter> finished = engine::detail::Waiter::make();
  };
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;  // emitted on `strand` only
  };
  auto race = std::make_shared<Race>();
  race->running = forms.size();
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Attempt>> attempts;
  for (auto& form : forms) {
    auto attempt = std::make_shared<Attempt>(executor);
    attempts.push_back(attempt);
    asio::co_spawn(
        attempt->strand,
        // The attempt rides along: its signal must outlive the dial bound to it.
        [](std::shared_ptr<Race> shared, std::shared_ptr<Attempt> kept, p2p::Endpoint ep,
           p2p::PeerAddress peer) -> asio::awaitable<void> {
          (void)kept;
          auto dialling = dial(std::move(ep), std::move(peer));
          auto result = co_await std::move(dialling);
          std::optional<p2p::Connection> late;
          bool wake = false;
          {
            std::lock_guard lock(shared->mutex);
            if (result && !shared->won) {
              shared->won = std::move(*result);
              wake = true;
            } else if (result) {
              late = std::move(*result);
            } else {
              shared->failure = result.error();
            }
            if (--shared->running == 0) wake = true;
          }
          if (late) late->close(0, kDoneReason);
          if (wake) shared->finished->wake();
        }(race, attempt, endpoint, std::move(form)),
        asio::bind_cancellation_slot(attempt->cancel.slot(), asio::detached));
  }
  const std::error_code ec = co_await race->finished->wait();
  for (const auto& attempt : attempts) {
    asio::post(attempt->strand,
               [attempt] { attempt->cancel.emit(asio::cancellation_type::terminal); });
  }
  if (ec) throw asio::system_error(ec);
  std::lock_guard lock(race->mutex);
  if (race->won) co_return std::move(*race->won);
  co_return std::unexpected(
      race->failure.value_or(p2p::Error(p2p::ErrorCode::unreachable, "no address to dial")));
}

asio::awaitable<p2p::Result<p2p::Stream>> open_stream(p2p::Connection connection) {
  co_return co_await connection.open_bi();
}
asio::awaitable<p2p::Result<void>> write_bytes(p2p::Stream stream, std::string bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  co_return co_await stream.write_all(data);
}
asio::awaitable<p2p::Result<std::vector<std::uint8_t>>> read_all(p2p::Stream stream,
                                                                 std::size_t limit) {
  co_return co_await stream.read_to_end(limit);
}

EngineError transport_error(const p2p::Error& error) { return EngineError::message(error.message); }

// Why an exchange on a connection failed, and whether the recipient closed it for room (it let
// the handshake in, then found no place): busy, as a refused handshake is.
struct ExchangeFailure {
  EngineError error;
  bool busy = false;
};
std::unexpected<ExchangeFailure> exchange_failed(EngineError error) {
  return std::unexpected(ExchangeFailure{std::move(error), false});
}
std::unexpected<ExchangeFailure> exchange_failed(const p2p::Error& error) {
  return std::unexpected(
      ExchangeFailure{transport_error(error), error.code == p2p::ErrorCode::no_room});
}

// Writes the offer on a stream of its own and reads the answer, each within its limit.
asio::awaitable<std::expected<std::string, ExchangeFailure>> exchange_offer(
    p2p::Connection connection, const Offer& offer, OfferTimings limits) {
  auto open_task = open_stream(connection);
  auto opened = co_await engine::with_timeout(limits.open_stream, std::move(open_task));
  if (!opened)
    co_return exchange_failed(
        EngineError::message("recipient accepted the connection but never opened a stream"));
  if (!*opened) co_return exchange_failed(opened->error());
  p2p::Stream stream = std::move(**opened);

  std::string message = write_offer_json(offer);
  auto write_task = write_bytes(stream, std::move(message));
  auto written = co_await engine::with_timeout(limits.write_offer, std::move(write_task));
  if (!written) co_return exchange_failed(EngineError::message("recipient stopped reading the offer"));
  if (!*written) co_return exchange_failed(written->error());

  auto finished = co_await stream.finish();
  if (!finished) co_return exchange_failed(finished.error());

  auto read_task = read_all(stream, OFFER_ANSWER_LIMIT);
  auto read = co_await engine::with_timeout(limits.read_answer, std::move(read_task));
  if (!read) co_return exchange_failed(EngineError::message("recipient did not answer"));
  if (!*read) co_return exchange_failed(read->error());
  const auto& bytes = **read;
  co_return engine::lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

OfferTimings offer_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings.value_or(OfferTimings{});
}

namespace offer_testing {
void set_timings(std::optional<OfferTimings> timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}
}  // namespace offer_testing

bool is_acceptance(std::string_view answer) { return answer.starts_with(kOfferAccepted); }

namespace {

asio::awaitable<Result<SentOffer>> offer_once(transfer::OutgoingTransfer transfer,
                                              std::string recipient_name, Offer offer,
                                              std::optional<std::string> account_id,
                                              PeerAddress address) {
  const OfferTimings limits = offer_timings();
  if (transfer.pending) transfer::progress_set_phase(transfer.history_id, "waiting");

  const auto own = cloud::cached_account();
  const bool own_account = own && account_id && own->account_id == *account_id;
  const bool wake_on = cloud::feature_enabled("wake_delivery");
  std::string device_id = address.id.to_hex();

  if (wake_on && account_id && !own_account) {
    auto delivery =
        deliver_by_wake(std::move(transfer), std::move(offer), std::move(recipient_name),
                        std::move(device_id), std::move(account_id));
    co_return co_await std::move(delivery);
  }

  auto endpoint = co_await transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto dial_limit = wake_on && own_account ? limits.dial_own_account : limits.dial;
  auto forms = dial_addresses(address);
  // Without the service to take the offer, a recipient that only its own network routes to, and
  // no relay, is told apart from one that is offline; a short dial finds it on this network.
  const bool relay_needed =
      !wake_on && transfer::needs_relay(forms, endpoint->address().relay_url.has_value());
  if (relay_needed)
    dial_limit = std::min<std::chrono::milliseconds>(dial_limit, transfer::kNeedsRelayAttemptLimit);
  // A recipient out of room is there and busy: it is asked again after each busy pause, and
  // said to be busy once they are spent (the service would only wake a device that is awake).
  std::string answer;
  for (std::size_t busy_retries = 0;; ++busy_retries) {
    auto dial_task = dial_first(*endpoint, forms);
    auto dialled = co_await engine::with_timeout(dial_limit, std::move(dial_task));
    bool busy = dialled && !*dialled && (*dialled).error().code == p2p::ErrorCode::no_room;
    if (!busy) {
      if (relay_needed && (!dialled || !*dialled))
        co_return fail(std::string(transfer::kRecipientNeedsRelayMessage));
      if (!dialled || !*dialled) {
        // Not reached in time, or not at all: the service gets the offer instead.
        auto delivery =
            deliver_by_wake(std::move(transfer), std::move(offer), std::move(recipient_name),
                            std::move(device_id), std::move(account_id));
        co_return co_await std::move(delivery);
      }
      p2p::Connection connection = std::move(**dialled);
      auto exchanging = exchange_offer(connection, offer, limits);
      auto exchanged = co_await std::move(exchanging);
      connection.close(0, kDoneReason);
      if (exchanged) {
        answer = std::move(*exchanged);
        break;
      }
      if (!exchanged.error().busy) co_return fail(std::move(exchanged.error().error));
      busy = true;
    }
    if (busy_retries == transfer::kBusyRetryPauses.size())
      co_return fail(std::string(transfer::kRecipientBusyMessage));
    co_await engine::sleep_for(transfer::kBusyRetryPauses[busy_retries]);
  }

  if (answer.find(kNotAcceptingMarker) != std::string::npos) {
    auto delivery =
        deliver_by_wake(std::move(transfer), std::move(offer), std::move(recipient_name),
                        std::move(device_id), std::move(account_id));
    co_return co_await std::move(delivery);
  }
  if (is_acceptance(answer) && transfer.pending) {
    transfer::progress_set_phase(transfer.history_id, "sending");
  }
  co_return SentOffer{std::move(transfer), std::move(answer), std::move(recipient_name)};
}

}  // namespace

asio::awaitable<Result<SentOffer>> send_offer(transfer::OutgoingTransfer transfer,
                                              std::string recipient_name, Offer offer,
                                              std::optional<std::string> account_id,
                                              PeerAddress address) {
  // A failure has released the send, which stopped it without a word; its row says what failed,
  // so the history never shows a send the user did not cancel as cancelled.
  const std::int64_t row = transfer.pending ? transfer.history_id : 0;
  auto sent = co_await offer_once(std::move(transfer), std::move(recipient_name), std::move(offer),
                                  std::move(account_id), std::move(address));
  if (!sent) transfer::explain_released_send(row, "failed", sent.error().short_text());
  co_return sent;
}

}  // namespace bc::core::signal
