// Receiving links and drops: people without the application upload files to a short-lived link
// of this device; the uploads wait at the service as drops until this device downloads them.
//
// Every call reads `cloud_token` first; without one (or when the settings cannot be read) it
// fails with kNoReceivingToken and sends nothing. Calls block; run them on the blocking pool.
//
// open_receiving_link(minutes): POST /v1/dropcode {"label": this device's name (else
//   "my device"), "ttl_mins"}; the answer through read_api_response; fields that are missing or
//   of another type read as "" and 0. Transport failure: "could not reach the gateway".
// close_receiving_link(code): DELETE /v1/dropcode/{code}; a status of 400 or more, or no answer,
//   fails with "could not reach the gateway"; the answer is not read.
// list_drops(): GET /v1/drops, failing as closing does; the body must be one JSON array of at
//   most 10 MiB; each element reads leniently (0, "file", 0, 0 for what is missing).
// download_drop(item, folder): one attempt at one drop, with its own history row. The file name
//   is sanitize_file_name of the uploader's name, shortened (on a character boundary, extension
//   kept) so that the longest free-name form plus the part-file suffixes stays within 255 bytes.
//   The bytes go into "{final}.qzpart", which survives failures; beside it "{final}.qzpart.drop"
//   records which drop (id and size) the part file holds and which file that part file is (its
//   inode and birth time, which no uploader knows: part_file_record). The final path is the first
//   name in the folder where nothing exists and whose part file and record are both absent or
//   both this drop's own: a part file or record of anything else (another drop, a file an upload
//   happened to name so, a record beside a file it was not written for, a record of the earlier
//   "{id} {size}" form, a half-made claim) makes the name taken and is left alone. A new name is
//   claimed by creating its record and then its part file exclusively. A request carries
//   "range: bytes={n}-" when the part file of this drop holds n bytes with 0 < n < size. The
//   answer is appended to the part file only when a range was sent and its Content-Range starts
//   at n; a 200, or a 206 whose Content-Range starts at 0 (or a 206 without Content-Range to a
//   request without a range), is written from byte 0; a 206 from any other position cannot be
//   placed, so the part file is emptied and the attempt fails (kWrongPartOfFile). When an attempt
//   fails, the bytes it wrote stay only when they are known to be the drop's first bytes: appended
//   at the part file's length, from 0 by a 206, under an answer that announced the drop's size
//   as its length, or under a whole-file answer that announced no length and broke off before its
//   end (a proxy's short error page under a 200 is none of these: it announces its own length, or
//   ends cleanly short of the drop); anything else empties the part file, and an empty part file
//   goes with its record. A known size that the bytes do not match
//   fails with the "download incomplete" text. The complete file is renamed into place without
//   replacing anything (when that fails, the part file and its record are removed: the drop stays
//   at the service and the next attempt takes the next free name); the history row ends "done" and
//   the drop is deleted at the service (outcome ignored). Part and record files are opened without
//   following symbolic links. Before any request, the destination's free space must cover what
//   the drop still needs (its known size less the bytes resumed from), or the attempt fails with
//   kNoRoomForDrop and sends nothing. A known size is also a limit as the bytes arrive: an answer
//   that runs past it is stopped at it (nothing beyond is written), its bytes are not kept, and
//   the attempt fails with kPastTheDropsSize. A drop listed at size 0 has neither: its bytes are
//   written only while the destination's file system keeps kDropFreeSpaceMargin free (asked as
//   the bytes arrive); one that would go below it is stopped before that write, its bytes are
//   not kept, and the attempt fails with kDropFillsTheDisk.
// drain_drops(folder): list_drops (its failure is the result), then download_drop for each item
//   in list order; a failed item writes "  ! could not fetch {name}: {full error}\n" to the
//   standard error stream (control characters of the uploader's name escaped as \xNN) and is
//   skipped. Gives the saved paths in list order.
//
// Codes and ids go into URL paths percent-encoded (a code "a/../b" stays one segment).
// Concurrency: nothing is locked; run one drain at a time per folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::cloud {

using engine::EngineError;
using engine::Result;

inline constexpr std::string_view kNoReceivingToken =
    "finish Brindlecove setup before creating a receiving link";
inline constexpr std::string_view kGatewayUnreachable = "could not reach the gateway";
inline constexpr std::string_view kDownloadRefused = "the gateway refused the download";
inline constexpr std::string_view kWrongPartOfFile =
    "the gateway sent a part of the file that was not asked for — the download starts over on "
    "the next try";
// An answer that carries more bytes than the drop's known size: the bytes past it are never
// written, and none of the answer is kept.
inline constexpr std::string_view kPastTheDropsSize =
    "the gateway sent more than the drop's {} bytes — the download was stopped there";
// The file system of the destination has less room than the drop still needs.
inline constexpr std::string_view kNoRoomForDrop =
    "not enough free space for the drop: {} bytes needed, {} free";
// A drop listed without its size (0) is written only while its file system keeps this much
// free; past it the download stops, keeps none of its bytes and says so (kDropFillsTheDisk).
inline constexpr std::uint64_t kDropFreeSpaceMargin = 64ull << 20;
inline constexpr std::uint64_t kDropSpaceRecheck = 8ull << 20;
inline constexpr std::string_view kDropFillsTheDisk =
    "the drop came without its size and would have left less than {} MiB free on the disk — the "
    "download was stopped there";
inline constexpr std::string_view kPartSuffix = ".qzpart";
inline constexpr std::string_view kPartOwnerSuffix = ".drop";
inline constexpr std::size_t kDownloadChunk = 256 * 1024;

struct ReceivingLink {
  std::string code;
  std::string url;
  std::int64_t expires_in = 0;
};

struct DropItem {
  std::int64_t id = 0;
  std::string filename;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
};

Result<ReceivingLink> open_receiving_link(std::uint32_t minutes);
Result<void> close_receiving_link(std::string_view code);
Result<std::vector<DropItem>> list_drops();
Result<std::filesystem::path> download_drop(const DropItem& item,
                                            const std::filesystem::path& folder);
Result<std::vector<std::filesystem::path>> drain_drops(const std::filesystem::path& folder);

// One element of the drops list read leniently (exposed for tests).
DropItem read_drop_item(const engine::Json& element);
// {"id", "filename", "size", "created_at"} in that order.
engine::OrderedJson drop_item_json(const DropItem& item);
// The uploader's name made safe and short enough for the free-name and part-file forms.
std::string drop_file_name(std::string_view uploaded_name);
// The record that binds `part` (as it is now) to `item`, as the drain writes it beside the part
// file it created; none when `part` is not a regular file (exposed for tests).
std::optional<std::string> part_file_record(const DropItem& item,
                                            const std::filesystem::path& part);
// The diagnostic line of a failed drain item (with its line feed).
std::string drain_failure_line(std::string_view filename, const EngineError& error);

namespace drops_testing {
// The free space download_drop sees for a folder; an empty function restores the real query.
// For tests only: a test device sets it to stand in for a nearly full file system.
using FreeSpaceQuery =
    std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;
void set_free_space_query(FreeSpaceQuery query);
}  // namespace drops_testing

}  // namespace bc::core::cloud
