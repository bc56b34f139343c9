// Pairing and own-device commands of the test device: showing and scanning a pairing code (with
// the showing side's "paired-device" events), the own-device list, the name exchange, and raw
// pairing connections that misbehave on purpose (silent, oversized), and a showing side that
// answers with a scripted reply.
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/addressing/address_code.hpp"
#include "core/addressing/endpoint_address.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/runtime.hpp"
#include "core/pairing/pair_protocol.hpp"
#include "core/pairing/scan_code.hpp"
#include "core/pairing/show_code.hpp"
#include "core/profile/profile_protocol.hpp"
#include "core/profile/profile_sync.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/transfer/router.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace engine = core::engine;
namespace pairing = core::pairing;
using namespace std::chrono_literals;

const StartupRegistration kPairingRoutines("pairing", [] {
  pairing::install_pair_handler();
  core::profile::install_profile_handler();
});

// The device's stand-in for the shell's PairState.
std::mutex g_invite_mutex;
std::optional<pairing::PairingInvite> g_invite;  // guarded by g_invite_mutex

asio::awaitable<void> forward_paired(pairing::PairedReceiver events) {
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return;
    emit_event("paired-device", json{{"name", next->name}, {"device_id", next->device_id}});
  }
}

const CommandRegistration kPairInvite(
    "pair_invite", [](json args) -> asio::awaitable<Result<json>> {
      const auto ttl = static_cast<std::uint64_t>(integer_arg_or(args, "ttl", 300));
      auto preparing = pairing::prepare_pairing_code(ttl);
      auto prepared = co_await std::move(preparing);
      if (!prepared) co_return std::unexpected(std::move(prepared.error()));
      json out{{"payload", prepared->shown.invite.payload},
               {"qr_svg", prepared->shown.invite.qr_svg},
               {"name", prepared->shown.invite.name}};
      {
        std::lock_guard lock(g_invite_mutex);
        pairing::put_pairing_code(std::move(prepared->code));
        auto previous = std::exchange(g_invite, std::move(prepared->shown.invite));
        previous.reset();
      }
      engine::spawn(forward_paired(std::move(prepared->shown.events)));
      co_return out;
    });

const CommandRegistration kPairScan("pair_scan", [](json args) -> asio::awaitable<Result<json>> {
  auto payload = text_arg(args, "payload");
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto scanning = pairing::scan_pairing_code(std::move(*payload));
  auto name = co_await std::move(scanning);
  if (!name) co_return std::unexpected(std::move(name.error()));
  co_return json{{"name", *name}};
});

const CommandRegistration kPairStop("pair_stop", [](json) -> asio::awaitable<Result<json>> {
  {
    std::lock_guard lock(g_invite_mutex);
    g_invite.reset();
  }
  pairing::stop_pairing_code();
  co_return json::object();
});

const CommandRegistration kMyDevices("my_devices", [](json) -> asio::awaitable<Result<json>> {
  auto db = engine::history_db_path();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto devices = core::contacts::list_contacts(*db, core::contacts::kDeviceKind);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  json list = json::array();
  for (const auto& device : *devices)
    list.push_back(json(core::contacts::write_contact_json(device)));
  co_return list;
});

const CommandRegistration kSetDeviceName("set_device_name",
                                         [](json args) -> asio::awaitable<Result<json>> {
                                           auto name = text_arg(args, "name");
                                           if (!name)
                                             co_return std::unexpected(std::move(name.error()));
                                           auto stored = engine::store_device_name(*name);
                                           if (!stored)
                                             co_return std::unexpected(std::move(stored.error()));
                                           co_return json::object();
                                         });

const CommandRegistration kRefreshDeviceNames(
    "refresh_device_names", [](json) -> asio::awaitable<Result<json>> {
      auto syncing = core::profile::sync_device_profiles();
      auto counts = co_await std::move(syncing);
      if (!counts) co_return std::unexpected(std::move(counts.error()));
      co_return json{
          {"total", counts->total}, {"reachable", counts->reachable}, {"updated", counts->updated}};
    });

// Shortens the answering side's waits for a silent requester ({"accept_ms","read_ms"}).
const CommandRegistration kPairTimings(
    "pair_timings", [](json args) -> asio::awaitable<Result<json>> {
      pairing::PairTimings timings;
      timings.accept_stream = std::chrono::milliseconds(integer_arg_or(args, "accept_ms", 20000));
      timings.read_request = std::chrono::milliseconds(integer_arg_or(args, "read_ms", 20000));
      timings.close_wait = std::chrono::milliseconds(integer_arg_or(args, "close_ms", 10000));
      pairing::pair_testing::set_timings(timings);
      co_return json::object();
    });

asio::awaitable<p2p::Result<p2p::CloseInfo>> wait_closed(p2p::Connection connection) {
  co_return co_await connection.closed();
}
asio::awaitable<p2p::Result<std::vector<std::uint8_t>>> read_reply(p2p::Stream stream) {
  co_return co_await stream.read_to_end(1 << 20);
}

// A pairing connection to the device at `to` (an address code) that behaves as told:
//   "silent": connects and opens nothing; answers how long the other side kept it open;
//   "open_silent": opens a stream and sends nothing;
//   "body": sends `body` (or `size` bytes of 'x') as the request and answers the reply text, or
//   "no reply" when the other side ended the stream without one.
const CommandRegistration kPairRaw("pair_raw", [](json args) -> asio::awaitable<Result<json>> {
  auto to = text_arg(args, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto mode = text_arg(args, "mode");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto address = core::addressing::parse_peer_address(*to);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto endpoint = co_await core::transfer::get_endpoint();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto connected = co_await endpoint->connect(core::addressing::dial_address(*address),
                                              std::string(pairing::kPairAlpn));
  if (!connected) co_return fail(connected.error().message);
  p2p::Connection connection = std::move(*connected);
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };

  if (*mode == "silent" || *mode == "open_silent") {
    std::optional<p2p::Stream> stream;
    if (*mode == "open_silent") {
      auto opened = co_await connection.open_bi();
      if (!opened) co_return fail(opened.error().message);
      // A stream becomes visible to the peer with its first frame: an empty write does not send
      // one, so one byte goes and the request is never finished.
      const std::uint8_t byte = '{';
      auto written = co_await opened->write_all(std::span<const std::uint8_t>(&byte, 1));
      if (!written) co_return fail(written.error().message);
      stream = std::move(*opened);
    }
    auto waiting = wait_closed(connection);
    auto closed = co_await engine::with_timeout(60s, std::move(waiting));
    co_return json{{"closed", closed.has_value()}, {"after_ms", elapsed_ms()}};
  }

  std::string body;
  if (auto given = optional_text_arg(args, "body"); given && *given) {
    body = **given;
  } else {
    body.assign(static_cast<std::size_t>(integer_arg_or(args, "size", 0)), 'x');
  }
  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error().message);
  p2p::Stream stream = std::move(*opened);
  auto written = co_await stream.write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!written) co_return fail(written.error().message);
  auto finished = co_await stream.finish();
  if (!finished) co_return fail(finished.error().message);
  auto reading = read_reply(stream);
  auto read = co_await engine::with_timeout(30s, std::move(reading));
  connection.close(0, pairing::kPairedReason);
  if (!read || !*read || (*read)->empty()) co_return json{{"reply", nullptr}};
  co_return json{{"reply", std::string((*read)->begin(), (*read)->end())}};
});

// The showing side replaced by one that answers every pairing request with `reply` (raw text)
// and notes each request it read and how its connection was closed, for pair_scripted_seen.
struct ScriptedExchange {
  std::string request;
  std::string close;  // "peer <code> <reason>", "other: <description>" or "not closed"
};
std::mutex g_scripted_mutex;
std::vector<ScriptedExchange> g_scripted;  // guarded by g_scripted_mutex

asio::awaitable<Result<void>> scripted_pair_answer(std::string reply, p2p::Connection connection) {
  ScriptedExchange seen;
  auto stream = co_await connection.accept_bi();
  if (stream) {
    auto request = co_await stream->read_to_end(pairing::PAIR_READ_LIMIT);
    if (request) seen.request.assign(request->begin(), request->end());
    (void)co_await stream->write_all(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    (void)co_await stream->finish();
  }
  auto waiting = wait_closed(connection);
  auto closed = co_await engine::with_timeout(15s, std::move(waiting));
  if (!closed) {
    seen.close = "not closed";
  } else if (!*closed) {
    seen.close = "other: " + closed->error().message;
  } else if ((*closed)->kind == p2p::CloseInfo::Kind::peer) {
    seen.close = "peer " + std::to_string((*closed)->code) + " " + (*closed)->reason;
  } else {
    seen.close = "other: " + (*closed)->describe();
  }
  std::lock_guard lock(g_scripted_mutex);
  g_scripted.push_back(std::move(seen));
  co_return Result<void>{};
}

const CommandRegistration kPairScriptedAnswer(
    "pair_scripted_answer", [](json args) -> asio::awaitable<Result<json>> {
      auto reply = text_arg(args, "reply");
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      core::transfer::set_pair_routine([text = *reply](p2p::Connection connection) {
        return scripted_pair_answer(text, std::move(connection));
      });
      auto router = co_await core::transfer::get_router();
      if (!router) co_return std::unexpected(std::move(router.error()));
      co_return json::object();
    });

// The exchanges the scripted answerer has finished, once at least `count` of them have (waiting
// at most 20 s for them).
const CommandRegistration kPairScriptedSeen(
    "pair_scripted_seen", [](json args) -> asio::awaitable<Result<json>> {
      const auto count = static_cast<std::size_t>(integer_arg_or(args, "count", 1));
      const auto until = std::chrono::steady_clock::now() + 20s;
      for (;;) {
        {
          std::lock_guard lock(g_scripted_mutex);
          if (g_scripted.size() >= count || std::chrono::steady_clock::now() >= until) {
            json list = json::array();
            for (const auto& seen : g_scripted)
              list.push_back(json{{"request", seen.request}, {"close", seen.close}});
            co_return list;
          }
        }
        co_await engine::sleep_for(20ms);
      }
    });

}  // namespace
}  // namespace bc::tests::device
