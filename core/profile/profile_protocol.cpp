/*
 * Runs both ends of a name exchange between two paired devices. The requester writes its name
 * first and then reads; the answerer reads, stores that name on the contact it has for the
 * requester, and writes its own name back. Both ends use the same stream helpers and the same JSON
 * reader, and the connect, stream-opening and read steps run under time limits. A failed step ends
 * the routine at once and its error is returned as a Result. The one mutable global is the timing
 * override, copied under its mutex at the start of an exchange.
 */
#include "core/profile/profile_protocol.hpp"

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/addressing/address_code.hpp"
#include "core/addressing/endpoint_address.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/json.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/router.hpp"

namespace bc::core::profile {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

std::mutex g_timings_mutex;
// Empty means the defaults written in ProfileTimings apply; a value replaces all the limits
// together.
std::optional<ProfileTimings> g_timings;  // guarded by g_timings_mutex

// Carries a failure over to a Result of another value type. Call it only once the result has
// tested false; the error is moved out, so the source must not be used for its error again.
template <class T>
std::unexpected<EngineError> pass(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Each bounded operation owns its handles (see the pairing protocol).
asio::awaitable<p2p::Result<p2p::Connection>> dial(p2p::Endpoint endpoint, p2p::PeerAddress peer) {
  // The constant is a string_view, so an owned string is made for connect to take.
  std::string alpn(kProfileAlpn);
  auto connecting = endpoint.connect(std::move(peer), std::move(alpn));
  co_return co_await std::move(connecting);
}
asio::awaitable<p2p::Result<p2p::Stream>> open_stream(p2p::Connection connection) {
  co_return co_await connection.open_bi();
}
asio::awaitable<p2p::Result<p2p::Stream>> accept_stream(p2p::Connection connection) {
  co_return co_await connection.accept_bi();
}
asio::awaitable<p2p::Result<std::vector<std::uint8_t>>> read_all(p2p::Stream stream) {
  // Completes when the peer finishes its sending side, which is why write_and_finish must end with
  // finish().
  co_return co_await stream.read_to_end(PROFILE_READ_LIMIT);
}

// Borrows the stream and the text, so both must outlive the await; the callers keep them as locals
// and await at once. Without finish() the other side's read_all would go on waiting until its time
// limit.
asio::awaitable<p2p::Result<void>> write_and_finish(p2p::Stream& stream, const std::string& text) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size());
  auto written = co_await stream.write_all(data);
  if (!written) co_return written;
  co_return co_await stream.finish();
}

// A view into the vector, valid only while the vector lives unchanged; the callers parse from it
// straight away.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Gives a copy, so an exchange under way keeps the limits it began with even if the override
// changes.
ProfileTimings profile_timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings.value_or(ProfileTimings{});
}

namespace profile_testing {
// Passing nullopt brings the defaults back.
void set_timings(std::optional<ProfileTimings> timings) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = timings;
}
}  // namespace profile_testing

std::string write_exchange_json(const Exchange& exchange) {
  engine::OrderedJson out;
  out["version"] = exchange.version;
  out["name"] = exchange.name;
  return engine::write_json(out);
}

// Checks the shape only. {"version":2,"name":"n"} reads without error here, and the callers refuse
// the version and check the name afterwards with their own messages.
Result<Exchange> read_exchange_json(std::string_view bytes) {
  auto value = engine::parse_json(bytes);
  if (!value) return pass(value);
  if (!value->is_object()) return fail("struct Exchange: expected an object");
  auto version = engine::json_u64(*value, "version");
  if (!version) return pass(version);
  // Must come before the narrowing cast below: 257 would wrap to 1 and pass for the supported
  // version.
  if (*version > 255) return fail("struct Exchange: field \"version\" is out of range");
  auto name = engine::json_string(*value, "name");
  if (!name) return pass(name);
  return Exchange{static_cast<std::uint8_t>(*version), std::move(*name)};
}

// Takes its arguments by value, so it can run inside a detached task without anything of the
// starter's staying alive. It stores nothing; the caller compares the two names in the result and
// decides.
asio::awaitable<Result<FetchedProfile>> fetch_device_profile(contacts::Contact contact,
                                                             std::string own_name,
                                                             p2p::Endpoint endpoint) {
  const ProfileTimings limits = profile_timings();
  auto address = addressing::parse_peer_address(contact.device_id);
  if (!address) co_return pass(address);

  auto dial_task = dial(std::move(endpoint), addressing::dial_address(*address));
  auto dialled = co_await engine::with_timeout(limits.connect, std::move(dial_task));
  // Two layers: the outer result is false when the time ran out, the inner one when the dial
  // itself failed, so the message tells a silent device from an unreachable one.
  if (!dialled) co_return fail("device did not answer");
  if (!*dialled) {
    co_return fail(EngineError::wrap("could not reach device",
                                     EngineError::message(dialled->error().message)));
  }
  p2p::Connection connection = std::move(**dialled);

  // The task gets its own copy of the handle; this one is kept to close the connection at the end.
  auto open_task = open_stream(connection);
  auto opened = co_await engine::with_timeout(limits.open_stream, std::move(open_task));
  if (!opened) co_return fail("device did not open a profile stream");
  if (!*opened) co_return fail((*opened).error().message);
  p2p::Stream stream = std::move(**opened);

  // Written before reading, because the answerer reads the request to its end before it answers;
  // waiting first would stall both sides until a limit passed.
  const std::string message = write_exchange_json(Exchange{1, std::move(own_name)});
  auto sent = co_await write_and_finish(stream, message);
  if (!sent) co_return fail(sent.error().message);

  auto read_task = read_all(stream);
  auto read = co_await engine::with_timeout(limits.read_answer, std::move(read_task));
  if (!read) co_return fail("device did not return its profile");
  if (!*read) co_return fail((*read).error().message);
  auto answer = read_exchange_json(as_text(**read));
  if (!answer) {
    co_return fail(EngineError::wrap("device returned a bad profile", std::move(answer.error())));
  }
  // Tested before the name, so an answer of another version is reported as that; 0 is refused just
  // like 2.
  if (answer->version != 1) co_return fail("device profile needs a newer Brindlecove");
  auto name = engine::validate_name(answer->name);
  if (!name) co_return pass(name);

  connection.close(0, kProfileRefreshed);
  co_return FetchedProfile{std::move(contact.device_name), contact.id, std::move(*name)};
}

asio::awaitable<Result<void>> serve_profile_request(p2p::Connection connection) {
  const ProfileTimings limits = profile_timings();
  // The identity comes from the connection and not from the message, so a request can rename only
  // the contact of the device that sent it.
  const std::string requester = connection.remote_id().to_hex();

  auto db = engine::history_db_path();
  if (!db) co_return pass(db);
  auto found = contacts::find_device_contact(*db, requester);
  if (!found) co_return pass(found);
  // The lookup succeeded but found no contact. This comes before the stream is accepted, so
  // nothing an unpaired device sends is read here.
  if (!*found) co_return fail("profile request came from an unpaired device");
  const std::int64_t contact_id = (*found)->id;

  auto accept_task = accept_stream(connection);
  auto accepted = co_await engine::with_timeout(limits.accept_stream, std::move(accept_task));
  if (!accepted) co_return fail("profile requester did not open a stream");
  if (!*accepted) co_return fail((*accepted).error().message);
  p2p::Stream stream = std::move(**accepted);

  auto read_task = read_all(stream);
  auto read = co_await engine::with_timeout(limits.read_request, std::move(read_task));
  if (!read) co_return fail("profile requester did not send its name");
  if (!*read) co_return fail((*read).error().message);
  auto request = read_exchange_json(as_text(**read));
  if (!request) {
    co_return fail(
        EngineError::wrap("profile requester sent bad data", std::move(request.error())));
  }
  if (request->version != 1) co_return fail("unsupported profile version");
  auto name = engine::validate_name(request->name);
  if (!name) co_return pass(name);

  auto renamed = contacts::rename_device_contact(*db, contact_id, *name);
  if (!renamed) co_return pass(renamed);

  auto own = engine::this_device_name();
  if (!own) co_return pass(own);
  // The requester puts the answer through the same check, so a name it would refuse is not sent.
  auto own_valid = engine::validate_name(*own);
  if (!own_valid) co_return pass(own_valid);

  const std::string answer = write_exchange_json(Exchange{1, std::move(*own_valid)});
  auto sent = co_await write_and_finish(stream, answer);
  if (!sent) co_return fail(sent.error().message);
  co_return Result<void>{};
}

void install_profile_handler() { transfer::set_profile_routine(serve_profile_request); }

}  // namespace bc::core::profile
