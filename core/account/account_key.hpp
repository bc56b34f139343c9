// The account key (an Ed25519 key pair of the account, not of the device) and its recovery code.
//
// account.key in the data directory holds exactly the 32 secret bytes. It is written once: to
// account.key.new (created 0600, never through a link), synced, then moved to account.key with a
// rename that replaces nothing; the data directory is kept 0700. An installation holding a key
// belongs to that account for good: saving the same key again writes nothing, saving another one
// fails with "this installation already belongs to a different account" and touches nothing.
//
// read_account_key: none when there is no file; "reading account recovery key" around the system's
// error; "account recovery key is corrupted" when the file is not 32 bytes (left as it is).
//
// Recovery code: "QZREC1-" then the 64 lower-case hex digits of the secret in 16 groups of 4
// joined by "-" (86 characters). parse_recovery_code trims Unicode white space, drops every "-",
// space, tab, line feed, form feed and carriage return, then needs 70 bytes starting with
// "QZREC1" in any ASCII case ("that is not a Brindlecove recovery code") followed by 64 hex digits
// of either case ("bad recovery code" around the digit error).
//
// Secrets are wiped when an AccountKey is destroyed; no text this produces holds the secret
// except the recovery code itself.
// Thread: any; blocking file work.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::account {

using engine::Result;

class AccountKey {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  explicit AccountKey(const Seed& seed);
  AccountKey(const AccountKey& other);
  AccountKey& operator=(const AccountKey&) = delete;
  ~AccountKey();

  static AccountKey generate();

  const Seed& seed() const { return seed_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_; }
  // The public key as 64 lower-case hex digits: the account id.
  std::string account_id() const;
  // Ed25519 signature of `message`, 64 bytes.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  Seed seed_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

std::string hex_lower(std::span<const std::uint8_t> bytes);

Result<void> save_account_key(const AccountKey& key);
Result<std::optional<AccountKey>> read_account_key();
std::string format_recovery_code(const AccountKey& key);
Result<AccountKey> parse_recovery_code(std::string_view text);

}  // namespace bc::core::account
