// Bodies of the share, receive and progress commands.
//
// share_file(path) / share_files(paths): start a share and register it in `Shares` under the next
//   id of NEXT_SHARE_ID; answer the ShareRecord {id, ticket, hash, size, name, file_count,
//   is_folder, history_id} (history_id: the send's history row, 0 when it has none). One path is
//   share_path's share (record name = the path's last component as text, "file" when it has none);
//   several are one collection (share_several_paths), named "{n} items"; none fails with "nothing
//   selected". A failure takes no id and registers nothing.
// stop_share(id): removes and releases the share (its send becomes "stopped"); true when there
//   was one. Never fails.
// receive_file(ticket, destDir, fileName, receiveId?): receive_transfer into a free destination in
//   destDir and answers its path. It reports under receiveId when one is given, which must be an
//   id reserve_receive_id answered and no receive used yet (else it fails with
//   kUnknownReceiveIdMessage before anything starts and reports nothing), so the caller knows its
//   reports from the first on; without one it takes the next id. destDir is created when missing
//   (the default receive folder is not made before the first receive). The name is the one typed,
//   kept as it is but for what cannot stand in one Linux file name (receive_file_name; none typed
//   is the folder default for a collection), so it can never point outside destDir. The destination is claimed by an exclusive create (a file for a
//   single blob, a folder for a collection) under the name or the first free "{stem} ({n}){ext}";
//   when every candidate is taken the receive fails with that error and writes nothing. Emits
//   "transfer-progress" {id, received, total, done, error, dest} with that receive id: reports
//   while bytes arrive (at most one per kProgressEventInterval, so the page can draw each), then
//   exactly one final event before the call is answered. While the receive waits for another
//   receive of this device writing the same content, a report says so
//   ("waiting", ui_events.hpp) and the next report, when it goes on, has the bytes as before;
//   neither is throttled. A reservation the receive did not fill is removed; the claim is recorded
//   until the receive ends (history/name_claims.hpp), so one left by a killed receive goes at the
//   next start.
// reserve_receive_id: a fresh receive id (reserve_receive_id in transfer_state.hpp); never rejects.
// transfer_progress(id): the send's progress entry {history_id, transferred, total, phase} or
//   null; never rejects.
// warp_set(on): true when the setting was stored, false otherwise; never rejects.
// warp_info: {known, on, total}, in that order.
// last_path: the description of the last receive connection, or null.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

inline constexpr std::string_view kDefaultReceiveName = "brindlecove-download.bin";
// The same for content that arrives as a folder (a ticket of several files).
inline constexpr std::string_view kDefaultReceiveFolderName = "brindlecove-download";
inline constexpr std::chrono::milliseconds kProgressEventInterval{50};
inline constexpr std::string_view kUnknownReceiveIdMessage =
    "that receive id was not reserved, or is taken";

// The name a receive by ticket saves under: `typed` without its '/' and NUL characters (the only
// ones a single Linux file name cannot hold); kDefaultReceiveName (kDefaultReceiveFolderName for a
// folder) when that leaves "", "." or "..";
// a name of more than kCleanNameBytes bytes fitted to that many (fit_file_name: a short extension
// kept, the rest cut at a character boundary), so that it and its numbered forms fit in one Linux
// name. ".profile" and "Meeting 10:30.pdf" stay as they are.
std::string receive_file_name(std::string_view typed, bool folder = false);

// The name a share of one path goes by: the path's last component as the page gave it (a
// trailing separator ignored), "file" when it has none (the root, or a path ending in "..").
std::string share_display_name(const std::string& path);

BodyResult share_file(Context& context, const Args& args);
BodyResult share_files(Context& context, const Args& args);
BodyResult stop_share(Context& context, const Args& args);
BodyResult receive_file(Context& context, const Args& args);
BodyResult reserve_receive_id(Context& context, const Args& args);
BodyResult transfer_progress(Context& context, const Args& args);
BodyResult warp_set(Context& context, const Args& args);
BodyResult warp_info(Context& context, const Args& args);
BodyResult last_path(Context& context, const Args& args);

}  // namespace bc::desktop::commands
