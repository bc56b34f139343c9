// The desktop's command layer inside the test device, with plain stand-ins for the shell: the
// page's calls go through the real dispatcher and bodies, events the page would get go out as the
// device's events, and the inbox loop's passes run as the desktop runs them.
//
//   page_invoke {name, args?}          → the command's JSON result; a rejection is this command's
//                                        error with the page's text
//   prompt_answers {answers: [bool]}   → {}: the next yes/no boxes answer these, in order (then
//                                        No); every box shown goes out as the event "prompt"
//                                        {"title", "text"}
//   inbox_loop_pass {}                 → {}: one pass of the desktop's inbox loop (its claimed
//                                        ids kept across calls, as the loop keeps them)
//
// Events the page would receive go out under their own names ("inbox-event", "history-updated",
// "transfer-progress", ...), each with its payload parsed. The receive folder is the default one,
// <root>/Downloads/Brindlecove.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/engine/runtime.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/inbox_loop.hpp"
#include "desktop/commands/transfer_state.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace commands = bc::desktop::commands;

class DeviceEmitter : public commands::Emitter {
 public:
  bool emit_event(std::string_view event, std::string payload) override {
    auto parsed = json::parse(payload, nullptr, false);
    device::emit_event(event, parsed.is_discarded() ? json(payload) : parsed);
    return true;
  }
};

class ThreadSpawner : public commands::Spawner {
 public:
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

class QueuedPrompter : public commands::Prompter {
 public:
  bool ask_yes_no(const std::string& title, const std::string& text) override {
    device::emit_event("prompt", json{{"title", title}, {"text", text}});
    std::lock_guard lock(mutex);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::mutex mutex;
  std::deque<bool> answers;  // guarded by mutex
};

struct Desktop {
  DeviceEmitter emitter;
  ThreadSpawner spawner;
  QueuedPrompter prompter;
  commands::Shares shares;
  commands::InboxState inbox;
  commands::InboxLoopState loop_state;
  commands::Context context;
  std::unique_ptr<commands::Dispatcher> dispatcher;

  Desktop() {
    context.emitter = &emitter;
    context.spawner = &spawner;
    context.prompter = &prompter;
    context.shares = &shares;
    context.inbox = &inbox;
    context.downloads_folder = []() -> std::optional<std::filesystem::path> {
      const char* home = std::getenv("HOME");
      if (!home) return std::nullopt;
      return std::filesystem::path(home) / "Downloads";
    };
    dispatcher = std::make_unique<commands::Dispatcher>(context, commands::standard_bodies());
  }
};

Desktop& desktop() {
  static Desktop* instance = new Desktop();  // lives as long as the process: tasks may outlive us
  return *instance;
}

class PromiseSink : public commands::ReplySink {
 public:
  explicit PromiseSink(std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise)
      : promise_(std::move(promise)) {}
  void resolve(std::string text) override { promise_->set_value({true, std::move(text)}); }
  void reject(std::string text) override { promise_->set_value({false, std::move(text)}); }

 private:
  std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise_;
};

const CommandRegistration kPageInvoke(
    "page_invoke", [](json args) -> asio::awaitable<Result<json>> {
      auto name = text_arg(args, "name");
      if (!name) co_return std::unexpected(std::move(name.error()));
      json call_args = args.contains("args") ? args["args"] : json::object();
      auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
      auto answer = promise->get_future().share();
      commands::Call call{*name, commands::Payload(std::move(call_args)),
                          commands::Reply(std::make_unique<PromiseSink>(promise))};
      // Main-thread commands run right here; the others on a thread of their own.
      if (!desktop().dispatcher->dispatch_command(std::move(call)))
        co_return fail(commands::not_found_message(*name));
      auto waiting = core::engine::run_blocking([answer] { return answer.get(); });
      auto [ok, text] = co_await std::move(waiting);
      if (!ok) co_return fail(text);
      auto parsed = json::parse(text, nullptr, false);
      if (parsed.is_discarded()) co_return fail("the command answered no JSON: " + text);
      co_return parsed;
    });

const CommandRegistration kPromptAnswers("prompt_answers",
                                         [](json args) -> asio::awaitable<Result<json>> {
                                           auto& prompter = desktop().prompter;
                                           std::lock_guard lock(prompter.mutex);
                                           prompter.answers.clear();
                                           for (const auto& answer :
                                                args.value("answers", json::array())) {
                                             if (!answer.is_boolean())
                                               co_return fail("answers must be booleans");
                                             prompter.answers.push_back(answer.get<bool>());
                                           }
                                           co_return json::object();
                                         });

const CommandRegistration kInboxLoopPass(
    "inbox_loop_pass", [](json) -> asio::awaitable<Result<json>> {
      static std::atomic<bool> running{false};  // passes never overlap, as in the loop
      if (running.exchange(true)) co_return fail("a pass is already running");
      auto& d = desktop();
      const auto service = commands::service_inbox();
      auto pass = commands::inbox_pass(d.context, service, d.loop_state);
      co_await std::move(pass);
      running.store(false);
      co_return json::object();
    });

}  // namespace
}  // namespace bc::tests::device
