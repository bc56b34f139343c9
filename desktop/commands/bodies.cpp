// Which commands have a body in this build. A command missing here is routed and its arguments
// are read, and it answers that it is not available yet.
#include "desktop/commands/account_commands.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/edited_photo_command.hpp"
#include "desktop/commands/history_commands.hpp"
#include "desktop/commands/link_commands.hpp"
#include "desktop/commands/media_commands.hpp"
#include "desktop/commands/push_commands.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/commands/transfer_commands.hpp"
#include "desktop/commands/settings_commands.hpp"
#include "desktop/commands/device_commands.hpp"
#include "desktop/commands/inline_commands.hpp"
#include "desktop/commands/status_commands.hpp"
#include "desktop/commands/pairing_commands.hpp"
#include "desktop/commands/fm_commands.hpp"

namespace bc::desktop::commands {
namespace {

// Puts a body at the position its command has in kCommands, so the table is indexed the same way
// as all_commands(). For example "warp_set" is the first row there and goes to index 0, while
// "web_link_for_path" is the fourteenth and goes to index 13.
void install(BodyTable& table, std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  // A name that find_command does not know installs nothing and gives no sign of it. The spelling
  // must match the command table byte for byte, or the command keeps its empty entry. The pointer
  // comes straight from find_command, which is what command_index needs to compute a position.
  if (spec) table[command_index(*spec)] = body;
}

}  // namespace

// Builds the whole table afresh on each call and returns it by value. The 76 direct calls and the
// 17 rows of the closing loop together name each of the 93 commands once, so the order of the
// calls does not matter. A new command needs a row in kCommands, a higher kCommandCount and an
// entry here; installing a name twice would keep the later body.
BodyTable standard_bodies() {
  // Value-initialised, so a position that no install call reaches holds a default Body rather than
  // an indeterminate one.
  BodyTable table{};
  install(table, "app_lock_verify", &app_lock_verify);
  install(table, "inbox_info", &inbox_info);
  install(table, "open_url", &open_url);
  install(table, "contact_add", &contact_add);
  install(table, "contact_list", &contact_list);
  install(table, "contact_set_nickname", &contact_set_nickname);
  install(table, "contact_add_handle", &contact_add_handle);
  install(table, "contact_requests", &contact_requests);
  install(table, "contact_decide", &contact_decide);
  install(table, "contact_sync", &contact_sync);
  install(table, "account_cached", &account_cached);
  install(table, "account_create", &account_create);
  install(table, "account_handle_available", &account_handle_available);
  install(table, "account_invite", &account_invite);
  install(table, "account_invite_status", &account_invite_status);
  install(table, "account_join", &account_join);
  install(table, "account_profile", &account_profile);
  install(table, "account_recover", &account_recover);
  install(table, "account_recovery_code", &account_recovery_code);
  install(table, "account_remove_device", &account_remove_device);
  install(table, "account_set_handle", &account_set_handle);
  install(table, "enroll_start", &enroll_start);
  install(table, "enroll_verify", &enroll_verify);
  install(table, "enrolled_phone", &enrolled_phone);
  install(table, "plan_info", &plan_info);
  install(table, "drop_open", &drop_open);
  install(table, "drop_pending", &drop_pending);
  install(table, "drop_drain", &drop_drain);
  install(table, "drop_close", &drop_close);
  install(table, "web_link", &web_link);
  install(table, "web_link_for_path", &web_link_for_path);
  install(table, "share_file", &share_file);
  install(table, "share_files", &share_files);
  install(table, "stop_share", &stop_share);
  install(table, "receive_file", &receive_file);
  install(table, "reserve_receive_id", &reserve_receive_id);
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
  install(table, "push_to_contact", &push_to_contact);
  install(table, "push_package_to_contact", &push_package_to_contact);
  install(table, "push_package_many_to_contact", &push_package_many_to_contact);
  install(table, "pick_file", &pick_file);
  install(table, "pick_files", &pick_files);
  install(table, "pick_folder", &pick_folder);
  // Shares its body with "pick_folder": both names show the same picker behaviour, and a change to
  // pick_folder reaches both commands.
  install(table, "pick_share_folder", &pick_folder);
  install(table, "save_voice_note", &save_voice_note);
  install(table, "save_edited", &save_edited);
  install(table, "settings_all", &settings_all);
  install(table, "settings_set", &settings_set);
  // The function carries a different name from the command here, so searching for the command name
  // alone does not lead to its body.
  install(table, "default_download_dir", &default_download_dir_command);
  install(table, "open_download_dir", &open_download_dir);
  install(table, "device_id", &device_id);
  // The same body answers "device_id" and "pairing_code", so the two commands cannot drift apart;
  // giving one of them a different answer needs a body of its own.
  install(table, "pairing_code", &device_id);
  install(table, "device_name", &device_name);
  install(table, "open_private_payload", &open_private_payload);
  install(table, "contact_remove", &contact_remove);
  install(table, "about_status", &about_status);
  install(table, "update_check", &update_check);
  install(table, "startup_notices", &startup_notices);
  install(table, "set_device_name", &set_device_name);
  install(table, "device_pair", &device_pair);
  install(table, "my_devices", &my_devices);
  install(table, "sync_devices", &sync_devices);
  install(table, "refresh_device_names", &refresh_device_names);
  install(table, "pair_invite", &pair_invite);
  install(table, "pair_scan", &pair_scan);
  install(table, "pair_stop", &pair_stop);
  // The list's backing array lives until the loop ends, and the names are string literals, so the
  // views stay valid. The explicit pair type is needed because a braced list of name and function
  // address has no type that the loop could deduce. These rows go through the same install as the
  // calls above.
  for (const auto& [name, body] : std::initializer_list<std::pair<std::string_view, Body>>{
           {"fm_list", &fm_list},
           {"fm_category", &fm_category},
           {"fm_copy", &fm_copy},
           {"fm_move", &fm_move},
           {"fm_trash", &fm_trash},
           {"fm_zip", &fm_zip},
           {"fm_unzip", &fm_unzip},
           {"fm_mkdir", &fm_mkdir},
           {"fm_rename", &fm_rename},
           {"fm_places", &fm_places},
           {"health_scan", &health_scan},
           {"open_local_path", &open_local_path},
           {"open_history_path", &open_history_path},
           {"index_folder", &index_folder},
           {"search_files", &search_files},
           {"files_roots", &files_roots},
           {"files_forget", &files_forget},
       }) {
    install(table, name, body);
  }
  return table;
}

}  // namespace bc::desktop::commands
