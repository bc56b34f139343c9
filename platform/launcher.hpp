// Starting the user's own programs: a file or folder with its default program, a link with its
// handler (xdg-open), a file shown in its folder (the FileManager1 D-Bus call through dbus-send,
// else the folder opened with xdg-open).
//
// Every program is started from an argument vector (execvp), never through a shell, so no text
// given here is ever parsed as a command line. `launch_detached` returns once the program has
// been exec'd (or has failed to be): the program runs on as an orphan, is never waited for and
// inherits no descriptor of ours beyond standard input/output/error (which point to /dev/null).
// Errors: the operating system's error of fork or exec (ENOENT when the program is missing).
// Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace bc::platform {

std::expected<void, std::error_code> launch_detached(const std::vector<std::string>& argv);

// xdg-open with the one argument `target` (a path or a URL, passed unchanged).
std::expected<void, std::error_code> open_with_default(const std::string& target);

// The file URI of an absolute path, every byte outside the unreserved set and '/' escaped.
std::string file_uri(const std::filesystem::path& path);

// xdg-open with the file URI of `path` (absolute) as its one argument: a name that begins with '-'
// or looks like a URL can never be read as an option or a link.
std::expected<void, std::error_code> open_path_with_default(const std::filesystem::path& path);

// Shows `path` selected in the file manager when one answers org.freedesktop.FileManager1 on the
// session bus; otherwise opens the folder that holds it.
std::expected<void, std::error_code> reveal_in_folder(const std::filesystem::path& path);

}  // namespace bc::platform
