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

}  // namespace bc::blobs
