#include "desktop/commands/shell_commands.hpp"

namespace bc::desktop::commands {

BodyResult app_lock_verify(Context& context, const Args&) {
  if (!context.verifier) return std::unexpected(BodyError(std::string(kAppLockUnavailable)));
  auto outcome = context.verifier->verify();
  if (outcome) return std::string(*outcome ? "true" : "false");
  if (std::holds_alternative<VerifyUnavailable>(outcome.error())) {
    return std::unexpected(BodyError(std::string(kAppLockUnavailable)));
  }
  return std::unexpected(BodyError(std::get<VerifyFailed>(outcome.error()).message));
}

BodyResult inbox_info(Context& context, const Args&) {
  if (!context.inbox) return std::string("null");
  std::lock_guard lock(context.inbox->mutex);
  if (!context.inbox->registration) return std::string("null");
  nlohmann::json pair = nlohmann::json::array(
      {context.inbox->registration->first, context.inbox->registration->second});
  return pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BodyResult open_url(Context& context, const Args& args) {
  if (!context.launcher)
    return std::unexpected(BodyError(std::string("no URL handler can be started")));
  if (auto started = context.launcher->open_url(args.text(0)); !started) {
    return std::unexpected(BodyError(started.error().message()));
  }
  return std::string("null");
}

}  // namespace bc::desktop::commands
