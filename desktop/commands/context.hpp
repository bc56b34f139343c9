// What the command layer needs of the shell, as small interfaces, and the shell's managed states
// that commands read. The Qt shell implements these; tests use plain fakes.
//
// Threads: `Emitter::emit_event`, `Spawner::spawn` and `Launcher` may be called from any thread;
// `UserVerifier::verify` on any thread but the main one (it shows a dialog there and waits for
// the person's answer on its own thread).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace bc::desktop::commands {

struct Shares;

// Pushes one event with a compact JSON payload to every page. False when it could not be
// delivered (callers ignore that).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual bool emit_event(std::string_view event, std::string payload_json) = 0;
};

// Runs a task off the main thread (the runtime's workers); never waits for it.
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

// Starts the user's own programs. Errors are the operating system's.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, std::error_code> open_folder(const std::filesystem::path& folder) = 0;
  // A link (or any text) handed unchanged, as one argument, to the system's URL handler.
  virtual std::expected<void, std::error_code> open_url(const std::string& url) = 0;
  // A file or folder (absolute) with its default program.
  virtual std::expected<void, std::error_code> open_path(const std::filesystem::path& path) {
    return open_folder(path);
  }
  // A file shown selected in the file manager, else its folder opened.
  virtual std::expected<void, std::error_code> reveal(const std::filesystem::path& path) {
    return open_folder(path.parent_path());
  }
};

// The app lock's user check, and what it is for (the prompt says so).
enum class UserCheckPurpose { unlock, lock_on, lock_off };
struct VerifyUnavailable {
  std::string message;
};
struct VerifyFailed {
  std::string message;
};
class UserVerifier {
 public:
  virtual ~UserVerifier() = default;
  // true verified, false not verified (cancelled, wrong password); an error when no check can
  // be made (unavailable) or the check itself failed.
  virtual std::expected<bool, std::variant<VerifyUnavailable, VerifyFailed>> verify(
      UserCheckPurpose purpose) = 0;
};

// The managed state `InboxState`: an optional inbox registration of two texts. Nothing in the
// program fills it; `inbox_info` reads it.
struct InboxState {
  std::mutex mutex;  // guards registration
  std::optional<std::pair<std::string, std::string>> registration;
};

// The managed state `PairState` (pairing_commands.hpp): the pairing invite on show.
struct PairState;

// The system's open dialogs. `pick` opens one dialog (never modal to the window) and returns at
// once; `answer` is called exactly once, on any thread, with the chosen paths (one for the single
// modes, in the dialog's order for `files`) or none when the user cancelled or closed it.
enum class PickMode { file, files, folder };
class Picker {
 public:
  virtual ~Picker() = default;
  virtual void pick(PickMode mode,
                    std::function<void(std::optional<std::vector<std::string>>)> answer) = 0;
};

// Shows the picker and waits for its answer on the calling thread (a runtime task or the blocking
// pool, never the main thread, which answers it). None when cancelled.
std::optional<std::vector<std::string>> wait_for_pick(Picker& picker, PickMode mode);

// The early close of one yes/no box, for a question that is settled elsewhere while the box is
// up. close() may be called from any thread, any number of times; the first one runs the action
// the prompter registered with on_close (at once when the box registers after the close).
class PromptCloser {
 public:
  void close() {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      action = std::move(action_);
    }
    if (action) action();
  }
  void on_close(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        action_ = std::move(action);
        return;
      }
    }
    action();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;           // guarded by mutex_
  std::function<void()> action_;  // guarded by mutex_
};

// The yes/no boxes of the inbox loop. Blocking: returns when the user answered (true for Yes).
// The texts are shown as plain text, never interpreted as markup (names come from other people).
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  // As ask_yes_no, but the box also goes away when `closer` is closed, and then the answer is
  // none. This default, for prompters whose boxes cannot be closed from outside, shows nothing
  // for a question closed before it is asked and otherwise waits for the answer.
  virtual std::optional<bool> ask_yes_no_closable(const std::string& title, const std::string& text,
                                                  const std::shared_ptr<PromptCloser>& closer) {
    if (closer->closed()) return std::nullopt;
    return ask_yes_no(title, text);
  }
};

struct Context {
  Emitter* emitter = nullptr;
  Spawner* spawner = nullptr;
  Launcher* launcher = nullptr;
  UserVerifier* verifier = nullptr;
  InboxState* inbox = nullptr;
  PairState* pair = nullptr;
  Shares* shares = nullptr;
  Picker* picker = nullptr;
  Prompter* prompter = nullptr;
  // The Downloads folder of the user, when known (the receive folder's default parent).
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
  // True while an `app_lock_verify` waits for the user check: the window goes on meanwhile, so
  // the page's next call may arrive before the person answered.
  std::atomic<bool> user_check_open{false};
};

}  // namespace bc::desktop::commands
