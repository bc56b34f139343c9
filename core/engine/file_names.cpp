#include "core/engine/file_names.hpp"

#include <algorithm>

#include "core/engine/unicode.hpp"

namespace bc::core::engine {

namespace {

constexpr std::size_t kMaxFileNameLength = 120;

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_dots(std::string_view text) {
  const auto first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('.');
  return text.substr(first, last - first + 1);
}

// White space and dots are trimmed by turns until neither is left at either end: one round
// would leave ".." of ". .. .", which names the parent folder.
std::string_view trim_ends(std::string_view text) {
  for (;;) {
    const std::string_view trimmed = trim_white_space(trim_dots(trim_white_space(text)));
    if (trimmed.size() == text.size()) return text;
    text = trimmed;
  }
}

// "C:" before a name marks a drive elsewhere, not a part of the name.
bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The text from the last '.' of `name` when that is not its first character and the rest is short
// enough to be an extension worth keeping; empty otherwise.
std::string_view short_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  if (name.size() - dot > kLongestKeptExtension) return {};
  return name.substr(dot);
}

// The extension a cut keeps whole: the short extension, and before it the parts of one of
// several (the ".tar" of ".tar.gz"), each two to four ASCII letters or digits, while the whole
// stays within kLongestKeptExtension bytes. A dotted word (".final" of "x.final.pdf") is name.
std::string_view kept_extension(std::string_view name) {
  const std::string_view last = short_extension(name);
  if (last.empty()) return last;
  std::size_t start = name.size() - last.size();
  for (;;) {
    const auto dot = name.rfind('.', start - 1);
    if (dot == std::string_view::npos || dot == 0) break;
    const std::string_view part = name.substr(dot + 1, start - dot - 1);
    const bool short_word =
        part.size() >= 2 && part.size() <= 4 && std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (!short_word || name.size() - dot > kLongestKeptExtension) break;
    start = dot;
  }
  return name.substr(start);
}

// ZERO WIDTH JOINER: joins the characters on either side into one picture (a family of
// emoji); where a cut falls after one, it joins nothing and shows as a stray mark.
constexpr std::string_view kJoiner = "\u200D";

std::string_view drop_trailing_joiners(std::string_view text) {
  while (text.ends_with(kJoiner)) text.remove_suffix(kJoiner.size());
  return text;
}

// The end of a cut made tidy: no joiner left dangling, and the ends trimmed, by turns until
// neither is left.
std::string_view tidy_cut(std::string_view text) {
  for (;;) {
    const std::string_view tidied = trim_ends(drop_trailing_joiners(text));
    if (tidied.size() == text.size()) return text;
    text = tidied;
  }
}

// FULLWIDTH COLON: looks like ':' and is an ordinary character everywhere.
constexpr std::string_view kColonStandIn = "\uFF1A";

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Ill-formed bytes become U+FFFD first, so the result is always valid text.
  const std::string text = lossy_utf8(name);
  std::string_view base = text;
  if (const auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  if (has_drive_prefix(base)) base.remove_prefix(2);

  std::string whole;
  std::size_t pos = 0;
  while (pos < base.size()) {
    const std::size_t start = pos;
    const auto c = next_scalar(base, pos);
    if (c && is_control_char(*c)) continue;
    if (c == U':') {
      whole += kColonStandIn;
    } else {
      whole.append(base.substr(start, pos - start));
    }
  }
  // The ends are trimmed before anything is counted: what trimming takes would otherwise use
  // up the room of the name itself (118 dots before "a.pdf…" leave "a", 126 spaces before ".pdf"
  // leave nothing).
  const std::string_view trimmed = trim_ends(whole);
  const std::size_t count = count_scalars(trimmed);
  const auto first_characters = [&](std::size_t n) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < n && end < trimmed.size(); ++i) next_scalar(trimmed, end);
    return trimmed.substr(0, end);
  };

  std::string kept(trimmed);
  if (count > kMaxFileNameLength) {
    kept = std::string(tidy_cut(first_characters(kMaxFileNameLength)));
    // Cut, the name would no longer open as what it is: its extension stays and the part before
    // it is cut instead.
    const std::string_view extension = kept_extension(trimmed);
    const std::string_view stem =
        tidy_cut(first_characters(kMaxFileNameLength - count_scalars(extension)));
    if (!extension.empty() && !stem.empty()) kept = std::string(stem) + std::string(extension);
  }

  std::string_view cleaned = trim_ends(kept);
  // A name of many bytes per character passes 120 characters long before 255 bytes.
  std::string fitted;
  if (cleaned.size() > kCleanNameBytes) {
    fitted = fit_file_name(cleaned, kCleanNameBytes);
    cleaned = tidy_cut(fitted);
  }
  if (cleaned.empty()) return "download";
  return std::string(cleaned);
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view stem = name;
  std::string_view extension = kept_extension(name);
  if (extension.size() >= max_bytes) extension = {};
  stem.remove_suffix(extension.size());
  std::string out(drop_trailing_joiners(cut_utf8(stem, max_bytes - extension.size())));
  out += extension;
  return out;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  // The system ends a name at a NUL, so "..\0" would be taken as "..".
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/') return false;  // a root
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(pos, end - pos);
    // A "." counts only as the very first component; elsewhere the path parser skips it.
    if (component == "." && first) return false;
    if (component == "..") return false;
    first = false;
    pos = end + 1;
  }
  return true;
}

}  // namespace bc::core::engine
