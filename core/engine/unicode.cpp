/*
 * Decodes, checks, trims, cuts and encodes UTF-8 text. sequence_length is the single decoder:
 * next_scalar and lossy_utf8 call it, and validation, trimming and counting go through
 * next_scalar, so they agree on where a character ends. The two direct callers differ on
 * ill-formed input: next_scalar steps over one byte, lossy_utf8 over the whole ill-formed subpart.
 * The trimmed and cut views point into the caller's text, which must outlive them.
 */
#include "core/engine/unicode.hpp"

namespace bc::core::engine {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the well-formed sequence starting at `pos` (1..4), or 0 with `bad_length` set to the
// length of the maximal ill-formed subpart (at least 1). Follows Table 3-7 of the Unicode
// standard, so overlong forms, surrogates and values above U+10FFFF are ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t pos, char32_t& out,
                            std::size_t& bad_length) {
  // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
  // negative. There is no bounds check, so callers must pass a pos below text.size().
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = byte(0);
  bad_length = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  // These bounds hold for the second byte only; the lead bytes E0, ED, F0 and F4 narrow them.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // E0 80 AF would otherwise decode to 0x2F, an overlong form, and ED A0 80 below to the
    // surrogate U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    // Below 90 the value would fit in three bytes; after F4, above 8F, it would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A lone continuation byte, C0, C1 or F5 and above: none can start a sequence.
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return 0;
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
    // Counts only accepted bytes, so the byte that breaks a sequence is decoded afresh: in E2 82
    // 61 the bad length is 2 and the "a" survives.
    bad_length = i + 1;
  }
  out = value;
  return need;
}

}  // namespace

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  char32_t c = 0;
  std::size_t bad = 1;
  const std::size_t length = sequence_length(text, pos, c, bad);
  if (length == 0) {
    // One byte, not the bad length: a text of E2 82 alone counts as two characters here, while
    // lossy_utf8 makes one U+FFFD of it. Always advancing is what ends the callers' loops.
    pos += 1;
    return std::nullopt;
  }
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!next_scalar(bytes, pos)) return false;
  }
  return true;
}

// Expects a scalar value and does not check for surrogates or values above U+10FFFF. U+00E9 takes
// the second branch and gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<std::u32string> to_scalars(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_scalar(text, pos);
    if (!c) return std::nullopt;
    out += *c;
  }
  return out;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy, so that pos stays in front of the first character to keep.
    std::size_t next = pos;
    const auto c = next_scalar(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Walk forward, remembering where the last non-white-space character ended, so ill-formed
  // bytes are treated exactly as trim_white_space_start treats them.
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    const auto c = next_scalar(text, pos);
    // For "a b " keep becomes 1, then 3, and the last space leaves it there. With white space
    // alone it stays 0 and the result is empty.
    if (!c || !is_white_space(*c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_scalar(text, pos);
    ++count;
  }
  return count;
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Stops between characters, so well-formed text is never cut inside a sequence.
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) next_scalar(text, pos);
  return text.substr(0, pos);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = 0;
    std::size_t bad = 1;
    const std::size_t length = sequence_length(bytes, pos, c, bad);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

// Not reversible: paths that differ only in ill-formed bytes can give the same text.
std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace bc::core::engine
