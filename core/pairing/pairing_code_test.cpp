/*
 * Checks the pairing code text format, the secrets, the choice of device reference and the QR
 * image. The parser tests build codes from raw JSON with a helper that bypasses
 * format_pairing_code, so malformed records can be fed in as well. The image tests turn the SVG
 * text back into a set of dark modules and check that grid against the QR standard's fixed
 * patterns, format bits and, for the empty text, its data codewords.
 */
#include "core/pairing/pairing_code.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/base64.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::pairing {
namespace {

std::string code_of_json(std::string_view json) {
  return "qzpair1:" + engine::base64_encode(json, engine::Base64Variant::url_safe_unpadded);
}

std::string error_of(std::string_view text) {
  auto parsed = parse_pairing_code(text);
  EXPECT_FALSE(parsed.has_value()) << text;
  // On an unexpected success the empty string stands in for the message, because reading error()
  // from a result that holds a value is undefined behaviour; the EXPECT_FALSE has already recorded
  // the failure.
  return parsed ? std::string() : std::string(parsed.error().message());
}

TEST(PairingCodeTest, WritesTheCompactRecordAndReadsItBack) {
  const QrPayload payload{1, "Küche \"PC\"", "qzaddrXYZ", "0123456789abcdef0123"};
  auto code = format_pairing_code(payload);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, code_of_json(
                       R"({"v":1,"n":"Küche \"PC\"","a":"qzaddrXYZ","k":"0123456789abcdef0123"})"));
  EXPECT_EQ(code->find('='), std::string::npos);
  for (const std::string& pasted : {*code, " \t" + *code + "\r\n", "\u3000" + *code + "\u00a0"}) {
    auto back = parse_pairing_code(pasted);
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->v, 1);
    EXPECT_EQ(back->n, payload.n);
    EXPECT_EQ(back->a, payload.a);
    EXPECT_EQ(back->k, payload.k);
  }
}

TEST(PairingCodeTest, ReaderRefusesEachMalformedCodeWithItsMessage) {
  const std::string not_code = "that isn't a Brindlecove pairing code (expected qzpair1:\u2026)";
  const std::string damaged = "damaged pairing code";
  const std::string newer = "this pairing code needs a newer Brindlecove";
  const std::string good = R"({"v":1,"n":"n","a":"a","k":"k"})";
  const std::string good_code = code_of_json(good);
  // substr(8) drops the eight-byte prefix, so the first two altered codes differ from a good one
  // only in letter case or the missing colon. The last two rows are well formed but carry versions
  // 2 and 0: the reader gets through the fields and only then refuses the version. Only the outer
  // message is compared, so a row does not show which stage refused it.
  const std::pair<std::string, std::string> cases[] = {
      {"", not_code},
      {"qzpair1", not_code},
      {"QZPAIR1:" + good_code.substr(8), not_code},
      {"qzpair1" + good_code.substr(8), not_code},
      {"qzpair1:", damaged},
      {good_code + "=", damaged},
      {good_code.substr(0, 20) + "\n" + good_code.substr(20), damaged},
      {good_code + "A", damaged},  // one lone character
      {"qzpair1:+/", damaged},     // the standard alphabet
      {"qzpair1:AB", damaged},     // unused low bits not zero
      {code_of_json("not json"), damaged},
      {code_of_json(good + "x"), damaged},
      {code_of_json(R"({"v":256,"n":"n","a":"a","k":"k"})"), damaged},
      {code_of_json(R"({"v":1.0,"n":"n","a":"a","k":"k"})"), damaged},
      {code_of_json(R"({"v":-1,"n":"n","a":"a","k":"k"})"), damaged},
      {code_of_json(R"({"v":1,"n":"n","a":"a","k":"k","k":"j"})"), damaged},
      {code_of_json(R"({"v":1,"n":"n","a":"a"})"), damaged},
      {code_of_json(R"({"v":1,"n":null,"a":"a","k":"k"})"), damaged},
      {code_of_json(R"([1,"n","a"])"), damaged},
      {code_of_json(std::string("{\"v\":1,\"n\":\"\xff\",\"a\":\"a\",\"k\":\"k\"}")), damaged},
      {code_of_json(R"({"v":2,"n":"n","a":"a","k":"k"})"), newer},
      {code_of_json(R"({"v":0,"n":"n","a":"a","k":"k"})"), newer},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
}

TEST(PairingCodeTest, ReaderAcceptsOtherOrdersExtraMembersAndTheArrayForm) {
  // Only members the reader asks for must be unique: "x" may appear twice, and so may "y" inside
  // it, while a second "k" is refused in the test above.
  for (const char* json : {R"({"k":"k","x":[1,2],"a":"a","n":"n","v":1})",
                           R"({"k":"k","x":{"y":1,"y":2},"a":"a","n":"n","v":1,"x":3})",
                           R"( ["1" , "n", "a", "k"] )", R"([1,"n","a","k"])"}) {
    auto parsed = parse_pairing_code(code_of_json(json));
    if (std::string_view(json).find("\"1\"") != std::string_view::npos) {
      EXPECT_FALSE(parsed) << json;  // a version written as text is not an integer
      continue;
    }
    ASSERT_TRUE(parsed) << json << ": " << parsed.error().full_text();
    EXPECT_EQ(parsed->n, "n");
    EXPECT_EQ(parsed->k, "k");
  }
  // The parser checks that the texts are present, not what they contain, so empty ones pass, even
  // an empty address.
  auto empty_texts = parse_pairing_code(code_of_json(R"({"v":1,"n":"","a":"","k":""})"));
  ASSERT_TRUE(empty_texts);
  EXPECT_EQ(empty_texts->a, "");
}

TEST(PairingCodeTest, SecretsAreTwentyFreshHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string secret = new_pairing_secret();
    ASSERT_EQ(secret.size(), 20u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    seen.insert(secret);
  }
  // Fifty draws of 80 random bits make 1225 pairs, so a repeat by chance is practically
  // impossible, and a smaller set points to a generator that is not random.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PairingCodeTest, DeviceReferenceIsThePeersOwnCodeOnlyWhenItNamesTheProvenDevice) {
  const auto own = testing::key_code(1);
  const auto own_id = testing::key_hex(1);
  const auto other = testing::key_code(2);
  EXPECT_EQ(pick_device_reference("  " + own + "\n", own_id), own);
  EXPECT_EQ(pick_device_reference(own_id, own_id), own_id);
  EXPECT_EQ(pick_device_reference(other, own_id), own_id);
  EXPECT_EQ(pick_device_reference("hello", own_id), own_id);
  EXPECT_EQ(pick_device_reference("", own_id), own_id);
}

// The dark modules of a rendered SVG, as (row, column) of the symbol.
struct Drawn {
  int side = 0;  // image side in pixels
  int m = 0;     // module size
  std::set<std::pair<int, int>> dark;
  bool at(int row, int column) const { return dark.contains({row, column}); }
};

Drawn read_svg(const std::string& svg) {
  Drawn out;
  std::smatch size;
  EXPECT_TRUE(std::regex_search(svg, size, std::regex(R"re(width="(\d+)")re")));
  out.side = std::stoi(size[1]);
  const std::regex square(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), m = std::stoi((*it)[3]);
    out.m = m;
    EXPECT_EQ((*it)[4], (*it)[3]);
    EXPECT_EQ(std::stoi((*it)[5]), x);
    EXPECT_EQ(std::stoi((*it)[6]), y);
    // Undoes the drawing arithmetic: with m = 10, M50 40 gives row 40 / 10 - 4 = 0 and column 50 /
    // 10 - 4 = 1.
    out.dark.insert({y / m - 4, x / m - 4});
  }
  return out;
}

// The 15-bit format information word of error-correction level M with `mask`.
int level_m_format_word(int mask) {
  const int data = (0b00 << 3) | mask;
  int rem = data << 10;
  for (int bit = 14; bit >= 10; --bit) {
    // Long division over GF(2): whenever the leading bit is set, the generator is lined up under
    // it and XORed in, which in the end leaves a 10-bit remainder. For mask 1, rem starts as 0x400
    // and becomes 0x137, so the word is 0x537 before the final XOR and 0x5125 after it.
    if (rem & (1 << bit)) rem ^= 0b10100110111 << (bit - 10);
  }
  return ((data << 10) | rem) ^ 0b101010000010010;
}

// The format information words that carry error-correction level M (any mask).
std::set<int> level_m_format_words() {
  std::set<int> out;
  for (int mask = 0; mask < 8; ++mask) out.insert(level_m_format_word(mask));
  return out;
}

// The modules of the format information beside the top-left finder, most significant bit first.
std::vector<std::pair<int, int>> format_cells() {
  // Column 6 and row 6 are skipped because the timing patterns run there. That leaves 6 + 3 + 6 =
  // 15 cells, one per bit of the word.
  std::vector<std::pair<int, int>> cells;
  for (int c = 0; c <= 5; ++c) cells.push_back({8, c});
  cells.push_back({8, 7});
  cells.push_back({8, 8});
  cells.push_back({7, 8});
  for (int r = 5; r >= 0; --r) cells.push_back({r, 8});
  return cells;
}

TEST(PairingCodeTest, QrImageIsTheExactDocumentOfALevelMSymbol) {
  auto svg = render_qr_svg("HELLO");
  ASSERT_TRUE(svg) << svg.error().full_text();
  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
      "version=\"1.1\" width=\"290\" height=\"290\" viewBox=\"0 0 290 290\" "
      "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"290\" height=\"290\" "
      "fill=\"#ffffff\"/><path fill=\"#0b1020\" d=\"M40 40h10v10H40V40M50 40h10v10H50V40";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_TRUE(svg->ends_with("\"/></svg>"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);

  const Drawn drawn = read_svg(*svg);
  EXPECT_EQ(drawn.side, 290);
  EXPECT_EQ(drawn.m, 10);
  const int n = 21;
  // Finder patterns in three corners: a dark ring, a light ring, a dark 3×3 core.
  for (const auto& [r0, c0] : {std::pair{0, 0}, {0, n - 7}, {n - 7, 0}}) {
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 7; ++c) {
        const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        EXPECT_EQ(drawn.at(r0 + r, c0 + c), ring || core) << r0 + r << "," << c0 + c;
      }
    }
  }
  for (int i = 8; i < n - 8; ++i) {
    EXPECT_EQ(drawn.at(6, i), i % 2 == 0);  // timing patterns
    EXPECT_EQ(drawn.at(i, 6), i % 2 == 0);
  }
  // Format information beside the top-left finder, read in both orders: level M.
  const auto cells = format_cells();
  // The first cell is taken as the highest bit in one reading and as the lowest in the other, so
  // the check does not depend on the bit order.
  int forward = 0, backward = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int bit = drawn.at(cells[i].first, cells[i].second) ? 1 : 0;
    forward = (forward << 1) | bit;
    backward |= bit << i;
  }
  const auto words = level_m_format_words();
  EXPECT_TRUE(words.contains(forward) || words.contains(backward)) << forward << " " << backward;
}

// The data codewords of a version-1 level-M symbol (16 of its 26), read back from the drawing:
// the mask from the format information, then the modules outside the function patterns in the
// standard's zigzag order, unmasked.
std::vector<int> version_one_data_codewords(const Drawn& drawn) {
  constexpr int n = 21;
  int word = 0;
  for (const auto& [r, c] : format_cells()) word = (word << 1) | (drawn.at(r, c) ? 1 : 0);
  int mask = -1;
  // If no word matches, mask stays -1: the expectation below fails without stopping the test, and
  // the default formula keeps the rest running on meaningless bits.
  for (int candidate = 0; candidate < 8; ++candidate) {
    if (level_m_format_word(candidate) == word) mask = candidate;
  }
  EXPECT_GE(mask, 0) << "no level-M format word: " << word;
  const auto masked = [mask](int r, int c) {
    switch (mask) {
      case 0:
        return (r + c) % 2 == 0;
      case 1:
        return r % 2 == 0;
      case 2:
        return c % 3 == 0;
      case 3:
        return (r + c) % 3 == 0;
      case 4:
        return (r / 2 + c / 3) % 2 == 0;
      case 5:
        return (r * c) % 2 + (r * c) % 3 == 0;
      case 6:
        return ((r * c) % 2 + (r * c) % 3) % 2 == 0;
      default:
        return ((r + c) % 2 + (r * c) % 3) % 2 == 0;
    }
  };
  const auto function_module = [](int r, int c) {
    // Marks finders, separators, format areas and timing lines. Version 1 has no alignment
    // pattern, so 441 - 81 - 72 - 72 - 8 = 208 modules remain, exactly 26 codewords of 8 bits.
    return (r < 9 && c < 9) || (r < 9 && c >= n - 8) || (r >= n - 8 && c < 9) || r == 6 || c == 6;
  };
  std::vector<int> bits;
  bool up = true;
  for (int column = n - 1; column > 0; column -= 2) {
    // Column 6 belongs to the vertical timing pattern, so the two-wide strips step over it: they
    // start at columns 20, 18 and so on down to 8, then 5, 3 and 1.
    if (column == 6) --column;
    for (int i = 0; i < n; ++i) {
      const int r = up ? n - 1 - i : i;
      for (const int c : {column, column - 1}) {
        if (!function_module(r, c))
          bits.push_back((drawn.at(r, c) ? 1 : 0) ^ (masked(r, c) ? 1 : 0));
      }
    }
    up = !up;
  }
  std::vector<int> codewords;
  // The first 16 codewords are data and the other 10 error correction; a version-1 symbol has a
  // single block, so nothing is interleaved.
  for (std::size_t i = 0; i + 8 <= bits.size() && codewords.size() < 16; i += 8) {
    int byte = 0;
    for (std::size_t b = 0; b < 8; ++b) byte = (byte << 1) | bits[i + b];
    codewords.push_back(byte);
  }
  return codewords;
}

TEST(PairingCodeTest, TheEmptyTextIsAVersionOneSymbolWithNothingButPadding) {
  auto svg = render_qr_svg("");
  ASSERT_TRUE(svg) << svg.error().full_text();
  const Drawn drawn = read_svg(*svg);
  EXPECT_EQ(drawn.side, 290);
  EXPECT_EQ(drawn.m, 10);
  EXPECT_EQ(drawn.at(0, 0), true);
  // The terminator (and the bits that fill its byte), then the pad codewords in turn.
  std::vector<int> expected = {0x00};
  while (expected.size() < 16) expected.push_back(expected.size() % 2 == 1 ? 0xEC : 0x11);
  // Four zero bits end the stream and four more fill the byte, giving 0x00. Fifteen pads follow,
  // alternating from 0xEC at index 1, so the last one, at index 15, is 0xEC too.
  EXPECT_EQ(version_one_data_codewords(drawn), expected);
}

TEST(PairingCodeTest, QrImageGrowsWithTheTextAndFailsPastTheLargestVersion) {
  auto pairing = render_qr_svg("qzpair1:" + std::string(180, 'a'));
  ASSERT_TRUE(pairing);
  const Drawn drawn = read_svg(*pairing);
  EXPECT_GE(drawn.side, 280);
  EXPECT_EQ(drawn.side % drawn.m, 0);
  // The explicit length keeps the NUL and the "b" after it in the string, which sends the text
  // down the byte-only path.
  auto with_nul = render_qr_svg(std::string("a\0b", 3));
  EXPECT_TRUE(with_nul);
  // At level M the largest version holds 2331 bytes, and lower-case letters can only be encoded as
  // bytes, so 2400 of them cannot fit.
  auto too_long = render_qr_svg(std::string(2400, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "could not build a QR code");
}

}  // namespace
}  // namespace bc::core::pairing
