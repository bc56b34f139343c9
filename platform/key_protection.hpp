// Key protection for the current user: the stand-in for a system facility that turns a secret into
// an opaque blob only this user can turn back (the vault key file holds such a blob).
//
// Contract (bytes in, bytes out): `protect(plain)` returns a blob; `unprotect(blob)` returns the
// exact plain bytes given to `protect`, or an error when the blob is not one of ours, was altered,
// or its wrapping key cannot be found. Neither call touches the file the caller keeps the blob in:
// a caller that cannot unprotect its file must report that and never replace the file.
//
// How: `protect` draws a fresh 32-byte wrapping key and a key id, keeps the wrapping key in a
// per-user store, and seals the plain bytes with XChaCha20-Poly1305 under it. The blob is
//   "BCKP" | 0x01 | store ('S' Secret Service, 'F' key file) | key id[16] | nonce[24] | sealed
// with the first 22 bytes as associated data. Stores:
//   - the Secret Service (libsecret) when a session bus is configured and the service answers;
//   - else a key file `<key dir>/<key id hex>.key` (32 bytes, mode 0600, in a 0700 folder outside
//     the data directory); it is only ever read when it is a regular file of this user that no
//     one else may read.
// Thread-safe: no shared mutable state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bc::platform {

using Bytes = std::vector<std::uint8_t>;

class KeyProtection {
 public:
  virtual ~KeyProtection() = default;
  virtual std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) = 0;
  virtual std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) = 0;
};

struct KeyProtectionOptions {
  std::filesystem::path key_dir;  // folder of the key-file store
  bool try_secret_service = true;
};

// The key-file folder for this user: $XDG_DATA_HOME/brindlecove-keys, else
// $HOME/.local/share/brindlecove-keys; empty when neither variable is set.
std::filesystem::path default_key_dir();

// The user's key protection with default options (Secret Service when a session bus address is
// set, else the key file store under `default_key_dir()`).
std::unique_ptr<KeyProtection> user_key_protection();

std::unique_ptr<KeyProtection> make_key_protection(KeyProtectionOptions options);

// Where a blob's wrapping key is kept, as its header records it. Only the header is read: nothing
// is looked up, so this says nothing about whether the key is still there.
enum class KeyStore { secret_service, key_file, unknown };
KeyStore store_of(std::span<const std::uint8_t> blob);

// The bytes of the header `store_of` reads: a reader may stop after these.
inline constexpr std::size_t kKeyProtectionHeaderLen = 22;

}  // namespace bc::platform
