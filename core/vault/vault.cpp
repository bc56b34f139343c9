/*
 * Encrypts notes and voice recordings with XChaCha20-Poly1305 under one process-wide 32-byte key
 * that has to be set before any encryption or decryption can succeed. Notes travel as prefixed
 * base64 text and recordings as binary files, but both carry a random nonce, then the ciphertext
 * with its authentication tag. The associated text is authenticated without being stored, so
 * decryption must be given the same text as encryption was. Operations share the key slot under a
 * read lock and work on a short-lived copy, while setting or clearing the key takes the write
 * lock. File reading and writing happen outside that lock.
 */
#include "core/vault/vault.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "core/engine/base64.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::vault {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

using engine::Base64Variant;

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The stored formats depend on these sizes: a build whose cipher had others could not read
// existing notes and files, so it must not compile.
static_assert(kKeyBytes == 32 && kNonceBytes == 24 && kTagBytes == 16);

constexpr std::array<std::uint8_t, 4> kVoiceMagic = {'Q', 'Z', 'V', 0x01};
constexpr std::size_t kVoiceHeaderBytes = kVoiceMagic.size() + kNonceBytes;
constexpr std::size_t kSmallestVoiceFile = kVoiceHeaderBytes + kTagBytes;  // 44
constexpr std::size_t kSmallestNoteBody = kNonceBytes + kTagBytes;         // 40

using Key = std::array<std::uint8_t, kKeyBytes>;

// VAULT_KEY: empty until set_vault_key, never emptied again.
struct KeySlot {
  std::shared_mutex mutex;
  std::optional<Key> key;  // guarded by mutex
};

// A function-local static is created on first use, so the slot also works when called during the
// start-up of other static objects.
KeySlot& vault_key() {
  static KeySlot slot;
  return slot;
}

void ensure_sodium() {
  // The static initialiser runs sodium_init once, even when several threads arrive first together.
  // The test is >= 0 because 1 means the library was already initialised.
  static const bool ready = [] { return sodium_init() >= 0; }();
  (void)ready;
}

// A copy of the key that is overwritten with zeros however the operation ends.
struct KeyCopy {
  Key bytes{};
  // sodium_memzero is used because a plain memset on an object about to die may be optimised away.
  ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The copy is taken under the read lock, which the caller holds for the cipher computation.
bool copy_key(const KeySlot& slot, KeyCopy& copy) {
  // With no key set the copy stays all zeros, so callers must stop on false and not go on to the
  // cipher.
  if (!slot.key) return false;
  copy.bytes = *slot.key;
  return true;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

EngineError locked_error() { return EngineError::message("private vault is locked"); }

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  std::vector<std::uint8_t> data;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int error = errno;
      ::close(fd);
      return fail(EngineError::from_errno(error));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so just the first n are appended; the
    // rest is left over from earlier reads or uninitialised.
    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return data;
}

// Continues after short writes from where the last one stopped and retries when a signal
// interrupts. An empty span succeeds without a write.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes `bytes` to a fresh file beside `destination` and renames it into place, so a failure
// half-way never leaves a damaged private file where an intact one (or none) was.
Result<void> replace_file(const std::filesystem::path& destination,
                          std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 8> suffix;
  randombytes_buf(suffix.data(), suffix.size());
  // Named apart from the destination: a destination name near the system's 255 bytes (a long
  // cleaned name and ".qzv") would make a work name built from it too long to create.
  std::string temp_name = ".qzv.partial-";
  // Eight random bytes become 16 hex digits (0xa7 gives "a7"), so the work name is 29 characters
  // long whatever the destination is called.
  for (std::uint8_t b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    temp_name += kHex[b >> 4];
    temp_name += kHex[b & 15];
  }
  // The same folder keeps both names on one file system, which rename needs in order to replace
  // the destination in one step.
  const std::filesystem::path temp = destination.parent_path() / temp_name;
  // O_EXCL makes an existing file or link of this name an error instead of something to write
  // into; mode 0600 keeps the file to its owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  auto written = write_all(fd, bytes);
  // The data is synced before the rename, otherwise a crash could leave the final name on a file
  // whose contents had not reached the disk.
  if (written && ::fsync(fd) != 0) written = fail(EngineError::from_errno(errno));
  // close runs even after a failed write, so the descriptor is not leaked, but the first error is
  // the one kept.
  if (::close(fd) != 0 && written) written = fail(EngineError::from_errno(errno));
  if (written && ::rename(temp.c_str(), destination.c_str()) != 0) {
    written = fail(EngineError::from_errno(errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

// Accepts padded standard base64 with white space around it. A key that fails to decode or has the
// wrong length leaves the current key in place; a valid one replaces it for later operations.
Result<void> set_vault_key(std::string_view key_base64) {
  ensure_sodium();
  auto decoded =
      engine::base64_decode(engine::trim_white_space(key_base64), Base64Variant::standard);
  if (!decoded)
    return fail(EngineError::wrap("vault key is not base64", std::move(decoded.error())));
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() != kKeyBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return fail("vault key must contain 32 bytes");
  }
  Key key;
  std::memcpy(key.data(), bytes.data(), kKeyBytes);
  // The decoded bytes are wiped here and the local array after the slot is filled, leaving the
  // slot as the copy this function keeps.
  sodium_memzero(bytes.data(), bytes.size());
  {
    KeySlot& slot = vault_key();
    std::unique_lock lock(slot.mutex);
    slot.key = key;
  }
  sodium_memzero(key.data(), key.size());
  return {};
}

void lock_vault_for_testing() {
  KeySlot& slot = vault_key();
  std::unique_lock lock(slot.mutex);
  // Wiped before reset, because resetting the optional does not clear the bytes it held.
  if (slot.key) sodium_memzero(slot.key->data(), slot.key->size());
  slot.key.reset();
}

// A snapshot: the key can change once the lock is released, so operations still check it
// themselves.
bool vault_unlocked() {
  KeySlot& slot = vault_key();
  std::shared_lock lock(slot.mutex);
  return slot.key.has_value();
}

// Text that already starts with the prefix is returned unchanged, even while the vault is locked,
// so encrypting twice does not wrap twice. Otherwise the result is the prefix and the base64 of
// nonce, ciphertext and tag: a 5-byte note makes 24 + 5 + 16 = 45 bytes, or 60 characters.
Result<std::string> encrypt_note(std::string_view note, std::string_view associated) {
  if (note.starts_with(kEncryptedNotePrefix)) return std::string(note);
  ensure_sodium();
  std::vector<std::uint8_t> body(kNonceBytes + note.size() + kTagBytes);
  {
    KeySlot& slot = vault_key();
    std::shared_lock lock(slot.mutex);
    KeyCopy key;
    if (!copy_key(slot, key)) return fail(locked_error());
    // Each encryption needs a new nonce, since reusing one under the same key breaks the cipher;
    // 24 random bytes make a repeat negligible. It is stored in front because decryption needs it.
    randombytes_buf(body.data(), kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            body.data() + kNonceBytes, &written, bytes_of(note), note.size(), bytes_of(associated),
            associated.size(), nullptr, body.data(), key.bytes.data()) != 0 ||
        written != note.size() + kTagBytes) {
      return fail("note encryption failed");
    }
  }
  return std::string(kEncryptedNotePrefix) +
         engine::base64_encode(body, Base64Variant::standard_unpadded);
}

// Text without the prefix is taken as an unencrypted note and returned as it is, with no key
// needed. For the rest, a locked vault is reported before any fault in the stored text.
Result<std::string> decrypt_note(std::string_view stored, std::string_view associated) {
  if (!stored.starts_with(kEncryptedNotePrefix)) return std::string(stored);
  ensure_sodium();
  std::string plain;
  {
    KeySlot& slot = vault_key();
    std::shared_lock lock(slot.mutex);
    KeyCopy key;
    if (!copy_key(slot, key)) return fail(locked_error());
    auto body = engine::base64_decode(stored.substr(kEncryptedNotePrefix.size()),
                                      Base64Variant::standard_unpadded);
    if (!body) return fail(std::move(body.error()));
    // Checked before the subtraction below, which would wrap round to a huge size. Exactly 40
    // bytes is valid and decrypts to an empty note.
    if (body->size() < kSmallestNoteBody) return fail("encrypted note is truncated");
    plain.resize(body->size() - kSmallestNoteBody);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
            body->data() + kNonceBytes, body->size() - kNonceBytes, bytes_of(associated),
            associated.size(), body->data(), key.bytes.data()) != 0) {
      return fail("encrypted note failed authentication");
    }
    plain.resize(plain_len);
  }
  if (!engine::is_valid_utf8(plain)) {
    // Name the first byte that breaks the sequence, as a UTF-8 decoder reports it.
    std::size_t pos = 0;
    while (pos < plain.size()) {
      // The start of each sequence is remembered so that a failure reports that index: the bytes
      // 'a', 'b', 0xff report 2.
      const std::size_t at = pos;
      if (!engine::next_scalar(plain, pos)) {
        pos = at;
        break;
      }
    }
    // The text did decrypt, so it is wiped before the error is returned.
    sodium_memzero(plain.data(), plain.size());
    return fail(EngineError::context("encrypted note is not text",
                                     "invalid utf-8 sequence from index " + std::to_string(pos)));
  }
  return plain;
}

// The file is the magic, the nonce, then ciphertext and tag: 10 bytes of sound make 28 + 10 + 16 =
// 54. With the vault locked it fails before any folder or file is created.
Result<void> encrypt_voice_file(const std::filesystem::path& source,
                                const std::filesystem::path& destination,
                                std::string_view associated) {
  auto plain = read_whole_file(source);
  if (!plain) return fail(std::move(plain.error()));
  ensure_sodium();
  std::vector<std::uint8_t> file(kVoiceHeaderBytes + plain->size() + kTagBytes);
  {
    KeySlot& slot = vault_key();
    std::shared_lock lock(slot.mutex);
    KeyCopy key;
    if (!copy_key(slot, key)) return fail(locked_error());
    std::memcpy(file.data(), kVoiceMagic.data(), kVoiceMagic.size());
    std::uint8_t* nonce = file.data() + kVoiceMagic.size();
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            file.data() + kVoiceHeaderBytes, &written, plain->data(), plain->size(),
            bytes_of(associated), associated.size(), nullptr, nonce, key.bytes.data()) != 0 ||
        written != plain->size() + kTagBytes) {
      return fail("voice encryption failed");
    }
  }
  // No file I/O under the lock: the folders and the file are written after it is released.
  const std::filesystem::path parent = destination.parent_path();
  // A bare file name has no parent folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(EngineError::from_error_code(ec));
  }
  return replace_file(destination, file);
}

Result<std::vector<std::uint8_t>> decrypt_voice_file(const std::filesystem::path& path,
                                                     std::string_view associated) {
  auto file = read_whole_file(path);
  if (!file) return fail(std::move(file.error()));
  // The size is tested first so that the comparison and the subtraction below stay within the
  // file. A file of exactly 44 bytes holds an empty recording.
  if (file->size() < kSmallestVoiceFile ||
      std::memcmp(file->data(), kVoiceMagic.data(), kVoiceMagic.size()) != 0) {
    return fail("invalid private voice file");
  }
  ensure_sodium();
  std::vector<std::uint8_t> plain(file->size() - kSmallestVoiceFile);
  // Locked only after the file is read, so a slow disk does not hold up a caller setting the key.
  KeySlot& slot = vault_key();
  std::shared_lock lock(slot.mutex);
  KeyCopy key;
  if (!copy_key(slot, key)) return fail(locked_error());
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plain_len, nullptr, file->data() + kVoiceHeaderBytes,
          file->size() - kVoiceHeaderBytes, bytes_of(associated), associated.size(),
          file->data() + kVoiceMagic.size(), key.bytes.data()) != 0) {
    return fail("private voice failed authentication");
  }
  plain.resize(plain_len);
  return plain;
}

// Builds the path without touching the disk. Both names are cleaned separately before joining; if
// cleaning leaves them as they are, "/data/x.db", "p1" and "memo" give "/data/vault/p1/memo.qzv".
std::filesystem::path private_voice_path(const std::filesystem::path& base_path,
                                         std::string_view package_id, std::string_view file_name) {
  std::filesystem::path folder = base_path.parent_path();
  // A base path without a folder, such as "x.db", means the current directory.
  if (folder.empty()) folder = ".";
  return folder / "vault" / engine::sanitize_file_name(package_id) /
         (engine::sanitize_file_name(file_name) + ".qzv");
}

}  // namespace bc::core::vault
