/*
 * Encrypts small data under a fresh random key and keeps that key apart from the result, in the
 * desktop keyring or in a private file. protect() stores the key first, then builds a blob of
 * header, nonce and ciphertext; the header names the store and the key's random id. unprotect()
 * reads the header, fetches the key from that store and decrypts, with the header authenticated as
 * well. Failures come back as text for the caller, and the key bytes are wiped when either method
 * returns.
 */
#include "platform/key_protection.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace bc::platform {
namespace {

constexpr std::string_view kMagic = "BCKP";
constexpr std::uint8_t kVersion = 1;
// These bytes are written into blobs; changing one makes existing blobs unreadable.
constexpr std::uint8_t kSecretStore = 'S';
constexpr std::uint8_t kFileStore = 'F';
constexpr std::size_t kIdLen = 16;
// Offsets 0 to 3 hold the magic, 4 the version, 5 the store and 6 to 21 the id, 22 bytes in all.
// unprotect() and store_of() read by these offsets, so a change of layout must reach them too.
constexpr std::size_t kHeaderLen = 4 + 1 + 1 + kIdLen;
// Stops the build if the length in the public header drifts from this layout.
static_assert(kHeaderLen == kKeyProtectionHeaderLen);
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyLen = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

using WrapKey = std::array<std::uint8_t, kKeyLen>;

// Wipes the wrapping key when it leaves scope.
struct WipedKey {
  WrapKey bytes{};
  ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::string hex_of(std::span<const std::uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating zero, so 16 id bytes need 33 characters; pop_back
  // then leaves 32.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Storing and lookup share this schema, so a key is found again by the same name and key-id
// attribute. Static, since the callers receive a pointer to it.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.brindlecove.KeyProtection",
      SECRET_SCHEMA_NONE,
      {{"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

std::expected<void, std::string> secret_store(const std::string& id, const WrapKey& key) {
  std::string hex = hex_of(key);
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Brindlecove key protection",
                                 hex.c_str(), nullptr, &error, "key-id", id.c_str(), nullptr);
  // Wiped before the result is examined, so the failure path leaves no hex copy of the key here
  // either.
  sodium_memzero(hex.data(), hex.size());
  if (!ok) {
    std::string text = error ? error->message : "the Secret Service refused to store the key";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> secret_load(const std::string& id, WrapKey& key) {
  GError* error = nullptr;
  gchar* hex =
      secret_password_lookup_sync(schema(), nullptr, &error, "key-id", id.c_str(), nullptr);
  // The lookup ends in one of three ways: an error, null without an error when nothing matches, or
  // a string to be freed with secret_password_free, which also wipes it.
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    if (hex) secret_password_free(hex);
    return std::unexpected(text);
  }
  if (!hex) return std::unexpected(std::string("the protection key is not in the keyring"));
  std::size_t len = 0;
  const int rc =
      sodium_hex2bin(key.data(), key.size(), hex, std::strlen(hex), nullptr, &len, nullptr);
  secret_password_free(hex);
  // Too many digits or a stray character make rc nonzero; a string that is too short decodes
  // without complaint, and only the length shows it. A whole key is 64 digits for 32 bytes.
  if (rc != 0 || len != key.size()) {
    return std::unexpected(std::string("the protection key in the keyring is damaged"));
  }
  return {};
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty())
    return std::unexpected(std::string("no folder for protection keys (HOME is not set)"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a folder is refused as not a folder.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + ": not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": owned by another user");
  // Mode 0755 leaves 055 under the mask and is tightened to 0700; 0700 leaves zero and is not
  // touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> file_store(const std::filesystem::path& dir, const std::string& id,
                                            const WrapKey& key) {
  if (auto ok = ensure_private_dir(dir); !ok) return ok;
  const auto path = dir / (id + ".key");
  // O_EXCL refuses an existing name, so a stored key is never overwritten, and mode 0600 satisfies
  // the permission check in file_load().
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  // write may take only part of the key, so the loop continues from what is done.
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, which may change errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(path.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Success is reported only after the key's bytes are flushed, because the caller goes on to
  // produce data that can't be read without them.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(path.string() + ": " + errno_text(err));
  }
  return {};
}

std::expected<void, std::string> file_load(const std::filesystem::path& dir, const std::string& id,
                                           WrapKey& key) {
  const auto path = dir / (id + ".key");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  struct stat st {};
  // Holds the first reason to refuse; the read loop is skipped once it is set, and every outcome
  // then passes through the single close below.
  std::string refusal;
  // The checks run on the open descriptor, so they describe the very file that is read, even if
  // the path is replaced meanwhile. Unlike the folder's mode, a loose file mode is refused and not
  // repaired: 0640 leaves 040 under the mask.
  if (::fstat(fd, &st) != 0) {
    refusal = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    refusal = "readable by other users";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    refusal = "wrong size";
  }
  std::size_t done = 0;
  while (refusal.empty() && done < key.size()) {
    const ssize_t n = ::read(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file here means that the file shrank after its size was checked.
      refusal = n == 0 ? "wrong size" : errno_text(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!refusal.empty()) return std::unexpected(path.string() + ": " + refusal);
  return {};
}

// Holds only the options, so unprotect() works on a new object too, provided key_dir is the one
// used when a file key was stored.
class UserKeyProtection final : public KeyProtection {
 public:
  explicit UserKeyProtection(KeyProtectionOptions options) : options_(std::move(options)) {}

  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) override {
    if (sodium_init() < 0)
      return std::unexpected(std::string("the random generator is unavailable"));
    // The id is public and only names the key; it is drawn separately, so it tells nothing about
    // the key.
    std::array<std::uint8_t, kIdLen> id_bytes{};
    randombytes_buf(id_bytes.data(), id_bytes.size());
    const std::string id = hex_of(id_bytes);
    WipedKey key;
    crypto_aead_xchacha20poly1305_ietf_keygen(key.bytes.data());

    std::uint8_t store = kFileStore;
    std::string secret_error;
    if (options_.try_secret_service && session_bus_configured()) {
      // A keyring failure is not final: the key file is tried next, and the keyring's message is
      // kept in case that fails as well.
      if (auto ok = secret_store(id, key.bytes)) {
        store = kSecretStore;
      } else {
        secret_error = ok.error();
      }
    }
    if (store == kFileStore) {
      // Without a stored key the method ends here, so no blob is returned that could not be opened
      // again.
      if (auto ok = file_store(options_.key_dir, id, key.bytes); !ok) {
        return std::unexpected(secret_error.empty() ? ok.error()
                                                    : secret_error + "; " + ok.error());
      }
    }

    Bytes blob;
    blob.reserve(kHeaderLen + kNonceLen + plain.size() + kTagLen);
    blob.insert(blob.end(), kMagic.begin(), kMagic.end());
    blob.push_back(kVersion);
    blob.push_back(store);
    blob.insert(blob.end(), id_bytes.begin(), id_bytes.end());
    std::array<std::uint8_t, kNonceLen> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    const std::size_t sealed_at = blob.size();
    // The ciphertext is as long as the plaintext, plus the tag. With 32 bytes of input it starts
    // at 22 + 24 = 46 and the blob ends at 46 + 32 + 16 = 94. Resizing comes before data() is
    // taken, as it could move the buffer.
    blob.resize(sealed_at + plain.size() + kTagLen);
    unsigned long long sealed_len = 0;
    // The header goes in as associated data: it stays readable, but changing its store or id makes
    // decryption fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + sealed_at, &sealed_len, plain.data(),
                                               plain.size(), blob.data(), kHeaderLen, nullptr,
                                               nonce.data(), key.bytes.data());
    blob.resize(sealed_at + sealed_len);
    return blob;
  }

  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) override {
    if (sodium_init() < 0) return std::unexpected(std::string("the crypto library is unavailable"));
    // At least 22 + 24 + 16 = 62 bytes, which is the blob of an empty plaintext. The length test
    // comes first so that the reads after it stay inside the blob and the subtraction of kTagLen
    // can't go below zero.
    if (blob.size() < kHeaderLen + kNonceLen + kTagLen ||
        std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 || blob[4] != kVersion) {
      return std::unexpected(std::string("the protected data is not in a known format"));
    }
    const std::uint8_t store = blob[5];
    // Hex digits only, so bytes from the blob can't put a slash into the key file's name.
    const std::string id = hex_of(blob.subspan(6, kIdLen));
    WipedKey key;
    std::expected<void, std::string> found;
    if (store == kSecretStore) {
      found = secret_load(id, key.bytes);
    } else if (store == kFileStore) {
      found = file_load(options_.key_dir, id, key.bytes);
    } else {
      return std::unexpected(std::string("the protected data is not in a known format"));
    }
    if (!found) return std::unexpected(found.error());
    const auto nonce = blob.subspan(kHeaderLen, kNonceLen);
    const auto sealed = blob.subspan(kHeaderLen + kNonceLen);
    Bytes plain(sealed.size() - kTagLen);
    unsigned long long plain_len = 0;
    // Nonzero means that the tag did not match, through a wrong key or altered bytes; plain is
    // then dropped and not returned.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(),
                                                   sealed.size(), blob.data(), kHeaderLen,
                                                   nonce.data(), key.bytes.data()) != 0) {
      return std::unexpected(std::string("the protected data failed authentication"));
    }
    plain.resize(plain_len);
    return plain;
  }

 private:
  static bool session_bus_configured() {
    // A variable that is set but empty counts as no bus, and protect() then goes straight to the
    // key file.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus != nullptr && *bus != '\0';
  }

  KeyProtectionOptions options_;
};

}  // namespace

std::filesystem::path default_key_dir() {
  // A relative XDG_DATA_HOME is passed over: "data" falls through to HOME, while "/data" gives
  // /data/brindlecove-keys.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return std::filesystem::path(data) / "brindlecove-keys";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "brindlecove-keys";
  }
  // The empty path makes ensure_private_dir() refuse, so key files are not written relative to the
  // working folder; the keyring can still be used.
  return {};
}

std::unique_ptr<KeyProtection> user_key_protection() {
  return make_key_protection(KeyProtectionOptions{default_key_dir(), true});
}

std::unique_ptr<KeyProtection> make_key_protection(KeyProtectionOptions options) {
  return std::make_unique<UserKeyProtection>(std::move(options));
}

// Reads the header alone, without fetching a key or checking the tag, so the answer is what the
// blob claims. 22 bytes are enough for it, though unprotect() needs more.
KeyStore store_of(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderLen || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
      blob[4] != kVersion) {
    return KeyStore::unknown;
  }
  if (blob[5] == kSecretStore) return KeyStore::secret_service;
  if (blob[5] == kFileStore) return KeyStore::key_file;
  return KeyStore::unknown;
}

}  // namespace bc::platform
