/*
 * Checks a user against PAM in one blocking call. verify_user first looks for the service file,
 * then gives PAM the converse callback and a Conversation on its own stack. While the PAM calls
 * run, PAM calls converse, which passes prompts to the prompter and returns the answers as
 * malloc'd replies that PAM frees. The flags left in the Conversation then help turn PAM's return
 * code into true, false or an error.
 */
#include "platform/user_check.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace bc::platform {
namespace {

// Reaches converse through PAM's opaque data pointer. The flags outlive the callback because PAM's
// return code alone may not tell a declined prompt from a refused answer.
struct Conversation {
  SecretPrompter* prompter;
  bool cancelled = false;
  bool asked = false;
};

// Uses malloc because PAM releases a reply with free(). The source is zeroed even when the
// allocation fails.
char* copy_wiped(std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  sodium_memzero(text.data(), text.size());
  return out;
}

int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
  auto* conv = static_cast<Conversation*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  // PAM takes the replies only on success, so an error return must wipe and free them here. With
  // three prompts and a cancel at the second, only replies[0] is filled; calloc left the others
  // null.
  auto fail = [&](int code) {
    for (int j = 0; j < count; ++j) {
      if (replies[j].resp) {
        sodium_memzero(replies[j].resp, std::strlen(replies[j].resp));
        std::free(replies[j].resp);
      }
    }
    std::free(replies);
    return code;
  };
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    const std::string_view text = m->msg ? m->msg : "";
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        conv->asked = true;
        auto answer = conv->prompter->ask(text, m->msg_style == PAM_PROMPT_ECHO_ON);
        if (!answer) {
          conv->cancelled = true;
          return fail(PAM_CONV_ERR);
        }
        replies[i].resp = copy_wiped(*answer);
        if (!replies[i].resp) return fail(PAM_BUF_ERR);
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        conv->prompter->tell(text, m->msg_style == PAM_ERROR_MSG);
        break;
      default:
        return fail(PAM_CONV_ERR);
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

std::optional<std::filesystem::path> pam_service_file(std::string_view service) {
  // A slash could lead out of the folder, and an absolute name would replace dir altogether in
  // `dir / service`.
  if (service.empty() || service.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::filesystem::path> dirs;
  const char* wrapper = std::getenv("PAM_WRAPPER");
  const char* wrapper_dir = std::getenv("PAM_WRAPPER_SERVICE_DIR");
  // With the wrapper active only its folder is searched, so a system file of the same name does
  // not count.
  if (wrapper && std::string_view(wrapper) == "1" && wrapper_dir && *wrapper_dir) {
    dirs.emplace_back(wrapper_dir);
  } else {
    dirs.emplace_back("/etc/pam.d");
    dirs.emplace_back("/usr/lib/pam.d");
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    const auto file = dir / service;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::string current_user_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // pw_name points into buffer, so the name is copied into the returned string before buffer goes
  // away. An entry too large for the buffer gives an empty name.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name ? found->pw_name : "";
}

std::expected<bool, UserCheckError> verify_user(const std::string& service, const std::string& user,
                                                SecretPrompter& prompter) {
  if (!pam_service_file(service)) {
    return std::unexpected(
        UserCheckError{UserCheckError::Kind::unavailable, "no PAM service " + service});
  }
  if (user.empty()) {
    return std::unexpected(
        UserCheckError{UserCheckError::Kind::unavailable, "the current user has no name"});
  }
  // PAM holds a pointer to conv, so it must live until pam_end.
  Conversation conv{&prompter};
  const struct pam_conv pam_conversation = {&converse, &conv};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &pam_conversation, &handle);
  if (rc != PAM_SUCCESS) {
    std::string text = pam_strerror(handle, rc);
    if (handle) pam_end(handle, rc);
    return std::unexpected(UserCheckError{UserCheckError::Kind::failed, text});
  }
  rc = pam_authenticate(handle, 0);
  // A right password is not enough: the account itself must still be allowed in (not expired,
  // not locked, permitted this service), as at login. An expired password only asks for a new
  // one, which is not ours to take: the user proved who they are.
  if (rc == PAM_SUCCESS) {
    rc = pam_acct_mgmt(handle, 0);
    if (rc == PAM_NEW_AUTHTOK_REQD) rc = PAM_SUCCESS;
  }
  std::expected<bool, UserCheckError> result;
  switch (rc) {
    case PAM_SUCCESS:
      result = true;
      break;
    case PAM_ACCT_EXPIRED:
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
    case PAM_CONV_ERR:
    case PAM_MAXTRIES:
    case PAM_USER_UNKNOWN:
    case PAM_CRED_INSUFFICIENT:
    case PAM_ABORT:
      result = false;
      break;
    default:
      result =
          std::unexpected(UserCheckError{UserCheckError::Kind::failed, pam_strerror(handle, rc)});
  }
  // Here !result means an error is held, not a false verdict. If a module turns the cancelled
  // prompt into a code that lands in default, the cancel still counts as a refusal.
  if (conv.cancelled && !result) result = false;
  // PAM_AUTH_ERR can also come without any prompt, so the prompter hears of a refusal only if it
  // was asked and did not cancel.
  if (rc == PAM_AUTH_ERR && conv.asked && !conv.cancelled) prompter.secret_refused();
  pam_end(handle, rc);
  return result;
}

}  // namespace bc::platform
