/*
 * Matches a typed recipient or a device reference against the contacts. Both public functions load
 * the whole list and scan it in order, and devices are compared by parsed id, so different
 * spellings of one device are equal. Names are tried only by resolve_peer, after the device match.
 */
#include "core/signal/peer_resolution.hpp"

#include <vector>

#include "core/cloud/account_state.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::signal {

using addressing::DeviceId;
using addressing::parse_peer_address;
using engine::Result;

namespace {

// Folds by hand to stay independent of the locale: "ANA" equals "ana", while the bytes of "É" must
// match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The check on the kind keeps this user's account from being given to somebody else's contact.
std::optional<std::string> account_of(const contacts::Contact& contact) {
  if (contact.account_id) return contact.account_id;
  if (contact.kind == "device") {
    if (auto cached = cloud::cached_account()) return cached->account_id;
  }
  return std::nullopt;
}

Result<std::vector<contacts::Contact>> all_contacts() {
  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  return contacts::list_contacts(*db);
}

// The first contact whose stored reference reads and names `id`.
const contacts::Contact* contact_for_device(const std::vector<contacts::Contact>& list,
                                            const DeviceId& id) {
  // Unreadable rows are skipped, so one bad row can't hide a later match. The result points into
  // `list` and is valid only as long as that vector.
  for (const auto& contact : list) {
    auto stored = parse_peer_address(contact.device_id);
    if (stored && stored->id == id) return &contact;
  }
  return nullptr;
}

}  // namespace

Result<PeerTarget> resolve_peer(std::string_view to) {
  auto list = all_contacts();
  if (!list) return std::unexpected(std::move(list.error()));
  const std::string_view trimmed = engine::trim_white_space(to);
  // A device reference is matched by device before any name: names are chosen by peers, and a
  // contact named like another device's id must not receive what was meant for that device.
  if (auto parsed = parse_peer_address(to)) {
    if (const auto* contact = contact_for_device(*list, parsed->id)) {
      return PeerTarget{contact->name, std::move(*parsed), account_of(*contact)};
    }
  }
  for (const auto& contact : *list) {
    if (!same_name(contact.name, trimmed)) continue;
    auto account = account_of(contact);
    auto addr = parse_peer_address(contact.device_id);
    if (!addr) return std::unexpected(std::move(addr.error()));
    return PeerTarget{contact.name, std::move(*addr), std::move(account)};
  }
  // The earlier parse ended with its `if`, so this one supplies the address or the error.
  auto parsed = parse_peer_address(to);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return PeerTarget{std::string(trimmed), std::move(*parsed), std::nullopt};
}

Result<std::optional<std::string>> find_contact_by_address(std::string_view reference) {
  // Parsed first, so a bad reference is reported without opening the database.
  auto parsed = parse_peer_address(reference);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto list = all_contacts();
  if (!list) return std::unexpected(std::move(list.error()));
  if (const auto* contact = contact_for_device(*list, parsed->id)) {
    return std::optional<std::string>(contact->name);
  }
  return std::optional<std::string>();
}

}  // namespace bc::core::signal
