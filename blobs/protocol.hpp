// The transfer protocol's request and frame constants (the format is written down in
// protocol.md beside this file). Shared by the provider and the fetch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "blobs/error.hpp"
#include "blobs/hash.hpp"

namespace bc::blobs {

// The application-protocol name under which peers speak this protocol.
inline constexpr std::string_view kTransferProtocolName = "bc-blobs/1";

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kMaxRequestLen = 4 << 20;
// `from` value of a resume entry that skips a blob entirely.
inline constexpr uint64_t kSkipBlob = UINT64_MAX;

enum class RequestKind : uint8_t { get = 0, push = 1 };

enum class FrameType : uint8_t { blob = 0, error = 1, end = 2 };

enum class WireError : uint64_t {
  not_found = 1,
  refused = 2,
  bad_request = 3,
  unavailable = 4,
  changed = 5,
};

// A request's resume entries: blob index -> first byte wanted, in increasing index. Held as one
// sorted array of pairs (16 bytes an entry, where a tree map takes about 64), since a provider
// holds the list of every request it reads or serves; an entry named in increasing order (as a
// request lists them) is added at the end.
class ResumeList {
 public:
  using Entry = std::pair<uint64_t, uint64_t>;
  using const_iterator = std::vector<Entry>::const_iterator;

  ResumeList() = default;
  ResumeList(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) (*this)[e.first] = e.second;
  }
  // The entry of `index`, made (with 0) when absent.
  uint64_t& operator[](uint64_t index);
  const_iterator find(uint64_t index) const;
  bool contains(uint64_t index) const { return find(index) != end(); }
  void erase(uint64_t index);
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const Entry& back() const { return entries_.back(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_ = {}; }
  // Room for `n` entries in all; the bytes the list takes at most then.
  void reserve(size_t n) { entries_.reserve(n); }
  size_t capacity() const { return entries_.capacity(); }
  // Adds an entry above every index held.
  void append(uint64_t index, uint64_t from) { entries_.emplace_back(index, from); }
  friend bool operator==(const ResumeList&, const ResumeList&) = default;

 private:
  std::vector<Entry> entries_;
};

struct Request {
  RequestKind kind = RequestKind::get;
  BlobFormat format = BlobFormat::raw;
  BlobHash root;
  // Blob index -> first byte wanted (a multiple of 16 KiB) or kSkipBlob; absent means 0.
  ResumeList resume;
};

// The memory that the resume lists of many requests may take together (shared by the readers
// of one provider): a reader takes room before its list grows and gives it back when it goes.
// Thread: any.
class ResumeBudget {
 public:
  explicit ResumeBudget(size_t bytes) : limit_(bytes) {}
  // False (and nothing taken) when `bytes` more would pass the limit.
  bool take(size_t bytes);
  void give(size_t bytes) { held_.fetch_sub(bytes); }
  size_t held() const { return held_.load(); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

std::vector<uint8_t> encode_request(const Request& request);
// Errc::protocol on anything malformed.
Result<Request> decode_request(std::span<const uint8_t> bytes);

// Decodes a request as its bytes arrive, so that a reader holds the decoded request rather
// than its bytes, and bytes that cannot begin a valid request are refused as they come rather
// than once the stream ends. Over one buffer it is decode_request: the same errors, in the same
// order.
//
// A provider knows, once the header is in, whether it serves the root and how many blobs the root
// has (1 for a raw blob; for a hash sequence 1 + its length): `blobs_of`, called then, says so
// (nullopt: not served). A list for a root not served is checked but not kept; for a served root
// an entry whose index cannot exist in it, or a count that says more entries than it has blobs,
// is refused at once ("bad request: resume entry past the last blob"), so that the list kept is
// never longer than the root. The list takes its room from `budget` (when given) before it grows,
// and gives it back with the reader; a list that would pass the budget is refused with
// Errc::refused (over_budget() then says so).
class RequestReader {
 public:
  using BlobsOf = std::function<std::optional<uint64_t>(const Request& header)>;
  explicit RequestReader(size_t limit = kMaxRequestLen, BlobsOf blobs_of = {},
                         ResumeBudget* budget = nullptr)
      : limit_(limit), blobs_of_(std::move(blobs_of)), budget_(budget) {}
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  // The next bytes of the request. Errc::protocol as soon as the bytes so far cannot begin a
  // valid request (the text decode_request would give for them) or are more than `limit`
  // ("bad request: too long", too_long() then says so).
  Result<void> feed(std::span<const uint8_t> bytes);
  // Whether version, kind, format and root are in (and valid); header() then holds them.
  bool has_header() const { return header_done_; }
  const Request& header() const { return request_; }
  // From now on the resume entries are still checked, but not kept: for a request its reader
  // will refuse whatever the list says, so that a long one holds no memory.
  void drop_entries();
  bool entries_dropped() const { return !keep_entries_; }
  bool too_long() const { return too_long_; }
  bool over_budget() const { return over_budget_; }
  // At the end of the request's bytes: the request (its resume list empty once dropped), or the
  // error decode_request gives. The list's room stays taken until the reader goes.
  Result<Request> finish();

 private:
  enum class Expect { header, count, index, from, nothing };
  Result<void> take(uint8_t b);
  Result<void> keep(uint64_t index, uint64_t from);
  const size_t limit_;
  const BlobsOf blobs_of_;
  ResumeBudget* const budget_;
  // Indices below this exist in the root (when its blobs are known); room taken from budget_.
  std::optional<uint64_t> blobs_;
  size_t charged_ = 0;
  bool over_budget_ = false;
  Request request_;
  Expect expect_ = Expect::header;
  size_t length_ = 0;
  bool header_done_ = false;
  bool keep_entries_ = true;
  bool too_long_ = false;
  // The header's bytes until all 35 are in; the varint being read.
  uint8_t header_bytes_[35] = {};
  uint64_t value_ = 0;
  unsigned shift_ = 0;
  uint64_t entries_left_ = 0;
  uint64_t index_ = 0;
  bool first_ = true;
  uint64_t last_ = 0;
};

}  // namespace bc::blobs
