#include "core/cloud/drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/cloud/service_client.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/transfers.hpp"
#include "platform/free_space.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::cloud {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;
namespace {

std::mutex g_query_mutex;
drops_testing::FreeSpaceQuery g_query;  // guarded by g_query_mutex

std::expected<std::uint64_t, std::error_code> query_free_space(const fs::path& folder) {
  drops_testing::FreeSpaceQuery query;
  {
    std::lock_guard lock(g_query_mutex);
    query = g_query;
  }
  if (query) return query(folder);
  return platform::free_space(folder);
}

// The longest numbered form adds " (9999)"; the part file adds ".qzpart" and its record ".drop".
constexpr std::size_t kNameBudget =
    engine::kCleanNameBytes - kPartSuffix.size() - kPartOwnerSuffix.size();

std::optional<std::int64_t> json_i64(const engine::Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const engine::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::string text_member(const engine::Json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

template <class T, class Read>
T number_member(const engine::Json& object, const char* key, Read read) {
  if (!object.is_object()) return T{};
  const auto it = object.find(key);
  if (it == object.end()) return T{};
  return read(*it).value_or(T{});
}

std::string escaped_for_log(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (some terminals act on them).
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[c1 >> 4]);
      out.push_back(kHex[c1 & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string drop_url(std::int64_t id, std::string_view tail = "") {
  return server_base_url() + "/v1/drops/" + std::to_string(id) + std::string(tail);
}

// Which drop a part file holds, and which file that part file is: "{id} {size} {inode}
// {birth}\n", the birth time as "{seconds}.{nanoseconds}" or "-" where the file system keeps
// none. An id and a size are no proof: an upload can hold exactly those bytes, and an upload
// named like the record beside a saved file named like the part file would then make that file
// the part file of the next drop of the name. The inode and the birth time of the part file the
// drain created itself are known to nobody who uploads; a file put there any other way (even a
// copy of the part file) has others. Records of the earlier "{id} {size}\n" form are thus
// nobody's: their part files are left alone like any other, and the drop starts over under the
// next free name.
std::optional<std::string> owner_record(const DropItem& item, int dir_fd, const char* path,
                                        int flags) {
  struct statx st {};
  if (::statx(dir_fd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
              &st) != 0 ||
      !S_ISREG(st.stx_mode)) {
    return std::nullopt;
  }
  std::string birth = "-";
  if ((st.stx_mask & STATX_BTIME) != 0) {
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%09u", static_cast<unsigned>(st.stx_btime.tv_nsec));
    birth = std::to_string(st.stx_btime.tv_sec) + "." + nanos;
  }
  return std::to_string(item.id) + " " + std::to_string(item.size) + " " +
         std::to_string(st.stx_ino) + " " + birth + "\n";
}

std::optional<std::string> owner_record_of(const DropItem& item, const fs::path& part) {
  return owner_record(item, AT_FDCWD, part.c_str(), 0);
}

// The record's text, or none when it is missing or cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[128];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 256) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Writes `text` whole into `fd` and closes it; 0 or the errno of what failed.
int write_and_close(int fd, const std::string& text) {
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// The start of "bytes {first}-{last}/{total}" (or "bytes {first}-{last}/*").
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.rfind(kUnit, 0) != 0) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  std::size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(value[i] - '0');
    if (first > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    first = first * 10 + digit;
  }
  if (i == 0 || i >= value.size() || value[i] != '-') return std::nullopt;
  return first;
}

// A name in the folder this drop may use: its final path, part file and record, and what is
// already there.
struct ClaimedName {
  fs::path final_path;
  fs::path part;
  fs::path owner;
  std::uint64_t existing = 0;  // the length of this drop's own part file (0 when new)
  bool created = false;        // the part file was made by this attempt
};

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

bool exists_no_follow(const fs::path& path, struct stat* st = nullptr) {
  struct stat own {};
  return ::lstat(path.c_str(), st ? st : &own) == 0;
}

// Creates `path` as a new empty file, open for writing; the descriptor, or -errno (-EEXIST when
// something is there).
int create_exclusively(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  return fd >= 0 ? fd : -errno;
}

// Claims a free name: its record (empty for now), then its part file, both created exclusively
// so a writer that got there first moves this drop on to the next name; then the record names
// the drop and the part file just made. 0, EEXIST when something was there, or another errno;
// whatever this made is removed again on failure.
int create_claim(const ClaimedName& claim, const DropItem& item) {
  const int record = create_exclusively(claim.owner);
  if (record < 0) return -record;
  const int part = create_exclusively(claim.part);
  if (part < 0) {
    ::close(record);
    ::unlink(claim.owner.c_str());
    return -part;
  }
  const auto text = owner_record(item, part, "", AT_EMPTY_PATH);
  ::close(part);
  const int written = text ? write_and_close(record, *text) : (::close(record), EIO);
  if (written != 0) {
    ::unlink(claim.part.c_str());
    ::unlink(claim.owner.c_str());
  }
  return written;
}

// The first name whose final path is free and whose part file and record are either both absent
// or both this drop's own: the record names this drop and the very part file beside it. A part
// file or record of anything else (another drop, a file that an upload happened to name so, a
// half-made claim, a record of the earlier form) makes the name taken: it is left alone. A new
// name is claimed by create_claim.
Result<ClaimedName> claim_drop_name(const fs::path& folder, std::string_view name,
                                    const DropItem& item) {
  for (int n = 1; n <= engine::kLastNumberedName; ++n) {
    ClaimedName claim;
    claim.final_path = folder / engine::numbered_name(name, n);
    claim.part = with_suffix(claim.final_path, kPartSuffix);
    claim.owner = with_suffix(claim.part, kPartOwnerSuffix);
    if (exists_no_follow(claim.final_path)) continue;
    struct stat part_info {};
    const bool has_part = exists_no_follow(claim.part, &part_info);
    const bool has_owner = exists_no_follow(claim.owner);
    if (has_part || has_owner) {
      // Only a pair of part file and record naming this drop and that part file is taken up
      // again; a record alone may be an upload's own file that happens to read like one.
      const auto expected =
          has_part && S_ISREG(part_info.st_mode) ? owner_record_of(item, claim.part) : std::nullopt;
      const bool ours = has_owner && expected && read_small_file(claim.owner) == *expected;
      if (!ours) continue;
      claim.existing = static_cast<std::uint64_t>(part_info.st_size);
      return claim;
    }
    const int made = create_claim(claim, item);
    if (made == EEXIST) continue;
    if (made != 0) return fail(EngineError::from_errno(made));
    claim.created = true;
    return claim;
  }
  return fail(EngineError::formatted("no free name for \"{}\" in the destination folder", {name}));
}

// Writes the answer of one download attempt into the part file, and knows whether what it wrote
// is a prefix of this drop: bytes continued at the part file's length by a 206, the start of an
// answer that announces the drop's whole size, or the start of a whole-file answer that
// announces no length (chunked) and broke off before its end. A proxy's short error page under a
// 200 announces its own length, or, announcing none, ends cleanly short of the drop: neither is
// the drop's first bytes.
class PartFileSink : public AnswerSink {
 public:
  PartFileSink(fs::path part, const DropItem& item, std::uint64_t existing, bool range_sent)
      : folder_(part.parent_path()),
        part_(std::move(part)),
        item_(item),
        existing_(existing),
        range_sent_(range_sent) {}
  ~PartFileSink() override { close_file(); }

  Result<void> start(const AnswerHead& head) override {
    const std::optional<std::uint64_t> from =
        head.content_range ? content_range_start(*head.content_range) : std::nullopt;
    const bool whole_size =
        item_.size != 0 && head.content_length && *head.content_length == item_.size;
    const bool unannounced = item_.size != 0 && !head.content_length;
    bool append = false;
    bool unplaceable = false;
    // GCC 12 takes `from` for possibly uninitialized where it is empty, though each read below
    // stands behind its has-value test (-Wmaybe-uninitialized, a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    if (head.status == 200) {
      prefix_ = whole_size;
      prefix_if_broken_off_ = unannounced;
    } else if (head.status == 206) {
      if (range_sent_ && from && *from == existing_) {
        append = true;
        prefix_ = true;
      } else if (from && *from == 0) {
        prefix_ = true;  // the body begins at byte 0: the file starts over
      } else if (!range_sent_ && !head.content_range) {
        // An answer of the whole file, however it is labelled.
        prefix_ = whole_size;
        prefix_if_broken_off_ = unannounced;
      } else {
        unplaceable = true;
      }
    } else {
      return fail(
          EngineError::formatted("gateway returned HTTP {}", {std::to_string(head.status)}));
    }
#pragma GCC diagnostic pop
    fd_ = ::open(part_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return fail(EngineError::from_errno(errno));
    if (append) {
      if (::lseek(fd_, 0, SEEK_END) < 0) return fail(EngineError::from_errno(errno));
      count_ = existing_;
      return {};
    }
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
      return fail(EngineError::from_errno(errno));
    }
    count_ = 0;
    if (unplaceable) return fail(kWrongPartOfFile);
    return {};
  }

  Result<void> write(std::string_view chunk) override {
    // Nothing past a known size is written: the answer is not this drop, however long it runs.
    if (item_.size != 0 && chunk.size() > item_.size - std::min(count_, item_.size)) {
      overran_ = true;
      return fail(EngineError::formatted(kPastTheDropsSize, {std::to_string(item_.size)}));
    }
    if (auto room = keep_margin(chunk.size()); !room) return room;
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(EngineError::from_errno(errno));
      if (n == 0)
        return fail(EngineError::from_error_code(std::make_error_code(std::errc::io_error)));
      chunk.remove_prefix(static_cast<std::size_t>(n));
      count_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Result<void> finish() {
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0)
      return fail(EngineError::from_errno(errno));
    return {};
  }

  // After a failed attempt: bytes that are not known to be the drop's first ones go, so the next
  // attempt cannot continue behind them. `body_ended`: the answer's body came to its end (the
  // attempt failed on what it held), rather than breaking off on the way.
  void drop_untrusted_bytes(bool body_ended) {
    close_file();
    const bool kept =
        !overran_ && (prefix_ || (prefix_if_broken_off_ && !body_ended && count_ <= item_.size));
    if (count_ > 0 && !kept) {
      (void)::truncate(part_.c_str(), 0);
      count_ = 0;
    }
  }

  std::uint64_t count() const { return count_; }

 private:
  // A drop without a size had no room checked before it started and has no bound: it is written
  // only while the destination keeps kDropFreeSpaceMargin free. The file system is asked again
  // once the bytes written since it was last asked could use up what it then had above the
  // margin, and at least every kDropSpaceRecheck bytes, so that other writers count too.
  Result<void> keep_margin(std::size_t n) {
    if (item_.size != 0) return {};
    if (n <= allowance_) {
      allowance_ -= n;
      return {};
    }
    auto room = query_free_space(folder_);
    if (!room) return fail(EngineError::context("cannot check the free space", room.error()));
    const std::uint64_t above = *room > kDropFreeSpaceMargin ? *room - kDropFreeSpaceMargin : 0;
    allowance_ = std::min(above, kDropSpaceRecheck);
    if (n > allowance_) {
      overran_ = true;
      return fail(
          EngineError::formatted(kDropFillsTheDisk, {std::to_string(kDropFreeSpaceMargin >> 20)}));
    }
    allowance_ -= n;
    return {};
  }

  fs::path folder_;
  std::uint64_t allowance_ = 0;  // bytes that may still be written before the space is asked
  void close_file() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  fs::path part_;
  bool overran_ = false;  // the answer ran past the drop's size, or the disk's margin
  DropItem item_;
  std::uint64_t existing_;
  bool range_sent_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
  bool prefix_ = false;
  bool prefix_if_broken_off_ = false;
};

}  // namespace

DropItem read_drop_item(const engine::Json& element) {
  DropItem item;
  item.id = number_member<std::int64_t>(element, "id", json_i64);
  item.filename = text_member(element, "filename", "file");
  item.size = number_member<std::uint64_t>(element, "size", json_u64);
  item.created_at = number_member<std::int64_t>(element, "created_at", json_i64);
  return item;
}

engine::OrderedJson drop_item_json(const DropItem& item) {
  engine::OrderedJson out = engine::OrderedJson::object();
  out["id"] = item.id;
  out["filename"] = item.filename;
  out["size"] = item.size;
  out["created_at"] = item.created_at;
  return out;
}

std::string drop_file_name(std::string_view uploaded_name) {
  std::string name = engine::sanitize_file_name(uploaded_name);
  if (name.size() <= kNameBudget) return name;
  return engine::sanitize_file_name(engine::fit_file_name(name, kNameBudget));
}

std::optional<std::string> part_file_record(const DropItem& item, const fs::path& part) {
  return owner_record_of(item, part);
}

std::string drain_failure_line(std::string_view filename, const EngineError& error) {
  return "  ! could not fetch " + escaped_for_log(filename) + ": " +
         escaped_for_log(error.full_text()) + "\n";
}

Result<ReceivingLink> open_receiving_link(std::uint32_t minutes) {
  auto token = read_token(kNoReceivingToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto name = engine::this_device_name();
  const std::string label = name ? std::move(*name) : std::string("my device");
  auto request = api_post(server_base_url() + "/v1/dropcode");
  request.token = std::move(*token);
  request.json_body = json_request_body(engine::Json{{"label", label}, {"ttl_mins", minutes}});
  auto answer = send_request(request, kGatewayUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = read_api_response(*answer);
  if (!value) return std::unexpected(std::move(value.error()));
  ReceivingLink link;
  link.code = text_member(*value, "code", "");
  link.url = text_member(*value, "url", "");
  link.expires_in = number_member<std::int64_t>(*value, "expires_in", json_i64);
  return link;
}

Result<void> close_receiving_link(std::string_view code) {
  auto token = read_token(kNoReceivingToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request =
      api_request("DELETE", server_base_url() + "/v1/dropcode/" + percent_encode_segment(code));
  request.token = std::move(*token);
  request.error_status = ErrorStatus::failure;
  auto answer = send_request(request, kGatewayUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<std::vector<DropItem>> list_drops() {
  auto token = read_token(kNoReceivingToken);
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("GET", server_base_url() + "/v1/drops");
  request.token = std::move(*token);
  request.error_status = ErrorStatus::failure;
  auto answer = send_request(request, kGatewayUnreachable);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto elements = read_json_array_body(*answer);
  if (!elements) return std::unexpected(std::move(elements.error()));
  std::vector<DropItem> items;
  items.reserve(elements->size());
  for (const auto& element : *elements) items.push_back(read_drop_item(element));
  return items;
}

Result<fs::path> download_drop(const DropItem& item, const fs::path& folder) {
  auto token = read_token(kNoReceivingToken);
  if (!token) return std::unexpected(std::move(token.error()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(EngineError::context("cannot create the destination folder", ec));

  const std::string safe_name = drop_file_name(item.filename);
  auto claim = claim_drop_name(folder, safe_name, item);
  if (!claim) return std::unexpected(std::move(claim.error()));
  const fs::path& final_path = claim->final_path;
  const fs::path& part = claim->part;
  const fs::path& owner = claim->owner;
  const std::uint64_t existing = claim->existing;
  const bool resume = existing > 0 && existing < item.size;
  // The part file and its record go when they hold nothing worth resuming from.
  const auto forget_part = [&] {
    fs::remove(part, ec);
    fs::remove(owner, ec);
  };

  // Refused before anything is asked for: a drop that cannot fit would only fill the disk.
  if (item.size > 0) {
    const std::uint64_t needed = item.size - (resume ? existing : 0);
    auto room = query_free_space(folder);
    if (!room || *room < needed) {
      if (claim->created && existing == 0) forget_part();
      if (!room) return fail(EngineError::context("cannot check the free space", room.error()));
      return fail(EngineError::formatted(kNoRoomForDrop,
                                         {std::to_string(needed), std::to_string(*room)}));
    }
  }

  auto request = api_request("GET", drop_url(item.id, "/blob"));
  request.token = *token;
  request.error_status = ErrorStatus::failure;
  if (resume) request.range = "bytes=" + std::to_string(existing) + "-";

  auto db = engine::history_db_path();
  if (!db) {
    if (claim->created && existing == 0) forget_part();
    return std::unexpected(std::move(db.error()));
  }
  const std::string final_text = engine::path_to_text(final_path);
  auto row = history::insert_transfer(*db, "receive", safe_name, final_text, "",
                                      static_cast<std::int64_t>(item.size));

  PartFileSink sink(part, item, existing, resume);
  const auto failed = [&](EngineError error, bool body_ended) -> Result<fs::path> {
    sink.drop_untrusted_bytes(body_ended);
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) forget_part();
    if (row) {
      (void)history::finish_transfer(*db, *row, "failed", error.short_text(), std::nullopt);
    }
    return fail(std::move(error));
  };

  auto streamed = stream_request(request, kDownloadRefused, sink, kDownloadChunk);
  if (!streamed) return failed(std::move(streamed.error()), false);
  if (auto closed = sink.finish(); !closed) return failed(std::move(closed.error()), true);
  if (item.size != 0 && sink.count() != item.size) {
    return failed(
        EngineError::formatted("download incomplete ({} of {} bytes) — will resume on the next try",
                               {std::to_string(sink.count()), std::to_string(item.size)}),
        true);
  }
  // Never over a file that appeared at the final name meanwhile. The bytes are then given up
  // rather than left behind under a name nothing will look for again: the drop is still at the
  // service, and the next attempt fetches it under the next free name.
  if (const int moved = platform::move_no_replace(part, final_path); moved != 0) {
    const std::error_code error(moved, std::generic_category());
    forget_part();
    return failed(EngineError::context("could not move the file into place", error), true);
  }
  fs::remove(owner, ec);
  if (row) {
    (void)history::finish_transfer(*db, *row, "done", std::nullopt, sink.count());
  }
  auto done = api_request("DELETE", drop_url(item.id));
  done.token = std::move(*token);
  done.error_status = ErrorStatus::failure;
  (void)send_request(done, kGatewayUnreachable);
  return final_path;
}

Result<std::vector<fs::path>> drain_drops(const fs::path& folder) {
  auto items = list_drops();
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<fs::path> saved;
  for (const auto& item : *items) {
    auto path = download_drop(item, folder);
    if (!path) {
      const std::string line = drain_failure_line(item.filename, path.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      continue;
    }
    saved.push_back(std::move(*path));
  }
  return saved;
}

namespace drops_testing {
void set_free_space_query(FreeSpaceQuery query) {
  std::lock_guard lock(g_query_mutex);
  g_query = std::move(query);
}
}  // namespace drops_testing

}  // namespace bc::core::cloud
