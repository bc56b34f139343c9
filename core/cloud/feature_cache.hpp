// Reading the cached copy of the service's feature document (the setting `features_cache`).
// Readers only: nothing here fetches the document or starts its refresh.
//
// cached_features(): the parsed `features_cache`; an empty JSON object when the setting is
//   missing, cannot be read or is not JSON. Never fails.
// cached_latest_version(): its member "latest_version" when the document is an object and the
//   member is a JSON string; none otherwise.
// newer_version_available(current): the cached latest version when it is newer than `current`:
//   both texts are split at '.', each part read as an unsigned 64-bit decimal with an optional
//   leading '+' (anything else counts 0), the first three numbers compared in order (missing ones
//   count 0), the first difference decides; later parts are ignored. None when equal, older or not
//   cached.
// Thread: any; each call reads the settings store through its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/json.hpp"

namespace bc::core::cloud {

inline constexpr std::string_view kFeaturesCacheKey = "features_cache";

engine::Json cached_features();
std::optional<std::string> cached_latest_version();
std::optional<std::string> newer_version_available(std::string_view current);

// The comparison alone: true when `candidate` is newer than `current`.
bool version_is_newer(std::string_view candidate, std::string_view current);

}  // namespace bc::core::cloud
