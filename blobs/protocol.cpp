/*
 * Turns requests into bytes and back, the decoding done one byte at a time so that input can
 * arrive in pieces of any size. Each fed piece is checked against the length limit, then its bytes
 * drive a state machine from the fixed header through the entry count and the index/from pairs to
 * a state where nothing more may follow. Only from that last state is a request handed out.
 * Entries are kept in a sorted array whose growth is charged to a shared budget first, and the
 * charge is returned when the reader is destroyed.
 */
#include "blobs/protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "blobs/collection.hpp"

namespace bc::blobs {

// An index above the last is appended without a search; any other is found by binary search and
// inserted in place if absent. The reference is good only until the list next changes.
uint64_t& ResumeList::operator[](uint64_t index) {
  if (entries_.empty() || entries_.back().first < index)
    return entries_.emplace_back(index, 0).second;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{index, 0},
                             [](const Entry& a, const Entry& b) { return a.first < b.first; });
  if (it == entries_.end() || it->first != index) it = entries_.insert(it, Entry{index, 0});
  return it->second;
}

ResumeList::const_iterator ResumeList::find(uint64_t index) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{index, 0},
                             [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // lower_bound stops at the first index not below the one sought, so a match still has to be
  // checked: looking for 4 in 2, 5 lands on 5.
  return it != entries_.end() && it->first == index ? it : entries_.end();
}

void ResumeList::erase(uint64_t index) {
  auto it = find(index);
  if (it != entries_.end()) entries_.erase(it);
}

bool ResumeBudget::take(size_t bytes) {
  size_t held = held_.load();
  do {
    // Written with a subtraction so that no sum can overflow; the first test keeps limit_ - bytes
    // from wrapping. With a limit of 100 and 70 held, 40 is refused because 70 > 60.
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

// Writes 35 header bytes (version, kind, format, root), then the count and the pairs as varints.
// The list's sorted order is what gives the strictly increasing indices the reader demands.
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

constexpr const char* kPastTheLastBlob = "resume entry past the last blob";
// The list grows by doubling, but never past what the root can hold: a list for a root of three
// blobs takes room for three entries, however many its count claims.
constexpr size_t kFirstRoom = 16;

}  // namespace

// Gives back the whole charge at once, so the budget has to outlive the reader.
RequestReader::~RequestReader() {
  if (budget_) budget_->give(charged_);
}

// charged_ is left as it is; the destructor returns it.
void RequestReader::drop_entries() {
  keep_entries_ = false;
  request_.resume.clear();
}

Result<void> RequestReader::keep(uint64_t index, uint64_t from) {
  ResumeList& list = request_.resume;
  if (list.size() == list.capacity()) {
    // With no known blob count the room goes 16, 32, 64. For a root of 20 blobs it goes 16, then
    // 20.
    size_t room = std::max(kFirstRoom, list.capacity() * 2);
    if (blobs_) room = static_cast<size_t>(std::min<uint64_t>(room, *blobs_));
    room = std::max(room, list.size() + 1);
    const size_t bytes = room * sizeof(ResumeList::Entry);
    if (budget_ && bytes > charged_) {
      // Only the growth is charged, and before reserving: going from 16 to 32 entries of 16 bytes
      // takes 256 more bytes, not 512. A refusal leaves the list and the charge unchanged.
      if (!budget_->take(bytes - charged_)) {
        over_budget_ = true;
        return fail(Errc::refused, "too many resume entries held at once");
      }
      charged_ = bytes;
    }
    list.reserve(room);
  }
  list.append(index, from);
  return {};
}

Result<void> RequestReader::feed(std::span<const uint8_t> bytes) {
  // length_ never exceeds limit_, so the subtraction cannot wrap. A piece that is too long is
  // refused before any of its bytes is decoded.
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
      // Nothing in the header is judged until its last byte, at index 34, is in.
      if (at + 1 < sizeof(header_bytes_)) return {};
      if (header_bytes_[0] != kProtocolVersion) return std::unexpected(bad("unknown version"));
      if (header_bytes_[1] > 1) return std::unexpected(bad("unknown kind"));
      request_.kind = static_cast<RequestKind>(header_bytes_[1]);
      if (header_bytes_[2] > 1) return std::unexpected(bad("unknown format"));
      request_.format = static_cast<BlobFormat>(header_bytes_[2]);
      std::memcpy(request_.root.bytes.data(), header_bytes_ + 3, 32);
      header_done_ = true;
      expect_ = Expect::count;
      if (blobs_of_) {
        // The callback runs here because it needs the header fields just stored. A push does not
        // ask it, and without a blob count the entries are checked but not kept.
        blobs_ = request_.kind == RequestKind::push ? std::nullopt : blobs_of_(request_);
        if (!blobs_) drop_entries();
      }
      return {};
    case Expect::nothing:
      return std::unexpected(bad("trailing bytes"));
    default:
      break;
  }
  // One byte of a varint, read as read_varint does: shortest form, at most 64 bits.
  if (shift_ == 63 && b > 1) return std::unexpected(bad("malformed resume list"));
  // Each byte adds seven bits, lowest first: AC 02 gives 44 + (2 << 7) = 300. The check above
  // allows a tenth byte to be at most 1, so shift_ never passes 63.
  value_ |= static_cast<uint64_t>(b & 0x7F) << shift_;
  if (b & 0x80) {
    shift_ += 7;
    return {};
  }
  // A closing zero byte adds nothing, so 80 00 is refused as a longer form of 0.
  if (b == 0 && shift_ > 0) return std::unexpected(bad("malformed resume list"));
  const uint64_t value = std::exchange(value_, 0);
  shift_ = 0;
  switch (expect_) {
    case Expect::count:
      // Indices strictly increase below the root's count of blobs: no more entries can exist.
      if (keep_entries_ && blobs_ && value > *blobs_) return std::unexpected(bad(kPastTheLastBlob));
      // The count is only counted down and reserves no room, so a huge claim costs no memory by
      // itself.
      entries_left_ = value;
      expect_ = value ? Expect::index : Expect::nothing;
      return {};
    case Expect::index:
      if (keep_entries_ && blobs_ && value >= *blobs_)
        return std::unexpected(bad(kPastTheLastBlob));
      index_ = value;
      expect_ = Expect::from;
      return {};
    default:  // Expect::from
      // first_ is needed because last_ starts at 0 and index 0 is a valid first entry. Equal
      // indices are refused too, which append in keep() relies on.
      if (!first_ && index_ <= last_) return std::unexpected(bad("resume list out of order"));
      first_ = false;
      last_ = index_;
      if (keep_entries_) {
        if (auto kept = keep(index_, value); !kept) return kept;
      }
      expect_ = --entries_left_ ? Expect::index : Expect::nothing;
      return {};
  }
}

// Succeeds only if the input ended exactly after the last entry. The request is moved out, so call
// it once.
Result<Request> RequestReader::finish() {
  if (expect_ == Expect::header) return std::unexpected(bad("too short"));
  if (expect_ != Expect::nothing) return std::unexpected(bad("malformed resume list"));
  return std::move(request_);
}

Result<Request> decode_request(std::span<const uint8_t> bytes) {
  // No length limit, blob count or budget applies here, so every well-formed entry is kept
  // whatever its index.
  RequestReader reader(SIZE_MAX);
  if (auto r = reader.feed(bytes); !r) return std::unexpected(r.error());
  return reader.finish();
}

}  // namespace bc::blobs
