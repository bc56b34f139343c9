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
#include <unordered_set>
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

struct Child {
  std::string name;
  struct stat st;
};

// A folder's entries in the file system's order with their own metadata (links not followed),
// read through the folder's descriptor, which is closed again before the caller goes deeper: the
// walk never holds more than one folder open.
std::vector<Child> list_children(const fs::path& folder, bool follow) {
  std::vector<Child> children;
  const int dfd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!dir) {
    if (dfd >= 0) ::close(dfd);
    return children;
  }
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    Child c{std::string(n), {}};
    if (::fstatat(::dirfd(dir), d->d_name, &c.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    children.push_back(std::move(c));
  }
  ::closedir(dir);
  return children;
}

// The bytes of the ordinary files below a folder, every path counted.
std::uint64_t folder_total(const fs::path& folder, bool follow) {
  std::uint64_t total = 0;
  for (const auto& c : list_children(folder, follow)) {
    if (S_ISDIR(c.st.st_mode)) {
      total += folder_total(folder / c.name, false);
    } else if (S_ISREG(c.st.st_mode)) {
      total += static_cast<std::uint64_t>(c.st.st_size);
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
  struct Candidate {
    std::string text;  // the path as reported, filled only for sizes that are searched
    std::string rel;   // the native path below the root, empty for the root itself
  };
  std::unordered_map<std::uint64_t, std::vector<Candidate>> by_size;
  std::set<std::pair<dev_t, ino_t>> files_seen;

  bool inside_junk(const fs::path& p) const {
    return std::any_of(junk_folders.begin(), junk_folders.end(),
                       [&](const fs::path& j) { return lies_within(p, j); });
  }

  // Once cut to `top`, a file no larger than the smallest kept one can never be among the
  // largest (an equal size met later ranks after it), so it is not kept as a candidate at all.
  bool cut_full = false;
  std::uint64_t cut_floor = 0;

  void trim_candidates() {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const LargeFile& a, const LargeFile& b) { return a.size > b.size; });
    if (candidates.size() > top) candidates.resize(top);
    cut_full = candidates.size() == top;
    cut_floor = top && cut_full ? candidates.back().size : 0;
  }

  void file(const fs::path& path, const std::string& rel, const struct stat& st) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string name =
        path.has_filename() ? engine::path_to_text(path.filename()) : engine::path_to_text(path);
    report.total_files += 1;
    report.total_bytes += size;
    const std::string_view kind = fm::classify_file_kind(name);
    auto it =
        std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    if (it == kinds.end()) {
      kinds.push_back({std::string(kind), KindTotal{std::string(kind), 0, 0}});
      it = kinds.end() - 1;
    }
    it->second.files += 1;
    it->second.bytes += size;
    if (auto why = litter_reason(name); why && !inside_junk(path)) {
      report.junk.push_back({engine::path_to_text(path), size, std::string(*why)});
    }
    if (!(cut_full && (top == 0 || size <= cut_floor))) {
      candidates.push_back({engine::path_to_text(path), size});
      if (candidates.size() > 4ull * top) trim_candidates();
    }
    // The paths of one inode (hard links, a bind mount showing it again) are one file's bytes:
    // recycling one of them frees nothing, so only the first path met takes part in the search.
    if (size > 0 && files_seen.insert({st.st_dev, st.st_ino}).second) {
      by_size[size].push_back({std::string(), rel});
    }
  }

  void entry(const fs::path& path, const std::string& rel, const struct stat& st, bool is_root) {
    if (S_ISLNK(st.st_mode)) return;
    if (S_ISREG(st.st_mode)) {
      file(path, rel, st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    const std::string name =
        path.has_filename() ? engine::path_to_text(path.filename()) : engine::path_to_text(path);
    if (auto why = junk_folder_reason(name); why && !inside_junk(path)) {
      const std::uint64_t total = folder_total(path, is_root);
      if (total > 0) {
        report.junk.push_back({engine::path_to_text(path), total, std::string(*why)});
        junk_folders.push_back(path);
      }
    }
    for (const auto& child : list_children(path, is_root)) {
      entry(path / child.name, rel.empty() ? child.name : rel + "/" + child.name, child.st, false);
    }
  }
};

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kHeadBytes = 4096;

// Files are opened below the root's descriptor, so each open looks up only the components
// below the root.
struct RootHandle {
  fs::path root;
  int fd = -1;
  int open_file(const std::string& rel) const {
    if (rel.empty()) return ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
    return ::openat(fd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
};

// A file's first 4 KiB (all of it when it is that small) and, when asked to keep it, the open
// descriptor positioned after them.
struct FileHead {
  std::string bytes;
  int fd = -1;
};

// None when the file cannot be opened or read.
std::optional<FileHead> read_head(const RootHandle& root, const std::string& rel,
                                  std::uint64_t size, bool keep_open) {
  const int fd = root.open_file(rel);
  if (fd < 0) return std::nullopt;
  FileHead head{
      std::string(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)), '\0'), -1};
  std::size_t got = 0;
  while (got < head.bytes.size()) {
    const ssize_t n = ::read(fd, head.bytes.data() + got, head.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != head.bytes.size()) {
    ::close(fd);
    return std::nullopt;
  }
  if (keep_open) {
    head.fd = fd;
  } else {
    ::close(fd);
  }
  return head;
}

std::string hex_of(blake3_hasher& hasher) {
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return engine::hex_encode(std::span<const unsigned char>(out, sizeof out));
}

// BLAKE3 of the whole content: the bytes already read, then the rest of `fd` from where it
// stands, 8,192 bytes at a time. Closes `fd`.
std::optional<std::string> hash_rest(int fd, const std::string& already) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, already.data(), already.size());
  unsigned char buf[kReadSize];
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
  return hex_of(hasher);
}

// At most this many files of one size stay open between their head and their hash.
constexpr std::size_t kMaxOpenHeads = 64;

}  // namespace

HealthReport scan_health(const std::string& root, std::uint32_t top, std::uint64_t hash_budget) {
  Scan scan{top, {}, {}, {}, {}, {}, {}};
  scan.report.root = root;
  struct stat root_st {};
  const fs::path root_path = engine::path_from_text(root);
  if (!root.empty() && ::stat(root_path.c_str(), &root_st) == 0)
    scan.entry(root_path, std::string(), root_st, true);
  scan.trim_candidates();
  scan.report.largest = std::move(scan.candidates);

  // Sizes shared by two or more files, smallest first. Within a size the budget is charged in
  // walk order for every file that can be read, exactly as if each were hashed whole; but a file
  // whose head matches no other file's of that size cannot be a copy, so only files whose
  // heads agree are read to the end and hashed. The groups are the same either way.
  RootHandle root_handle{root_path, ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::uint64_t remaining = hash_budget;
  bool stopped = false;
  std::vector<std::uint64_t> shared_sizes;
  for (const auto& [size, paths] : scan.by_size) {
    if (paths.size() >= 2) shared_sizes.push_back(size);
  }
  std::sort(shared_sizes.begin(), shared_sizes.end());
  for (const std::uint64_t size : shared_sizes) {
    auto& paths = scan.by_size[size];
    for (auto& candidate : paths) {
      candidate.text =
          engine::path_to_text(candidate.rel.empty() ? root_path : root_path / candidate.rel);
    }
    std::vector<std::pair<const Scan::Candidate*, FileHead>> readable;
    const bool keep_open = size > kHeadBytes && paths.size() <= kMaxOpenHeads;
    for (const auto& path : paths) {
      if (hash_budget != 0 && size > remaining) {
        stopped = true;
        break;
      }
      auto head = read_head(root_handle, path.rel, size, keep_open);
      if (!head) continue;
      if (hash_budget != 0) remaining -= std::min(remaining, size);
      readable.emplace_back(&path, std::move(*head));
    }
    if (stopped) {
      for (auto& [path, head] : readable) {
        if (head.fd >= 0) ::close(head.fd);
      }
      break;
    }
    // Heads are told apart by a short key first (a shared key only costs a full hash).
    const auto key_of = [](const std::string& head) {
      return head.size() <= 48 ? head
                               : head.substr(0, 16) + head.substr(head.size() / 2, 16) +
                                     head.substr(head.size() - 16);
    };
    std::unordered_map<std::string, std::size_t> head_count;
    for (const auto& [path, head] : readable) ++head_count[key_of(head.bytes)];
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (auto& [path, head] : readable) {
      if (head_count[key_of(head.bytes)] < 2) {
        if (head.fd >= 0) ::close(head.fd);
        continue;
      }
      std::optional<std::string> hash;
      if (size <= kHeadBytes) {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, head.bytes.data(), head.bytes.size());
        hash = hex_of(hasher);
      } else if (head.fd >= 0) {
        hash = hash_rest(std::exchange(head.fd, -1), head.bytes);
      } else {
        const int fd = root_handle.open_file(path->rel);
        if (fd >= 0) hash = hash_rest(fd, std::string());
      }
      if (!hash) continue;
      auto [it, fresh] = index.emplace(*hash, groups.size());
      if (fresh) groups.push_back({*hash, {}});
      groups[it->second].second.push_back(path->text);
    }
    for (auto& [hash, group] : groups) {
      if (group.size() < 2) continue;
      const std::uint64_t wasted = size * (group.size() - 1);
      scan.report.duplicates.push_back({hash, size, std::move(group), wasted});
    }
  }
  if (root_handle.fd >= 0) ::close(root_handle.fd);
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
