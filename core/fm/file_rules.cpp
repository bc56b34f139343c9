/*
 * Decides from names, sizes and path components whether a file is worth showing or indexing.
 * Public functions lower-case the name once and hand it to the internal rules, which match it
 * against constant tables. should_index_entry sits on top: it finds the part of the path below the
 * root, tests the folders there and leaves the last word to is_meaningful_file. The tables hold
 * lower-case text, so a name has to be lowered before it is looked up.
 */
#include "core/fm/file_rules.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace bc::core::fm {
namespace {

// The rules compare only against ASCII texts and split only at '.', so they give the same answer
// on a name's raw bytes as on its U+FFFD-repaired text: replacing an invalid sequence never
// creates, removes or moves an ASCII character. Working on the bytes spares a conversion per
// entry of every walk.

std::string lower_ascii(std::string_view text) {
  // Changes bytes in place and never the length, so length tests give the same answer before and
  // after. Bytes of non-ASCII letters fall outside A-Z and stay: "TÉMP" becomes "tÉmp".
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Entries must be lower case, or they can never match. The longest, "system volume information",
// has 25 bytes, the limit is_skipped_folder_name tests first; a longer entry needs that limit
// raised too.
constexpr std::array<std::string_view, 21> kSkippedFolders = {"tmp",
                                                              ".git",
                                                              "temp",
                                                              ".idea",
                                                              "cache",
                                                              "target",
                                                              "caches",
                                                              ".cache",
                                                              "windows",
                                                              "appdata",
                                                              ".gradle",
                                                              ".vscode",
                                                              "thumbnails",
                                                              "programdata",
                                                              "__pycache__",
                                                              ".thumbnails",
                                                              "$recycle.bin",
                                                              "node_modules",
                                                              "program files",
                                                              "program files (x86)",
                                                              "system volume information"};

constexpr std::array<std::string_view, 3> kLitterNames = {"desktop.ini", "thumbs.db", ".ds_store"};
// Matched at the end of the name with the dot included, so "x.crdownload" needs its own entry: it
// does not end in ".download". The array size must equal the number of entries, since a spare
// element would be an empty text, which ends every name and would make all of them litter.
constexpr std::array<std::string_view, 5> kLitterEndings = {".tmp", ".temp", ".part", ".crdownload",
                                                            ".download"};

// Extensions are listed without the dot, as extension_of returns them. No extension stands in two
// of the kind tables, so the order in which kind_lowered asks them does not change the answer.
constexpr std::array<std::string_view, 12> kImageExt = {
    "jpg", "png", "gif", "bmp", "svg", "raw", "dng", "jpeg", "webp", "heic", "heif", "tiff"};
constexpr std::array<std::string_view, 9> kVideoExt = {"mp4", "mkv", "mov", "avi", "m4v",
                                                       "3gp", "flv", "wmv", "webm"};
constexpr std::array<std::string_view, 9> kAudioExt = {"mp3", "m4a",  "aac",  "ogg", "wav",
                                                       "wma", "flac", "opus", "aiff"};
constexpr std::array<std::string_view, 15> kDocumentExt = {"md",  "pdf",  "doc",  "xls",  "ppt",
                                                           "txt", "rtf",  "odt",  "ods",  "odp",
                                                           "csv", "docx", "xlsx", "pptx", "epub"};
constexpr std::array<std::string_view, 8> kArchiveExt = {"7z",  "gz",  "xz",  "zip",
                                                         "rar", "tar", "bz2", "zst"};
constexpr std::array<std::string_view, 9> kAppExt = {"apk", "aab", "ipa", "exe",     "msi",
                                                     "dmg", "deb", "rpm", "appimage"};

// Compared with the start and the end of the stem. The underscore in "logo_" and "thumb_" narrows
// them: "logo_small" matches, "my_logo" and "thumbprint" do not.
constexpr std::array<std::string_view, 13> kInterfaceAssetWords = {
    "icon",        "favicon",   "sprite", "emoji",  "badge",   "button", "toolbar",
    "placeholder", "thumbnail", "thumb_", "loader", "spinner", "logo_"};

// Sizes in bytes, each the smallest one accepted: 48 KiB for images, 1 MiB for images with an
// interface word, 256 KiB for video and 128 KiB for audio.
constexpr std::uint64_t kSmallestImage = 49'152;
constexpr std::uint64_t kSmallestInterfaceAssetImage = 1'048'576;
constexpr std::uint64_t kSmallestVideo = 262'144;
constexpr std::uint64_t kSmallestAudio = 131'072;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  // Length first: most candidates differ in length, which is one comparison.
  for (std::string_view item : list) {
    if (item.size() == text.size() && item == text) return true;
  }
  return false;
}

// Returns a view into the argument, so the lowered string must outlive it. "backup.tar.gz" gives
// "gz", "readme" gives "readme" and "name." gives an empty text.
std::string_view extension_of(std::string_view lowered) {
  const auto dot = lowered.rfind('.');
  return dot == std::string_view::npos ? lowered : lowered.substr(dot + 1);
}

// The counterpart of extension_of: "app_icon.png" gives "app_icon" and ".png" an empty stem, which
// matches no interface word.
std::string_view stem_of(std::string_view lowered) {
  const auto dot = lowered.rfind('.');
  return dot == std::string_view::npos ? lowered : lowered.substr(0, dot);
}

// A word in the middle does not count: "app_icon" and "iconic" match, "my_icon_2" does not.
bool matches_interface_asset_word(std::string_view stem) {
  return std::ranges::any_of(kInterfaceAssetWords, [stem](std::string_view word) {
    return stem.starts_with(word) || stem.ends_with(word);
  });
}

// The components of a path as the rules see them: separators collapsed, the empty component a
// trailing separator leaves and inner "." components dropped.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty()) continue;
    // A leading "." is kept, so "./a" and "a" remain different paths; ".." is kept as well and
    // never resolved.
    if (text == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// The rules on an already lower-cased name, so a caller that applies several lowers it once.
bool litter_lowered(std::string_view lowered) {
  // Nothing shorter than two bytes can match; "~$" is the shortest litter text.
  if (lowered.size() <= 1) return false;
  if (contains(kLitterNames, lowered)) return true;
  if (lowered.starts_with("~$")) return true;
  return std::ranges::any_of(kLitterEndings,
                             [&](std::string_view ending) { return lowered.ends_with(ending); });
}

std::string_view kind_lowered(std::string_view lowered) {
  const std::string_view ext = extension_of(lowered);
  // Reached for an empty name and for one that ends in a dot, such as "name.".
  if (ext.empty()) return kKindOther;
  if (contains(kImageExt, ext)) return kKindImage;
  if (contains(kVideoExt, ext)) return kKindVideo;
  if (contains(kAudioExt, ext)) return kKindAudio;
  if (contains(kDocumentExt, ext)) return kKindDocument;
  if (contains(kArchiveExt, ext)) return kKindArchive;
  if (contains(kAppExt, ext)) return kKindApp;
  return kKindOther;
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  // Turns away names that cannot match before lower_ascii makes its copy.
  if (name.empty() || name.size() > 25) return false;
  return contains(kSkippedFolders, lower_ascii(name));
}

bool is_litter_file_name(std::string_view name) {
  if (name.size() <= 1) return false;
  return litter_lowered(lower_ascii(name));
}

std::string_view classify_file_kind(std::string_view name) {
  return kind_lowered(lower_ascii(name));
}

bool is_meaningful_file(std::string_view name, std::uint64_t size) {
  if (size == 0) return false;
  // Owns the bytes that the extension and the stem point into, so it has to live until the last
  // test.
  const std::string lowered = lower_ascii(name);
  if (litter_lowered(lowered)) return false;
  const std::string_view kind = kind_lowered(lowered);
  const std::string_view ext = extension_of(lowered);
  if (kind == kKindImage) {
    // These two are rejected at any size, so this comes before the size limits.
    if (ext == "svg" || ext == "gif") return false;
    if (size < kSmallestImage) return false;
    // A 500,000-byte "photo.jpg" is accepted here, while "app_icon.png" of that size goes on to
    // the 1 MiB limit and fails.
    if (!matches_interface_asset_word(stem_of(lowered))) return true;
    return size >= kSmallestInterfaceAssetImage;
  }
  if (kind == kKindVideo) return size >= kSmallestVideo;
  if (kind == kKindAudio) return size >= kSmallestAudio;
  // Documents, archives, apps and unknown kinds have no minimum beyond being non-empty.
  return true;
}

bool path_has_skipped_folder(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (is_skipped_folder_name(part.native())) return true;
  }
  return false;
}

bool should_index_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::uint64_t size) {
  if (size == 0) return false;
  const auto parts = components_of(path);
  if (parts.empty()) return false;
  const std::string& file_name = parts.back().native();
  // components_of drops the empty part after a trailing separator, so "/data/src/" would pass as a
  // file named "src"; asking the original path for its file name catches that.
  if (file_name == ".." || file_name == "." || path.filename().empty()) return false;

  // The path relative to the root, compared component by component; a path outside the root is
  // judged whole.
  const auto root_parts = components_of(root);
  std::size_t first = 0;
  // The length test must come first: std::equal gets no end for `parts` and would read past it if
  // the root were longer. Whole components are compared, so "/data" is no prefix of
  // "/database/a.pdf".
  if (root_parts.size() <= parts.size() &&
      std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    first = root_parts.size();
  }

  // is_meaningful_file asks this again; testing here settles litter before the folders are looked
  // at.
  if (is_litter_file_name(file_name)) return false;
  // Starts below the root and stops before the file name. Root "/cache" with "/cache/a.pdf" gives
  // first = 2 of 3 parts, so no folder is tested and the file is kept. For "/temp/a.pdf" under
  // "/data", first stays 0 and "temp" rejects it.
  for (std::size_t i = first; i + 1 < parts.size(); ++i) {
    if (path_has_skipped_folder(parts[i])) return false;
  }
  return is_meaningful_file(file_name, size);
}

}  // namespace bc::core::fm
