/*
 * Looks a page call up in the command table, takes its body by command index and hands both to
 * run_command, which reads the arguments, runs the body and answers. Only runtime_task commands go
 * through the spawner; the others finish on the calling thread.
 */
#include "desktop/commands/dispatcher.hpp"

#include <exception>
#include <memory>

namespace bc::desktop::commands {

using core::engine::EngineError;

std::string not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_built_message(std::string_view name) {
  return "command " + std::string(name) + " is not available yet";
}

void run_command(Context& context, Body body, const CommandSpec& spec, Call& call) {
  try {
    auto args = read_arguments(spec, call.args);
    if (!args) {
      call.reply.reject(std::move(args.error()));
      return;
    }
    // Checked after the arguments, so a malformed call gets its argument error even when the body
    // is nullptr.
    if (!body) {
      call.reply.reject(not_built_message(spec.name));
      return;
    }
    BodyResult result = body(context, *args);
    if (result) {
      call.reply.resolve(std::move(*result));
    } else if (auto* error = std::get_if<EngineError>(&result.error())) {
      call.reply.reject(spec.errors == ErrorForm::full_form ? error->full_text()
                                                            : error->short_text());
    } else {
      call.reply.reject(std::move(std::get<std::string>(result.error())));
    }
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  } catch (...) {
    call.reply.reject("the command failed unexpectedly");
  }
}

bool Dispatcher::dispatch_command(Call call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) {
    // Released unanswered: the shell answers with not_found_message.
    (void)call.reply.release();
    return false;
  }
  const Body body = bodies_[command_index(*spec)];
  if (spec->run != RunOn::runtime_task) {
    run_command(context_, body, *spec, call);
    return true;
  }
  // Shared ownership keeps the call alive for the task and also for the catch below, which must
  // still be able to reject when spawn throws.
  auto owned = std::make_shared<Call>(std::move(call));
  // The task captures the context, not the Dispatcher, so the context must outlive every spawned
  // task.
  Context* context = &context_;
  try {
    context_.spawner->spawn(
        [context, body, spec, owned] { run_command(*context, body, *spec, *owned); });
  } catch (const std::exception& e) {
    owned->reply.reject(e.what());
  }
  return true;
}

}  // namespace bc::desktop::commands
