// Free space for this user on the file system holding a path: statvfs's f_bavail × f_frsize
// (the blocks an unprivileged writer may still use). Errors: the operating system's error for the
// path (for example ENOENT). Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace bc::platform {

std::expected<std::uint64_t, std::error_code> free_space(const std::filesystem::path& path);

}  // namespace bc::platform
