/*
 * Converts pairing records to prefixed text and back, generates the secret they carry, settles
 * which reference identifies a peer, and draws text as a QR image. The showing side formats a
 * record and passes the resulting text to the renderer; the scanning side parses that text and,
 * after the exchange, picks the peer's reference. Parsing goes from prefix to base64, JSON, fields
 * and version, each stage working on the previous one's output. The functions share no mutable
 * state, and expected failures travel back as Result values.
 */
#include "core/pairing/pairing_code.hpp"

#include <qrencode.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/addressing/address_code.hpp"
#include "core/engine/base64.hpp"
#include "core/engine/hex.hpp"
#include "core/engine/json.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::pairing {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

constexpr std::string_view kNotAPairingCode =
    "that isn't a Brindlecove pairing code (expected qzpair1:\u2026)";
constexpr std::string_view kDamaged = "damaged pairing code";
constexpr std::string_view kNewerVersion = "this pairing code needs a newer Brindlecove";
constexpr std::string_view kNoQr = "could not build a QR code";

// The range is checked on the 64-bit value before narrowing. A bare cast would turn 257 into 1,
// and the record would then pass as the supported version.
Result<std::uint8_t> read_version(const engine::Json& value) {
  auto wide = engine::json_as_u64(value, "field \"v\"");
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide > 255) return fail("field \"v\" is out of range");
  return static_cast<std::uint8_t>(*wide);
}

// Reads both accepted shapes, stopping at the first field that fails. It takes any version from 0
// to 255, because the caller decides which one is supported. In array form the length test comes
// first, so the four index accesses stay in bounds: [1,"n","a"] fails there rather than at
// value[3].
Result<QrPayload> read_payload(const engine::Json& value) {
  QrPayload out;
  if (value.is_array()) {
    if (value.size() != 4) return fail("expected an array of 4 values");
    auto v = read_version(value[0]);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = engine::json_as_string(value[1], "item 1");
    if (!n) return std::unexpected(std::move(n.error()));
    auto a = engine::json_as_string(value[2], "item 2");
    if (!a) return std::unexpected(std::move(a.error()));
    auto k = engine::json_as_string(value[3], "item 3");
    if (!k) return std::unexpected(std::move(k.error()));
    return QrPayload{*v, std::move(*n), std::move(*a), std::move(*k)};
  }
  if (!value.is_object()) return fail("expected a JSON object");
  auto v_member = engine::json_member(value, "v");
  if (!v_member) return std::unexpected(std::move(v_member.error()));
  auto v = read_version(**v_member);
  if (!v) return std::unexpected(std::move(v.error()));
  auto n = engine::json_string(value, "n");
  if (!n) return std::unexpected(std::move(n.error()));
  auto a = engine::json_string(value, "a");
  if (!a) return std::unexpected(std::move(a.error()));
  auto k = engine::json_string(value, "k");
  if (!k) return std::unexpected(std::move(k.error()));
  return QrPayload{*v, std::move(*n), std::move(*a), std::move(*k)};
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> format_pairing_code(const QrPayload& payload) {
  // An insertion-ordered object keeps the members as v, n, a, k; a key-sorting one would write a,
  // k, n, v and change the code's text.
  engine::OrderedJson record;
  record["v"] = payload.v;
  record["n"] = payload.n;
  record["a"] = payload.a;
  record["k"] = payload.k;
  const std::string json = engine::write_json(record);
  return std::string(kPairingCodePrefix) +
         engine::base64_encode(json, engine::Base64Variant::url_safe_unpadded);
}

Result<QrPayload> parse_pairing_code(std::string_view text) {
  const std::string_view trimmed = engine::trim_white_space(text);
  if (trimmed.size() < kPairingCodePrefix.size() || !trimmed.starts_with(kPairingCodePrefix)) {
    return fail(kNotAPairingCode);
  }
  auto bytes = engine::base64_decode(trimmed.substr(kPairingCodePrefix.size()),
                                     engine::Base64Variant::url_safe_unpadded);
  if (!bytes) return fail(EngineError::wrap(kDamaged, std::move(bytes.error())));
  if (bytes->empty()) return fail(EngineError::wrap(kDamaged, EngineError::message("no data")));
  auto value = engine::parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return fail(EngineError::wrap(kDamaged, std::move(value.error())));
  auto payload = read_payload(*value);
  if (!payload) return fail(EngineError::wrap(kDamaged, std::move(payload.error())));
  // Comes after the fields have been read, so a record with version 2 but no "k" is reported as
  // damaged, not as newer. Version 0 also lands here, since the test is for anything other than 1.
  if (payload->v != 1) return fail(kNewerVersion);
  return payload;
}

std::string new_pairing_secret() {
  std::array<std::uint8_t, 10> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string secret = engine::hex_encode(raw);
  sodium_memzero(raw.data(), raw.size());
  return secret;
}

std::string pick_device_reference(std::string_view peer_reference,
                                  std::string_view remote_device_id) {
  auto parsed = addressing::parse_peer_address(peer_reference);
  if (parsed && parsed->id.to_hex() == remote_device_id) {
    return std::string(engine::trim_white_space(peer_reference));
  }
  return std::string(remote_device_id);
}

Result<std::string> render_qr_svg(std::string_view text) {
  // The copy supplies the terminating NUL that the C string encoder needs and a string_view does
  // not promise.
  const std::string data(text);
  QRcode* raw = nullptr;
  errno = 0;
  if (data.empty()) {
    // The string encoders refuse empty input, but the empty text has a symbol: version 1 with no
    // segment, only the terminator and the padding.
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(1, QR_ECLEVEL_M),
                                                            QRinput_free);
    if (input) raw = QRcode_encodeInput(input.get());
  } else if (data.find('\0') == std::string::npos) {
    // Mixed segments (numeric, alphanumeric, byte) wherever they shorten the stream.
    raw = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // The string encoder stops at a NUL byte: such a text goes as bytes alone.
    raw = QRcode_encodeData(static_cast<int>(data.size()),
                            reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  }
  if (raw == nullptr) {
    // errno was zeroed before encoding, so a nonzero value here does not predate this call. It is
    // saved before the message is built, as later calls could overwrite it; zero falls back to
    // EINVAL.
    const int error = errno;
    return fail(EngineError::wrap(
        kNoQr, EngineError::message(error == ERANGE ? "the text is too long for a QR code"
                                                    : std::strerror(error ? error : EINVAL))));
  }
  const std::unique_ptr<QRcode, QrFree> code(raw);
  const int n = code->width;
  const int modules = n + 8;
  // Rounds the pixels per module up so the image is at least 280 wide. A 21-module symbol has 29
  // modules with its margins, so m is (280 + 28) / 29 = 10 and the side 290.
  const int m = std::max(1, (280 + modules - 1) / modules);
  const std::string w = std::to_string(modules * m);
  const std::string ms = std::to_string(m);

  std::string svg;
  svg.reserve(static_cast<std::size_t>(n) * n * 12 + 400);
  svg += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w + "\" height=\"" +
         w + "\" viewBox=\"0 0 " + w + " " + w + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + w + "\" fill=\"#ffffff\"/>";
  svg += "<path fill=\"#0b1020\" d=\"";
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      // Only the lowest bit of a libqrencode module byte tells dark from light; the others
      // describe its role and must be masked off.
      if ((code->data[row * n + column] & 1) == 0) continue;
      const std::string x = std::to_string((column + 4) * m);
      const std::string y = std::to_string((row + 4) * m);
      svg += "M" + x + " " + y + "h" + ms + "v" + ms + "H" + x + "V" + y;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace bc::core::pairing
