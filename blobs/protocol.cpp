#include "blobs/protocol.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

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

namespace {

Error bad(const char* what) { return Error(Errc::protocol, std::string("bad request: ") + what); }

}  // namespace

Result<void> RequestReader::feed(std::span<const uint8_t> bytes) {
  if (bytes.size() > limit_ - length_) {
    too_long_ = true;
    return fail(Errc::protocol, "bad request: too long");
  }
  for (uint8_t b : bytes)
    if (auto r = take(b); !r) return r;
  return {};
}

Result<void> RequestReader::take(uint8_t b) {
  const size_t at = length_++;
  switch (expect_) {
    case Expect::header:
      header_bytes_[at] = b;
      if (at + 1 < sizeof(header_bytes_)) return {};
      if (header_bytes_[0] != kProtocolVersion) return std::unexpected(bad("unknown version"));
      if (header_bytes_[1] > 1) return std::unexpected(bad("unknown kind"));
      request_.kind = static_cast<RequestKind>(header_bytes_[1]);
      if (header_bytes_[2] > 1) return std::unexpected(bad("unknown format"));
      request_.format = static_cast<BlobFormat>(header_bytes_[2]);
      std::memcpy(request_.root.bytes.data(), header_bytes_ + 3, 32);
      header_done_ = true;
      expect_ = Expect::count;
      return {};
    case Expect::nothing:
      return std::unexpected(bad("trailing bytes"));
    default:
      break;
  }
  // One byte of a varint, read as read_varint does: shortest form, at most 64 bits.
  if (shift_ == 63 && b > 1) return std::unexpected(bad("malformed resume list"));
  value_ |= static_cast<uint64_t>(b & 0x7F) << shift_;
  if (b & 0x80) {
    shift_ += 7;
    return {};
  }
  if (b == 0 && shift_ > 0) return std::unexpected(bad("malformed resume list"));
  const uint64_t value = std::exchange(value_, 0);
  shift_ = 0;
  switch (expect_) {
    case Expect::count:
      entries_left_ = value;
      expect_ = value ? Expect::index : Expect::nothing;
      return {};
    case Expect::index:
      index_ = value;
      expect_ = Expect::from;
      return {};
    default:  // Expect::from
      if (!first_ && index_ <= last_) return std::unexpected(bad("resume list out of order"));
      first_ = false;
      last_ = index_;
      if (keep_entries_) request_.resume[index_] = value;
      expect_ = --entries_left_ ? Expect::index : Expect::nothing;
      return {};
  }
}

Result<Request> RequestReader::finish() {
  if (expect_ == Expect::header) return std::unexpected(bad("too short"));
  if (expect_ != Expect::nothing) return std::unexpected(bad("malformed resume list"));
  return request_;
}

Result<Request> decode_request(std::span<const uint8_t> bytes) {
  RequestReader reader(SIZE_MAX);
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  return reader.finish();
}

}  // namespace bc::blobs
