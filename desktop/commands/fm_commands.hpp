// Bodies of the file manager's commands, the health scan, the file index commands and the
// opening of local paths. Each reads its arguments as the command table gives them and calls the
// engine's operation; texts reach the page unchanged.
//
// fm_list, fm_category, fm_copy, fm_move, fm_trash, fm_zip, fm_unzip, health_scan, search_files,
// index_folder and open_history_path run as runtime tasks (the work itself blocks that task's
// thread, never the main thread: showing a file waits up to 2 s for the file manager's answer);
// fm_mkdir, fm_rename, fm_places, files_roots, files_forget and open_local_path run on the main
// thread. fm_copy/fm_move/fm_trash handle the paths in order
// and stop at the first failure with "{path as sent}: {message}". A path or name from the page
// that holds a NUL character is refused before anything is touched.
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

BodyResult fm_list(Context& context, const Args& args);
BodyResult fm_category(Context& context, const Args& args);
BodyResult fm_copy(Context& context, const Args& args);
BodyResult fm_move(Context& context, const Args& args);
BodyResult fm_trash(Context& context, const Args& args);
BodyResult fm_zip(Context& context, const Args& args);
BodyResult fm_unzip(Context& context, const Args& args);
BodyResult fm_mkdir(Context& context, const Args& args);
BodyResult fm_rename(Context& context, const Args& args);
BodyResult fm_places(Context& context, const Args& args);
BodyResult health_scan(Context& context, const Args& args);

// open_local_path(path): false when the path (as passed) does not exist; otherwise its file URI
//   goes, as one argument, to the default program. open_history_path(path): "cannot make an
//   empty path absolute" for an empty text; false when missing; a file is shown selected in the
//   file manager (FileManager1 over D-Bus where one answers, else its folder opens), a folder
//   opens; a program that cannot be started is a rejection with the system's error, so the page
//   can tell it from a missing file.
BodyResult open_local_path(Context& context, const Args& args);
BodyResult open_history_path(Context& context, const Args& args);

BodyResult index_folder(Context& context, const Args& args);
BodyResult search_files(Context& context, const Args& args);
BodyResult files_roots(Context& context, const Args& args);
BodyResult files_forget(Context& context, const Args& args);

}  // namespace bc::desktop::commands
