// Verifying that the person at the computer is the signed-in user, through PAM.
//
// `verify_user(service, user, prompter)` runs pam_authenticate for `user` under the PAM service
// `service`, then pam_acct_mgmt; PAM's questions (the password) are put to `prompter` on the
// calling thread, which waits for the answers. Results:
//   true   PAM verified the user and let the account in (a password that must be changed counts
//          as verified: the user proved who they are);
//   false  PAM refused (wrong password, cancelled prompt, too many tries, unknown user, an
//          account that is expired, locked or not allowed the service);
//   error  kind `unavailable` when no service file of that name exists (so PAM would fall back to
//          a default policy we never rely on), kind `failed` with PAM's own text when PAM itself
//          could not run (module or configuration errors, missing authentication data).
// Nothing is remembered between calls; a secret typed into the prompter is wiped after use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc::platform {

class SecretPrompter {
 public:
  virtual ~SecretPrompter() = default;
  // One question; `echo` false for a secret. No value: the user cancelled.
  virtual std::optional<std::string> ask(std::string_view question, bool echo) = 0;
  // An informational or error text of the PAM modules.
  virtual void tell(std::string_view text, bool is_error) = 0;
  // PAM refused what was typed (a wrong password), as against a cancelled prompt or an account
  // that may not come in: the one refusal after which asking again can help.
  virtual void secret_refused() {}
};

struct UserCheckError {
  enum class Kind { unavailable, failed } kind;
  std::string message;
};

// Where PAM looks for the service's file: pam_wrapper's folder when it is active, else
// /etc/pam.d then /usr/lib/pam.d. No value when none holds it.
std::optional<std::filesystem::path> pam_service_file(std::string_view service);

// The user name of the real user id, from the password database; empty when unknown.
std::string current_user_name();

std::expected<bool, UserCheckError> verify_user(const std::string& service, const std::string& user,
                                                SecretPrompter& prompter);

}  // namespace bc::platform
