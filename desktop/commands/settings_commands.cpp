/*
 * Answers the page's preference calls from the engine's settings store and works out where
 * received files go. Both folder commands take their path from default_download_dir, so the folder
 * shown is the one opened.
 */
#include "desktop/commands/settings_commands.hpp"

#include "core/engine/settings.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;

namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path default_download_dir(Context& context) {
  constexpr std::string_view kKey = "ui.download_dir";
  if (core::engine::check_preference_key(kKey)) {
    // Three layers: the read worked, a value is stored, and it is not empty. A relative path such
    // as "Incoming" also falls through to the Downloads folder.
    if (auto stored = core::engine::get_setting(kKey); stored && *stored && !(*stored)->empty()) {
      const std::filesystem::path path(**stored);
      if (path.is_absolute()) return path;
    }
  }
  if (context.downloads_folder) {
    if (auto downloads = context.downloads_folder()) return *downloads / "Brindlecove";
  }
  return ".";
}

BodyResult settings_all(Context&, const Args&) {
  auto prefs = core::engine::list_preferences();
  if (!prefs) return std::unexpected(BodyError(std::move(prefs.error())));
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : *prefs) out[key] = value;
  return json_text(out);
}

BodyResult settings_set(Context&, const Args& args) {
  const std::string& key = args.text(0);
  const std::string& value = args.text(1);
  // The key is judged first, so a bad key with an oversized value reports the key.
  if (auto ok = core::engine::check_preference_key(key); !ok) {
    return std::unexpected(BodyError(std::move(ok.error())));
  }
  if (value.size() > kMaxPreferenceValueBytes) {
    return std::unexpected(BodyError(EngineError::message("that value is too long")));
  }
  if (auto ok = core::engine::set_setting(key, value); !ok) {
    return std::unexpected(BodyError(std::move(ok.error())));
  }
  return std::string("null");
}

BodyResult default_download_dir_command(Context& context, const Args&) {
  return json_text(nlohmann::json(default_download_dir(context).string()));
}

BodyResult open_download_dir(Context& context, const Args&) {
  const auto folder = default_download_dir(context);
  std::error_code ec;
  // An existing folder is no error here. The folder is made before the launcher is looked at, so
  // it remains even when nothing can open it.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(BodyError(ec.message()));
  if (!context.launcher)
    return std::unexpected(BodyError(std::string("no file manager can be started")));
  if (auto started = context.launcher->open_folder(folder); !started) {
    return std::unexpected(BodyError(started.error().message()));
  }
  return std::string("null");
}

}  // namespace bc::desktop::commands
