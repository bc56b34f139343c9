// The test device's commands: one registry that every command source file adds to, the line
// writer shared by replies and events, and the sends a device keeps serving between commands.
//
// Protocol (one JSON object per line):
//   in:   {"id": <integer>, "cmd": "<name>", "args": {...}}        ("args" may be left out)
//   out:  {"id": <id>, "ok": true, "result": <any JSON>}
//         {"id": <id>, "ok": false, "error": "<short text>", "error_full": "<full text>"}
//         {"event": "<name>", "data": {...}}                         (no id; at any time)
// A line that is not such a command gets {"id": <id or null>, "ok": false, "error": ...}.
// Commands run as separate tasks on the engine's runtime, so a long one (a receive, a wait for a
// send) never holds up the others; replies therefore come in completion order, matched by id.
//
// Adding commands: in a source file of the device, define a function returning
// asio::awaitable<Result<json>> and register it at static-initialisation time:
//     const CommandRegistration kPing("ping", [](json) -> asio::awaitable<Result<json>> { ... });
// A name registered twice aborts the device at start-up.
//
// Start-up steps: what must be in place before any command runs (a serving routine installed
// before the router first starts, a background loop) registers the same way:
//     const StartupRegistration kOffers("offers", [] { set_offer_routine(...); });
// The device runs every step once, in name order, on its main thread, before it reports "ready".
//
// Thread: register at static initialisation only (commands and start-up steps); find_command,
// write_line, emit_event and the kept sends are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/engine/error.hpp"
#include "core/transfer/outgoing_transfer.hpp"

namespace bc::tests::device {

using core::engine::Result;

using nlohmann::json;
using Command = std::function<asio::awaitable<Result<json>>(json args)>;

struct CommandRegistration {
  CommandRegistration(std::string name, Command command);
};

struct StartupRegistration {
  StartupRegistration(std::string name, std::function<void()> step);
};
// Runs every registered start-up step once, in name order.
void run_startup_steps();

// The command of that name, or nullptr.
const Command* find_command(std::string_view name);
// Every registered name, sorted.
std::vector<std::string> command_names();

// Where protocol lines go (a descriptor the device's start-up keeps apart from stdout, so a stray
// print of a library cannot break a line). stdout until set.
void set_protocol_output(int fd);
// Writes one line (the object dumped with invalid UTF-8 replaced) to the protocol output, whole.
void write_line(const json& line);
void emit_event(std::string_view name, json data);

// A send kept serving until a later command waits for it or releases it. Ids count from 1.
std::int64_t keep_send(core::transfer::OutgoingTransfer transfer);
std::shared_ptr<core::transfer::OutgoingTransfer> find_send(std::int64_t id);
// Drops the kept handle; the send is released when no running command still holds it.
bool release_send(std::int64_t id);
// What a command answers about a started send: its handle id and the handle's fields.
json describe_send(std::int64_t id, const core::transfer::OutgoingTransfer& transfer);

// Argument readers: the member as the named JSON type, or an error naming the argument.
Result<std::string> text_arg(const json& args, std::string_view key);
Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view key);
Result<std::int64_t> integer_arg(const json& args, std::string_view key);
std::int64_t integer_arg_or(const json& args, std::string_view key, std::int64_t fallback);
Result<std::vector<std::string>> text_list_arg(const json& args, std::string_view key);

// A package's contents as the commands that build one take them: "paths" (a list, may be left
// out), "voice_path" and "note" (optional texts).
struct PackageArgs {
  std::vector<std::filesystem::path> paths;
  std::optional<std::filesystem::path> voice_path;
  std::optional<std::string> note;
};
Result<PackageArgs> package_args(const json& args);

}  // namespace bc::tests::device
