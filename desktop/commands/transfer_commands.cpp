/*
 * Starts, lists and stops shares, receives files and reports on transfers for the page. A share is
 * started first and then handed to register_share, which puts it in the mutex-guarded table
 * context.shares; the table owns it until stop_share erases it. receive_file settles the id,
 * cleans the name, claims a destination, runs the transfer and ends the claim, and reports the
 * result both as an event and as the command's answer. The share and receive bodies wait in
 * block_on, so their thread is occupied until the engine's work returns.
 */
#include "desktop/commands/transfer_commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/addressing/blob_ticket.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unicode.hpp"
#include "core/history/name_claims.hpp"
#include "core/ops/share_paths.hpp"
#include "core/transfer/connection_path.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/send_progress.hpp"
#include "core/transfer/share_path.hpp"
#include "core/transfer/warp.hpp"
#include "desktop/commands/receive_reports.hpp"
#include "desktop/commands/transfer_state.hpp"
#include "desktop/commands/ui_events.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

// Text that is not valid UTF-8 gets replacement characters instead of making dump throw, so an odd
// file name cannot break an answer.
std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

BodyResult engine_failure(EngineError error) {
  return std::unexpected(BodyError(std::move(error)));
}

// Describes a share for the page. It reads the transfer, so it must run before the transfer is
// moved into the table.
std::string share_record_json(std::uint64_t id, const std::string& name,
                              const core::transfer::OutgoingTransfer& send) {
  Ordered out = Ordered::object();
  out["id"] = id;
  out["ticket"] = send.ticket;
  out["hash"] = send.hash;
  out["size"] = send.size;
  out["name"] = name;
  out["file_count"] = send.file_count;
  out["is_folder"] = send.is_folder;
  // The page matches a Cancel on the share's history row to the share it shows by this id.
  out["history_id"] = send.history_id;
  return compact(out);
}

// Takes ownership of a started transfer and answers with its record. When there is no table, the
// transfer is destroyed on return and the call is rejected.
BodyResult register_share(Context& context, std::string name,
                          core::transfer::OutgoingTransfer send) {
  if (!context.shares) return std::unexpected(BodyError(std::string("shares are not available")));
  const std::uint64_t id = next_share_id();
  std::string record = share_record_json(id, name, send);
  // Declared outside the locked block, so a transfer displaced from the table is destroyed only
  // after the mutex is released.
  std::optional<core::transfer::OutgoingTransfer> replaced;
  {
    std::lock_guard lock(context.shares->mutex);
    // try_emplace leaves its argument unmoved when the key already exists, so send is still whole
    // for the assignment in the branch below.
    auto [it, inserted] = context.shares->running.try_emplace(id, std::move(send));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(send);
    }
  }
  return record;
}

}  // namespace

// Turns the typed text into a single directory entry name. Separators are removed rather than
// treated as path steps: "a/b" becomes "ab" and "../x" becomes "..x".
std::string receive_file_name(std::string_view typed, bool folder) {
  // Only a separator or NUL keeps the text from naming one entry of the folder; everything else
  // (a leading dot, a colon, blanks) is part of the name the user chose.
  std::string name;
  name.reserve(typed.size());
  for (const char c : typed)
    if (c != '/' && c != '\0') name.push_back(c);
  // Tested after the removal, because text such as "/.." only then shows itself as "..".
  if (name.empty() || name == "." || name == "..")
    return std::string(folder ? kDefaultReceiveFolderName : kDefaultReceiveName);
  // Linux takes 255 bytes in one name, which a name typed in a script of several bytes per
  // character passes long before it looks long; room is left for the numbered names.
  return core::engine::fit_file_name(name, core::engine::kCleanNameBytes);
}

// Gives the last part of a path as the share's name. "/home/u/docs/" has no filename, so its
// parent "/home/u/docs" is used and yields "docs"; "/" is left alone by the root test, has an
// empty filename and yields "file".
std::string share_display_name(const std::string& text) {
  fs::path path(text);
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return "file";
  return core::engine::path_to_text(name);
}

BodyResult share_file(Context& context, const Args& args) {
  const std::string& path = args.text(0);
  auto started = core::engine::block_on(core::transfer::share_path(fs::path(path)));
  if (!started) return engine_failure(std::move(started.error()));
  return register_share(context, share_display_name(path), std::move(*started));
}

BodyResult share_files(Context& context, const Args& args) {
  const auto& paths = args.text_list(0);
  if (paths.empty()) return engine_failure(EngineError::message("nothing selected"));
  // A single selected path is shared just as share_file does it, under its own name; three paths
  // go out as one share named "3 items".
  if (paths.size() == 1) {
    auto started = core::engine::block_on(core::transfer::share_path(fs::path(paths.front())));
    if (!started) return engine_failure(std::move(started.error()));
    return register_share(context, share_display_name(paths.front()), std::move(*started));
  }
  auto started = core::engine::block_on(core::ops::share_several_paths(paths));
  if (!started) return engine_failure(std::move(started.error()));
  return register_share(context, std::to_string(paths.size()) + " items", std::move(*started));
}

// Answers true only when a share was removed. An id that is unknown or already stopped gives false
// rather than an error.
BodyResult stop_share(Context& context, const Args& args) {
  if (!context.shares) return std::string("false");
  std::lock_guard lock(context.shares->mutex);
  auto it = context.shares->running.find(args.u64(0));
  if (it == context.shares->running.end()) return std::string("false");
  // Released while the lock is held, so a stopped share is stopped before anyone sees it gone.
  context.shares->running.erase(it);
  return std::string("true");
}

// Receives a ticket into a folder and answers with the path written. Arguments are the ticket, the
// folder, the wished name and an optional id from reserve_receive_id.
BodyResult receive_file(Context& context, const Args& args) {
  const std::string& ticket = args.text(0);
  const fs::path folder(args.text(1));
  // An id that was not reserved is refused before anything is created or claimed, and without a
  // progress event.
  const auto chosen = args.optional_u64(3);
  if (chosen && !take_reserved_receive_id(*chosen))
    return engine_failure(EngineError::message(std::string(kUnknownReceiveIdMessage)));
  const std::uint64_t id = chosen ? *chosen : next_share_id();
  // A ticket that does not read is receive_transfer's to refuse (with its own message).
  auto parsed = core::addressing::read_blob_ticket(core::engine::trim_white_space(ticket));
  // Any format other than raw is received as a folder, which also picks the default name and the
  // kind of claim.
  const bool as_folder = parsed && parsed->format != blobs::BlobFormat::raw;
  const std::string name = receive_file_name(args.text(2), as_folder);

  // Failures from here on go out twice, as a progress event for this id and as the rejection. The
  // short text is read before the error is moved into the result.
  auto fail_receive = [&](EngineError error) -> BodyResult {
    if (context.emitter)
      emit_transfer_progress(*context.emitter,
                             progress_failed(id, std::string(error.short_text())));
    return engine_failure(std::move(error));
  };

  core::transfer::ReceiveGuards guards;
  // The cleaned name holds no separator, so the join stays under folder; an absolute right-hand
  // side would replace it. This path is used as it stands only when the ticket did not parse.
  fs::path destination = folder / name;
  if (parsed) {
    // The receive folder is the default one on a first receive, which nothing has made yet.
    std::error_code ec;
    // An existing folder is not an error here, so later receives pass through unchanged.
    fs::create_directories(folder, ec);
    if (ec) return fail_receive(EngineError::from_error_code(ec));
    auto claimed = core::history::claim_receive_name(folder, name, as_folder);
    if (!claimed) return fail_receive(std::move(claimed.error()));
    // The claim decides the final path, which may differ from the wished one, so later steps use
    // destination and not name.
    destination = std::move(*claimed);
    guards.destination_reserved = true;
  }

  auto reports = std::make_shared<ReceiveReports>(context.emitter, id, /*held=*/false);
  auto received = core::engine::block_on(
      core::transfer::receive_transfer(ticket, destination, std::nullopt, std::nullopt,
                                       reports->progress(), guards, reports->waiting()));
  // Runs before the result is examined, so a claim is ended after a failure as well as a success,
  // and is told which it was. Without a claim there is nothing to end.
  if (guards.destination_reserved)
    core::history::end_receive_claim(destination, received.has_value());
  if (!received) return fail_receive(std::move(received.error()));
  std::string dest_text = core::engine::path_to_text(destination);
  if (context.emitter)
    emit_transfer_progress(*context.emitter, progress_succeeded(id, *received, dest_text));
  return compact(Ordered(dest_text));
}

// Calls the overload without arguments, not this body. The decimal text is already a valid JSON
// number, and the page passes it back as receive_file's fourth argument.
BodyResult reserve_receive_id(Context&, const Args&) {
  return std::to_string(commands::reserve_receive_id());
}

// Looks up by history id, not by share id, and answers null when no progress is held for it.
BodyResult transfer_progress(Context&, const Args& args) {
  auto entry = core::transfer::progress_get(args.i64(0));
  if (!entry) return std::string("null");
  Ordered out = Ordered::object();
  out["history_id"] = entry->history_id;
  out["transferred"] = entry->transferred;
  out["total"] = entry->total;
  out["phase"] = entry->phase;
  return compact(out);
}

// Answers with the value set_warp_beta returns, which need not equal the one asked for.
BodyResult warp_set(Context&, const Args& args) {
  return std::string(core::transfer::set_warp_beta(args.boolean(0)) ? "true" : "false");
}

BodyResult warp_info(Context&, const Args&) {
  const std::uint64_t known = core::engine::setting_u64(core::transfer::kWarpKnownBytesKey);
  const std::uint64_t total = core::engine::setting_u64(core::transfer::kWarpTotalBytesKey);
  Ordered out = Ordered::object();
  out["known"] = known;
  out["on"] = core::transfer::warp_enabled();
  out["total"] = total;
  return compact(out);
}

// The path is written as a quoted JSON string; null means that none is recorded.
BodyResult last_path(Context&, const Args&) {
  auto text = core::transfer::last_connection_path();
  if (!text) return std::string("null");
  return compact(Ordered(*text));
}

}  // namespace bc::desktop::commands
