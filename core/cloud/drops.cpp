#include "core/cloud/drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "core/cloud/service_client.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/device_name.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"
#include "core/history/transfers.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::cloud {
namespace fs = std::filesystem;
namespace {

// The longest numbered form adds " (9999)"; the part file adds ".qzpart" and its record ".drop".
constexpr std::size_t kNameByteLimit = 255;
constexpr std::size_t kNameBudget = kNameByteLimit - std::string_view(" (9999)").size() -
                                    kPartSuffix.size() - kPartOwnerSuffix.size();
// An extension longer than this is not kept whole when a name must be shortened.
constexpr std::size_t kLongestKeptExtension = 32;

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

// The text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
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

// Which drop a part file holds: "{id} {size}".
std::string owner_record(const DropItem& item) {
  return std::to_string(item.id) + " " + std::to_string(item.size) + "\n";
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

Result<void> write_owner_record(const fs::path& path, const DropItem& item) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  const std::string text = owner_record(item);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(EngineError::from_errno(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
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

// Writes the answer of one download attempt into the part file.
class PartFileSink : public AnswerSink {
 public:
  PartFileSink(fs::path part, fs::path owner, const DropItem& item, std::uint64_t existing,
               bool range_sent)
      : part_(std::move(part)),
        owner_(std::move(owner)),
        item_(item),
        existing_(existing),
        range_sent_(range_sent) {}
  ~PartFileSink() override { close_file(); }

  Result<void> start(const AnswerHead& head) override {
    const std::optional<std::uint64_t> from =
        head.content_range ? content_range_start(*head.content_range) : std::nullopt;
    bool append = false;
    bool unplaceable = false;
    if (head.status == 200) {
      append = false;
    } else if (head.status == 206) {
      if (range_sent_ && from && *from == existing_) {
        append = true;
      } else if ((from && *from == 0) || (!range_sent_ && !head.content_range)) {
        append = false;  // the body begins at byte 0: the file starts over
      } else {
        unplaceable = true;
      }
    } else {
      return fail(
          EngineError::formatted("gateway returned HTTP {}", {std::to_string(head.status)}));
    }
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    // From here on the part file holds this drop's bytes, whatever it held before.
    if (auto recorded = write_owner_record(owner_, item_); !recorded) return recorded;
    if (unplaceable) return fail(kWrongPartOfFile);
    return {};
  }

  Result<void> write(std::string_view chunk) override {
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

  std::uint64_t count() const { return count_; }

 private:
  void close_file() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  fs::path part_;
  fs::path owner_;
  DropItem item_;
  std::uint64_t existing_;
  bool range_sent_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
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
  std::string stem = name;
  std::string extension;
  if (const auto dot = name.rfind('.');
      dot != std::string::npos && dot != 0 && name.size() - dot <= kLongestKeptExtension) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  return engine::sanitize_file_name(cut_utf8(stem, kNameBudget - extension.size()) + extension);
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
  auto final_path = engine::unique_destination_path(folder, safe_name);
  if (!final_path) return std::unexpected(std::move(final_path.error()));
  fs::path part = *final_path;
  part += std::string(kPartSuffix);
  fs::path owner = part;
  owner += std::string(kPartOwnerSuffix);

  // A part file counts only when its record names this drop; any other is started over.
  std::uint64_t existing = 0;
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      read_small_file(owner) == owner_record(item)) {
    existing = static_cast<std::uint64_t>(st.st_size);
  }
  const bool resume = existing > 0 && existing < item.size;

  auto request = api_request("GET", drop_url(item.id, "/blob"));
  request.token = *token;
  request.error_status = ErrorStatus::failure;
  if (resume) request.range = "bytes=" + std::to_string(existing) + "-";

  auto db = engine::history_db_path();
  if (!db) return std::unexpected(std::move(db.error()));
  const std::string final_text = engine::path_to_text(*final_path);
  auto row = history::insert_transfer(*db, "receive", safe_name, final_text, "",
                                      static_cast<std::int64_t>(item.size));

  const auto failed = [&](EngineError error) -> Result<fs::path> {
    if (row) {
      (void)history::finish_transfer(*db, *row, "failed", error.short_text(), std::nullopt);
    }
    return fail(std::move(error));
  };

  PartFileSink sink(part, owner, item, existing, resume);
  auto streamed = stream_request(request, kDownloadRefused, sink, kDownloadChunk);
  if (!streamed) return failed(std::move(streamed.error()));
  if (auto closed = sink.finish(); !closed) return failed(std::move(closed.error()));
  if (item.size != 0 && sink.count() != item.size) {
    return failed(
        EngineError::formatted("download incomplete ({} of {} bytes) — will resume on the next try",
                               {std::to_string(sink.count()), std::to_string(item.size)}));
  }
  // Never over a file that appeared at the final name meanwhile.
  if (const int moved = platform::move_no_replace(part, *final_path); moved != 0) {
    return failed(EngineError::context("could not move the file into place",
                                       std::error_code(moved, std::generic_category())));
  }
  fs::remove(owner, ec);
  if (row) {
    (void)history::finish_transfer(*db, *row, "done", std::nullopt, sink.count());
  }
  auto done = api_request("DELETE", drop_url(item.id));
  done.token = std::move(*token);
  done.error_status = ErrorStatus::failure;
  (void)send_request(done, kGatewayUnreachable);
  return std::move(*final_path);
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

}  // namespace bc::core::cloud
