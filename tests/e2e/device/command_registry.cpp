/*
 * Keeps the process-wide state of a test device that is driven by named commands, and the helpers
 * those commands share. Registration objects fill two tables keyed by name; lookups and the
 * start-up run read them without a lock, so registering must be over before other threads use
 * them. Replies and events leave as JSON lines through one locked writer. Outgoing transfers are
 * kept under numeric ids, so a later command can find or release one by its number. The argument
 * readers turn a command's JSON into typed values or an error text.
 */
#include "tests/e2e/device/command_registry.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace bc::tests::device {

using core::engine::fail;
using core::engine::Result;

namespace {

// Built on first use, so a registration made during static initialisation finds the table ready
// whichever file's statics run first. `std::less<>` allows lookup by string_view without building
// a string.
std::map<std::string, Command, std::less<>>& registry() {
  static std::map<std::string, Command, std::less<>> commands;
  return commands;
}

std::map<std::string, std::function<void()>>& startup_steps() {
  static std::map<std::string, std::function<void()>> steps;
  return steps;
}

// Ids start at 1 and count up, so a released id is not handed out again.
struct KeptSends {
  std::mutex mutex;
  std::int64_t next_id = 1;                                                       // guarded
  std::map<std::int64_t, std::shared_ptr<core::transfer::OutgoingTransfer>> sends;  // guarded
};

KeptSends& kept() {
  // Never destroyed: a send released at exit would write to a database while statics go.
  static auto* state = new KeptSends;
  return *state;
}

std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The protocol's own descriptor, set by the device's start-up; stdout until then.
int& output_fd() {
  static int fd = STDOUT_FILENO;
  return fd;
}

}  // namespace

// Sets the descriptor without taking the output mutex, so it has to run before other threads write
// lines.
void set_protocol_output(int fd) { output_fd() = fd; }

CommandRegistration::CommandRegistration(std::string name, Command command) {
  // `emplace` leaves an existing entry alone and points at it; the message reads the name from
  // there because `name` has been moved from.
  auto [it, inserted] = registry().emplace(std::move(name), std::move(command));
  if (!inserted) {
    std::fprintf(stderr, "device command registered twice: %s\n", it->first.c_str());
    std::abort();
  }
}

StartupRegistration::StartupRegistration(std::string name, std::function<void()> step) {
  auto [it, inserted] = startup_steps().emplace(std::move(name), std::move(step));
  if (!inserted) {
    std::fprintf(stderr, "device start-up step registered twice: %s\n", it->first.c_str());
    std::abort();
  }
}

// Steps run in the order of their names, not of their registration, because the map is sorted.
void run_startup_steps() {
  for (const auto& [name, step] : startup_steps()) step();
}

// The pointer stays valid after later registrations, since map entries do not move and nothing
// here erases them.
const Command* find_command(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, command] : registry()) names.push_back(name);
  return names;
}

void write_line(const json& line) {
  // Invalid UTF-8, as a file name may hold, is replaced; the default handler would throw. Line
  // breaks inside strings are escaped, so the one added below ends the message.
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  // Held until the whole line is out, so a line written in several parts is not mixed with another
  // thread's.
  std::lock_guard lock(output_mutex());
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(output_fd(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the test went away; nobody reads what would follow
    }
    // A write may take part of the line: 4096 of 10000 bytes leaves 5904 for the next turn.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void emit_event(std::string_view name, json data) {
  write_line(json{{"event", name}, {"data", std::move(data)}});
}

std::int64_t keep_send(core::transfer::OutgoingTransfer transfer) {
  auto handle = std::make_shared<core::transfer::OutgoingTransfer>(std::move(transfer));
  std::lock_guard lock(kept().mutex);
  const std::int64_t id = kept().next_id++;
  kept().sends.emplace(id, std::move(handle));
  return id;
}

// The caller shares ownership, so the transfer outlives a `release_send` made while it is in use.
std::shared_ptr<core::transfer::OutgoingTransfer> find_send(std::int64_t id) {
  std::lock_guard lock(kept().mutex);
  auto it = kept().sends.find(id);
  return it == kept().sends.end() ? nullptr : it->second;
}

// True for the call that removed the entry, false for an unknown or already released id. While a
// `find_send` caller still holds the transfer, it is destroyed when that holder lets go.
bool release_send(std::int64_t id) {
  std::shared_ptr<core::transfer::OutgoingTransfer> released;
  {
    std::lock_guard lock(kept().mutex);
    auto it = kept().sends.find(id);
    if (it == kept().sends.end()) return false;
    released = std::move(it->second);
    kept().sends.erase(it);
  }
  return true;  // `released` goes here, outside the lock: its release writes to the database
}

json describe_send(std::int64_t id, const core::transfer::OutgoingTransfer& transfer) {
  json out{{"send", id},
           {"ticket", transfer.ticket},
           {"hash", transfer.hash},
           {"history_id", transfer.history_id},
           {"pending", transfer.pending},
           {"size", transfer.size},
           {"file_count", transfer.file_count},
           {"is_folder", transfer.is_folder}};
  out["package_id"] = transfer.package_id ? json(*transfer.package_id) : json(nullptr);
  return out;
}

namespace {

// Three outcomes: an error if `args` is no object, a null pointer if the key is absent or null,
// else a pointer into `args`, valid as long as `args` is.
Result<const json*> member(const json& args, std::string_view key) {
  if (!args.is_object()) return fail("arguments must be an object");
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string wrong_type(std::string_view key, std::string_view type) {
  return "argument " + std::string(key) + " must be " + std::string(type);
}

}  // namespace

Result<std::string> text_arg(const json& args, std::string_view key) {
  auto value = optional_text_arg(args, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Absent or null fails here, but an empty string counts as given.
  if (!*value) return fail("missing argument " + std::string(key));
  return std::move(**value);
}

Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view key) {
  auto found = member(args, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return std::optional<std::string>();
  if (!(*found)->is_string()) return fail(wrong_type(key, "a string"));
  return std::optional<std::string>((*found)->get<std::string>());
}

Result<std::int64_t> integer_arg(const json& args, std::string_view key) {
  auto found = member(args, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return fail("missing argument " + std::string(key));
  // Goes by the stored JSON type, so 3.0 is refused although its value is whole.
  if (!(*found)->is_number_integer()) return fail(wrong_type(key, "an integer"));
  return (*found)->get<std::int64_t>();
}

// A wrong type also gives the fallback, not just a missing key: "5" as a string is not reported.
std::int64_t integer_arg_or(const json& args, std::string_view key, std::int64_t fallback) {
  auto value = integer_arg(args, key);
  return value ? *value : fallback;
}

// A missing list reads as empty, while one item of another type fails the whole list.
Result<std::vector<std::string>> text_list_arg(const json& args, std::string_view key) {
  auto found = member(args, key);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<std::string> out;
  if (*found == nullptr) return out;
  if (!(*found)->is_array()) return fail(wrong_type(key, "an array of strings"));
  for (const auto& item : **found) {
    if (!item.is_string()) return fail(wrong_type(key, "an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Each part may be absent, but the first one of a wrong type ends the reading with its error.
Result<PackageArgs> package_args(const json& args) {
  auto paths = text_list_arg(args, "paths");
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto voice = optional_text_arg(args, "voice_path");
  if (!voice) return std::unexpected(std::move(voice.error()));
  auto note = optional_text_arg(args, "note");
  if (!note) return std::unexpected(std::move(note.error()));
  PackageArgs out{{paths->begin(), paths->end()}, std::nullopt, std::move(*note)};
  if (*voice) out.voice_path = std::filesystem::path(**voice);
  return out;
}

}  // namespace bc::tests::device
