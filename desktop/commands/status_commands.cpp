/*
 * Builds the JSON answers of the status commands from local state: the cached feature document,
 * the settings, the vault key file's header and the stored notices. about_status gathers its parts
 * one by one, and a part that is missing or cannot be read becomes false, null or a word such as
 * "unknown" instead of rejecting the call. Answers other than a plain null are written by
 * status_json_text.
 */
#include "desktop/commands/status_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/cloud/feature_cache.hpp"
#include "core/cloud/server_contacts.hpp"
#include "core/engine/damaged_databases.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/settings.hpp"
#include "core/vault/vault.hpp"
#include "platform/key_protection.hpp"

namespace bc::desktop::commands {
namespace {

// Writes compact JSON and replaces bytes that are not valid UTF-8, where the default handler would
// throw. The ordered type keeps members in the order they were added.
std::string status_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Which store holds the vault key's wrapping key, from the key file's header alone: no keyring is
// asked, so About answers at once even where the Secret Service hangs.
std::string_view vault_key_store() {
  auto dir = core::engine::data_dir();
  if (!dir) return "unknown";
  const auto path = *dir / core::vault::kVaultKeyFileName;
  // O_NONBLOCK keeps a FIFO in the file's place from blocking the open, and O_NOFOLLOW makes a
  // symbolic link fail, which gives "unknown". Only ENOENT means that there is no key yet.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? "none" : "unknown";
  std::array<std::uint8_t, platform::kKeyProtectionHeaderLen> header{};
  std::size_t done = 0;
  while (done < header.size()) {
    // A read may return less than asked or be interrupted, so it repeats until the header is full.
    // End of file or an error, such as reading a directory, ends the loop with what has arrived.
    const ssize_t n = ::read(fd, header.data() + done, header.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Only the bytes read are passed on, so a short file is not judged by the zeros that fill the
  // rest of the array.
  switch (platform::store_of(std::span<const std::uint8_t>(header.data(), done))) {
    case platform::KeyStore::secret_service:
      return "keyring";
    case platform::KeyStore::key_file:
      return "file";
    case platform::KeyStore::unknown:
      break;
  }
  return "unknown";
}

}  // namespace

BodyResult about_status(Context&, const Args&) {
  const auto features = core::cloud::cached_features();
  bool wake_announced = false;
  bool wake_enabled = false;
  if (features.is_object()) {
    // Presence and value are separate facts: {"wake_delivery":"yes"} gives announced true but
    // enabled false, because only a boolean true enables it.
    if (auto it = features.find("wake_delivery"); it != features.end()) {
      wake_announced = true;
      wake_enabled = it->is_boolean() && it->get<bool>();
    }
  }
  auto token = core::engine::get_setting("cloud_token");
  // The outer test covers a failed read, the inner one a missing row. An empty stored token still
  // counts as ready.
  const bool account_ready = token && token->has_value();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account_ready"] = account_ready;
  out["build"] = "release";
  if (auto latest = core::cloud::cached_latest_version()) {
    out["latest_server_version"] = *latest;
  } else {
    out["latest_server_version"] = nullptr;
  }
  out["platform"] = kPlatformName;
  out["server"] = core::cloud::server_base_url();
  out["vault_key"] = std::string(vault_key_store());
  out["version"] = BRINDLECOVE_VERSION;
  out["wake_announced"] = wake_announced;
  out["wake_enabled"] = wake_enabled;
  return status_json_text(out);
}

BodyResult update_check(Context&, const Args& args) {
  auto newer = core::cloud::newer_version_available(args.text(0));
  if (!newer) return std::string("null");
  return status_json_text(nlohmann::ordered_json(*newer));
}

BodyResult startup_notices(Context&, const Args&) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The notices are taken out of their store, so they can be moved into the array; with none the
  // answer is [].
  for (auto& notice : core::engine::take_startup_notices()) out.push_back(std::move(notice));
  return status_json_text(out);
}

}  // namespace bc::desktop::commands
