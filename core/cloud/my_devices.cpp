/*
 * Turns the service's list of this account's devices into local device contacts. The whole list is
 * fetched and checked before the database is opened, so an item that is not a string fails the
 * call with no contact written. The stored contacts are read once, and the ids not among them are
 * then added one by one.
 */
#include "core/cloud/my_devices.hpp"

#include <set>
#include <string>
#include <vector>

#include "core/cloud/service_client.hpp"
#include "core/contacts/contacts_table.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/identity.hpp"

namespace bc::core::cloud {

using engine::Result;

Result<std::uint32_t> sync_my_devices() {
  auto token = read_token("enroll this device first");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("GET", server_base_url() + "/v1/mydevices");
  request.token = std::move(*token);
  // Makes an error status come back from send_request as a failure, under the same text as a
  // transport error.
  request.error_status = ErrorStatus::failure;
  auto answer = send_request(request, "could not reach the server");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto items = read_json_array_body(*answer);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string> listed;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto text = engine::json_as_string((*items)[i], "item " + std::to_string(i));
    if (!text) return std::unexpected(std::move(text.error()));
    listed.push_back(std::move(*text));
  }

  auto own = engine::this_device_id();
  if (!own) return std::unexpected(std::move(own.error()));
  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  auto stored = contacts::list_contacts(*db);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Gathers ids from contacts of whatever kind, so a person's contact also keeps its id from being
  // stored again.
  std::set<std::string> known;
  for (const auto& contact : *stored) known.insert(contact.device_id);

  std::uint32_t n = 0;
  std::uint32_t added = 0;
  for (const auto& entry : listed) {
    if (entry == *own) continue;
    // Counted before the known check, so numbers follow list position: with known, own, new, new
    // the two stored become 2 and 3.
    ++n;
    if (known.contains(entry)) continue;
    auto upserted = contacts::upsert_contact(*db, "My device " + std::to_string(n), entry,
                                             contacts::kDeviceKind);
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    ++added;
  }
  return added;
}

}  // namespace bc::core::cloud
