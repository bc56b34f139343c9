/*
 * Checks the generic JSON form of an offer in both directions. The first test compares the written
 * text exactly, then reads the value back and writes it again. The second runs a table of texts
 * through the decoder and the reader, covering object and array forms, optional members, ranges
 * and lengths, and then looks at the values that absent, null and repeated members leave behind.
 */
#include "core/signal/offer.hpp"

#include <gtest/gtest.h>

namespace bc::core::signal {
namespace {

using engine::Json;

// On bad text this records a failure and returns a null value, so the caller can go on without
// touching an absent result.
Json parse(std::string_view text) {
  auto value = engine::parse_json_last_key_wins(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

TEST(OfferJsonTest, GenericFormListsMembersInByteOrder) {
  Offer offer;
  offer.request_id = "r";
  offer.name = "n";
  // The largest 64-bit value, 2^64 - 1, would lose digits if it passed through a double on the
  // way.
  offer.size = 18446744073709551615ull;
  offer.file_count = 2;
  offer.ticket = "t";
  EXPECT_EQ(engine::write_json_sorted(offer_to_json_value(offer)),
            R"({"file_count":2,"is_folder":false,"name":"n","request_id":"r",)"
            R"("size":18446744073709551615,"ticket":"t"})");
  // The text above has no note or package key because both were unset; from here both are present,
  // and the summary's unset voice_name must still be left out.
  offer.note = "tab\there";
  offer.package =
      packages::PackageSummary{"0123456789abcdef0123456789abcdef", 5, "T", 1, "pn", std::nullopt};
  EXPECT_EQ(engine::write_json_sorted(offer_to_json_value(offer)),
            R"({"file_count":2,"is_folder":false,"name":"n","note":"tab\there",)"
            R"("package":{"created_at":5,"id":"0123456789abcdef0123456789abcdef",)"
            R"("item_count":1,"note":"pn","title":"T"},"request_id":"r",)"
            R"("size":18446744073709551615,"ticket":"t"})");
  // Read back, it is the same offer.
  auto read = read_offer_json(offer_to_json_value(offer));
  ASSERT_TRUE(read.has_value()) << read.error().full_text();
  // Compares the JSON forms, so a member that was lost or changed in reading shows up as a
  // difference.
  EXPECT_EQ(offer_to_json_value(*read), offer_to_json_value(offer));
}

TEST(OfferJsonTest, ReadingCases) {
  // Has no braces and no request_id, so a case can add members before or after it.
  const std::string base = R"("name":"n","size":1,"file_count":1,"is_folder":true,"ticket":"t")";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  // Values sit at the edges where they can: 4294967296 is the first count too large for 32 bits,
  // and arrays of 5 and 9 elements lie just outside the allowed 6 to 8.
  const std::vector<Case> cases = {
      {"{" + base + "}", std::nullopt},  // request_id missing: empty
      {R"({"request_id":"r",)" + base + R"(,"note":null,"package":null})", std::nullopt},
      {R"({"extra":{"deep":[1,{}]},)" + base + "}", std::nullopt},
      {R"({"request_id":null,)" + base + "}", "invalid type: null, expected a string"},
      {R"({"name":"n","size":1,"is_folder":true,"ticket":"t"})", "missing field `file_count`"},
      {R"({"size":1,"file_count":1,"is_folder":true})", "missing field `name`"},
      {R"({"name":"n","size":1,"file_count":4294967296,"is_folder":true,"ticket":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","size":-1,"file_count":1,"is_folder":true,"ticket":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","size":1.5,"file_count":1,"is_folder":true,"ticket":"t"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":1,"ticket":"t"})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["r","n",1,1,false,"t"])", std::nullopt},
      {R"(["r","n",1,1,false,"t","note",{"id":"i","created_at":1,"title":"x","item_count":0}])",
       std::nullopt},
      {"[]", "invalid length 1, expected struct Offer with 8 elements"},
      {R"(["r","n",1,1,false])", "invalid length 5, expected struct Offer with 8 elements"},
      {R"(["r","n",1,1,false,"t",null,null,9])",
       "invalid length 9, expected struct Offer with 8 elements"},
      {R"("offer")", "invalid type: string, expected struct Offer"},
      {"{" + base + R"(,"package":{"id":"i","created_at":1,"title":"x"}})",
       "missing field `item_count`"},
      {"{" + base + R"(,"package":["i",1,"x",0]})", std::nullopt},
      {"{" + base + R"(,"package":7})",
       "invalid type: integer `7`, expected struct PackageSummary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto offer = read_offer_json(parse(c.text));
    // The error text tells which cases must be refused and appears in the failure message; it is
    // not compared.
    if (c.error) {
      // The refusal's wording is checked with the reader's own tests; here only that it refuses.
      EXPECT_FALSE(offer.has_value()) << "expected a refusal like: " << *c.error;
    } else {
      EXPECT_TRUE(offer.has_value()) << offer.error().full_text();
    }
  }
  // Explicit nulls must leave the optional members unset, and the missing request_id must read as
  // empty.
  auto offer = read_offer_json(parse("{" + base + R"(,"note":null,"package":null})"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->request_id, "");
  EXPECT_FALSE(offer->note.has_value());
  EXPECT_FALSE(offer->package.has_value());
  // A key repeated in the decoded answer was resolved by the decoder: the last one counts.
  offer = read_offer_json(parse(R"({"name":"first",)" + base + "}"));
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->name, "n");
}

}  // namespace
}  // namespace bc::core::signal
