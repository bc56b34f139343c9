/*
 * Reads the cached account, checks user-typed handles and device names, and turns the account's
 * device list into local contacts. The two checks work on their argument alone and return the
 * cleaned text, so callers should keep the result, not the input. Adoption compares each listed
 * device with a snapshot of the contacts and then writes to the same database.
 */
#include "core/cloud/account_state.hpp"

#include "core/addressing/address_code.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::cloud {

using engine::fail;
using engine::Result;

namespace {

constexpr std::string_view kHandleLength = "handle must be 3–32 characters";

bool is_handle_first(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_handle_char(char c) { return is_handle_first(c) || c == '_' || c == '-'; }

// Brings a stored reference, hex id or address code, to one hex form so that ids can be compared
// as plain text.
std::optional<std::string> endpoint_hex(std::string_view reference) {
  auto address = addressing::parse_peer_address(reference);
  if (!address) return std::nullopt;
  return address->id.to_hex();
}

}  // namespace

std::optional<CachedAccount> cached_account() {
  auto id = engine::get_setting("account_id");
  // The outer test catches a failed read, the inner one an absent setting. Emptiness is not
  // tested, so "" passes.
  if (!id || !*id) return std::nullopt;
  auto handle = engine::get_setting("account_handle");
  if (!handle || !*handle) return std::nullopt;
  return CachedAccount{std::move(**id), std::move(**handle)};
}

Result<std::string> normalize_handle(std::string_view text) {
  // Trimming comes before the '@' loop and is not repeated: "@ abc" leaves " abc", which fails on
  // its first character.
  std::string_view rest = engine::trim_white_space(text);
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  if (rest.empty()) return fail(kHandleLength);
  std::string handle(rest);
  for (char& c : handle) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Counts bytes, and runs before the alphabet check: 17 two-byte letters make 34 and get the
  // length message. It also ensures front() below has a character to read.
  if (handle.size() < 3 || handle.size() > 32) return fail(kHandleLength);
  bool valid = is_handle_first(handle.front());
  for (std::size_t i = 1; valid && i < handle.size(); ++i) valid = is_handle_char(handle[i]);
  if (!valid) return fail("handle may use lowercase letters, numbers, '_' and '-'");
  return handle;
}

Result<std::string> check_device_name(std::string_view text) {
  if (!engine::is_valid_utf8(text)) return fail("device name is not valid UTF-8");
  const std::string_view name = engine::trim_white_space(text);
  if (name.empty()) return fail("device name cannot be empty");
  // Counts scalars, not bytes, so 64 two-byte letters (128 bytes) still fit.
  if (engine::count_scalars(name) > 64) return fail("device name is too long");
  std::size_t pos = 0;
  while (pos < name.size()) {
    // next_scalar moves pos forward. Decoding matters for U+0080 to U+009F, which take two bytes
    // in UTF-8.
    const auto c = engine::next_scalar(name, pos);
    if (!c) break;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) {
      return fail("device name contains control characters");
    }
  }
  return std::string(name);
}

Result<std::uint32_t> adopt_account_devices(const std::vector<AccountDevice>& devices) {
  auto self = engine::this_device_id();
  if (!self) return std::unexpected(std::move(self.error()));
  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  auto known = contacts::list_contacts(*db, contacts::kDeviceKind);
  if (!known) return std::unexpected(std::move(known.error()));
  std::vector<std::string> known_ids;
  for (const auto& contact : *known) {
    // A contact whose reference does not parse is passed over and does not fail the adoption.
    if (auto hex = endpoint_hex(contact.device_id)) known_ids.push_back(std::move(*hex));
  }
  std::uint32_t added = 0;
  for (const auto& device : devices) {
    if (device.device_id == *self) continue;
    bool is_known = false;
    for (const auto& id : known_ids) is_known = is_known || id == device.device_id;
    if (!is_known) ++added;
    // Known devices are written too, which is how a rename at the service reaches the contact.
    auto stored =
        contacts::upsert_contact(*db, device.name, device.device_id, contacts::kDeviceKind);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return added;
}

}  // namespace bc::core::cloud
