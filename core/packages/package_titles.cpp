/*
 * Derives a short summary from a manifest and checks a summary against fixed limits. The title
 * comes from one pass over the items that picks out the files and the first voice item, then a
 * search for a leading folder common to all the files. The check walks the title scalar by scalar,
 * so the length limit counts characters and not bytes.
 */
#include "core/packages/package_titles.hpp"

#include "core/engine/unicode.hpp"
#include "core/packages/package_names.hpp"

namespace bc::core::packages {

using engine::fail;
using engine::Result;

PackageSummary package_title(const PackageManifest& manifest) {
  std::vector<const PackageItem*> files;
  const PackageItem* voice = nullptr;
  for (const auto& item : manifest.items) {
    if (item.role == "file") files.push_back(&item);
    if (item.role == "voice" && voice == nullptr) voice = &item;
  }

  std::string title;
  if (files.empty()) {
    title = voice != nullptr ? voice->original_name : "Note";
  } else {
    const std::string& first = files.front()->original_name;
    const std::size_t slash = first.find('/');
    // Without a slash, substr(0, npos) makes head the whole name, and shared_folder starts out
    // false.
    const std::string head = first.substr(0, slash);
    bool shared_folder = slash != std::string::npos;
    for (const auto* item : files) {
      if (!shared_folder) break;
      const std::string& name = item->original_name;
      // The size test keeps name[slash] in range. With "trip/a.jpg" first, slash is 4, so
      // "trips/b.jpg" fails because it has 's' at index 4.
      shared_folder =
          name.size() > slash && name[slash] == '/' && name.compare(0, slash, head) == 0;
    }
    if (shared_folder || files.size() == 1) {
      title = voice != nullptr ? head + " + voice" : head;
    } else {
      title = std::to_string(files.size()) + (voice != nullptr ? " files + voice" : " files");
    }
  }

  PackageSummary summary;
  summary.id = manifest.id;
  summary.created_at = manifest.created_at;
  summary.title = std::move(title);
  summary.item_count = static_cast<std::uint32_t>(manifest.items.size());
  summary.note = manifest.note;
  if (voice != nullptr) summary.voice_name = voice->original_name;
  return summary;
}

Result<void> validate_package_summary(const PackageSummary& summary) {
  if (!is_package_id(summary.id)) return fail("invalid transfer package ID");
  if (summary.item_count > kMaxPackageItems)
    return fail("transfer package contains too many items");
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < summary.title.size()) {
    const auto c = engine::next_scalar(summary.title, pos);
    ++count;
    // An empty c still counts towards the length but skips the control test.
    if (c && (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)))
      return fail("transfer package title is invalid");
  }
  if (count > kMaxPackageTitleChars) return fail("transfer package title is invalid");
  return {};
}

}  // namespace bc::core::packages
