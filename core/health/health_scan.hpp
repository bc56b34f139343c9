// The health scan: one read-only pass over a folder tree that reports what fills it — totals, the
// bytes of each file kind, the largest files, groups of identical files (same size, then the same
// BLAKE3 of the whole content) and junk (cache and temporary folders, litter files).
//
// The walk goes depth first in the file system's order, a folder before its contents, follows
// the root when it is a link and never a link below it; what cannot be read is left out. Every
// path of a file reached by several (hard links, a bind mount showing the same inode again) counts
// in the totals, the breakdown, the largest files, junk totals and litter; for duplicates they are
// one file, taking part once at the first path met, so `wasted` is space that recycling a copy
// really frees and no group can list one file twice. Duplicate sizes are hashed smallest first,
// 8,192 bytes per read, within `hash_budget` bytes (0: no limit); when the next file would pass the
// budget the search stops and the groups of the unfinished size are dropped. Any thread; each scan
// keeps its state to itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bc::core::health {

inline constexpr std::uint64_t kHealthHashBudget = 2147483648ull;

struct KindTotal {
  std::string kind;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
struct LargeFile {
  std::string path;
  std::uint64_t size = 0;
};
struct DuplicateGroup {
  std::string hash;
  std::uint64_t size = 0;
  std::vector<std::string> paths;
  std::uint64_t wasted = 0;
};
struct JunkItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string why;
};

struct HealthReport {
  std::string root;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::vector<KindTotal> breakdown;
  std::vector<LargeFile> largest;
  std::vector<DuplicateGroup> duplicates;
  std::uint64_t dup_wasted = 0;
  std::vector<JunkItem> junk;
  std::uint64_t junk_bytes = 0;
};

HealthReport scan_health(const std::string& root, std::uint32_t top, std::uint64_t hash_budget);

// JSON with the keys in the report's order.
std::string write_health_report(const HealthReport& report);

}  // namespace bc::core::health
