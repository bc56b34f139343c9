// Test peer: one endpoint in its own process, for tests that need two processes.
//
//   peer serve [--late] [--idle-ms N]
//
// Binds 127.0.0.1 and ::1 on ephemeral ports, prints "ADDRESS <address>" and serves the test
// protocols below. With --late the router starts only after a "start" line on stdin (then it
// prints "STARTED"). The process exits when stdin reaches end of file.
//
//   test/echo    reads a stream to its end, answers "echo:" + the bytes
//   test/upper   the same, answering the bytes in upper case
//   test/limit   reads with read_to_end(1000), answers "ok <n>" or "limit"
//   test/close   reads a stream to its end, then closes with code 42, reason "bye"
//   test/observe waits for the peer to close, prints "CLOSED <code> <reason>"
//   test/fail    the handler fails
//   test/vanish  answers 64 KiB without finishing, then the process dies without a word
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: peer serve [--late] [--idle-ms N]\n");
    return 2;
  }
  bool late = false;
  int idle_ms = 30000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--late") late = true;
    else if (a == "--idle-ms" && i + 1 < argc) idle_ms = std::stoi(argv[++i]);
  }
  asio::io_context io;
  EndpointOptions options(SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0},
                            {asio::ip::make_address("::1"), 0}};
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
      .accept("test/vanish", vanish);
  say("ADDRESS " + format_peer_address(endpoint->address()));
  if (!late) router.start();

  // stdin drives the rest: "start" starts a late router; end of file ends the process.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "start")
        asio::post(io, [&] {
          router.start();
          say("STARTED");
        });
    }
    asio::post(io, [&] { io.stop(); });
  });
  auto guard = asio::make_work_guard(io);
  io.run();
  input.detach();
  std::fflush(stdout);
  _exit(0);
}
