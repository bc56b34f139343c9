// Test peer: one endpoint in its own process, for tests that need two processes.
//
//   peer serve [--late] [--idle-ms N] [--handshake-ms N] [--bind IP:PORT]... [--relay URL]
//              [--no-punch] [--dead-after-ms N] [--stranger-idle-ms N]
//
// Binds 127.0.0.1 and ::1 on ephemeral ports (or each --bind address instead), prints
// "ADDRESS <address>" and serves the test protocols below. With --relay the endpoint uses that
// relay (none otherwise, whatever the environment says) and waits up to 15 s to be online
// before it prints its address. --dead-after-ms sets EndpointOptions::dead_path_after,
// --stranger-idle-ms EndpointOptions::stranger_idle_timeout. Without it strangers' connections
// with no stream are left to the idle timeout, as known peers' are: the tests hold connections
// with no stream between their steps, and how long those take is the machine's. With
// --late the router starts only after a "start" line on stdin (then it prints "STARTED"). The
// process exits when stdin reaches end of file.
//
// Further lines on stdin, for tests that need this peer to dial:
//   dial <alpn> <address>   connects; prints "CONNECTED <relayed|direct> <remote>" or
//                           "FAILED <message>"; the connection is kept
//   echo <text>             on the dialled connection, a test/hold exchange: "ECHO <answer>"
//   paths / inpaths         "PATH <relayed|direct|none> <remote> <packet size>" of the dialled
//                           connection, or of the last one accepted on test/hold
//   send <bytes>            on the dialled connection, a test/sink exchange of that many bytes:
//                           "SENT <bytes> <milliseconds>" or "FAILED <message>"
//   fetch <bytes>           on the dialled connection, a test/hold exchange in which the other
//                           side sends that many bytes: "FETCHED <bytes> <milliseconds>" or
//                           "FAILED <message>"
//   resolve <id>            the address record the home relay holds for that id (hex):
//                           "RESOLVED <address>" or "FAILED <message>"
//
//   test/echo    reads a stream to its end, answers "echo:" + the bytes
//   test/upper   the same, answering the bytes in upper case
//   test/limit   reads with read_to_end(1000), answers "ok <n>" or "limit"
//   test/close   reads a stream to its end, then closes with code 42, reason "bye"
//   test/observe waits for the peer to close, prints "CLOSED <code> <reason>"
//   test/fail    the handler fails
//   test/vanish  answers 64 KiB without finishing, then the process dies without a word
//   test/hold    keeps the connection (for "inpaths") and echoes every stream until it closes,
//                answers "got <n>" to a stream that starts with "sink" after reading it, and
//                <n> bytes to one that reads "give <n>"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

using namespace bc::p2p;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<Result<void>> answer(Connection conn, bool upper) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto data = co_await stream->read_to_end(1 << 20);
  if (!data) co_return std::unexpected(data.error());
  std::string reply;
  if (upper)
    for (auto c : *data) reply.push_back(static_cast<char>(std::toupper(c)));
  else
    reply = "echo:" + std::string(data->begin(), data->end());
  auto out = bytes(reply);
  if (auto w = co_await stream->write_all(out); !w) co_return w;
  co_return co_await stream->finish();
}

asio::awaitable<Result<void>> limit(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto data = co_await stream->read_to_end(1000);
  std::string reply = data ? "ok " + std::to_string(data->size())
                           : (data.error().code == ErrorCode::limit_exceeded ? "limit" : "error");
  auto out = bytes(reply);
  if (auto w = co_await stream->write_all(out); !w) co_return w;
  co_return co_await stream->finish();
}

asio::awaitable<Result<void>> close_with_reason(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  (void)co_await stream->read_to_end(1 << 20);
  conn.close(42, "bye");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> observe(Connection conn) {
  auto info = co_await conn.closed();
  if (info) say("CLOSED " + std::to_string(info->code) + " " + info->reason);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> failing(Connection) {
  co_return fail(ErrorCode::io, "this handler always fails");
}

asio::awaitable<Result<void>> vanish(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  std::vector<std::uint8_t> data(64 * 1024, 'v');
  (void)co_await stream->write_all(data);
  // Long enough for the bytes to leave, then gone: no close, no reset.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await t.async_wait(asio::use_awaitable);
  _exit(0);
}

std::mutex held_mutex;
std::optional<Connection> held;      // guarded by held_mutex: the last test/hold connection
std::optional<Connection> dialled;   // guarded by held_mutex: the "dial" connection

std::string describe(const std::optional<Connection>& c) {
  if (!c) return "PATH none -";
  auto p = c->current_paths();
  if (p.empty()) return "PATH none -";
  return std::string("PATH ") + (p[0].relayed ? "relayed " : "direct ") + format_socket_address(p[0].remote) +
         " " + std::to_string(p[0].packet_size);
}

// A bulk transfer the other way: `size` bytes on `stream`, then its end.
asio::awaitable<bool> give(Stream stream, std::uint64_t size) {
  std::vector<std::uint8_t> block(256 * 1024, 'g');
  for (std::uint64_t sent = 0; sent < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
    if (auto w = co_await stream.write_all(std::span(block.data(), n)); !w) co_return false;
    sent += n;
  }
  co_return static_cast<bool>(co_await stream.finish());
}

asio::awaitable<Result<void>> hold(Connection conn) {
  {
    std::lock_guard lock(held_mutex);
    held = conn;
  }
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return Result<void>{};
    std::array<std::uint8_t, 4> head{};
    auto first = co_await stream->read(head, head.size());
    if (!first) co_return Result<void>{};
    if (*first == 4 && std::string(head.begin(), head.end()) == "sink") {
      // A bulk transfer: counted, not kept.
      std::vector<std::uint8_t> buf(256 * 1024);
      std::uint64_t total = 4;
      for (;;) {
        auto n = co_await stream->read(buf, buf.size());
        if (!n) co_return Result<void>{};
        if (*n == 0) break;
        total += *n;
      }
      auto out = bytes("got " + std::to_string(total));
      if (auto w = co_await stream->write_all(out); !w) co_return Result<void>{};
      (void)co_await stream->finish();
      continue;
    }
    auto rest = co_await stream->read_to_end(1 << 20);
    if (!rest) co_return Result<void>{};
    if (*first == 4 && std::string(head.begin(), head.end()) == "give") {
      if (!co_await give(*stream, std::stoull(std::string(rest->begin(), rest->end()))))
        co_return Result<void>{};
      continue;
    }
    std::vector<std::uint8_t> data(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(*first));
    data.insert(data.end(), rest->begin(), rest->end());
    if (auto w = co_await stream->write_all(data); !w) co_return Result<void>{};
    (void)co_await stream->finish();
  }
}

asio::awaitable<void> send_bulk(std::uint64_t size) {
  std::optional<Connection> c;
  {
    std::lock_guard lock(held_mutex);
    c = dialled;
  }
  if (!c) co_return say("FAILED not connected");
  auto started = std::chrono::steady_clock::now();
  auto stream = co_await c->open_bi();
  if (!stream) co_return say("FAILED " + stream.error().message);
  std::vector<std::uint8_t> block(256 * 1024, 'b');
  std::memcpy(block.data(), "sink", 4);
  for (std::uint64_t sent = 0; sent < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
    if (auto w = co_await stream->write_all(std::span(block.data(), n)); !w)
      co_return say("FAILED " + w.error().message);
    if (sent == 0) std::memset(block.data(), 'b', 4);
    sent += n;
  }
  if (auto f = co_await stream->finish(); !f) co_return say("FAILED " + f.error().message);
  auto answer = co_await stream->read_to_end(1000);
  if (!answer) co_return say("FAILED " + answer.error().message);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string got(answer->begin(), answer->end());
  if (got != "got " + std::to_string(size)) co_return say("FAILED the peer answered " + got);
  say("SENT " + std::to_string(size) + " " + std::to_string(ms.count()));
}

asio::awaitable<void> fetch_bulk(std::uint64_t size) {
  std::optional<Connection> c;
  {
    std::lock_guard lock(held_mutex);
    c = dialled;
  }
  if (!c) co_return say("FAILED not connected");
  auto started = std::chrono::steady_clock::now();
  auto stream = co_await c->open_bi();
  if (!stream) co_return say("FAILED " + stream.error().message);
  auto ask = bytes("give " + std::to_string(size));
  if (auto w = co_await stream->write_all(ask); !w) co_return say("FAILED " + w.error().message);
  if (auto f = co_await stream->finish(); !f) co_return say("FAILED " + f.error().message);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream->read(buf, buf.size());
    if (!n) co_return say("FAILED " + n.error().message);
    if (*n == 0) break;
    total += *n;
  }
  if (total != size) co_return say("FAILED " + std::to_string(total) + " bytes arrived");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  say("FETCHED " + std::to_string(size) + " " + std::to_string(ms.count()));
}

asio::awaitable<void> dial(Endpoint ep, std::string alpn, PeerAddress to) {
  auto conn = co_await ep.connect(to, alpn);
  if (!conn) {
    say("FAILED " + conn.error().message);
    co_return;
  }
  auto paths = co_await conn->paths();
  {
    std::lock_guard lock(held_mutex);
    dialled = *conn;
  }
  say(paths.empty() ? std::string("CONNECTED none -")
                    : std::string("CONNECTED ") + (paths[0].relayed ? "relayed " : "direct ") +
                          format_socket_address(paths[0].remote));
}

asio::awaitable<void> echo(std::string text) {
  std::optional<Connection> c;
  {
    std::lock_guard lock(held_mutex);
    c = dialled;
  }
  if (!c) co_return say("FAILED not connected");
  auto stream = co_await c->open_bi();
  if (!stream) co_return say("FAILED " + stream.error().message);
  auto out = bytes(text);
  if (auto w = co_await stream->write_all(out); !w) co_return say("FAILED " + w.error().message);
  if (auto f = co_await stream->finish(); !f) co_return say("FAILED " + f.error().message);
  auto answer = co_await stream->read_to_end(1 << 20);
  if (!answer) co_return say("FAILED " + answer.error().message);
  say("ECHO " + std::string(answer->begin(), answer->end()));
}

asio::awaitable<void> resolve(Endpoint ep, std::string id) {
  auto which = EndpointId::from_hex(id);
  if (!which) co_return say("FAILED " + which.error().message);
  auto found = co_await ep.resolve(*which);
  if (!found) co_return say("FAILED " + found.error().message);
  say("RESOLVED " + format_peer_address(*found));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: peer serve [--late] [--idle-ms N]\n");
    return 2;
  }
  bool late = false;
  int idle_ms = 30000;
  EndpointOptions options(SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0},
                            {asio::ip::make_address("::1"), 0}};
  options.relay_urls.clear();
  options.stranger_idle_timeout = std::chrono::milliseconds(0);
  bool bind_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--late") late = true;
    else if (a == "--idle-ms" && i + 1 < argc) idle_ms = std::stoi(argv[++i]);
    else if (a == "--relay" && i + 1 < argc) options.relay_urls.push_back(argv[++i]);
    else if (a == "--no-punch") options.hole_punching = false;
    else if (a == "--dead-after-ms" && i + 1 < argc)
      options.dead_path_after = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--stranger-idle-ms" && i + 1 < argc)
      options.stranger_idle_timeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--handshake-ms" && i + 1 < argc)
      options.handshake_timeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    else if (a == "--bind" && i + 1 < argc) {
      auto at = parse_socket_address(argv[++i]);
      if (!at) {
        std::fprintf(stderr, "%s\n", at.error().message.c_str());
        return 2;
      }
      if (!bind_given) options.bind_addresses.clear();
      bind_given = true;
      options.bind_addresses.push_back(*at);
    }
  }
  asio::io_context io;
  options.idle_timeout = std::chrono::milliseconds(idle_ms);
  auto endpoint = Endpoint::bind(io.get_executor(), options);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().message.c_str());
    return 1;
  }
  Router router(*endpoint);
  router.accept("test/echo", [](Connection c) { return answer(c, false); })
      .accept("test/upper", [](Connection c) { return answer(c, true); })
      .accept("test/limit", limit)
      .accept("test/close", close_with_reason)
      .accept("test/observe", observe)
      .accept("test/fail", failing)
      .accept("test/vanish", vanish)
      .accept("test/hold", hold);
  if (!options.relay_urls.empty()) {
    // The coroutine refers to the endpoint it was called on: `endpoint` lives until the end.
    asio::co_spawn(io, endpoint->wait_online(std::chrono::seconds(15)), [&](std::exception_ptr, bool) {
      say("ADDRESS " + format_peer_address(endpoint->address()));
    });
  } else {
    say("ADDRESS " + format_peer_address(endpoint->address()));
  }
  if (!late) router.start();

  // stdin drives the rest: "start" starts a late router; end of file ends the process.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "start") {
        asio::post(io, [&] {
          router.start();
          say("STARTED");
        });
      } else if (line.starts_with("dial ")) {
        auto rest = line.substr(5);
        auto space = rest.find(' ');
        auto to = parse_peer_address(space == std::string::npos ? "" : rest.substr(space + 1));
        if (!to) {
          say("FAILED " + to.error().message);
          continue;
        }
        asio::co_spawn(io, dial(*endpoint, rest.substr(0, space), *to), asio::detached);
      } else if (line.starts_with("send ")) {
        asio::co_spawn(io, send_bulk(std::stoull(line.substr(5))), asio::detached);
      } else if (line.starts_with("fetch ")) {
        asio::co_spawn(io, fetch_bulk(std::stoull(line.substr(6))), asio::detached);
      } else if (line.starts_with("resolve ")) {
        asio::co_spawn(io, resolve(*endpoint, line.substr(8)), asio::detached);
      } else if (line.starts_with("echo ")) {
        asio::co_spawn(io, echo(line.substr(5)), asio::detached);
      } else if (line == "paths" || line == "inpaths") {
        std::lock_guard lock(held_mutex);
        say(describe(line == "paths" ? dialled : held));
      }
    }
    asio::post(io, [&] { io.stop(); });
  });
  auto guard = asio::make_work_guard(io);
  io.run();
  input.detach();
  std::fflush(stdout);
  _exit(0);
}
