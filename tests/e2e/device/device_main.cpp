// bc_test_device: one Brindlecove device for tests and benchmarks, driven over stdin/stdout.
//
// The device is the engine as the application starts it, in this process alone: its data
// directory comes from APPDATA/HOME, its endpoint binds where BRINDLECOVE_BIND_ADDRESSES says
// (tests give loopback only), and the engine singletons live one per process. Start-up installs
// the engine wiring the application installs, runs the start-up republish of staged packages on
// the blocking pool (reported as the event "republished"), and announces itself with the event
// "ready". Then each stdin line is one command (command_registry.hpp). End of input ends the
// process at once, without waiting for running commands: the test owns the lifetime.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/engine/runtime.hpp"
#include "platform/allocator.hpp"
#include "tests/e2e/device/command_registry.hpp"
#include "tests/e2e/device/device_startup.hpp"

namespace {

using bc::tests::device::json;
namespace device = bc::tests::device;

void answer_error(const json& id, std::string_view text) {
  device::write_line(json{{"id", id}, {"ok", false}, {"error", text}, {"error_full", text}});
}

asio::awaitable<void> run_command(json id, const device::Command* command, json args) {
  auto result = co_await (*command)(std::move(args));
  if (result) {
    device::write_line(json{{"id", id}, {"ok", true}, {"result", std::move(*result)}});
  } else {
    device::write_line(json{{"id", id},
                            {"ok", false},
                            {"error", result.error().short_text()},
                            {"error_full", result.error().full_text()}});
  }
}

void dispatch(const std::string& line) {
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception& e) {
    answer_error(nullptr, std::string("unreadable command line: ") + e.what());
    return;
  }
  const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    answer_error(id, "a command line needs \"cmd\"");
    return;
  }
  const auto name = request["cmd"].get<std::string>();
  const device::Command* command = device::find_command(name);
  if (command == nullptr) {
    answer_error(id, "unknown device command " + name);
    return;
  }
  json args = request.contains("args") ? request["args"] : json::object();
  bc::core::engine::spawn([id, command, args = std::move(args)]() mutable {
    return run_command(std::move(id), command, std::move(args));
  });
}

}  // namespace

int main() {
  // As the program does, so that the devices measure what it does.
  bc::platform::keep_freed_memory_for_reuse();
  // The protocol keeps the real stdout to itself; anything else printed goes to stderr.
  const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  device::set_protocol_output(protocol);

  device::start_device();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    dispatch(line);
  }
  // Static destructors would race the runtime threads still serving; the test is done with us.
  std::fflush(stderr);
  ::_exit(0);
}
