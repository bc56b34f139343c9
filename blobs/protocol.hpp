// The transfer protocol's request and frame constants (the format is written down in
// protocol.md beside this file). Shared by the provider and the fetch.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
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

struct Request {
  RequestKind kind = RequestKind::get;
  BlobFormat format = BlobFormat::raw;
  BlobHash root;
  // Blob index -> first byte wanted (a multiple of 16 KiB) or kSkipBlob; absent means 0.
  std::map<uint64_t, uint64_t> resume;
};

std::vector<uint8_t> encode_request(const Request& request);
// Errc::protocol on anything malformed.
Result<Request> decode_request(std::span<const uint8_t> bytes);

// Decodes a request as its bytes arrive, so that a reader holds the decoded request rather
// than its bytes, and bytes that cannot begin a valid request are refused as they come rather
// than once the stream ends. Over one buffer it is decode_request: the same errors, in the same
// order.
class RequestReader {
 public:
  explicit RequestReader(size_t limit = kMaxRequestLen) : limit_(limit) {}
  // The next bytes of the request. Errc::protocol as soon as the bytes so far cannot begin a
  // valid request (the text decode_request would give for them) or are more than `limit`
  // ("bad request: too long", too_long() then says so).
  Result<void> feed(std::span<const uint8_t> bytes);
  // Whether version, kind, format and root are in (and valid); header() then holds them.
  bool has_header() const { return header_done_; }
  const Request& header() const { return request_; }
  // From now on the resume entries are still checked, but not kept: for a request its reader
  // will refuse whatever the list says, so that a long one holds no memory.
  void drop_entries() {
    keep_entries_ = false;
    request_.resume.clear();
  }
  bool entries_dropped() const { return !keep_entries_; }
  bool too_long() const { return too_long_; }
  // At the end of the request's bytes: the request (its resume list empty once dropped), or the
  // error decode_request gives.
  Result<Request> finish();

 private:
  enum class Expect { header, count, index, from, nothing };
  Result<void> take(uint8_t b);
  const size_t limit_;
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
