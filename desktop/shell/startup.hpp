// The start of the desktop process before any window exists: the single-instance guard, the
// activation request of a second start, and the vault key.
//
// `claim_instance()`:
//   - locates history.db (creating the data directory) and takes the exclusive lock on
//     `desktop.instance.lock` beside it;
//   - when another process holds the lock, writes the activation stamp (nanoseconds since 1970 in
//     decimal, "0" before 1970) into `desktop.activate`, replacing the whole file atomically, and
//     answers `SecondStart` (the caller exits 0 without any window);
//   - failures answer the dialog to show and its cause.
// `unlock_vault(protection, key_file)`: a key file that exists (its metadata can be read, a link
//   included) is read and unprotected and never rewritten; only a file that is truly absent
//   (ENOENT) gets a new random 32-byte key, protected and created exclusively. Any other failure
//   to look at the file is a vault-key failure: an unreadable file is never replaced. The key
//   reaches the vault as padded standard base64; its refusal is a vault-key failure too.
// Main thread; Qt-free.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "platform/instance_lock.hpp"
#include "platform/key_protection.hpp"

namespace bc::desktop::shell {

enum class StartDialog { start_failure, activation_failure, vault_key_failure };

struct StartFailure {
  StartDialog dialog;
  std::string cause;
};

struct FirstStart {
  platform::InstanceLock lock;
  std::filesystem::path data_dir;
};

struct SecondStart {};

using InstanceClaim = std::variant<FirstStart, SecondStart, StartFailure>;

InstanceClaim claim_instance();

// The decimal stamp for now.
std::string activation_stamp();

// Replaces `path` with `content` (temporary file beside it, then rename).
bool write_whole_file(const std::filesystem::path& path, const std::string& content,
                      std::string& error);

// Obtains the key and hands it to the vault. Empty on success, else the cause for the dialog.
std::string unlock_vault(platform::KeyProtection& protection,
                         const std::filesystem::path& key_file);

// Dialog titles and texts.
const char* dialog_title(StartDialog dialog);
std::string dialog_text(StartDialog dialog, const std::string& cause);

}  // namespace bc::desktop::shell
