// What this device is called, and the name rule shared with the device-profile exchange.
//
// this_device_name: the setting "device_name" when it holds more than white space (returned
// unchanged); else the first of BRINDLECOVE_DEVICE_NAME, HOSTNAME, COMPUTERNAME that is set and
// valid UTF-8, else the text of /etc/hostname, trimmed; "My device" when that is empty or nothing
// could be read. A failure of the settings store is returned (no fallback to the environment).
// Nothing is cached.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::engine {

Result<std::string> this_device_name();
// validate_name, then stores the trimmed name as setting "device_name".
Result<void> store_device_name(std::string_view name);
// The name trimmed of white space, or "name is not valid UTF-8", "needs a name", "name is limited
// to 64 characters", "name cannot contain control characters" (checked in that order).
Result<std::string> validate_name(std::string_view name);

// The file this_device_name reads when no variable names the device.
inline constexpr const char* kHostnameFile = "/etc/hostname";
// this_device_name with another host-name file in place of kHostnameFile.
Result<std::string> this_device_name(const std::filesystem::path& hostname_file);

}  // namespace bc::core::engine
