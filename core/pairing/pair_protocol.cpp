/*
 * Runs the pairing exchange between two devices over a peer-to-peer connection. The asking side
 * (request_pairing) dials, sends its name, address and the secret from the shown code as JSON, and
 * reads one reply. The answering side (serve_pair_request) reads the request, lets decide()
 * compare the secret with the code on screen, stores the contact, tells the waiting page, and only
 * then replies. The two sides share no memory; the shown code is read under its own mutex, and the
 * time limits are copied once per attempt. Copies of the secret are wiped as soon as they have
 * been used.
 */
#include "core/pairing/pair_protocol.hpp"

#include <sodium.h>

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/json.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/pairing/pairing_slot.hpp"
#include "core/transfer/reachability.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::pairing {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

std::mutex g_timings_mutex;
// Empty means the defaults of PairTimings; a value is set only through pair_testing.
std::optional<PairTimings> g_timings;  // guarded by g_timings_mutex

// Moves the error out of a failed result so that a function with another value type can return it.
// Call it only on a result that holds no value, and do not use that error afterwards.
template <class T>
std::unexpected<EngineError> pass(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Each operation below owns its handles, so one abandoned at its time limit never reaches into
// the caller's frame. Coroutines are made in a statement of their own and then awaited (GCC 12
// may destroy argument temporaries of a call inside co_await twice).
asio::awaitable<p2p::Result<p2p::Connection>> dial(p2p::Endpoint endpoint, p2p::PeerAddress peer) {
  std::string alpn(kPairAlpn);
  auto connecting = endpoint.connect(std::move(peer), std::move(alpn));
  co_return co_await std::move(connecting);
}
asio::awaitable<p2p::Result<p2p::Stream>> accept_stream(p2p::Connection connection) {
  co_return co_await connection.accept_bi();
}
asio::awaitable<p2p::Result<std::vector<std::uint8_t>>> read_all(p2p::Stream stream) {
  // The limit bounds how much a peer can make this side hold in memory. The read ends when the
  // peer finishes its sending side, which is why both sides call finish() after writing.
  co_return co_await stream.read_to_end(PAIR_READ_LIMIT);
}
asio::awaitable<p2p::Result<p2p::CloseInfo>> wait_closed(p2p::Connection connection) {
  co_return co_await connection.closed();
}

// Unlike the helpers above it borrows the stream and the text, so both must outlive the await. It
// is therefore awaited directly and not put under a time limit that could abandon it.
asio::awaitable<p2p::Result<void>> write_text(p2p::Stream& stream, const std::string& text) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size());
  co_return co_await stream.write_all(data);
}

// A view into the vector: it must not be used once the bytes are wiped or freed.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The index must be in range, so callers check the array's size first. The position goes into the
// error text, as in "item 2".
Result<std::string> text_item(const engine::Json& array, std::size_t index) {
  return engine::json_as_string(array[index], "item " + std::to_string(index));
}

// What the showing side decided under the slot's lock.
struct Decision {
  enum Kind { no_code, wrong_secret, accepted } kind = no_code;
  std::string name;
  std::string address_code;
  std::optional<PairedSender> notifier;
};

// Copies the shown code under the lock and compares after releasing it. An expired code is removed
// and reported like no code at all.
Decision decide(std::string_view nonce) {
  Secret secret;
  Decision out;
  {
    std::lock_guard lock(PAIRING_CODE.mutex);
    if (!PAIRING_CODE.code) return out;
    // The moment of expiry itself already counts as expired. The steady clock keeps a change of
    // the system time from lengthening or shortening the code's life.
    if (std::chrono::steady_clock::now() >= PAIRING_CODE.code->expires_at) {
      PAIRING_CODE.code.reset();
      return out;
    }
    secret = PAIRING_CODE.code->secret;
    out.name = PAIRING_CODE.code->name;
    out.address_code = PAIRING_CODE.code->address_code;
    out.notifier = PAIRING_CODE.code->notifier;
  }
  if (!same_secret(nonce, secret.text)) {
    out.kind = Decision::wrong_secret;
    // A wrong secret must not reach the page that shows the code, so its channel is dropped here.
    out.notifier.reset();
    return out;
  }
  out.kind = Decision::accepted;
  return out;
}

// Name and address stay empty, so a refused device learns the reason and nothing about this one.
PairReply refusal(std::string_view reason) { return PairReply{false, "", "", std::string(reason)}; }

}  // namespace

// Gives a copy, so an exchange that has begun keeps its limits even if they are changed meanwhile.
PairTimings pair_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings.value_or(PairTimings{});
}

namespace pair_testing {
void set_timings(std::optional<PairTimings> timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}
}  // namespace pair_testing

// The text contains the secret, so the caller has to wipe it after sending.
std::string write_pair_request_json(const PairRequest& request) {
  engine::OrderedJson out;
  out["name"] = request.name;
  out["addr"] = request.addr;
  out["nonce"] = request.nonce;
  return engine::write_json(out);
}

std::string write_pair_reply_json(const PairReply& reply) {
  engine::OrderedJson out;
  out["ok"] = reply.ok;
  out["name"] = reply.name;
  out["addr"] = reply.addr;
  // The key is written even without an error, with null as its value.
  out["error"] = reply.error ? engine::OrderedJson(*reply.error) : engine::OrderedJson(nullptr);
  return engine::write_json(out);
}

// Accepts an object with named fields or an array of exactly three strings in the order name,
// addr, nonce, for example ["Ann", "x", "y"]. A missing or wrongly typed value fails the whole
// request.
Result<PairRequest> read_pair_request_json(std::string_view bytes) {
  auto value = engine::parse_json(bytes);
  if (!value) return pass(value);
  PairRequest out;
  if (value->is_array()) {
    if (value->size() != 3) return fail("struct PairRequest: expected an array of 3 values");
    for (std::size_t i = 0; i < 3; ++i) {
      auto item = text_item(*value, i);
      if (!item) return pass(item);
      (i == 0 ? out.name : i == 1 ? out.addr : out.nonce) = std::move(*item);
    }
    return out;
  }
  if (!value->is_object()) return fail("struct PairRequest: expected an object");
  auto name = engine::json_string(*value, "name");
  if (!name) return pass(name);
  auto addr = engine::json_string(*value, "addr");
  if (!addr) return pass(addr);
  auto nonce = engine::json_string(*value, "nonce");
  if (!nonce) return pass(nonce);
  return PairRequest{std::move(*name), std::move(*addr), std::move(*nonce)};
}

// Takes the same two forms as the request. The array has four values and the last may be null, so
// [true, "Ann", "x", null] is a reply without an error.
Result<PairReply> read_pair_reply_json(std::string_view bytes) {
  auto value = engine::parse_json(bytes);
  if (!value) return pass(value);
  PairReply out;
  if (value->is_array()) {
    if (value->size() != 4) return fail("struct PairReply: expected an array of 4 values");
    auto ok = engine::json_as_bool((*value)[0], "item 0");
    if (!ok) return pass(ok);
    auto name = text_item(*value, 1);
    if (!name) return pass(name);
    auto addr = text_item(*value, 2);
    if (!addr) return pass(addr);
    out = PairReply{*ok, std::move(*name), std::move(*addr), std::nullopt};
    if (!(*value)[3].is_null()) {
      auto error = text_item(*value, 3);
      if (!error) return pass(error);
      out.error = std::move(*error);
    }
    return out;
  }
  if (!value->is_object()) return fail("struct PairReply: expected an object");
  auto ok = engine::json_bool(*value, "ok");
  if (!ok) return pass(ok);
  auto name = engine::json_string(*value, "name");
  if (!name) return pass(name);
  auto addr = engine::json_string(*value, "addr");
  if (!addr) return pass(addr);
  auto error = engine::json_optional_string(*value, "error");
  if (!error) return pass(error);
  return PairReply{*ok, std::move(*name), std::move(*addr), std::move(*error)};
}

namespace {

// One try of request_pairing; `busy` is set when the other device turned it away for room.
asio::awaitable<Result<PairOutcome>> pair_once(p2p::Endpoint endpoint, p2p::PeerAddress answerer,
                                               PairRequest request, bool& busy) {
  const PairTimings limits = pair_timings();
  // This try's copy of the secret goes however the try ends.
  struct WipeAtEnd {
    std::string& text;
    ~WipeAtEnd() { wipe_text(text); }
  } wipe_at_end{request.nonce};
  // Besides giving the message it records whether the peer was out of room. Every peer-to-peer
  // error of this try must pass through it, since a full device may turn the connection away at
  // any step; otherwise the caller would give up instead of retrying.
  auto refused = [&busy](const p2p::Error& e) {
    busy = e.code == p2p::ErrorCode::no_room;
    return e.message;
  };
  auto dial_task = dial(std::move(endpoint), std::move(answerer));
  auto dialled = co_await engine::with_timeout(limits.connect, std::move(dial_task));
  // There are two layers to check: an empty outer result means the time limit passed, a failed
  // inner one means that the dial itself went wrong.
  if (!dialled) co_return fail("the other device did not answer (is the QR still on screen?)");
  if (!*dialled) {
    co_return fail(EngineError::wrap("could not reach the other device",
                                     EngineError::message(refused(dialled->error()))));
  }
  p2p::Connection connection = std::move(**dialled);

  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(refused(opened.error()));
  p2p::Stream stream = std::move(*opened);

  std::string message = write_pair_request_json(request);
  // The secret now lives in `message`, so the field can go at once; the message follows right
  // after the write. The guard above covers the ways out before this point.
  wipe_text(request.nonce);
  auto written = co_await write_text(stream, message);
  wipe_text(message);
  if (!written) co_return fail(refused(written.error()));
  auto finished = co_await stream.finish();
  if (!finished) co_return fail(refused(finished.error()));

  auto read_task = read_all(stream);
  auto read = co_await engine::with_timeout(limits.read_reply, std::move(read_task));
  if (!read) co_return fail("the other device did not finish pairing");
  if (!*read) co_return fail(refused((*read).error()));
  auto reply = read_pair_reply_json(as_text(**read));
  if (!reply) co_return fail(EngineError::wrap("bad pairing reply", std::move(reply.error())));
  // A reply was read: the exchange is over for both sides, whatever the caller makes of it.
  connection.close(0, kPairedReason);
  // A refusal is also an outcome, so the caller must look at reply.ok. The id comes from the
  // connection and not from what the reply says about itself.
  co_return PairOutcome{std::move(*reply), connection.remote_id().to_hex()};
}

}  // namespace

asio::awaitable<Result<PairOutcome>> request_pairing(p2p::Endpoint endpoint,
                                                     p2p::PeerAddress answerer,
                                                     PairRequest request) {
  if (answerer.id == endpoint.id()) {
    // The endpoint would dial itself; a device is never its own paired device.
    co_return fail(EngineError::wrap("could not reach the other device",
                                     EngineError::message("that is this device's own code")));
  }
  // A device out of room is there and busy: asked again a moment later, it may well have room.
  for (std::size_t busy_retries = 0;; ++busy_retries) {
    bool busy = false;
    auto trying = pair_once(endpoint, answerer, request, busy);
    auto outcome = co_await std::move(trying);
    // Success and every failure other than lack of room end the loop at once. Each try worked on
    // its own copy of the request, so the secret held here has to be wiped separately.
    if (!busy) {
      wipe_text(request.nonce);
      co_return outcome;
    }
    // With n pauses there are n + 1 tries: two pauses, for example, mean three tries before giving
    // up. The check comes before the pause is looked up, which keeps the index in range.
    if (busy_retries == transfer::kBusyRetryPauses.size()) {
      wipe_text(request.nonce);
      co_return fail(std::string(kPairPeerBusyMessage));
    }
    co_await engine::sleep_for(transfer::kBusyRetryPauses[busy_retries]);
  }
}

// An error means the exchange itself broke down. A missing code or a wrong secret is answered with
// a refusal and counts as served.
asio::awaitable<Result<void>> serve_pair_request(p2p::Connection connection) {
  const PairTimings limits = pair_timings();
  // Taken from the connection, so it does not depend on what the request claims.
  const std::string requester = connection.remote_id().to_hex();

  auto accept_task = accept_stream(connection);
  auto accepted = co_await engine::with_timeout(limits.accept_stream, std::move(accept_task));
  if (!accepted) co_return fail("the requester opened no pairing stream in time");
  if (!*accepted) co_return fail((*accepted).error().message);
  p2p::Stream stream = std::move(**accepted);

  auto read_task = read_all(stream);
  auto read = co_await engine::with_timeout(limits.read_request, std::move(read_task));
  if (!read) co_return fail("the requester did not send its pairing request in time");
  if (!*read) co_return fail((*read).error().message);
  auto request = read_pair_request_json(as_text(**read));
  // Done before the parse result is looked at, so the raw secret goes even when the request was
  // malformed. An empty vector may have a null data pointer, hence the check.
  if (!(*read)->empty()) sodium_memzero((*read)->data(), (*read)->size());
  if (!request)
    co_return fail(EngineError::wrap("bad pairing request", std::move(request.error())));

  Decision decision = decide(request->nonce);
  wipe_text(request->nonce);

  PairReply reply;
  if (decision.kind == Decision::no_code) {
    reply = refusal(kNoCodeShown);
  } else if (decision.kind == Decision::wrong_secret) {
    reply = refusal(kCodeExpired);
  } else {
    const std::string reference = pick_device_reference(request->addr, requester);
    // The name as sent (the contact store trims it): what a device may call itself is checked
    // where that device starts pairing.
    const std::string contact_name =
        engine::trim_white_space(request->name).empty() ? std::string("Device") : request->name;
    auto db = engine::history_db_path();
    if (!db) co_return pass(db);
    auto stored = contacts::upsert_contact(*db, contact_name, reference, contacts::kDeviceKind);
    // Storing comes before the note to the page and the reply. If it fails, neither the page nor
    // the requester is told of a pairing that was not saved.
    if (!stored) co_return pass(stored);
    auto sending = decision.notifier->send(PairedDevice{contact_name, reference});
    auto sent = co_await std::move(sending);
    (void)sent;  // a page that stopped listening loses the note, not the pairing
    // Released before the reply is written and the close awaited, so the page's channel is not
    // held through those waits.
    decision.notifier.reset();
    reply = PairReply{true, decision.name, decision.address_code, std::nullopt};
  }

  const std::string answer = write_pair_reply_json(reply);
  auto written = co_await write_text(stream, answer);
  if (!written) co_return fail(written.error().message);
  auto finished = co_await stream.finish();
  (void)finished;

  // Letting go of the connection right after writing could cut off a reply still on its way, so
  // this waits for the requester to close it. The result does not matter: by now the pairing is
  // stored and the reply sent.
  auto close_task = wait_closed(connection);
  auto closed = co_await engine::with_timeout(limits.close_wait, std::move(close_task));
  (void)closed;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_pair_connection(p2p::Connection connection) {
  auto serving = serve_pair_request(std::move(connection));
  co_return co_await std::move(serving);
}

// Gives the transfer router the routine that answers pairing connections.
void install_pair_handler() { transfer::set_pair_routine(serve_pair_connection); }

}  // namespace bc::core::pairing
