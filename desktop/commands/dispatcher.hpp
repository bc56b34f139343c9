// `dispatch_command`: the one handler of every page call.
//
// For a call whose name is in the command table it reads the arguments, runs the body and answers
// the call exactly once, and returns true:
//   - main-thread and inline commands are read, run and answered before it returns;
//   - runtime-task commands move the whole call into a task on the `Spawner` and return at once;
//     the task reads the arguments, runs the body and answers.
// A name outside the table returns false with the call unanswered; the shell then rejects it with
// `not_found_message(name)` ("Command {} not found").
//
// Body failures reach the page as the engine error's short form (outermost message) or, for the
// commands whose table entry says so, its full form (message, then ": " and each cause). A body
// that throws is answered with the exception's text; a body that returns without answering is
// answered by the Reply guard. A routed command that has no body in this build yet is rejected,
// after its arguments were read, with "command {} is not available yet".
//
// Thread: `dispatch_command` on the main thread, one call at a time; holds no state between calls.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine/error.hpp"
#include "desktop/commands/arguments.hpp"
#include "desktop/commands/command_table.hpp"
#include "desktop/commands/context.hpp"
#include "desktop/commands/reply.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;

struct Call {
  std::string name;
  Payload args;
  Reply reply;
};

// A body's failure: an engine error (rendered in the command's form) or a text that is already
// what the page must see (an operating-system or shell failure).
using BodyError = std::variant<EngineError, std::string>;
// A body's success is the result's JSON text.
using BodyResult = std::expected<std::string, BodyError>;
using Body = BodyResult (*)(Context&, const Args&);

using BodyTable = std::array<Body, kCommandCount>;

// The bodies built into this program, by command index; commands without a body are nullptr.
BodyTable standard_bodies();

std::string not_found_message(std::string_view name);
std::string not_built_message(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(Context& context, BodyTable bodies) : context_(context), bodies_(bodies) {}

  bool dispatch_command(Call call);

 private:
  Context& context_;
  BodyTable bodies_;
};

// Runs one command to its answer on the calling thread (the runtime task's side).
void run_command(Context& context, Body body, const CommandSpec& spec, Call& call);

}  // namespace bc::desktop::commands
