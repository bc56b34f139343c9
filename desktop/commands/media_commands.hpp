// Bodies of the file and folder pickers and of save_voice_note, and the life of a recording.
//
// pick_file / pick_files / pick_folder / pick_share_folder: open the shell's dialog in the
//   command's mode and wait (on the task's thread, not the window's) for its answer: the path as
//   text (a list for pick_files, in the dialog's order), or null when the user cancelled.
// save_voice_note(dataB64, ext): decodes strict padded standard base64 ("the recording is empty"
//   for no bytes), takes `ext` when it is ASCII letters and digits only (else "webm"), and writes
//   the bytes to "voice-note-{unix seconds}.{ext}" (mode 0600) in the recordings folder. The file
//   is created exclusively: a name already there (a second note in the same second) takes the
//   next free numbered name, so no recording ever replaces another.
//
// The recordings folder is platform::private_user_folder("brindlecove-voice"): only the user can
// enter it, so no one else can hear a note or swap it before it is sent. A recording is spent once
// its push is over (discard_recording, from the push commands) and whatever an earlier run left
// there goes at the next start (remove_leftover_recordings).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr char kVoiceNotesFolder[] = "brindlecove-voice";

BodyResult pick_file(Context& context, const Args& args);
BodyResult pick_files(Context& context, const Args& args);
BodyResult pick_folder(Context& context, const Args& args);
BodyResult save_voice_note(Context& context, const Args& args);

// The recordings folder, made private when missing; the system's error when no private one can
// be had.
std::expected<std::filesystem::path, std::error_code> voice_notes_folder();

// Removes `voice_path` when it is a recording of save_voice_note (a regular file directly in the
// recordings folder); anything else, the user's own files above all, is left alone. Any thread.
void discard_recording(const std::string& voice_path);

// Removes every recording in the recordings folder (start-up: none is waiting to be sent).
void remove_leftover_recordings();

}  // namespace bc::desktop::commands
