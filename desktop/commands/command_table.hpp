// The names of every command the page may invoke, with how each runs and what it reads.
//
// `find_command(name)` selects by byte length first (names are 6 to 28 bytes; one group per
// length) and then compares whole names byte for byte within that group: no case folding, no
// trimming, no prefix matching, no allocation. A name outside the table gives nullptr.
//
// Each entry lists its JSON arguments in reading order (the first one that cannot be read
// rejects the call), where it runs (main thread, a runtime task, or inline in the dispatcher)
// and whether its failures are rendered in full (message and every cause) or short (outermost
// message only).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace bc::desktop::commands {

enum class ArgKind {
  text,
  optional_text,
  text_list,
  boolean,
  optional_boolean,
  u32,
  i64,
  u64,
  optional_u64
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class RunOn { main_thread, runtime_task, inline_main };

enum class ErrorForm { short_form, full_form };

inline constexpr std::size_t kMaxArgs = 4;

struct CommandSpec {
  std::string_view name;
  RunOn run;
  ErrorForm errors;
  std::array<ArgSpec, kMaxArgs> args{};
  std::size_t arg_count = 0;

  std::span<const ArgSpec> arguments() const { return {args.data(), arg_count}; }
};

inline constexpr std::size_t kCommandCount = 93;

// Every command, in the order of the command index (kCommandCount entries).
std::span<const CommandSpec> all_commands();

// The entry named exactly `name`, or nullptr.
const CommandSpec* find_command(std::string_view name);

// Position of a spec inside all_commands().
std::size_t command_index(const CommandSpec& spec);

}  // namespace bc::desktop::commands
