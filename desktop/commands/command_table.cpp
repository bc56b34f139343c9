/*
 * Holds the fixed table of commands and finds an entry by its exact name. While compiling,
 * make_groups sorts the row indices by name length, so that find_command compares a name only with
 * those of equal length. Static assertions tie the pieces together: the row count, the permitted
 * name lengths and the uniqueness of names. The table is constant with static storage, so the
 * spans and pointers handed out stay valid for the whole run, and a row's position doubles as its
 * command index.
 */
#include "desktop/commands/command_table.hpp"

#include <algorithm>

namespace bc::desktop::commands {
namespace {

using enum ArgKind;
// Short names keep each row of the table on one or two lines: the first letter in a row says where
// the command runs, the second how its errors are rendered.
constexpr RunOn M = RunOn::main_thread;
constexpr RunOn T = RunOn::runtime_task;
constexpr RunOn I = RunOn::inline_main;
constexpr ErrorForm S = ErrorForm::short_form;
constexpr ErrorForm F = ErrorForm::full_form;

// One overload per argument count, from none to kMaxArgs, so the stored count cannot disagree with
// the arguments given. Unused places stay value-initialised, with an empty key, and must not be
// read beyond arg_count. A fifth argument would need a larger kMaxArgs and another overload.
constexpr CommandSpec cmd(std::string_view name, RunOn run, ErrorForm errors) {
  return CommandSpec{name, run, errors, {}, 0};
}
constexpr CommandSpec cmd(std::string_view name, RunOn run, ErrorForm errors, ArgSpec a) {
  return CommandSpec{name, run, errors, {a}, 1};
}
constexpr CommandSpec cmd(std::string_view name, RunOn run, ErrorForm errors, ArgSpec a,
                          ArgSpec b) {
  return CommandSpec{name, run, errors, {a, b}, 2};
}
constexpr CommandSpec cmd(std::string_view name, RunOn run, ErrorForm errors, ArgSpec a, ArgSpec b,
                          ArgSpec c) {
  return CommandSpec{name, run, errors, {a, b, c}, 3};
}
constexpr CommandSpec cmd(std::string_view name, RunOn run, ErrorForm errors, ArgSpec a, ArgSpec b,
                          ArgSpec c, ArgSpec d) {
  return CommandSpec{name, run, errors, {a, b, c, d}, 4};
}

// Row order is the command index used by the body table, and the order of arguments within a row
// is both the reading order and the position that bodies pass to Args. Moving an argument means
// changing the accessor calls in that command's body too.
constexpr std::array kCommands = {
    // Carried out by the dispatcher itself.
    cmd("warp_set", I, S, {"on", boolean}),
    cmd("contact_remove", I, S, {"nameOrId", text}),
    cmd("transfer_progress", I, S, {"id", i64}),
    cmd("reserve_receive_id", I, S),
    cmd("open_private_payload", I, S, {"path", text}),
    cmd("default_download_dir", I, S),
    cmd("open_download_dir", I, S),
    // Push, share, receive and browser links.
    cmd("push_to_contact", T, S, {"to", text}, {"path", text}, {"note", optional_text}),
    cmd("push_package_to_contact", T, S, {"to", text}, {"path", optional_text},
        {"voicePath", optional_text}, {"note", optional_text}),
    cmd("push_package_many_to_contact", T, S, {"to", text}, {"paths", text_list},
        {"voicePath", optional_text}, {"note", optional_text}),
    cmd("share_file", T, S, {"path", text}),
    cmd("share_files", T, S, {"paths", text_list}),
    cmd("receive_file", T, S, {"ticket", text}, {"destDir", text}, {"fileName", text},
        {"receiveId", optional_u64}),
    // Only its two service requests fail in full; the body renders its own errors.
    cmd("web_link_for_path", T, F, {"path", text}),
    // People.
    cmd("contact_add", M, S, {"name", text}, {"deviceId", text}),
    cmd("contact_add_handle", T, F, {"handle", text}),
    cmd("contact_decide", T, F, {"id", i64}, {"decision", text}),
    cmd("contact_list", M, S),
    cmd("contact_requests", T, F),
    cmd("contact_set_nickname", M, S, {"id", i64}, {"nickname", optional_text}),
    cmd("contact_sync", T, F),
    // Account.
    cmd("account_cached", M, S),
    cmd("account_create", T, F, {"handle", text}),
    cmd("account_handle_available", T, F, {"handle", text}),
    cmd("account_invite", T, F),
    cmd("account_invite_status", T, F, {"payload", text}),
    cmd("account_join", T, F, {"payload", text}),
    cmd("account_profile", T, F),
    cmd("account_recover", T, F, {"recoveryCode", text}),
    cmd("account_recovery_code", M, S),
    cmd("account_remove_device", T, F, {"deviceId", text}),
    cmd("account_set_handle", T, F, {"handle", text}),
    // Devices and pairing.
    cmd("device_id", M, S),
    cmd("pairing_code", M, S),
    cmd("device_name", M, S),
    cmd("set_device_name", T, S, {"name", text}),
    cmd("device_pair", M, S, {"name", text}, {"code", text}),
    cmd("my_devices", M, S),
    cmd("sync_devices", T, S),
    cmd("refresh_device_names", T, S),
    cmd("pair_invite", T, S, {"ttlSecs", u64}),
    cmd("pair_scan", T, S, {"payload", text}),
    cmd("pair_stop", M, S),
    cmd("enroll_start", T, F, {"phone", text}),
    cmd("enroll_verify", T, F, {"phone", text}, {"code", text}),
    cmd("enrolled_phone", M, S),
    cmd("plan_info", T, F),
    // Pickers, file index and media.
    cmd("pick_file", T, S),
    cmd("pick_files", T, S),
    cmd("pick_folder", T, S),
    cmd("pick_share_folder", T, S),
    cmd("index_folder", T, S),
    cmd("search_files", T, S, {"query", text}, {"limit", u32}),
    cmd("files_roots", M, S),
    cmd("files_forget", M, S, {"root", text}),
    cmd("save_voice_note", T, S, {"dataB64", text}, {"ext", text}),
    cmd("save_edited", T, S, {"dataB64", text}, {"name", text}),
    // File manager and health scan.
    cmd("fm_list", T, S, {"dir", text}, {"hidden", boolean}),
    cmd("fm_category", T, S, {"root", text}, {"category", text}, {"limit", u32},
        {"includeNoise", optional_boolean}),
    cmd("fm_copy", T, S, {"paths", text_list}, {"dest", text}),
    cmd("fm_move", T, S, {"paths", text_list}, {"dest", text}),
    cmd("fm_trash", T, S, {"paths", text_list}),
    cmd("fm_zip", T, S, {"paths", text_list}, {"destDir", text}, {"name", text}),
    cmd("fm_unzip", T, S, {"archive", text}, {"destDir", text}),
    cmd("fm_mkdir", M, S, {"dir", text}, {"name", text}),
    cmd("fm_rename", M, S, {"path", text}, {"newName", text}),
    cmd("fm_places", M, S),
    cmd("health_scan", T, S, {"root", text}, {"top", u32}),
    // App lock, history, settings, status, drops, links, sharing, opening.
    cmd("app_lock_verify", T, S, {"purpose", optional_text}),
    cmd("list_history", T, S, {"limit", u32}),
    cmd("list_archived_history", T, S, {"limit", u32}),
    cmd("history_payloads", T, S, {"id", i64}),
    cmd("move_history", T, S, {"id", i64}, {"destDir", text}),
    cmd("archive_history", M, S, {"id", i64}),
    cmd("restore_history", M, S, {"id", i64}),
    cmd("cancel_transfer", M, S, {"id", i64}),
    cmd("settings_all", T, S),
    cmd("settings_set", T, S, {"key", text}, {"value", text}),
    cmd("warp_info", M, S),
    cmd("about_status", M, S),
    cmd("update_check", M, S, {"current", text}),
    cmd("startup_notices", T, S),
    cmd("last_path", M, S),
    cmd("inbox_info", M, S),
    cmd("drop_open", T, F, {"ttlMins", u32}),
    cmd("drop_pending", T, F),
    cmd("drop_drain", T, F, {"destDir", text}),
    cmd("drop_close", T, F, {"code", text}),
    cmd("web_link", T, F, {"ticket", text}, {"filename", text}, {"size", u64}, {"keepDays", u32}),
    cmd("stop_share", M, S, {"id", u64}),
    // Off the window's thread: showing a file in the file manager waits for its D-Bus answer.
    cmd("open_history_path", T, S, {"path", text}),
    cmd("open_local_path", M, S, {"path", text}),
    cmd("open_url", M, S, {"url", text}),
};
// Keeps the constant in the header equal to the number of rows; adding or removing a row without
// changing it stops the build.
static_assert(kCommands.size() == kCommandCount);

// Shortest and longest name in the table: "fm_zip" has 6 bytes and "push_package_many_to_contact"
// has 28. A name outside this range needs these limits widened.
constexpr std::size_t kMinLen = 6;
constexpr std::size_t kMaxLen = 28;
constexpr std::size_t kGroups = kMaxLen - kMinLen + 1;  // 23

// Indices into kCommands ordered by name length, and where each length's group starts.
struct Groups {
  // One byte per entry is enough while the table has at most 255 rows; beyond that the casts in
  // make_groups would cut indices short.
  std::array<std::uint8_t, kCommands.size()> order{};
  // One more entry than there are groups, so that the end of group n can be read as start[n + 1]
  // even for the last one.
  std::array<std::uint8_t, kGroups + 1> start{};
};

// Makes one pass over the table for each length, which keeps table order within a group. With the
// present names, length 6 has one entry, length 7 three and length 8 six, so start begins 0, 1, 4,
// 10. All of it runs during compilation and costs nothing at start-up.
consteval Groups make_groups() {
  Groups g{};
  std::size_t at = 0;
  for (std::size_t len = kMinLen; len <= kMaxLen; ++len) {
    g.start[len - kMinLen] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
      if (kCommands[i].name.size() == len) g.order[at++] = static_cast<std::uint8_t>(i);
    }
  }
  // Closes the last group with the total number of names placed.
  g.start[kGroups] = static_cast<std::uint8_t>(at);
  return g;
}

constexpr Groups kGroupsTable = make_groups();
// A name of any other length is never placed by make_groups, so the total would fall short of the
// row count and the build would stop.
static_assert(kGroupsTable.start[kGroups] == kCommands.size(), "every name is 6 to 28 bytes long");

// Compares each pair of names once. With a duplicate, find_command would return the earlier row
// and the later one could never be reached by name.
consteval bool names_unique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  return true;
}
static_assert(names_unique());

}  // namespace

std::span<const CommandSpec> all_commands() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Must come before the subtraction: a shorter name would wrap around to a huge group number, and
  // a longer one would index past start. An empty name is turned away here too.
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  const std::size_t group = name.size() - kMinLen;
  // For "web_link", 8 bytes give group 2, so k runs from 4 to 9 and at most six names are
  // compared. A length that no command has gives an empty range and falls through to nullptr.
  for (std::size_t k = kGroupsTable.start[group]; k < kGroupsTable.start[group + 1]; ++k) {
    const CommandSpec& spec = kCommands[kGroupsTable.order[k]];
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Pointer subtraction within kCommands, so spec must be a reference to an element of that array,
// as returned by find_command or all_commands. A copied CommandSpec lies outside it and has no
// valid index.
std::size_t command_index(const CommandSpec& spec) {
  return static_cast<std::size_t>(&spec - kCommands.data());
}

}  // namespace bc::desktop::commands
