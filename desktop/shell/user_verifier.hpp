// The app lock's check on Linux: the PAM service "brindlecove" asked for the signed-in user. No
// service file of that name: unavailable.
//
// PAM runs on the thread that calls `verify` (a task's, never the window's). Each question PAM
// asks is put to the person in a password dialog over the window: built and shown on the GUI
// thread, never modal and never in an event loop of its own, and answered from its signals, so
// the window and every other command go on while it is up; the asking thread waits for the
// answer. The dialog says whose password it wants (the Linux account's) and why (unlocking, or
// turning the lock on or off). A dialog still up when the program ends is never answered; its
// thread is left waiting, as the process ends. A wrong password is said so in a new dialog that
// asks again, until the right one or a cancel.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "desktop/commands/context.hpp"
#include "platform/user_check.hpp"

class QDialog;
class QWidget;

namespace bc::desktop::shell {

inline constexpr char kPamService[] = "brindlecove";

// Test seam, compiled only into test builds (BRINDLECOVE_TEST_SEAMS): when this variable names a
// file holding a JSON array, the n-th password dialog of the process is shown and then answered
// with its n-th item (a text is typed and confirmed, null cancels; past the end the dialog waits
// for the user), and the dialog's notice is added as a line to the file named like it with
// ".shown" after. The shipped program never reads the variable.
inline constexpr char kPasswordAnswersVariable[] = "BRINDLECOVE_TEST_PASSWORD_ANSWERS";

// One question of the check, as the dialog shows it.
struct PasswordQuestion {
  commands::UserCheckPurpose purpose = commands::UserCheckPurpose::unlock;
  QString account;   // the Linux user name; may be empty
  QString notice;    // the modules' last message before the question; may be empty
  QString question;  // PAM's prompt ("Password:"), trimmed
  bool echo = false;
};

// GUI thread: builds and shows the dialog over `owner` (none: on its own) and returns at once;
// `answer` is called once, on the GUI thread, with the typed text (OK) or none (Cancel, closed).
QDialog* show_password_dialog(QWidget* owner, const PasswordQuestion& question,
                              std::function<void(std::optional<QString>)> answer);

// PAM's questions put to the person through show_password_dialog. `ask` may be called on any
// thread but the GUI thread (there it answers none at once rather than wait for itself).
class DialogSecretPrompter : public platform::SecretPrompter {
 public:
  DialogSecretPrompter(QPointer<QWidget> owner, commands::UserCheckPurpose purpose,
                       std::string account)
      : owner_(std::move(owner)), purpose_(purpose), account_(std::move(account)) {}
  std::optional<std::string> ask(std::string_view question, bool echo) override;
  void tell(std::string_view text, bool is_error) override;
  void secret_refused() override { refused_ = true; }

  // Yes when PAM refused the typed password (not a cancelled prompt, nor a closed account).
  bool refused() const { return refused_; }
  // The next question says first that the password before was wrong.
  void say_wrong_password() { wrong_before_ = true; }

 private:
  QPointer<QWidget> owner_;  // dereferenced on the GUI thread only
  commands::UserCheckPurpose purpose_;
  std::string account_;
  QString notice_;
  bool refused_ = false;
  bool wrong_before_ = false;
};

class PamUserVerifier : public commands::UserVerifier {
 public:
  // GUI thread; `owner` is the window the dialogs are shown over.
  explicit PamUserVerifier(QWidget* owner) : owner_(owner) {}
  std::expected<bool, std::variant<commands::VerifyUnavailable, commands::VerifyFailed>> verify(
      commands::UserCheckPurpose purpose) override;

 private:
  QPointer<QWidget> owner_;
};

}  // namespace bc::desktop::shell
