// The app lock's check on Linux: the PAM service "brindlecove" asked for the signed-in user, the
// password typed into a modal dialog of the shell ("Unlock Brindlecove"). No service file of that
// name: unavailable. Main thread; the dialog's own event loop runs while it waits.
#pragma once

#include "desktop/commands/context.hpp"

class QWidget;

namespace bc::desktop::shell {

inline constexpr char kPamService[] = "brindlecove";

class PamUserVerifier : public commands::UserVerifier {
 public:
  explicit PamUserVerifier(QWidget* owner) : owner_(owner) {}
  std::expected<bool, std::variant<commands::VerifyUnavailable, commands::VerifyFailed>> verify()
      override;

 private:
  QWidget* owner_;
};

}  // namespace bc::desktop::shell
