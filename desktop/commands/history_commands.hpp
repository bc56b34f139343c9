// Bodies of the history commands.
//
// list_history(limit): prunes the finished waiters from RUNNING_SENDS, then load_history; the
//   rows as HistoryRow JSON, newest first. list_archived_history(limit): load_archived_history.
// history_payloads(id): the row's items {name, path, role, size} (transfer_payload_items).
// archive_history(id) / restore_history(id): whether the row moved into / out of the archive.
// move_history(id, destDir): moves the row's file or folder into destDir with the file manager's
//   move_entry (an existing folder; its name kept when free there, else the first free numbered
//   name; never replacing anything; a link is moved itself; a rename, or copy-then-delete when
//   the rename fails, as into another mount), records the new place and answers it.
//   "The transferred file was moved or removed" when the stored path is gone.
// cancel_transfer(id): stops the running share whose send is the row id (removed from Shares and
//   released, as stop_share does: its ticket is served no more), stops the waiter registered
//   under id (if any) and cancels the row when it is still active; true when any of these
//   happened. A push that already finished keeps its row and package "done".
//
// open_history_path and open_local_path, which the transfer viewer also calls, are the file
// manager's (fm_commands.hpp).
#pragma once

#include <string_view>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kTransferGone = "The transferred file was moved or removed";

BodyResult list_history(Context& context, const Args& args);
BodyResult list_archived_history(Context& context, const Args& args);
BodyResult history_payloads(Context& context, const Args& args);
BodyResult archive_history(Context& context, const Args& args);
BodyResult restore_history(Context& context, const Args& args);
BodyResult move_history(Context& context, const Args& args);
BodyResult cancel_transfer(Context& context, const Args& args);

}  // namespace bc::desktop::commands
