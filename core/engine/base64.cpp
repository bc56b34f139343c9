#include "core/engine/base64.hpp"

#include <sodium.h>

#include <optional>

namespace bc::core::engine {

namespace {

int sodium_variant(Base64Variant variant) {
  switch (variant) {
    case Base64Variant::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::standard_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::url_safe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::url_safe_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const int v = sodium_variant(variant);
  const std::size_t capacity = sodium_base64_encoded_len(bytes.size(), v);  // includes the NUL
  std::string out(capacity, '\0');
  sodium_bin2base64(out.data(), capacity, bytes.data(), bytes.size(), v);
  out.resize(capacity - 1);
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       variant);
}

namespace {

constexpr std::string_view kSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool padded(Base64Variant variant) {
  return variant == Base64Variant::standard || variant == Base64Variant::url_safe;
}

// The 6-bit value of a symbol of the variant's alphabet; none for any other byte (libsodium's own
// decoder would take every byte from 0x80 up as a symbol, so the alphabet is held here).
std::optional<std::uint8_t> symbol_value(char c, Base64Variant variant) {
  if (const auto at = kSymbols.find(c); at != std::string_view::npos) {
    return static_cast<std::uint8_t>(at);
  }
  const bool url =
      variant == Base64Variant::url_safe || variant == Base64Variant::url_safe_unpadded;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return std::nullopt;
}

std::unexpected<EngineError> symbol_fault(std::string_view tmpl, char c, std::size_t offset) {
  return fail(EngineError::from_library(format_template(
      tmpl, {std::to_string(static_cast<unsigned char>(c)), std::to_string(offset)})));
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant) {
  // Padding is the run of '=' that ends the text; a '=' anywhere else is a byte outside the
  // alphabet, and so is one in the first two places of a group of four, where none can go.
  const std::size_t body =
      text.find_last_not_of('=') == std::string_view::npos ? 0 : text.find_last_not_of('=') + 1;
  std::vector<std::uint8_t> values;
  values.reserve(body);
  for (std::size_t i = 0; i < body; ++i) {
    const auto v = symbol_value(text[i], variant);
    if (!v) return symbol_fault(kBase64InvalidSymbol, text[i], i);
    values.push_back(*v);
  }
  for (std::size_t i = body; i < text.size(); ++i) {
    if (i % 4 < 2) return symbol_fault(kBase64InvalidSymbol, text[i], i);
  }
  const std::size_t pads = text.size() - body;
  const std::size_t rest = body % 4;
  if (rest == 1) {
    return fail(
        EngineError::from_library(format_template(kBase64InvalidLength, {std::to_string(body)})));
  }
  const std::size_t wanted = padded(variant) && rest != 0 ? 4 - rest : 0;
  if (pads != wanted) return fail(EngineError::from_library(std::string(kBase64InvalidPadding)));
  // The bits of the last symbol past the last whole byte must be zero: anything else is an
  // encoding no writer makes.
  if (rest != 0) {
    const std::uint8_t spare = rest == 2 ? 0x0F : 0x03;
    if ((values.back() & spare) != 0) {
      return symbol_fault(kBase64InvalidLastSymbol, text[body - 1], body - 1);
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const std::uint8_t v : values) {
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
    }
  }
  return out;
}

}  // namespace bc::core::engine
