#include "desktop/commands/shell_commands.hpp"

namespace bc::desktop::commands {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A web or mail link: the scheme (ASCII case ignored) is http, https or mailto, something follows
// the colon, and the text holds no space or control character (a real link percent-encodes them).
// Anything else could make the system's handler open a local file or program instead.
bool openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!ascii_alpha(c)) return false;
    scheme.push_back(ascii_lower(c));
  }
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

UserCheckPurpose user_check_purpose(const std::optional<std::string>& text) {
  if (text == "lock_on") return UserCheckPurpose::lock_on;
  if (text == "lock_off") return UserCheckPurpose::lock_off;
  return UserCheckPurpose::unlock;
}

BodyResult app_lock_verify(Context& context, const Args& args) {
  if (!context.verifier) return std::unexpected(BodyError(std::string(kAppLockUnavailable)));
  // A call that arrives while the prompt is up is not a verification.
  if (context.user_check_open.exchange(true)) return std::string("false");
  struct Close {
    std::atomic<bool>& open;
    ~Close() { open = false; }
  } close{context.user_check_open};
  auto outcome = context.verifier->verify(user_check_purpose(args.optional_text(0)));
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
  if (!openable_link(args.text(0))) return std::unexpected(BodyError(std::string(kOpenUrlRefused)));
  if (!context.launcher)
    return std::unexpected(BodyError(std::string("no URL handler can be started")));
  if (auto started = context.launcher->open_url(args.text(0)); !started) {
    return std::unexpected(BodyError(EngineError::from_error_code(started.error())));
  }
  return std::string("null");
}

}  // namespace bc::desktop::commands
