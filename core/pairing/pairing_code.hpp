// Pairing codes, their secrets, the device reference a new peer is stored under, and QR images.
//
// A pairing code is "qzpair1:" followed by the unpadded base64url encoding of the compact JSON
// record {"v":1,"n":<name>,"a":<address code>,"k":<secret>} (members in that order, no white
// space, non-ASCII text as its UTF-8 bytes).
//
// parse_pairing_code, in order (so a text that fails an early step is never looked at further):
//   1. trims Unicode white space around the text (nothing inside is removed);
//   2. the first 8 bytes must be exactly "qzpair1:", else
//      "that isn't a Brindlecove pairing code (expected qzpair1:…)";
//   3. the rest must be strict unpadded base64url (no '=', no white space, no lone last
//      character, zero unused bits), else "damaged pairing code" around the decoder's error;
//   4. the bytes must be one JSON value: an object with "v" (integer 0..255) and the texts "n",
//      "a", "k" (other members skipped, a repeated or missing one refused), or the array of those
//      four values in that order; else "damaged pairing code" around the reader's error;
//   5. "v" other than 1 is "this pairing code needs a newer Brindlecove".
// The texts are returned as they stand; the scanning side checks the address itself.
//
// new_pairing_secret: 10 bytes of the secure generator as 20 lower-case hex digits; the raw bytes
// are wiped before they are released.
//
// pick_device_reference: the peer's own reference (trimmed) when it reads as an address code or
// device id naming exactly the device the connection proved, else that proven id. A peer can thus
// never be stored under an id other than its own.
//
// render_qr_svg: the text's UTF-8 bytes as a level-M QR code (smallest version, segments and mask
// chosen by libqrencode) drawn as one self-contained SVG document: a 4-module quiet zone, module
// size ceil(280 / (N + 8)) pixels, a white background and one dark path of one square per dark
// module, row by row. The empty text is a version-1 symbol without segments. Fails with "could
// not build a QR code" when no version holds the text.
//
// Thread: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::pairing {

using engine::Result;

inline constexpr std::string_view kPairingCodePrefix = "qzpair1:";

struct QrPayload {
  std::uint8_t v = 1;
  std::string n;  // the showing device's name
  std::string a;  // its address code
  std::string k;  // the secret of the code on show
};

Result<std::string> format_pairing_code(const QrPayload& payload);
Result<QrPayload> parse_pairing_code(std::string_view text);

std::string new_pairing_secret();

std::string pick_device_reference(std::string_view peer_reference,
                                  std::string_view remote_device_id);

Result<std::string> render_qr_svg(std::string_view text);

}  // namespace bc::core::pairing
