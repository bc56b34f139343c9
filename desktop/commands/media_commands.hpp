// Bodies of the file and folder pickers and of save_voice_note.
//
// pick_file / pick_files / pick_folder / pick_share_folder: open the shell's dialog in the
//   command's mode and wait (on the task's thread, not the window's) for its answer: the path as
//   text (a list for pick_files, in the dialog's order), or null when the user cancelled.
// save_voice_note(dataB64, ext): decodes strict padded standard base64 ("the recording is empty"
//   for no bytes), takes `ext` when it is ASCII letters and digits only (else "webm"), and writes
//   the bytes to "voice-note-{unix seconds}.{ext}" in "brindlecove-voice" under the temporary
//   folder. The file is created exclusively: a name already there (a second note in the same
//   second) takes the next free numbered name, so no recording ever replaces another.
#pragma once

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

BodyResult pick_file(Context& context, const Args& args);
BodyResult pick_files(Context& context, const Args& args);
BodyResult pick_folder(Context& context, const Args& args);
BodyResult save_voice_note(Context& context, const Args& args);

}  // namespace bc::desktop::commands
