/*
 * Converts collections between their in-memory form and the bytes of the two blobs that describe
 * them. Encoding writes names and hashes separately, so a caller builds the metadata blob from the
 * entries and the hash sequence from a list of hashes. Decoding runs the other way: each blob is
 * decoded by itself, then pair_collection joins the results by position. Malformed input comes
 * back as Errc::corrupt.
 */
#include "blobs/collection.hpp"

#include <cstring>
#include <string_view>

namespace bc::blobs {
namespace {

constexpr std::string_view kMetaHeader = "CollectionV0.";

bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Each length has a smallest code point, so overlong forms fail: C0 80 decodes to 0 with n =
    // 1, below 0x80. Surrogates and values above 0x10FFFF fail too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

void append_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits, with the top one forced on to mean more follows: 300
    // becomes AC 02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::optional<uint64_t> read_varint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return std::nullopt;
    uint8_t b = in[pos++];
    // The tenth byte has room for bit 63 only, so anything above 1, a continuation bit included,
    // would overflow.
    if (shift == 63 && b > 1) return std::nullopt;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      // A last byte of zero after others is a longer form of a shorter value: one encoding only.
      if (b == 0 && shift > 0) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> encode_collection_meta(std::span<const CollectionEntry> entries) {
  std::vector<uint8_t> out(kMetaHeader.begin(), kMetaHeader.end());
  append_varint(out, entries.size());
  for (const auto& e : entries) {
    append_varint(out, e.name.size());
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  return out;
}

std::vector<uint8_t> encode_hash_seq(std::span<const BlobHash> hashes) {
  std::vector<uint8_t> out(hashes.size() * 32);
  for (size_t i = 0; i < hashes.size(); ++i)
    std::memcpy(out.data() + 32 * i, hashes[i].bytes.data(), 32);
  return out;
}

Result<std::vector<BlobHash>> decode_hash_seq(std::span<const uint8_t> bytes) {
  if (bytes.size() % 32 != 0) return fail(Errc::corrupt, "invalid hash sequence");
  // Zero is a multiple of 32, so empty input passes the check above and needs its own.
  if (bytes.empty()) return fail(Errc::corrupt, "empty hash seq");
  std::vector<BlobHash> out(bytes.size() / 32);
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(out[i].bytes.data(), bytes.data() + 32 * i, 32);
  return out;
}

Result<std::vector<std::string>> decode_collection_names(std::span<const uint8_t> bytes) {
  if (bytes.size() < kMetaHeader.size())
    return fail(Errc::corrupt, "collection metadata ends early");
  size_t pos = kMetaHeader.size();
  auto count = read_varint(bytes, pos);
  if (!count) return fail(Errc::corrupt, "collection metadata ends early");
  std::vector<std::string> names;
  // The count reserves nothing: each name takes at least its length byte, so an inflated count
  // fails once the input runs out.
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = read_varint(bytes, pos);
    // Compared with what remains, because pos + *len could wrap for a huge length.
    if (!len || *len > bytes.size() - pos)
      return fail(Errc::corrupt, "collection metadata ends early");
    auto name = bytes.subspan(pos, *len);
    if (!valid_utf8(name)) return fail(Errc::corrupt, "collection name is not valid UTF-8");
    names.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
    pos += *len;
  }
  return names;
}

Result<std::vector<CollectionEntry>> pair_collection(std::span<const BlobHash> seq,
                                                     std::vector<std::string> names) {
  // The empty test comes first, since size() - 1 would wrap to a huge number.
  if (seq.empty() || names.size() != seq.size() - 1)
    return fail(Errc::corrupt, "names and links length mismatch");
  std::vector<CollectionEntry> out;
  out.reserve(names.size());
  // seq[0] is the metadata blob's own hash, so names[0] takes seq[1].
  for (size_t i = 0; i < names.size(); ++i) out.push_back({std::move(names[i]), seq[i + 1]});
  return out;
}

}  // namespace bc::blobs
