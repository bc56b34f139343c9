#include "blobs/protocol.hpp"

#include <cstring>

#include "blobs/collection.hpp"

namespace bc::blobs {

std::vector<uint8_t> encode_request(const Request& request) {
  std::vector<uint8_t> out;
  out.push_back(kProtocolVersion);
  out.push_back(static_cast<uint8_t>(request.kind));
  out.push_back(static_cast<uint8_t>(request.format));
  out.insert(out.end(), request.root.bytes.begin(), request.root.bytes.end());
  append_varint(out, request.resume.size());
  for (const auto& [index, from] : request.resume) {
    append_varint(out, index);
    append_varint(out, from);
  }
  return out;
}

Result<Request> decode_request(std::span<const uint8_t> bytes) {
  auto bad = [](const char* what) {
    return fail(Errc::protocol, std::string("bad request: ") + what);
  };
  if (bytes.size() < 35) return bad("too short");
  if (bytes[0] != kProtocolVersion) return bad("unknown version");
  Request r;
  if (bytes[1] > 1) return bad("unknown kind");
  r.kind = static_cast<RequestKind>(bytes[1]);
  if (bytes[2] > 1) return bad("unknown format");
  r.format = static_cast<BlobFormat>(bytes[2]);
  std::memcpy(r.root.bytes.data(), bytes.data() + 3, 32);
  size_t pos = 35;
  auto count = read_varint(bytes, pos);
  if (!count) return bad("malformed resume list");
  bool first = true;
  uint64_t last = 0;
  for (uint64_t i = 0; i < *count; ++i) {
    auto index = read_varint(bytes, pos);
    auto from = index ? read_varint(bytes, pos) : std::nullopt;
    if (!index || !from) return bad("malformed resume list");
    if (!first && *index <= last) return bad("resume list out of order");
    first = false;
    last = *index;
    r.resume[*index] = *from;
  }
  if (pos != bytes.size()) return bad("trailing bytes");
  return r;
}

}  // namespace bc::blobs
