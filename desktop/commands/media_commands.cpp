/*
 * Answers the picker commands and keeps voice recordings from their saving to their removal. The
 * pickers share one path: the shell's dialog is opened with a callback, the calling thread blocks
 * until that callback delivers, and the choice becomes JSON text. Saving, discarding and the
 * start-up sweep all ask voice_notes_folder for the same folder, so what one writes the others can
 * find. The two removals ignore errors, while saving reports its own.
 */
#include "desktop/commands/media_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "platform/private_folder.hpp"

namespace bc::desktop::commands {

namespace fs = std::filesystem;

namespace {

BodyResult pick(Context& context, PickMode mode) {
  if (!context.picker) return std::string("null");
  auto chosen = wait_for_pick(*context.picker, mode);
  // A cancelled dialog and an empty list both answer null; front() below relies on at least one
  // path.
  if (!chosen || chosen->empty()) return std::string("null");
  if (mode == PickMode::files) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& path : *chosen) list.push_back(core::engine::lossy_utf8(path));
    return dump(list);
  }
  return dump(nlohmann::json(core::engine::lossy_utf8(chosen->front())));
}

// The extension becomes part of a file name, so separators and dots must not pass: "mp3" is kept,
// while "tar.gz" or an empty text falls back to "webm".
bool is_plain_extension(const std::string& ext) {
  if (ext.empty()) return false;
  for (unsigned char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> wait_for_pick(Picker& picker, PickMode mode) {
  // Shared with the callback so that the promise lives until set_value has returned, even if this
  // thread wakes first and leaves. The callback must run exactly once: a second call throws, and
  // dropping it uncalled makes get() throw.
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

std::expected<fs::path, std::error_code> voice_notes_folder() {
  return platform::private_user_folder(kVoiceNotesFolder);
}

void discard_recording(const std::string& voice_path) {
  // Normalised first, so a path with ".." is compared by the folder it really names.
  const fs::path recording = fs::path(voice_path).lexically_normal();
  auto folder = voice_notes_folder();
  if (!folder || recording.parent_path() != folder->lexically_normal()) return;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is left alone.
  if (fs::symlink_status(recording, ec).type() == fs::file_type::regular) fs::remove(recording, ec);
}

void remove_leftover_recordings() {
  auto folder = voice_notes_folder();
  if (!folder) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(*folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Kept apart from `ec`, so one entry that cannot be removed does not end the loop.
    std::error_code entry_ec;
    if (it->symlink_status(entry_ec).type() == fs::file_type::regular)
      fs::remove(it->path(), entry_ec);
  }
}

BodyResult save_voice_note(Context&, const Args& args) {
  auto bytes = core::engine::base64_decode(args.text(0), core::engine::Base64Variant::standard);
  if (!bytes) return std::unexpected(BodyError(std::move(bytes.error())));
  if (bytes->empty()) return std::unexpected(BodyError(std::string("the recording is empty")));
  const std::string ext = is_plain_extension(args.text(1)) ? args.text(1) : "webm";

  auto folder = voice_notes_folder();
  if (!folder) return std::unexpected(BodyError(EngineError::from_error_code(folder.error())));

  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const std::int64_t now = std::max<std::int64_t>(0, core::engine::unix_now());
  const std::string name = "voice-note-" + std::to_string(now) + "." + ext;
  auto created = core::engine::create_unique_file(*folder, name);
  if (!created) return std::unexpected(BodyError(std::string(created.error().short_text())));
  const int fd = ::open(created->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(BodyError(EngineError::from_errno(errno)));
  // Only the user may hear it, whatever the file was created with.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first because close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(created->c_str());
    return std::unexpected(BodyError(EngineError::from_errno(e)));
  }
  std::size_t written = 0;
  // write may take fewer bytes than offered, so each round continues after those already written;
  // an interrupted call is simply repeated.
  while (written < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(created->c_str());
      return std::unexpected(BodyError(EngineError::from_errno(e)));
    }
    written += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so the path is answered only after it succeeds.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(created->c_str());
    return std::unexpected(BodyError(EngineError::from_errno(e)));
  }
  return dump(nlohmann::json(core::engine::path_to_text(*created)));
}

}  // namespace bc::desktop::commands
