// A package's summary and title, and the receiver's check of a summary that came with an offer.
//
// package_title: the summary of a manifest (same id, created_at and note; item_count = number of
// items; voice_name = original_name of the first "voice" item). Title: with no "file" items, the
// voice item's name or "Note"; else the first component shared by every file item's name, the
// single file item's name, or "{n} files"; with a voice item " + voice" is appended ("{n} files +
// voice" for the count). Never fails.
//
// validate_package_summary checks, in order: the id is 32 lower-case hex digits ("invalid transfer
// package ID"), at most 1024 items ("transfer package contains too many items"), a title of at
// most 256 characters without C0 or U+007F..U+009F controls ("transfer package title is
// invalid").
//
// Thread: pure functions.
#pragma once

#include "core/engine/error.hpp"
#include "core/packages/package_records.hpp"

namespace bc::core::packages {

using engine::Result;

inline constexpr std::uint32_t kMaxPackageItems = 1024;
inline constexpr std::size_t kMaxPackageTitleChars = 256;

PackageSummary package_title(const PackageManifest& manifest);
Result<void> validate_package_summary(const PackageSummary& summary);

}  // namespace bc::core::packages
