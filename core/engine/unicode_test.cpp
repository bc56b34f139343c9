/*
 * Checks the UTF-8 helpers against tables of literal bytes and code points. The cases sit at the
 * edges of the encoding: first and last values of a length, overlong forms, surrogates and
 * truncated sequences. Functions that share the decoder are run on the same input where they must
 * agree.
 */
#include "core/engine/unicode.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

TEST(UnicodeTest, TrimsEveryWhiteSpaceCharacter) {
  // The run U+2000 to U+200A is sampled at both ends and in the middle.
  const char* spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",
                          "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* s : spaces) {
    SCOPED_TRACE(s);
    // The inner space must survive, which shows that only the ends are trimmed.
    const std::string text = std::string(s) + "a b" + s;
    EXPECT_EQ(trim_white_space(text), "a b");
    EXPECT_EQ(trim_white_space_start(text), std::string("a b") + s);
    EXPECT_EQ(trim_white_space_end(text), std::string(s) + "a b");
  }
  // Not White_Space: zero-width space, byte order mark, NUL.
  using namespace std::string_view_literals;
  // The sv suffix keeps the length, so the NUL case is one byte long; as a plain C string it would
  // be empty and test nothing.
  for (const auto s : {"\u200B"sv, "\uFEFF"sv, "\0"sv}) {
    EXPECT_EQ(trim_white_space(s), s);
  }
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
}

TEST(UnicodeTest, CountsScalarsNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  // Nine bytes, of two, three and four per character.
  EXPECT_EQ(count_scalars("\u00E9\u4E2D\U0001F600"), 3u);
  EXPECT_EQ(first_scalars("\u00E9\u4E2D\U0001F600", 2), "\u00E9\u4E2D");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
}

TEST(UnicodeTest, ValidatesUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // to_scalars must refuse exactly what is_valid_utf8 refuses.
    EXPECT_EQ(to_scalars(c.bytes).has_value(), c.valid);
  }
}

TEST(UnicodeTest, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Literals such as "a\xFF" "b" are split because a hex escape would take the following letter as
  // another digit.
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82"
       "a",
       fffd + "a"},
      {"\xC0\xAF", fffd + fffd},             // C0 never starts a sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate: ED then two lone continuations
      {"\xF0\x9F\x98", fffd},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
  EXPECT_EQ(path_to_text(std::filesystem::path("/tmp/a\xFF")), "/tmp/a" + fffd);
}

TEST(UnicodeTest, AppendUtf8RoundTrips) {
  // U+07FF and U+0800, and U+FFFF and U+10000, are the neighbours where the encoded length grows.
  for (char32_t c :
       {U'\0', U'a', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, c);
    std::size_t pos = 0;
    EXPECT_EQ(next_scalar(text, pos), c);
    // Nothing may be left over: one call writes exactly one sequence.
    EXPECT_EQ(pos, text.size());
  }
}

}  // namespace
}  // namespace bc::core::engine
