// The native folder picker for commands that run off the main thread (index_folder): shows a
// non-modal QFileDialog on the GUI thread and waits for its answer on the calling thread.
// None when the user cancels or the dialog goes away unanswered (the program quits).
// Thread: any thread but the GUI thread (it would wait for itself).
#pragma once

#include <filesystem>
#include <optional>

namespace bc::desktop::shell {

std::optional<std::filesystem::path> choose_folder_blocking();

}  // namespace bc::desktop::shell
