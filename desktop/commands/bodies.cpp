// Which commands have a body in this build. A command missing here is routed and its arguments
// are read, and it answers that it is not available yet.
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/edited_photo_command.hpp"
#include "desktop/commands/history_commands.hpp"
#include "desktop/commands/media_commands.hpp"
#include "desktop/commands/push_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/commands/transfer_commands.hpp"
#if BC_HAVE_ENGINE_SETTINGS
#include "desktop/commands/settings_commands.hpp"
#endif
#if BC_HAVE_ENGINE_IDENTITY
#include "desktop/commands/device_commands.hpp"
#endif
#if BC_HAVE_ENGINE_VAULT
#include "desktop/commands/inline_commands.hpp"
#endif
#if BC_HAVE_FEATURE_CACHE
#include "desktop/commands/status_commands.hpp"
#endif

namespace bc::desktop::commands {
namespace {

void install(BodyTable& table, std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  if (spec) table[command_index(*spec)] = body;
}

}  // namespace

BodyTable standard_bodies() {
  BodyTable table{};
  install(table, "app_lock_verify", &app_lock_verify);
  install(table, "inbox_info", &inbox_info);
  install(table, "open_url", &open_url);
  install(table, "share_file", &share_file);
  install(table, "share_files", &share_files);
  install(table, "stop_share", &stop_share);
  install(table, "receive_file", &receive_file);
  install(table, "transfer_progress", &transfer_progress);
  install(table, "warp_set", &warp_set);
  install(table, "warp_info", &warp_info);
  install(table, "last_path", &last_path);
  install(table, "list_history", &list_history);
  install(table, "list_archived_history", &list_archived_history);
  install(table, "history_payloads", &history_payloads);
  install(table, "archive_history", &archive_history);
  install(table, "restore_history", &restore_history);
  install(table, "move_history", &move_history);
  install(table, "cancel_transfer", &cancel_transfer);
  install(table, "open_history_path", &open_history_path);
  install(table, "open_local_path", &open_local_path);
  install(table, "push_to_contact", &push_to_contact);
  install(table, "push_package_to_contact", &push_package_to_contact);
  install(table, "push_package_many_to_contact", &push_package_many_to_contact);
  install(table, "pick_file", &pick_file);
  install(table, "pick_files", &pick_files);
  install(table, "pick_folder", &pick_folder);
  install(table, "pick_share_folder", &pick_folder);
  install(table, "save_voice_note", &save_voice_note);
  install(table, "save_edited", &save_edited);
#if BC_HAVE_ENGINE_SETTINGS
  install(table, "settings_all", &settings_all);
  install(table, "settings_set", &settings_set);
  install(table, "default_download_dir", &default_download_dir_command);
  install(table, "open_download_dir", &open_download_dir);
#endif
#if BC_HAVE_ENGINE_IDENTITY
  install(table, "device_id", &device_id);
  install(table, "pairing_code", &device_id);
  install(table, "device_name", &device_name);
#endif
#if BC_HAVE_ENGINE_VAULT
  install(table, "open_private_payload", &open_private_payload);
  install(table, "contact_remove", &contact_remove);
#endif
#if BC_HAVE_FEATURE_CACHE
  install(table, "about_status", &about_status);
  install(table, "update_check", &update_check);
#endif
  return table;
}

}  // namespace bc::desktop::commands
