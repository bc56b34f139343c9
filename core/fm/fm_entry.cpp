/*
 * Turns file-system metadata into entries, lists and sorts a folder, and writes entries as JSON.
 * Both the single lookup and the listing read metadata without following links and build their
 * result in entry_from_stat, so one file is described alike by either. The listing then filters
 * with the name and size rules and sorts by lower-cased names.
 */
#include "core/fm/fm_entry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/engine/unicode.hpp"
#include "core/fm/file_rules.hpp"

namespace bc::core::fm {

using engine::EngineError;
using engine::fail;
using engine::format_template;
using engine::Result;

namespace {

namespace fs = std::filesystem;

FmEntry entry_from_stat(std::string name, std::string path, const struct stat& st) {
  FmEntry e;
  e.is_dir = S_ISDIR(st.st_mode);  // lstat: a link is never a folder here
  // Must run before the name is moved into the entry below, as the kind is read from it.
  e.kind = e.is_dir ? "folder" : std::string(classify_file_kind(name));
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Times before 1970 are reported as 0.
  e.modified_at = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  e.name = std::move(name);
  e.path = std::move(path);
  return e;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // ASCII text (most names) lower-cases to ASCII: no conversion needed.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  std::string out;
  // The root locale keeps the result, and so the sort order, independent of the machine's
  // language; under Turkish rules "I" would not become "i".
  icu::UnicodeString::fromUTF8(std::string(text)).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::optional<FmEntry> fm_entry_for_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const fs::path name = path.filename();
  // Paths such as "/" or "a/" have no last component and give nothing, even though lstat
  // succeeded.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return entry_from_stat(engine::path_to_text(name), engine::path_to_text(path), st);
}

Result<std::vector<FmEntry>> list_folder(const fs::path& folder, bool hidden) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!dir) {
    // Saved first, because close may overwrite errno. After a successful fdopendir the stream owns
    // the descriptor and closedir releases it.
    const int err = errno;
    if (dfd >= 0) ::close(dfd);
    return fail(
        EngineError::context(format_template("cannot open {}", {engine::path_to_text(folder)}),
                             std::error_code(err, std::system_category())));
  }
  std::vector<FmEntry> kept;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    if (!hidden && raw.front() == '.') continue;
    struct stat st {};
    // Looks the name up in the opened folder itself, so renaming that folder meanwhile does no
    // harm. An entry deleted since readdir is passed over.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = engine::lossy_utf8(raw);
    FmEntry e = entry_from_stat(name, engine::path_to_text(folder / d->d_name), st);
    if (!hidden) {
      // A link counts as a file with its own short length, so a link named "photo.jpg" falls below
      // the image minimum and is hidden.
      if (e.is_dir ? is_skipped_folder_name(e.name) : !is_meaningful_file(e.name, e.size)) {
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  ::closedir(dir);

  // Each lower-case key is computed once, not at every comparison, and carries its entry's index.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) keys.emplace_back(unicode_lower(kept[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = kept[a.second].is_dir, db = kept[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;
  });
  std::vector<FmEntry> sorted;
  sorted.reserve(kept.size());
  // Safe only after sorting, since the comparator reads `kept`; each index occurs once, so no
  // entry is moved twice.
  for (const auto& k : keys) sorted.push_back(std::move(kept[k.second]));
  return sorted;
}

std::string write_fm_entries(const std::vector<FmEntry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["path"] = e.path;
    j["is_dir"] = e.is_dir;
    j["size"] = e.size;
    j["modified_at"] = e.modified_at;
    j["kind"] = e.kind;
    out.push_back(std::move(j));
  }
  // Compact output; invalid UTF-8 is replaced instead of making dump throw. An empty list gives
  // "[]".
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bc::core::fm
