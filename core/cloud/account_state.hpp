// Account state and the account rules that several operations share.
//
// cached_account: the settings `account_id` and then `account_handle`, both as stored (an empty
//   text counts as present); none when either is absent or cannot be read. Never fails.
// normalize_handle: trims Unicode white space, drops every leading '@', lowers ASCII capitals;
//   the result must be 3 to 32 bytes ("handle must be 3–32 characters"), begin with a-z or 0-9
//   and continue with a-z, 0-9, '_' or '-' ("handle may use lowercase letters, numbers, '_' and
//   '-'"). Pure.
// check_device_name: the name trimmed of white space; fails with "device name is not valid UTF-8",
//   "device name cannot be empty", "device name is too long" (over 64 Unicode scalar values) or
//   "device name contains control characters" (U+0000..U+001F, U+007F..U+009F), checked in this
//   order. Pure.
// adopt_account_devices: upserts every device of this installation's account but this device as
//   a device contact (name from the service) and returns how many were not device contacts yet
//   (a contact whose stored reference reads, with parse_peer_address, as the same 64-hex endpoint
//   id counts as known). The first failing upsert ends the loop; earlier devices stay stored.
//   Blocking (database).
//
// Thread: any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::cloud {

using engine::Result;

// One device of an account as the service lists it (fields in record order).
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::int64_t created_at = 0;
};

struct CachedAccount {
  std::string account_id;
  std::string handle;
};

std::optional<CachedAccount> cached_account();
Result<std::string> normalize_handle(std::string_view text);
Result<std::string> check_device_name(std::string_view text);
Result<std::uint32_t> adopt_account_devices(const std::vector<AccountDevice>& devices);

}  // namespace bc::core::cloud
