/*
 * Opens a private voice file for playback and removes a contact, each through core calls whose
 * error is moved into a BodyError and whose success is answered as JSON text.
 */
#include "desktop/commands/inline_commands.hpp"

#include "core/ops/shell_ops.hpp"
#include "core/vault/vault_migration.hpp"

namespace bc::desktop::commands {

BodyResult open_private_payload(Context&, const Args& args) {
  auto folder = core::vault::private_temp_folder();
  if (!folder) return std::unexpected(BodyError(std::move(folder.error())));
  auto copy = core::vault::open_private_voice(std::filesystem::path(args.text(0)), *folder);
  if (!copy) return std::unexpected(BodyError(std::move(copy.error())));
  // The replace handler matters because dump would otherwise throw on a path that is not valid
  // UTF-8.
  return nlohmann::json(copy->string())
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BodyResult contact_remove(Context&, const Args& args) {
  auto removed = core::ops::remove_contact_by_name_or_id(args.text(0));
  if (!removed) return std::unexpected(BodyError(std::move(removed.error())));
  return std::string(*removed ? "true" : "false");
}

}  // namespace bc::desktop::commands
