/*
 * Turns a command's JSON payload into typed values by table position, or into a single rejection
 * text. read_arguments walks the spec's argument list, looks up each key, has kind_mismatch judge
 * the value and only then converts it into the slot of the same index in Args. The small helpers
 * build the wording: mismatch joins what was found with what was expected, and frame wraps the
 * reason with key and command. Check and conversion must agree kind by kind, because the getters
 * in Args select the variant alternative by type.
 */
#include "desktop/commands/arguments.hpp"

#include <limits>

namespace bc::desktop::commands {
namespace {

std::string frame(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

const char* expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "a string";
    case ArgKind::optional_text:
      return "a string or null";
    case ArgKind::text_list:
      return "a list of strings";
    case ArgKind::boolean:
      return "a boolean";
    case ArgKind::optional_boolean:
      return "a boolean or null";
    case ArgKind::u32:
      return "an unsigned 32-bit integer";
    case ArgKind::i64:
      return "a signed 64-bit integer";
    case ArgKind::u64:
      return "an unsigned 64-bit integer";
    case ArgKind::optional_u64:
      return "an unsigned 64-bit integer or null";
  }
  // Reached only when kind holds something outside the nine enumerators, since the switch returns
  // for each of them.
  return "a value";
}

std::string found_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      // dump() supplies the quotes and escapes itself, so no backticks are added as for numbers
      // and booleans.
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "an unreadable value";
  }
}

std::string mismatch(const nlohmann::json& value, ArgKind kind) {
  // A JSON number counts as a wrong value and everything else as a wrong type, whatever kind was
  // wanted: 1.5 for u32 starts "invalid value: floating point `1.5`", null starts "invalid type:
  // null".
  const bool is_number = value.is_number();
  return std::string(is_number ? "invalid value: " : "invalid type: ") + found_text(value) +
         ", expected " + expected_text(kind);
}

}  // namespace

// A slot that read_arguments skipped still holds monostate, so get_if yields null and the answer
// is none. A missing key and an explicit null therefore look the same to the command body.
std::optional<std::string> Args::optional_text(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&values_[i])) return *s;
  return std::nullopt;
}

std::optional<bool> Args::optional_boolean(std::size_t i) const {
  if (const auto* b = std::get_if<bool>(&values_[i])) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Args::optional_u64(std::size_t i) const {
  if (const auto* n = std::get_if<std::uint64_t>(&values_[i])) return *n;
  return std::nullopt;
}

std::optional<std::string> kind_mismatch(const nlohmann::json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      if (value.is_string()) return std::nullopt;
      break;
    case ArgKind::optional_text:
      if (value.is_string() || value.is_null()) return std::nullopt;
      break;
    case ArgKind::text_list:
      if (value.is_array()) {
        // Stops at the first element that is not a string, counting from 0: ["/a",7] is rejected
        // at index 1. An empty list fits.
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (!value[i].is_string()) {
            return "invalid type in list at index " + std::to_string(i) + ": " +
                   found_text(value[i]) + ", expected a string";
          }
        }
        return std::nullopt;
      }
      break;
    case ArgKind::boolean:
      if (value.is_boolean()) return std::nullopt;
      break;
    case ArgKind::optional_boolean:
      if (value.is_boolean() || value.is_null()) return std::nullopt;
      break;
    case ArgKind::u32:
      // Parsed non-negative integers are stored as unsigned: 4294967295 passes here, 4294967296
      // falls through to the mismatch.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
      // is_number_integer() is also true for unsigned storage, hence the exclusion. What remains
      // is signed storage, for example a JSON value built in code from an int.
      if (value.is_number_integer() && !value.is_number_unsigned() &&
          value.get<std::int64_t>() >= 0 &&
          value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
      break;
    case ArgKind::i64:
      // Unsigned storage can exceed the signed range: 9223372036854775807 fits, one more does not.
      // A value in signed storage, such as -7, fits as it is.
      if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::nullopt;
        }
      } else if (value.is_number_integer()) {
        return std::nullopt;
      }
      break;
    case ArgKind::u64:
    case ArgKind::optional_u64:
      if (kind == ArgKind::optional_u64 && value.is_null()) return std::nullopt;
      // No upper limit is tested, because the parser stores an integer too large for 64 bits as
      // floating point, which fails both tests.
      if (value.is_number_unsigned()) return std::nullopt;
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::nullopt;
      break;
  }
  return mismatch(value, kind);
}

std::expected<Args, std::string> read_arguments(const CommandSpec& spec, const Payload& payload) {
  Args args;
  const auto* json = std::get_if<nlohmann::json>(&payload);
  for (std::size_t i = 0; i < spec.arg_count; ++i) {
    const ArgSpec& arg = spec.args[i];
    // Tested before the optional kinds are considered, so a bytes payload rejects even an optional
    // argument. A command without arguments never enters the loop and accepts one.
    if (!json) {
      return std::unexpected(frame(arg.key, spec.name,
                                   "command " + std::string(spec.name) +
                                       " expected a value for key " + std::string(arg.key) +
                                       " but the IPC call used a bytes payload"));
    }
    const bool optional = arg.kind == ArgKind::optional_text ||
                          arg.kind == ArgKind::optional_boolean ||
                          arg.kind == ArgKind::optional_u64;
    const nlohmann::json* value = nullptr;
    if (json->is_object()) {
      if (auto it = json->find(arg.key); it != json->end()) value = &*it;
    }
    if (!value) {
      if (optional) continue;  // none
      return std::unexpected(frame(
          arg.key, spec.name,
          "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
    }
    if (auto reason = kind_mismatch(*value, arg.kind)) {
      return std::unexpected(frame(arg.key, spec.name, *reason));
    }
    ArgValue& slot = args.values()[i];
    // kind_mismatch has already accepted the value, so these conversions meet the type they ask
    // for. The optional kinds leave the slot at monostate on null.
    switch (arg.kind) {
      case ArgKind::text:
        slot = value->get<std::string>();
        break;
      case ArgKind::optional_text:
        if (!value->is_null()) slot = value->get<std::string>();
        break;
      case ArgKind::text_list:
        slot = value->get<std::vector<std::string>>();
        break;
      case ArgKind::boolean:
        slot = value->get<bool>();
        break;
      case ArgKind::optional_boolean:
        if (!value->is_null()) slot = value->get<bool>();
        break;
      case ArgKind::u32:
        // The cast selects the 32-bit alternative of the variant; storing the 64-bit result
        // directly would make Args::u32 throw. It loses nothing, since the range was checked
        // above.
        slot = static_cast<std::uint32_t>(value->get<std::uint64_t>());
        break;
      case ArgKind::i64:
        slot = value->get<std::int64_t>();
        break;
      case ArgKind::u64:
        slot = value->get<std::uint64_t>();
        break;
      case ArgKind::optional_u64:
        if (!value->is_null()) slot = value->get<std::uint64_t>();
        break;
    }
  }
  return args;
}

}  // namespace bc::desktop::commands
