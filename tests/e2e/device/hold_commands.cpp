// Holding a receive at one of its named steps (receive_testing::at_step, which this file defines
// for the test device), so that a test decides which of two receives publishes first, or kills
// the device at an exact point of a merge, without sleeps.
//
//   hold_step {step, detail?, after?}   → {}: the next receive that reaches `step` (with that
//                                         detail, and for "merge_entry" once `after` entries are
//                                         in) stops there: the event "held" {step, target,
//                                         detail, done} is sent and the receive waits for
//                                         release_step. Each hold stops one receive once.
//   release_step {step, detail?}        → {"released": n}: the holds of that step (and detail)
//                                         go on, or pass at once when reached later.
// Besides the receive's steps, "claim_made" is the moment a name a receive claims was made and
// its record not yet completed (target: the claimed path).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/history/name_claims.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "tests/e2e/device/command_registry.hpp"

namespace bc::tests::device {
namespace {

struct Hold {
  std::string step;
  std::optional<std::string> detail;
  std::size_t after = 0;
  bool fired = false;
  bool released = false;
};

struct Holds {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Hold>> holds;  // guarded by mutex
};

Holds& holds() {
  static Holds all;
  return all;
}

bool matches(const Hold& hold, std::string_view step, std::string_view detail) {
  return hold.step == step && (!hold.detail || *hold.detail == detail);
}

asio::awaitable<Result<json>> hold_step(json args) {
  auto step = text_arg(args, "step");
  if (!step) co_return std::unexpected(std::move(step.error()));
  auto detail = optional_text_arg(args, "detail");
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  auto hold = std::make_shared<Hold>();
  hold->step = std::move(*step);
  hold->detail = std::move(*detail);
  hold->after = static_cast<std::size_t>(integer_arg_or(args, "after", 0));
  auto& all = holds();
  std::lock_guard lock(all.mutex);
  all.holds.push_back(std::move(hold));
  co_return json::object();
}
const CommandRegistration kHoldStep("hold_step", hold_step);

asio::awaitable<Result<json>> release_step(json args) {
  auto step = text_arg(args, "step");
  if (!step) co_return std::unexpected(std::move(step.error()));
  auto detail = optional_text_arg(args, "detail");
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  auto& all = holds();
  std::int64_t released = 0;
  {
    std::lock_guard lock(all.mutex);
    for (auto& hold : all.holds) {
      if (hold->step == *step && (!*detail || (hold->detail && *hold->detail == **detail))) {
        hold->released = true;
        ++released;
      }
    }
  }
  all.changed.notify_all();
  co_return json{{"released", released}};
}
const CommandRegistration kReleaseStep("release_step", release_step);

}  // namespace
}  // namespace bc::tests::device

namespace bc::core::transfer::receive_testing {

void at_step(std::string_view step, const std::filesystem::path& target, std::string_view detail,
             std::size_t done) {
  auto& all = tests::device::holds();
  std::unique_lock lock(all.mutex);
  std::shared_ptr<tests::device::Hold> hold;
  for (auto& candidate : all.holds) {
    if (!candidate->fired && tests::device::matches(*candidate, step, detail) &&
        done >= candidate->after) {
      hold = candidate;
      break;
    }
  }
  if (!hold) return;
  hold->fired = true;
  tests::device::emit_event("held", tests::device::json{{"step", std::string(step)},
                                                        {"target", target.string()},
                                                        {"detail", std::string(detail)},
                                                        {"done", done}});
  all.changed.wait(lock, [&] { return hold->released; });
}

}  // namespace bc::core::transfer::receive_testing

namespace bc::core::history::claim_testing {

// The step "claim_made" (target: the claimed path), held like the receive's own.
void after_made(const std::filesystem::path& claimed) {
  transfer::receive_testing::at_step("claim_made", claimed, "", 0);
}

}  // namespace bc::core::history::claim_testing
