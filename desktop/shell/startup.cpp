/*
 * Settles at start-up whether this process is the first on its data directory, and gives the vault
 * its key. claim_instance tries the instance lock and returns one of three outcomes: the lock with
 * the directory, a second start that has left a stamp for the running program, or a failure. A
 * failure names a dialog and a cause, which dialog_title and dialog_text turn into wording for the
 * user. unlock_vault reads the protected key file, or makes one when there is none, and reports by
 * string: empty means success.
 */
#include "desktop/shell/startup.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/engine/base64.hpp"
#include "core/engine/data_dir.hpp"
#include "core/vault/vault.hpp"

namespace bc::desktop::shell {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

const char* dialog_title(StartDialog dialog) {
  switch (dialog) {
    case StartDialog::start_failure:
      return "Brindlecove could not start";
    case StartDialog::activation_failure:
      return "Brindlecove is already running";
    case StartDialog::vault_key_failure:
      return "Brindlecove private storage could not open";
  }
  // Reached only by a value outside the cases above.
  return "Brindlecove";
}

std::string dialog_text(StartDialog dialog, const std::string& cause) {
  switch (dialog) {
    case StartDialog::start_failure:
      return "Could not protect the transfer store: " + cause;
    case StartDialog::activation_failure:
      return "Brindlecove is active in the system tray, but its window could not be restored: " +
             cause;
    case StartDialog::vault_key_failure:
      return "Your files were not changed. Brindlecove cannot open safely: " + cause;
  }
  return cause;
}

// Nanoseconds since the clock's epoch in decimal, so 1.5 seconds after it gives "1500000000". A
// clock at or before the epoch gives "0", which keeps a minus sign out of the stamp.
std::string activation_stamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns <= 0 ? std::string("0") : std::to_string(ns);
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds the
// old content or the whole new one. On failure the target stays as it was and error holds the
// system's message.
bool write_whole_file(const std::filesystem::path& path, const std::string& content,
                      std::string& error) {
  // mkostemp replaces the X's in place; tmpl then holds the real name that rename and unlink need.
  std::string tmpl = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errno_text(errno);
      ::close(fd);
      ::unlink(tmpl.c_str());
      return false;
    }
    // A write may take only part: if 8 of 19 bytes went out, the next pass starts at byte 8 with
    // 11 left.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    error = errno_text(errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

InstanceClaim claim_instance() {
  auto db = core::engine::history_db_path();
  if (!db) return StartFailure{StartDialog::start_failure, db.error().short_text()};
  const auto dir = db->parent_path();
  auto lock = platform::acquire_instance_lock(dir / "desktop.instance.lock");
  if (lock) return FirstStart{std::move(*lock), dir};
  // Only a failure to lock ends here; any other refusal is taken to mean that another instance
  // runs, and later errors use the activation dialog.
  if (lock.error().kind == platform::LockRefusal::failed) {
    return StartFailure{StartDialog::start_failure, lock.error().error.message()};
  }
  auto again = core::engine::history_db_path();
  if (!again) return StartFailure{StartDialog::activation_failure, again.error().short_text()};
  std::string error;
  if (!write_whole_file(again->parent_path() / "desktop.activate", activation_stamp(), error)) {
    return StartFailure{StartDialog::activation_failure, error};
  }
  return SecondStart{};
}

std::string unlock_vault(platform::KeyProtection& protection,
                         const std::filesystem::path& key_file) {
  std::vector<std::uint8_t> key;
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as existing and no new key is made
  // in its place.
  if (::lstat(key_file.c_str(), &st) == 0) {
    // The file exists: read it and unprotect it; whatever goes wrong, it stays as it is.
    std::ifstream in(key_file, std::ios::binary);
    if (!in) return key_file.string() + ": " + errno_text(errno ? errno : EIO);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) return key_file.string() + ": could not be read";
    const std::string blob = bytes.str();
    auto plain = protection.unprotect(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()));
    if (!plain) return plain.error();
    key = std::move(*plain);
  } else if (errno == ENOENT) {
    key.resize(32);
    randombytes_buf(key.data(), key.size());
    // Protecting comes before creating the file, so a failure here leaves nothing on disk.
    auto blob = protection.protect(key);
    if (!blob) {
      sodium_memzero(key.data(), key.size());
      return blob.error();
    }
    // O_EXCL refuses a file that appeared since the lstat, so an existing key is not overwritten.
    const int fd =
        ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      sodium_memzero(key.data(), key.size());
      return key_file.string() + ": " + errno_text(errno);
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < blob->size()) {
      const ssize_t n = ::write(fd, blob->data() + done, blob->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    const int write_error = errno;
    if (::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) {
      // A half-written file would be unreadable forever and never replaced: take it back.
      ::unlink(key_file.c_str());
      sodium_memzero(key.data(), key.size());
      return key_file.string() + ": " + errno_text(write_error ? write_error : EIO);
    }
  } else {
    return key_file.string() + ": " + errno_text(errno);
  }
  std::string text = core::engine::base64_encode(key, core::engine::Base64Variant::standard);
  sodium_memzero(key.data(), key.size());
  auto set = core::vault::set_vault_key(text);
  // Wiped before the result is checked, so success and failure both clear the encoded key.
  sodium_memzero(text.data(), text.size());
  if (!set) return set.error().short_text();
  return {};
}

}  // namespace bc::desktop::shell
