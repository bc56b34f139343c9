// Receiving what another device shares: a ticket in, ordinary files under a destination out.
//
// receive_transfer(ticket, destination, sender, package_id, on_progress, guards):
//  1. reads the trimmed ticket (kNotATicketMessage around the reader's error; nothing recorded);
//  2. finds history.db (its error; nothing recorded);
//  3. inserts the "receive" row (file_name = the destination's last component or "download",
//     path = the destination, hash = the ticket's root); a failed insert is dropped and the
//     receive goes on touching no history, package status or Warp;
//  4./5. records the sender and links the package on the row (failures dropped);
//  then checks the guards (the ticket's device, see ReceiveGuards);
//  6. for a package, claims a staging folder ".brindlecove-incoming-<first 12 of the id>" (made
//     unique) beside the destination, creating the destination's parent first
//     (kNoParentMessage when it has none);
//  7. makes the export target (staging folder, else destination) absolute;
//  8. gets the endpoint and the blob store (their errors unchanged);
//  9. connects on the blob protocol: kConnectAttempts attempts of 15 s, pauses of 750 ms × n
//     between them; within an attempt, a dial that no address answered is made again until the
//     attempt's time is up (a silent sender's attempt runs out of time); after the last attempt,
//     kUnreachableMessage, with ": " and the last attempt's error when it ended with one
//     (nothing when it ran out of time);
// 10. fetches the ticket's content into the store (verified while it streams; the fetch's own
//     error on failure; progress reports set the byte count and reach on_progress with no total).
//     While it waits for another receive of this device writing the same content, on_waiting is
//     told so, and told `none` when it goes on (see ReceiveWait). What the store holds of the
//     content is not fetched again, however the receive began: a package new to this device (a
//     person's send offered again) whose files it holds part of is asked for once more when its
//     hash sequence has arrived, with skips and resumes (blobs/fetch.hpp).
//     A stream the sender reset, or bytes that do not match, is asked for once more from the
//     verified prefix on; a sender that answers that its file changed since it was shared ends
//     the receive with kSenderFileChangedMessage, and the verified prefix goes from the store;
//     one that answers "not found" (the ticket's share was stopped, before the receive or while it
//     ran) ends it with kSenderStoppedSharingMessage.
//     A connection that is lost (it ended, or no verified byte came for the stall limit) is
//     dialled once more (one attempt, as in step 9) and the fetch resumes from the verified
//     prefix; when that fails too, kStalledMessage or kConnectionLostMessage (kRelayOfflineMessage
//     while the ticket's relay is this device's own and offline), except where neither side has
//     a relay and the ticket names only private addresses: then what that dial found, which no
//     retry of the ticket can change (kSenderMovedMessage, the sender having been reached on this
//     network and heard since from another address on it; kSenderLeftMessage, reached here and
//     heard from nowhere else; or kSenderNeedsRelayMessage);
//     A receive a new offer of its sender ended once it had gone silent (ReceiveGuards::control,
//     receive_hand_over.hpp) fails with kSenderStartedAgainMessage and dials nothing;
// 11. records the connection path (while "speed_hud" is on);
// 12. exports: a raw blob to the target file; a collection (hash sequence, meta blob, names) to
//     the target folder, every name checked with is_safe_relative_path before anything is
//     written ("unsafe path in received folder: {}"); the byte count becomes the larger of the
//     fetched and the exported sizes. When the store's own copy of the content fails the export
//     (a file an earlier receive put in place, edited since keeping its size and time), the store
//     forgets it and steps 10 and 12 run once more;
// 13. for a package: validate_received_package then publish_received_package into destination;
// 14. on failure removes the staging folder;
// 15. finishes the row ("failed" with the outermost message, or "done" with the byte count), the
//     package status, and on success starts Warp accounting on the destination.
//
// Export safety, beyond the name check: nothing is written through a symbolic link (a link
// among the folders below the export target, the target itself, or the folder that holds it
// fails the receive, for a file, a folder and a package alike), and no existing file is replaced
// (a single file or a folder entry whose path is taken fails with "something is already at {}";
// a name the collection gives twice with the unsafe-path message). The check comes first, and the
// final move replaces nothing either (platform/no_replace.hpp), so of two receives into one
// destination at the same moment the second fails with that message; a path the system cannot
// look at (a name too long for it) fails with the system's error. A raw blob's destination
// folder must exist. An empty destination, or one of white space alone, is refused
// (kNoDestinationMessage; for a package kNoParentMessage).
//
// A plain folder receive is all or none: its entries are checked against what the destination
// already holds, exported into a hidden staging folder of their own beside it (named as a
// package's, after the collection's root hash), and then moved into place — the whole folder in
// one rename when it did not exist, entry by entry (undone on a failure) when it did. A failure,
// a lack of space included, leaves the destination as it was, so a retry into it works. An entry
// whose file is already there with the entry's own bytes counts as in place: a process killed
// during the entry-by-entry merge leaves part of the folder merged, and a retry of the same
// ticket completes it. The hidden folders a killed receive leaves behind are removed by the next
// receive into the same folder (and at start-up, see staging_folders.hpp). The store's
// references to the files it moved out follow them to their final place.
//
// Data moves socket → store file → destination; nothing is held in memory whole (the peak resident
// set grows by some 25 MiB for 4 GiB).
//
// Thread: an asynchronous operation on the shared runtime; two receives may run at once. The
// progress observer runs on the receive's task, between two reports of the fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/addressing/blob_ticket.hpp"
#include "core/addressing/device_id.hpp"
#include "core/engine/error.hpp"
#include "core/transfer/receive_hand_over.hpp"
#include "p2p/address.hpp"

namespace bc::core::transfer {

using engine::Result;

inline constexpr std::string_view kNotATicketMessage =
    "that doesn't look like a Brindlecove ticket";
inline constexpr std::string_view kNoParentMessage = "received package destination has no parent";
inline constexpr std::string_view kUnreachableMessage =
    "could not reach the sender (are they still online?)";
inline constexpr std::string_view kUnsafeEntryMessage = "unsafe path in received folder: {}";
inline constexpr std::string_view kStagingPrefix = ".brindlecove-incoming-";
inline constexpr std::string_view kNoDestinationMessage =
    "no destination was given for the received files";
inline constexpr std::string_view kClashMessage = "something is already at {}";
// Guard failures (see ReceiveGuards).
inline constexpr std::string_view kWrongSenderMessage =
    "the transfer's ticket does not name the device that offered it";
inline constexpr std::string_view kTooManyBytesMessage =
    "the sender sent more than the offer announced";
// The sender's file changed (edited, truncated, removed) after it was shared: no request of this
// ticket can complete any more.
inline constexpr std::string_view kSenderFileChangedMessage =
    "the file changed on the sender's device since it was shared — ask for a new share";
// The sender answered that it serves nothing of the ticket: a ticket is only ever made for a share,
// so its share was stopped (or the sender's program restarted since), never a file lost.
inline constexpr std::string_view kSenderStoppedSharingMessage = "the sender stopped sharing this";
// No verified byte arrived for the stall limit (its seconds fill the braces), though the
// connection may still be open: a path that changed under the transfer, a relay that went down,
// a sender stopped or gone; from here they look the same, and none is the sender's doing for
// sure. Said once the receive has dialled again and that did not help either.
// The sender's device turned the connection away for room: too many others are connected to it
// (from one place, or from everywhere at once). Nothing was lost, and a while later it may have
// room again.
inline constexpr std::string_view kSenderBusyMessage =
    "the sender's device is busy with too many connections — try again shortly";
inline constexpr std::string_view kStalledMessage =
    "the connection to the sender was lost: no data arrived for {} s — the receive can be retried";
// The sender closed the connection because this device took nothing of what it sent for a
// while (a disk that stopped, a process stopped), and dialling again did not get the receive
// going: what would help is on this side.
inline constexpr std::string_view kSenderStoppedWaitingMessage =
    "the sender stopped waiting: this device took no data from it for a while — the receive can "
    "be retried";
// The connection ended (nothing was heard from the sender for the connection's idle timeout)
// and dialling again did not reach the sender.
inline constexpr std::string_view kConnectionLostMessage =
    "the connection to the sender was lost — the receive can be retried";
// Either of the two while the relay the ticket names, this device's own, is offline: the relay
// (its address fills the braces) is the one to blame.
inline constexpr std::string_view kRelayOfflineMessage =
    "the relay at {} is offline: the connection to the sender was lost — the receive can be "
    "retried once it is back";
inline constexpr std::chrono::seconds kStallLimit{30};

inline constexpr int kConnectAttempts = 3;
inline constexpr std::chrono::seconds kConnectAttemptLimit{15};
inline constexpr std::chrono::milliseconds kConnectPauseStep{750};

// The device that sent the offer, recorded in the history row.
struct TransferSender {
  std::string peer_id;
  std::string peer_name;
};

// Called with (bytes received so far, total). For a single file the total is its size as its
// sender announced it, and a verified prefix kept from an earlier attempt counts as received; a
// folder has no total and counts what arrives in this fetch.
using ReceiveProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// What a receive waits for while no bytes move and none are expected. Another receive of this
// device writing the same content (the same file received twice at once): this one goes on when
// that one ends, finding the content complete or resuming what it verified, or takes over once
// that one made no progress for a few seconds (a slow or stopped sender).
enum class ReceiveWait { none, another_receive };
// Called with each change of what the receive waits for, `none` when it goes on with its own
// bytes; on the receive's task, as the progress observer.
using ReceiveWaiting = std::function<void(ReceiveWait)>;

// Checks a caller that knows what it expects asks for. Either failure ends the receive as a
// failure (row "failed", package "failed", staging folder removed).
struct ReceiveGuards {
  // A device reference (device id or address code): the ticket must name its device
  // (kWrongSenderMessage otherwise, before anything is dialled; a reference that does not read
  // matches no ticket).
  std::optional<std::string> expected_sender;
  // The fetch is stopped once more payload bytes than this have arrived (kTooManyBytesMessage).
  std::optional<std::uint64_t> max_bytes;
  // The destination is an empty file (or, for a folder, an empty folder) the caller created
  // exclusively to hold its name; the export takes its place instead of refusing it.
  bool destination_reserved = false;
  // Told of each verified byte and wait, and given the means to stop the receive: a new offer of
  // its sender ends it once it has gone silent (receive_hand_over.hpp), and it then fails with
  // kSenderStartedAgainMessage rather than dialling again.
  std::shared_ptr<ReceiveControl> control;
};

asio::awaitable<Result<std::uint64_t>> receive_transfer(
    std::string ticket, std::filesystem::path destination, std::optional<TransferSender> sender,
    std::optional<std::string> package_id, ReceiveProgress on_progress = {},
    ReceiveGuards guards = {}, ReceiveWaiting on_waiting = {});

// Where a ticket says its device is: its id, relay URL and direct addresses.
p2p::PeerAddress peer_address_of(const addressing::BlobTicket& ticket);

// The staging folder's name for a package id (before it is made unique).
std::string staging_folder_name(std::string_view package_id);

// Tests shorten the connect attempts and the pauses (nullopt restores the constants above).
namespace receive_testing {
void set_connect_timing(std::optional<std::chrono::milliseconds> attempt_limit,
                        std::optional<std::chrono::milliseconds> pause_step);

// Tests shorten the stall limit (nullopt restores kStallLimit).
void set_stall_limit(std::optional<std::chrono::milliseconds> limit);

// Defined only by test executables that want to hold a receive at one of its steps (the product
// has no definition, and the receive then makes no call). Called with the step, the path being
// published and a detail, and may block:
//   "publish_file"   the file's name was found free and the file is about to take it (detail:
//                    the blob's hash; on a thread of the blocking pool);
//   "publish_folder" the folder's entries were checked and staged, and the staged folder is
//                    about to take the folder's name (detail: the collection's root hash; on a
//                    thread of the blocking pool);
//   "publish_package" a package's items were staged and checked, and its published folder is
//                    about to take the destination's name (detail: the package id; on a thread
//                    of the blocking pool);
//   "merge_entry"    into a folder that exists, `done` entries have been moved in so far (detail:
//                    the root hash; on the receive's own thread);
//   "verified"       `done` bytes of the content have been verified and written so far (detail:
//                    the root hash; on the receive's own thread, where the fetch writes them, so
//                    that a hold is a disk that stops: the stream is not read meanwhile).
[[gnu::weak]] void at_step(std::string_view step, const std::filesystem::path& target,
                           std::string_view detail, std::size_t done);
}  // namespace receive_testing

}  // namespace bc::core::transfer
