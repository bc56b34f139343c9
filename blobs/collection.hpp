// Collections: how a folder travels. The root blob is a hash sequence [meta, h1 … hn] of 32-byte
// hashes; the meta blob is the 13-byte header "CollectionV0.", the number of names as unsigned
// LEB128, then each name as LEB128 byte count and UTF-8 bytes. Name i belongs to hash i + 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blobs/error.hpp"
#include "blobs/hash.hpp"

namespace bc::blobs {

struct CollectionEntry {
  std::string name;  // relative path, '/' between components
  BlobHash hash;
  bool operator==(const CollectionEntry&) const = default;
};

// Unsigned LEB128.
void append_varint(std::vector<uint8_t>& out, uint64_t value);
// Reads one varint at `pos`, advancing it; nullopt when malformed (over 64 bits, or overlong:
// a final zero byte after others), or cut short.
std::optional<uint64_t> read_varint(std::span<const uint8_t> in, size_t& pos);

std::vector<uint8_t> encode_collection_meta(std::span<const CollectionEntry> entries);
std::vector<uint8_t> encode_hash_seq(std::span<const BlobHash> hashes);

// Errors: "invalid hash sequence" (length not a multiple of 32), "empty hash seq".
Result<std::vector<BlobHash>> decode_hash_seq(std::span<const uint8_t> bytes);
// The names of a meta blob; bytes after the last name are ignored.
Result<std::vector<std::string>> decode_collection_names(std::span<const uint8_t> bytes);
// Pairs names and hashes; "names and links length mismatch" when counts disagree.
Result<std::vector<CollectionEntry>> pair_collection(std::span<const BlobHash> seq,
                                                     std::vector<std::string> names);

}  // namespace bc::blobs
