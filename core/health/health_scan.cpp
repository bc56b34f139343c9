#include "core/health/health_scan.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/engine/hex.hpp"
#include "core/engine/unicode.hpp"
#include "core/fm/file_rules.hpp"

namespace bc::core::health {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWhyCache = "application cache — apps rebuild this on demand";
constexpr std::string_view kWhyTemp = "temporary files";
constexpr std::string_view kWhyOsLitter = "OS thumbnail/metadata litter";
constexpr std::string_view kWhyLeftover = "leftover temporary / interrupted download";

std::optional<std::string_view> junk_folder_reason(std::string_view name) {
  if (name == "cache" || name == ".cache") return kWhyCache;
  if (name == "tmp" || name == ".tmp" || name == "Temp") return kWhyTemp;
  return std::nullopt;
}

std::optional<std::string_view> litter_reason(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "desktop.ini" || lower == ".ds_store" || lower == "thumbs.db") return kWhyOsLitter;
  for (std::string_view end : {".tmp", ".temp", ".crdownload", ".partial"}) {
    if (lower.ends_with(end)) return kWhyLeftover;
  }
  return std::nullopt;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::vector<std::string> list_names(const fs::path& folder, bool follow) {
  std::vector<std::string> names;
  const int dfd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!dir) {
    if (dfd >= 0) ::close(dfd);
    return names;
  }
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// The bytes of the ordinary files below a folder, each inode once.
std::uint64_t folder_total(const fs::path& folder, bool follow,
                           std::set<std::pair<dev_t, ino_t>>& seen) {
  std::uint64_t total = 0;
  for (const auto& name : list_names(folder, follow)) {
    const fs::path p = folder / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += folder_total(p, false, seen);
    } else if (S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

struct Scan {
  std::uint32_t top;
  HealthReport report;
  std::vector<std::pair<std::string, KindTotal>> kinds;  // in first-met order
  std::vector<fs::path> junk_folders;
  std::vector<LargeFile> candidates;
  std::map<std::uint64_t, std::vector<std::string>> by_size;
  std::set<std::pair<dev_t, ino_t>> files_seen;

  bool inside_junk(const fs::path& p) const {
    return std::any_of(junk_folders.begin(), junk_folders.end(),
                       [&](const fs::path& j) { return lies_within(p, j); });
  }

  void trim_candidates() {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LargeFile& a, const LargeFile& b) { return a.size > b.size; });
    if (candidates.size() > top) candidates.resize(top);
  }

  void file(const fs::path& path, const struct stat& st) {
    // One inode reached again (a hard link, a bind mount) is the same bytes: counted once.
    if (!files_seen.insert({st.st_dev, st.st_ino}).second) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string text = engine::path_to_text(path);
    const std::string name = path.has_filename() ? engine::path_to_text(path.filename()) : text;
    report.total_files += 1;
    report.total_bytes += size;
    const std::string kind(fm::classify_file_kind(name));
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    if (it == kinds.end()) {
      kinds.push_back({kind, KindTotal{kind, 0, 0}});
      it = kinds.end() - 1;
    }
    it->second.files += 1;
    it->second.bytes += size;
    if (auto why = litter_reason(name); why && !inside_junk(path)) {
      report.junk.push_back({text, size, std::string(*why)});
    }
    candidates.push_back({text, size});
    if (candidates.size() > 4ull * top) trim_candidates();
    if (size > 0) by_size[size].push_back(text);
  }

  void entry(const fs::path& path, bool is_root) {
    struct stat st {};
    const int rc = is_root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return;
    if (S_ISLNK(st.st_mode)) return;
    if (S_ISREG(st.st_mode)) {
      file(path, st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    const std::string name =
        path.has_filename() ? engine::path_to_text(path.filename()) : engine::path_to_text(path);
    if (auto why = junk_folder_reason(name); why && !inside_junk(path)) {
      std::set<std::pair<dev_t, ino_t>> seen;
      const std::uint64_t total = folder_total(path, is_root, seen);
      if (total > 0) {
        report.junk.push_back({engine::path_to_text(path), total, std::string(*why)});
        junk_folders.push_back(path);
      }
    }
    for (const auto& child : list_names(path, is_root)) entry(path / child, false);
  }
};

std::optional<std::string> hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  unsigned char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return engine::hex_encode(std::span<const unsigned char>(out, sizeof out));
}

}  // namespace

HealthReport scan_health(const std::string& root, std::uint32_t top, std::uint64_t hash_budget) {
  Scan scan{top, {}, {}, {}, {}, {}, {}};
  scan.report.root = root;
  if (!root.empty()) scan.entry(engine::path_from_text(root), true);
  scan.trim_candidates();
  scan.report.largest = std::move(scan.candidates);

  std::uint64_t remaining = hash_budget;
  bool stopped = false;
  for (const auto& [size, paths] : scan.by_size) {
    if (paths.size() < 2) continue;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& path : paths) {
      if (hash_budget != 0 && size > remaining) {
        stopped = true;
        break;
      }
      auto hash = hash_file(path);
      if (!hash) continue;
      if (hash_budget != 0) remaining -= std::min(remaining, size);
      auto [it, fresh] = index.emplace(*hash, groups.size());
      if (fresh) groups.push_back({*hash, {}});
      groups[it->second].second.push_back(path);
    }
    if (stopped) break;
    for (auto& [hash, group] : groups) {
      if (group.size() < 2) continue;
      const std::uint64_t wasted = size * (group.size() - 1);
      scan.report.duplicates.push_back({hash, size, std::move(group), wasted});
    }
  }
  auto& r = scan.report;
  std::stable_sort(r.duplicates.begin(), r.duplicates.end(),
                   [](const auto& a, const auto& b) { return a.wasted > b.wasted; });
  for (const auto& d : r.duplicates) r.dup_wasted += d.wasted;
  std::stable_sort(r.junk.begin(), r.junk.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  for (const auto& j : r.junk) r.junk_bytes += j.bytes;
  for (auto& [kind, total] : scan.kinds) r.breakdown.push_back(std::move(total));
  std::stable_sort(r.breakdown.begin(), r.breakdown.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  return std::move(scan.report);
}

std::string write_health_report(const HealthReport& r) {
  using json = nlohmann::ordered_json;
  json out;
  out["root"] = r.root;
  out["total_files"] = r.total_files;
  out["total_bytes"] = r.total_bytes;
  json breakdown = json::array();
  for (const auto& k : r.breakdown) {
    json j;
    j["kind"] = k.kind;
    j["files"] = k.files;
    j["bytes"] = k.bytes;
    breakdown.push_back(std::move(j));
  }
  out["breakdown"] = std::move(breakdown);
  json largest = json::array();
  for (const auto& l : r.largest) {
    json j;
    j["path"] = l.path;
    j["size"] = l.size;
    largest.push_back(std::move(j));
  }
  out["largest"] = std::move(largest);
  json dups = json::array();
  for (const auto& d : r.duplicates) {
    json j;
    j["hash"] = d.hash;
    j["size"] = d.size;
    j["paths"] = d.paths;
    j["wasted"] = d.wasted;
    dups.push_back(std::move(j));
  }
  out["duplicates"] = std::move(dups);
  out["dup_wasted"] = r.dup_wasted;
  json junk = json::array();
  for (const auto& item : r.junk) {
    json j;
    j["path"] = item.path;
    j["bytes"] = item.bytes;
    j["why"] = item.why;
    junk.push_back(std::move(j));
  }
  out["junk"] = std::move(junk);
  out["junk_bytes"] = r.junk_bytes;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bc::core::health
