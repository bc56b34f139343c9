/*
 * Builds package ids and the file and folder names used for a package's content. An id is made by
 * hashing the device id, a clock reading and a process-wide counter, and package_id_of keeps that
 * step free of hidden input so that it can be repeated. The name functions share two steps:
 * splitting off the last extension, and lowering letter case for comparison. Names handed out are
 * remembered only in the set the caller passes in, so one set must be used for all names that have
 * to differ.
 */
#include "core/packages/package_names.hpp"

#include <blake3.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <atomic>
#include <chrono>

#include "core/engine/file_names.hpp"
#include "core/engine/hex.hpp"
#include "core/engine/identity.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::packages {

using engine::Result;

namespace {

// Process-wide; nothing else reads or writes it.
std::atomic<std::uint64_t> package_counter{1};

// std::to_string has no overload for this 128-bit type, so the digits are taken from the right and
// put in front: 120 gives "0", then "20", then "120". Zero is handled first because the loop would
// leave it empty.
std::string decimal(ClockNanos value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

ClockNanos clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ns < 0 ? 0 : static_cast<ClockNanos>(ns);
}

// Splits at the last '.', which must not be the first character; the extension keeps its '.'.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  // The results are views into the caller's text, which must outlive them. "archive.tar.gz" splits
  // into "archive.tar" and ".gz", while ".env" is all stem.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Created once on first use and kept for the life of the process. It is null when the system
// cannot provide the locale, so callers must check it.
locale_t utf8_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string package_id_of(std::string_view device_id, ClockNanos nanos, std::uint64_t counter) {
  const std::string text =
      std::string(device_id) + ":" + decimal(nanos) + ":" + std::to_string(counter);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> hash{};
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  return engine::hex_encode(std::span<const std::uint8_t>(hash.data(), 16));
}

Result<std::string> new_package_id() {
  const auto nanos = clock_nanos();
  const auto counter = package_counter.fetch_add(1);
  auto device = engine::this_device_id();
  if (!device) return std::unexpected(std::move(device.error()));
  return package_id_of(*device, nanos, counter);
}

bool is_package_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string received_package_folder_name(const PackageSummary& summary) {
  if (summary.item_count == 1 && summary.voice_name) return "Voice message";
  std::string_view title = summary.title;
  constexpr std::string_view kVoiceSuffix = " + voice";
  if (title.ends_with(kVoiceSuffix)) title.remove_suffix(kVoiceSuffix.size());
  const std::string sanitized = engine::sanitize_file_name(title);
  const auto [stem, extension] = split_extension(sanitized);
  // Dropping the extension can leave an ending that was acceptable only in the middle of a name,
  // such as the space in "report .pdf", so the stem is sanitized again.
  return engine::sanitize_file_name(extension.empty() ? std::string_view(sanitized) : stem);
}

std::string lower_case_name(std::string_view name) {
  const locale_t locale = utf8_locale();
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    // The loop relies on pos moving forward even when no scalar could be read; otherwise it would
    // never end.
    const auto c = engine::next_scalar(name, pos);
    if (!c) {
      // Not UTF-8 here: compare the bytes as they are.
      out.append(name.substr(start, pos - start));
      continue;
    }
    char32_t lower = *c;
    // ASCII letters are lowered by hand, so they compare the same with or without the locale.
    // Without it, other letters stay as they are.
    if (*c < 0x80) {
      if (*c >= 'A' && *c <= 'Z') lower = *c + ('a' - 'A');
    } else if (locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(*c), locale));
    }
    engine::append_utf8(out, lower);
  }
  return out;
}

std::string unique_name_among(std::string_view entry, std::unordered_set<std::string>& used) {
  // The insert both tests and claims the name in one step.
  if (used.insert(lower_case_name(entry)).second) return std::string(entry);

  const auto separator = entry.find_last_of("/\\");
  const std::string_view parent =
      separator == std::string_view::npos ? std::string_view() : entry.substr(0, separator);
  std::string_view last = separator == std::string_view::npos ? entry : entry.substr(separator + 1);
  // An entry ending in a separator has no last component, so a taken "dir/" becomes "dir/file
  // (2)".
  if (last.empty()) last = "file";
  const auto [stem, extension] = split_extension(last);

  for (int n = 2; n <= 9999; ++n) {
    std::string candidate;
    if (!parent.empty()) {
      candidate.append(parent);
      candidate += '/';
    }
    candidate.append(stem);
    candidate += " (" + std::to_string(n) + ")";
    candidate.append(extension);
    for (char& ch : candidate) {
      if (ch == '\\') ch = '/';
    }
    if (used.insert(lower_case_name(candidate)).second) return candidate;
  }
  return std::string(entry);
}

std::string default_voice_name() { return std::string(kDefaultVoiceName); }

std::string voice_item_name(const std::filesystem::path& voice_file) {
  const auto last = voice_file.filename();
  if (last.empty()) return default_voice_name();
  return engine::sanitize_file_name(engine::path_to_text(last));
}

}  // namespace bc::core::packages
