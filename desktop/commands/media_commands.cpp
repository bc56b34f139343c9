#include "desktop/commands/media_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/engine/base64.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/engine/unix_now.hpp"
#include "desktop/commands/body_answers.hpp"

namespace bc::desktop::commands {

namespace fs = std::filesystem;

namespace {

BodyResult pick(Context& context, PickMode mode) {
  if (!context.picker) return std::string("null");
  auto chosen = wait_for_pick(*context.picker, mode);
  if (!chosen || chosen->empty()) return std::string("null");
  if (mode == PickMode::files) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& path : *chosen) list.push_back(core::engine::lossy_utf8(path));
    return dump(list);
  }
  return dump(nlohmann::json(core::engine::lossy_utf8(chosen->front())));
}

bool is_plain_extension(const std::string& ext) {
  if (ext.empty()) return false;
  for (unsigned char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> wait_for_pick(Picker& picker, PickMode mode) {
  auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto future = promise->get_future();
  picker.pick(mode, [promise](std::optional<std::vector<std::string>> chosen) {
    promise->set_value(std::move(chosen));
  });
  return future.get();
}

BodyResult pick_file(Context& context, const Args&) { return pick(context, PickMode::file); }
BodyResult pick_files(Context& context, const Args&) { return pick(context, PickMode::files); }
BodyResult pick_folder(Context& context, const Args&) { return pick(context, PickMode::folder); }

BodyResult save_voice_note(Context&, const Args& args) {
  auto bytes = core::engine::base64_decode(args.text(0), core::engine::Base64Variant::standard);
  if (!bytes) return std::unexpected(BodyError(std::move(bytes.error())));
  if (bytes->empty()) return std::unexpected(BodyError(std::string("the recording is empty")));
  const std::string ext = is_plain_extension(args.text(1)) ? args.text(1) : "webm";

  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) / "brindlecove-voice";
  if (ec) return std::unexpected(BodyError(EngineError::from_error_code(ec)));
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(BodyError(EngineError::from_error_code(ec)));

  const std::int64_t now = std::max<std::int64_t>(0, core::engine::unix_now());
  const std::string name = "voice-note-" + std::to_string(now) + "." + ext;
  auto created = core::engine::create_unique_file(folder, name);
  if (!created) return std::unexpected(BodyError(std::string(created.error().short_text())));
  const int fd = ::open(created->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BodyError(EngineError::from_errno(errno)));
  std::size_t written = 0;
  while (written < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(BodyError(EngineError::from_errno(e)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(BodyError(EngineError::from_errno(errno)));
  return dump(nlohmann::json(core::engine::path_to_text(*created)));
}

}  // namespace bc::desktop::commands
