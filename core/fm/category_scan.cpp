/*
 * Walks a folder tree for its newest files, and lists the standard folders that exist under the
 * user's home. Both public scans go through `scan`, which passes one `Walk` down the recursion to
 * gather matches, then sorts them by time and cuts the list. The limit applies only after the
 * walk, so it shortens the result but not the work or the memory used.
 */
#include "core/fm/category_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/engine/unicode.hpp"
#include "core/fm/file_rules.hpp"

namespace bc::core::fm {
namespace {

namespace fs = std::filesystem;

// State shared by the whole recursion. `root` and `category` only refer to the caller's data,
// which must outlive the walk.
struct Walk {
  const fs::path& root;
  std::optional<std::string_view> category;  // none: every kind ("recent")
  bool include_noise;
  std::vector<FmEntry> kept;
};

void walk(Walk& w, const fs::path& folder, int depth) {
  // The root is followed even when it is a link; nothing below it is.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW);
  // `O_NOFOLLOW` also covers a folder that is swapped for a link after the parent's `lstat`: the
  // open fails and the folder is skipped.
  const int dfd = ::open(folder.c_str(), flags);
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!dir) {
    // `fdopendir` takes over the descriptor only when it succeeds, after which `closedir` releases
    // it; on failure it must be closed here.
    if (dfd >= 0) ::close(dfd);
    return;
  }
  // All names are read before any descent, so a deep tree never holds more than one directory
  // open.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  const int level = depth + 1;
  for (const auto& raw : names) {
    const std::string name = engine::lossy_utf8(raw);
    if (!w.include_noise && (name.front() == '.' || is_skipped_folder_name(name))) continue;
    // Built from the raw bytes, since the converted name may no longer match the one on disk.
    const fs::path path = folder / raw;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder at level 5 is still entered, so files at level 6 are kept; a folder at level 6 is
      // not.
      if (level < kCategoryScanDepth) walk(w, path, level);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto entry = fm_entry_for_path(path);
    if (!entry) continue;
    if (w.category && entry->kind != *w.category) continue;
    if (!w.include_noise && !should_index_entry(w.root, path, entry->size)) continue;
    w.kept.push_back(std::move(*entry));
  }
}

std::vector<FmEntry> scan(const fs::path& root, std::optional<std::string_view> category,
                          std::uint32_t limit, bool include_noise) {
  Walk w{root, category, include_noise, {}};
  walk(w, root, 0);
  // Equal times stay in walk order.
  std::stable_sort(w.kept.begin(), w.kept.end(), [](const FmEntry& a, const FmEntry& b) {
    return a.modified_at > b.modified_at;
  });
  const std::size_t keep = std::max<std::uint32_t>(limit, 1);
  if (w.kept.size() > keep) w.kept.resize(keep);
  // A member is not moved implicitly on return; without `std::move` the vector would be copied.
  return std::move(w.kept);
}

}  // namespace

std::vector<FmEntry> scan_recent_files(const fs::path& root, std::uint32_t limit,
                                       bool include_noise) {
  return scan(root, std::nullopt, limit, include_noise);
}

std::vector<FmEntry> scan_category_files(const fs::path& root, std::string_view category,
                                         std::uint32_t limit, bool include_noise) {
  return scan(root, category, limit, include_noise);
}

std::vector<std::pair<std::string, std::string>> fm_places() {
  std::vector<std::pair<std::string, std::string>> out;
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return out;
  const fs::path base = home;
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"Home", ""},
      {"Downloads", "Downloads"},
      {"Documents", "Documents"},
      {"Pictures", "Pictures"},
      {"Music", "Music"},
      {"Videos", "Videos"},
      {"Desktop", "Desktop"},
      {"Brindlecove inbox", "brindlecove-inbox"},
  };
  for (const auto& [label, sub] : kRows) {
    const fs::path p = *sub ? base / sub : base;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.emplace_back(label, engine::path_to_text(p));
    }
  }
  return out;
}

std::string write_places(const std::vector<std::pair<std::string, std::string>>& places) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [label, path] : places) out.push_back({label, path});
  // Invalid UTF-8 in a path becomes U+FFFD; the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bc::core::fm
