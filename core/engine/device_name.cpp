#include "core/engine/device_name.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::engine {

namespace {

constexpr std::string_view kFallbackName = "My device";
constexpr std::size_t kMaxNameLength = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first name the environment offers, before trimming; none when no source yields text.
std::optional<std::string> environment_name(const std::filesystem::path& hostname_file) {
  for (const char* variable : {"BRINDLECOVE_DEVICE_NAME", "HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(variable);
    // A value that is not valid UTF-8 is skipped as if the variable were unset.
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  std::ifstream file(hostname_file, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

Result<std::string> this_device_name(const std::filesystem::path& hostname_file) {
  auto stored = get_setting("device_name");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && !trim_white_space(**stored).empty()) return std::move(**stored);

  const auto found = environment_name(hostname_file);
  if (!found) return std::string(kFallbackName);
  const auto trimmed = trim_white_space(*found);
  if (trimmed.empty()) return std::string(kFallbackName);
  return std::string(trimmed);
}

Result<std::string> this_device_name() { return this_device_name(kHostnameFile); }

Result<void> store_device_name(std::string_view name) {
  auto valid = validate_name(name);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return set_setting("device_name", *valid);
}

Result<std::string> validate_name(std::string_view name) {
  // Names come from peers' profiles too, as bytes: those that are not text are no name.
  if (!is_valid_utf8(name)) return fail("name is not valid UTF-8");
  const auto trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail("needs a name");
  if (count_scalars(trimmed) > kMaxNameLength) return fail("name is limited to 64 characters");
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const auto c = next_scalar(trimmed, pos);
    if (c && is_control(*c)) return fail("name cannot contain control characters");
  }
  return std::string(trimmed);
}

}  // namespace bc::core::engine
