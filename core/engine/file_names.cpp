#include "core/engine/file_names.hpp"

#include "core/engine/unicode.hpp"

namespace bc::core::engine {

namespace {

constexpr std::size_t kMaxFileNameLength = 120;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_dots(std::string_view text) {
  const auto first = text.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of('.');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Ill-formed bytes become U+FFFD first, so the result is always valid text.
  const std::string text = lossy_utf8(name);
  std::string_view base = text;
  if (const auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  if (const auto colon = base.find_last_of(':'); colon != std::string_view::npos) {
    base.remove_prefix(colon + 1);
  }

  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < base.size() && count < kMaxFileNameLength) {
    const std::size_t start = pos;
    const auto c = next_scalar(base, pos);
    if (c && is_control(*c)) continue;
    kept.append(base.substr(start, pos - start));
    ++count;
  }

  // White space and dots are trimmed by turns until neither is left at either end: one round
  // would leave ".." of ". .. .", which names the parent folder.
  std::string_view cleaned = kept;
  for (;;) {
    const std::string_view trimmed = trim_white_space(trim_dots(trim_white_space(cleaned)));
    if (trimmed.size() == cleaned.size()) break;
    cleaned = trimmed;
  }
  if (cleaned.empty()) return "download";
  return std::string(cleaned);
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
