#include "core/engine/base64.hpp"

#include <sodium.h>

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

// libsodium's decoder takes any byte from 0x80 up as the alphabet's last symbol, so the text is
// held to the variant's exact alphabet (and '=' where it pads) first.
bool in_alphabet(char c, Base64Variant variant) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (variant) {
    case Base64Variant::standard:
      return c == '+' || c == '/' || c == '=';
    case Base64Variant::standard_unpadded:
      return c == '+' || c == '/';
    case Base64Variant::url_safe:
      return c == '-' || c == '_' || c == '=';
    case Base64Variant::url_safe_unpadded:
      return c == '-' || c == '_';
  }
  return false;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant) {
  for (char c : text) {
    if (!in_alphabet(c, variant)) return fail("invalid base64");
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No ignore set and no end pointer: libsodium then refuses anything but the exact encoding
  // (with an end pointer it would stop at the first '=' and report success).
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_variant(variant)) != 0) {
    return fail("invalid base64");
  }
  out.resize(length);
  return out;
}

}  // namespace bc::core::engine
