// Reading a command's arguments from the call's payload.
//
// `read_arguments(spec, payload)` reads every argument of `spec` in table order by its camelCase
// key and stops at the first that cannot be read, answering the whole rejection text:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason is "command {command} missing required key {key}" for a missing key (or an
// argument payload that is not an object), "command {command} expected a value for key {key} but
// the IPC call used a bytes payload" for a raw byte payload, or a description of the type or range
// mismatch. Optional kinds take a missing key or null as none. Keys the command does not read are
// ignored. Integers written as fractions (1.0) are not integers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_table.hpp"

namespace bc::desktop::commands {

// What the shell hands over as the call's arguments: parsed JSON, or a raw byte payload (which the
// page never sends).
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

using ArgValue = std::variant<std::monostate, std::string, std::vector<std::string>, bool,
                              std::uint32_t, std::int64_t, std::uint64_t>;

// The values read for one call, by position in the command's argument list. Accessors assume the
// kind the table gives for that position.
class Args {
 public:
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_[i]); }
  std::optional<std::string> optional_text(std::size_t i) const;
  const std::vector<std::string>& text_list(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_[i]);
  }
  bool boolean(std::size_t i) const { return std::get<bool>(values_[i]); }
  std::optional<bool> optional_boolean(std::size_t i) const;
  std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_[i]); }
  std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(values_[i]); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(values_[i]); }
  std::optional<std::uint64_t> optional_u64(std::size_t i) const;

  std::array<ArgValue, kMaxArgs>& values() { return values_; }

 private:
  std::array<ArgValue, kMaxArgs> values_{};
};

std::expected<Args, std::string> read_arguments(const CommandSpec& spec, const Payload& payload);

// The reason for one value that does not fit `kind` (no frame), or none when it fits.
std::optional<std::string> kind_mismatch(const nlohmann::json& value, ArgKind kind);

}  // namespace bc::desktop::commands
