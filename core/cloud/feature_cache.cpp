/*
 * Answers whether a newer version is known, using only the features JSON cached in settings, with
 * no network call. The cached text is parsed afresh on each call, its latest version is picked
 * out, and that is compared with the caller's version number by number. A missing or unreadable
 * cache ends as "no newer version" rather than an error.
 */
#include "core/cloud/feature_cache.hpp"

#include <array>
#include <charconv>

#include "core/engine/settings.hpp"

namespace bc::core::cloud {
namespace {

// Missing or non-numeric parts count as 0 and parts past the third are ignored: "1.+4" gives {1,
// 4, 0}, "2.x.5.9" gives {2, 0, 5}.
std::array<std::uint64_t, 3> version_numbers(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (index < out.size()) {
    const std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // A number may carry one leading '+'.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    std::uint64_t value = 0;
    const bool digits =
        !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      // A number too large for 64 bits also becomes 0.
      if (ec != std::errc() || end != part.data() + part.size()) value = 0;
    }
    out[index++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Valid JSON that is not an object is returned as it is, so callers must check the type.
engine::Json cached_features() {
  auto stored = engine::get_setting(kFeaturesCacheKey);
  if (!stored || !*stored) return engine::Json::object();
  auto parsed = engine::parse_json_last_key_wins(**stored);
  if (!parsed) return engine::Json::object();
  return std::move(*parsed);
}

std::optional<std::string> cached_latest_version() {
  const engine::Json features = cached_features();
  if (!features.is_object()) return std::nullopt;
  auto it = features.find("latest_version");
  if (it == features.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(current);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The first difference decides: 1.10.0 beats 1.9.5 because 10 > 9. Equal versions, such as
    // "1.4" and "1.4.0", fall through to false.
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

std::optional<std::string> newer_version_available(std::string_view current) {
  auto latest = cached_latest_version();
  if (!latest || !version_is_newer(*latest, current)) return std::nullopt;
  return latest;
}

}  // namespace bc::core::cloud
