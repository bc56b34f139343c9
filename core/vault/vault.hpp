// The private vault: one process-wide 32-byte key and the two encrypted formats built on
// XChaCha20-Poly1305 (24-byte nonce, 16-byte tag appended to the ciphertext).
//
// Encrypted note (stored in place of a note, e.g. the `note` column of `packages`):
//   "qzv:v1:" + unpadded standard base64 of (nonce[24] | ciphertext[n] | tag[16]);
//   associated text: the owning package's id (32 hex digits).
// Private voice file (stored on disk in place of a plain audio file):
//   "QZV" 0x01 | nonce[24] | ciphertext[n] | tag[16]; at least 44 bytes;
//   associated text: the file's safe name (the name without its final ".qzv").
//
// The key slot starts empty ("locked") in every process; `set_vault_key` fills it and nothing
// empties it again. Every function here may run on any thread: the slot sits behind one
// read-write lock, each cipher operation works on a copy of the key that is wiped when the
// operation ends, and no file I/O happens while the lock is held. A failed operation changes
// nothing (the destination of `encrypt_voice_file` is written only in its last step).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::vault {

using engine::Result;

// The vault key's file in the data directory: the key as a key-protection blob
// (platform/key_protection.hpp).
inline constexpr std::string_view kVaultKeyFileName = "vault.key.dpapi";

// The prefix that marks a stored note as encrypted.
inline constexpr std::string_view kEncryptedNotePrefix = "qzv:v1:";

// Installs the key given as padded standard base64 (white space around it is trimmed),
// replacing any key already set.
// Errors: "vault key is not base64" (decoder error as cause), "vault key must contain 32 bytes".
Result<void> set_vault_key(std::string_view key_base64);

// True once a key is set.
bool vault_unlocked();

// Test-only: empties the key slot (wiping the key), as a new process finds it.
void lock_vault_for_testing();

// Encrypts `note` bound to `associated` (the package id). A note that already begins with
// "qzv:v1:" is returned unchanged, even while locked.
// Errors: "private vault is locked", "note encryption failed".
Result<std::string> encrypt_note(std::string_view note, std::string_view associated);

// Decrypts a stored note. A text that does not begin with "qzv:v1:" is a plain note and is
// returned unchanged, even while locked.
// Errors: "private vault is locked", the base64 decoder's own error, "encrypted note is
// truncated", "encrypted note failed authentication", "encrypted note is not text" (UTF-8 error
// as cause).
Result<std::string> decrypt_note(std::string_view stored, std::string_view associated);

// Reads the whole plain file at `source` and writes the private voice file at `destination`
// (creating its missing parent folders, replacing an existing file). The source stays in place.
// Errors: I/O errors of reading and writing, "private vault is locked", "voice encryption failed".
Result<void> encrypt_voice_file(const std::filesystem::path& source,
                                const std::filesystem::path& destination,
                                std::string_view associated);

// Reads a private voice file and returns the plain audio bytes.
// Errors: I/O error of reading, "invalid private voice file" (checked before the key, so also
// while locked), "private vault is locked", "private voice failed authentication".
Result<std::vector<std::uint8_t>> decrypt_voice_file(const std::filesystem::path& path,
                                                     std::string_view associated);

// The location of a voice note's private file: the folder holding `base_path` (the path of
// history.db; "." when it has none) / "vault" / sanitize_file_name(package_id) /
// sanitize_file_name(file_name) + ".qzv". Builds the path only; touches nothing on disk.
std::filesystem::path private_voice_path(const std::filesystem::path& base_path,
                                         std::string_view package_id, std::string_view file_name);

}  // namespace bc::core::vault
