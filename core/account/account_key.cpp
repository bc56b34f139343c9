/*
 * Derives an Ed25519 key pair from a 32-byte seed and carries that seed in two forms, a file in
 * the data directory and a typed recovery code. Only the seed is stored or written out; the pair
 * is derived again after reading or parsing. Saving and reading meet in stored_key_matches: a save
 * that finds something already in place reads it back and compares, so a damaged file fails a save
 * with the same error as a read.
 */
#include "core/account/account_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/engine/data_dir.hpp"
#include "core/engine/hex.hpp"
#include "core/engine/unicode.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::account {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

constexpr std::string_view kDifferentAccount =
    "this installation already belongs to a different account";

// A returned error is built from errno before this destructor runs, so close cannot change it. A
// failed open leaves -1, which is not closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Asks data_dir, not ensure_data_dir as saving does: looking for a key must not create the folder.
Result<std::filesystem::path> key_path() {
  auto dir = engine::data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "account.key";
}

// Writes all bytes; an error is the system's.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; after EINTR
  // the same bytes are tried again.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The stored key must equal `key`; compared in constant time.
Result<void> stored_key_matches(const AccountKey& key) {
  auto stored = read_account_key();
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Callers have just found something at the path, so an empty result means it went away in
  // between.
  if (!*stored) return fail("account key disappeared");
  if (sodium_memcmp((*stored)->seed().data(), key.seed().data(), key.seed().size()) != 0) {
    return fail(kDifferentAccount);
  }
  return {};
}

bool is_code_separator(char c) {
  return c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

AccountKey::AccountKey(const Seed& seed) : seed_(seed) {
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed_.data());
}

// With this constructor and the destructor declared there is no implicit move: handing a key into
// a Result copies it, and each object wipes its own arrays.
AccountKey::AccountKey(const AccountKey& other)
    : seed_(other.seed_), public_(other.public_), secret_(other.secret_) {}

AccountKey::~AccountKey() {
  // sodium_memzero, because a plain memset just before the object's end may be dropped as a dead
  // store. The public key is no secret and stays.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

AccountKey AccountKey::generate() {
  Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  AccountKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::string AccountKey::account_id() const { return hex_lower(public_); }

std::array<std::uint8_t, 64> AccountKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return signature;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return engine::hex_encode(bytes); }

Result<void> save_account_key(const AccountKey& key) {
  auto dir = engine::ensure_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The folder holds the account's secret: only this user may enter it.
  struct stat dir_info {};
  // Any group or other bit counts: 0755 & 077 is 055, so the mode is tightened, while 0700 gives 0
  // and is left alone.
  if (::stat(dir->c_str(), &dir_info) == 0 && (dir_info.st_mode & 077) != 0) {
    if (::chmod(dir->c_str(), 0700) != 0) return fail(EngineError::from_errno(errno));
  }
  const auto path = *dir / "account.key";
  struct stat info {};
  // lstat looks at the name itself, so even a dangling link counts as taken and nothing is written
  // over it.
  if (::lstat(path.c_str(), &info) == 0) return stored_key_matches(key);

  // In the same folder as the final name, since a rename cannot cross file systems.
  const auto temp = *dir / "account.key.new";
  {
    Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) return fail(EngineError::from_errno(errno));
    // An older temporary file may have been left with other permissions.
    if (::fchmod(file.fd, 0600) != 0) return fail(EngineError::from_errno(errno));
    auto written = write_all(file.fd, key.seed().data(), key.seed().size());
    if (!written) return written;
    // Synced before the move: otherwise a crash could leave account.key in place without its 32
    // bytes, which then blocks reading and saving alike.
    if (::fsync(file.fd) != 0) return fail(EngineError::from_errno(errno));
  }
  // Also where the file system lacks RENAME_NOREPLACE: the account exists at the service by now,
  // and a key that is not saved here would leave it without a way back in.
  if (const int err = platform::move_no_replace(temp, path); err != 0) {
    // Another save won the race: this installation keeps the key that is now in place.
    if (err == EEXIST) return stored_key_matches(key);
    return fail(EngineError::from_errno(err));
  }
  // Makes the new name itself durable. The key is already in place, so a failure here does not
  // fail the save.
  Fd dir_fd{::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd >= 0) (void)::fsync(dir_fd.fd);
  return {};
}

Result<std::optional<AccountKey>> read_account_key() {
  auto path = key_path();
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return std::optional<AccountKey>();
  Fd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    return fail(EngineError::wrap("reading account recovery key", EngineError::from_errno(errno)));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the wipes, since later calls may change errno.
      const int err = errno;
      sodium_memzero(bytes.data(), bytes.size());
      sodium_memzero(buffer, sizeof buffer);
      return fail(EngineError::wrap("reading account recovery key", EngineError::from_errno(err)));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    // Enough to know the size is wrong, so a huge file is not read whole. With 64 bytes held one
    // more read follows, hence at most 128 are collected.
    if (bytes.size() > 64) break;
  }
  sodium_memzero(buffer, sizeof buffer);
  if (bytes.size() != 32) {
    sodium_memzero(bytes.data(), bytes.size());
    return fail("account recovery key is corrupted");
  }
  AccountKey::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  sodium_memzero(bytes.data(), bytes.size());
  std::optional<AccountKey> key(std::in_place, seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Each group brings its own leading dash, so none trails: 6 + 16 × (1 + 4) = 86 characters.
std::string format_recovery_code(const AccountKey& key) {
  const std::string digits = hex_lower(key.seed());
  std::string code = "QZREC1";
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    code += '-';
    code.append(digits, i, 4);
  }
  return code;
}

Result<AccountKey> parse_recovery_code(std::string_view text) {
  const std::string_view trimmed = engine::trim_white_space(text);
  std::string cleaned;
  // Reserving the full length keeps push_back from reallocating, which would leave digits of the
  // secret in freed memory that the wipes below do not reach.
  cleaned.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (!is_code_separator(c)) cleaned.push_back(c);
  }
  const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  // The length, 6 + 64, is tested first; a shorter text, even an empty one, never reaches the
  // indexing in the loop.
  bool prefix = cleaned.size() == 70;
  for (std::size_t i = 0; prefix && i < 6; ++i) prefix = upper(cleaned[i]) == "QZREC1"[i];
  if (!prefix) {
    sodium_memzero(cleaned.data(), cleaned.size());
    return fail("that is not a Brindlecove recovery code");
  }
  // The view skips the prefix without the second copy of the digits that std::string's substr
  // would make.
  auto bytes = engine::hex_decode_32(std::string_view(cleaned).substr(6), engine::HexCase::either);
  sodium_memzero(cleaned.data(), cleaned.size());
  if (!bytes) return fail(EngineError::wrap("bad recovery code", std::move(bytes.error())));
  AccountKey key(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

}  // namespace bc::core::account
