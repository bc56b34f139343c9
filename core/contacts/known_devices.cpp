/*
 * Keeps in-memory copies of the contacts table's ids and reads them again after writes or with
 * age. refresh() fills a copy and contains() looks in it, both under the object's mutex. A global
 * list of weak pointers lets contacts_changed() find the watched copies without keeping them
 * alive.
 */
#include "core/contacts/known_devices.hpp"

#include <asio/post.hpp>

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "core/contacts/contacts_table.hpp"
#include "core/engine/runtime.hpp"

namespace bc::core::contacts {

namespace {

std::mutex g_watched_mutex;
std::vector<std::weak_ptr<KnownDevices>> g_watched;  // guarded by g_watched_mutex

}  // namespace

void KnownDevices::refresh() {
  // No database yet is no contacts yet; reading would create one.
  std::error_code ec;
  const bool exists = std::filesystem::exists(db_path_, ec);
  auto listed = exists ? list_contacts(db_path_) : Result<std::vector<Contact>>{};
  // Locked only after the database read, so contains() is not held up by it.
  std::lock_guard lock(mutex_);
  refreshing_ = false;
  // Set on failure too, so contains() lets fresh_ pass before it asks for another try.
  read_at_ = std::chrono::steady_clock::now();
  if (!listed) {
    // Once per run of failures: the endpoint asks for every connection.
    if (!std::exchange(failing_, true))
      std::fprintf(stderr, "contacts: cannot read the known devices: %s\n",
                   listed.error().full_text().c_str());
    return;
  }
  failing_ = false;
  ids_.clear();
  for (const Contact& contact : *listed) ids_.insert(contact.canonical_id);
}

bool KnownDevices::contains(std::string_view canonical_id) {
  std::lock_guard lock(mutex_);
  // With fresh_ at 1000 ms, a copy 999 ms old is left alone and one 1000 ms old posts a read;
  // refreshing_ stops further calls from posting a second.
  if (!refreshing_ && std::chrono::steady_clock::now() - read_at_ >= fresh_) {
    refreshing_ = true;
    asio::post(engine::Runtime::instance().blocking_pool(),
               [self = shared_from_this()] { self->refresh(); });
  }
  return ids_.contains(std::string(canonical_id));
}

std::shared_ptr<KnownDevices> watched_known_devices(std::filesystem::path db_path) {
  auto known = std::make_shared<KnownDevices>(std::move(db_path));
  known->refresh();
  std::lock_guard lock(g_watched_mutex);
  std::erase_if(g_watched, [](const auto& w) { return w.expired(); });
  g_watched.push_back(known);
  return known;
}

void contacts_changed(const std::filesystem::path& db_path) {
  // Strong references let the reads run after g_watched_mutex is released.
  std::vector<std::shared_ptr<KnownDevices>> current;
  {
    std::lock_guard lock(g_watched_mutex);
    for (const auto& w : g_watched)
      if (auto known = w.lock(); known && known->db_path() == db_path) current.push_back(known);
  }
  for (const auto& known : current) known->refresh();
}

}  // namespace bc::core::contacts
