/*
 * Checks offers written and read in both JSON forms, comparing exact text on the way out and
 * trying samples on the way in. Samples reach the reader by two roads: as bytes through the strict
 * parser, where a repeated known key fails, or through a decoder that lets the last key win.
 * Refusals on the byte road are matched by a part of their message, those on the decoded road only
 * by the fact that they fail.
 */
#include "core/offers/offer.hpp"

#include <gtest/gtest.h>

namespace bc::core::offers {
namespace {

// Leaves `note` and `package` unset, so a test starts from the shortest form and adds the optional
// members itself.
Offer plain_offer() {
  Offer offer;
  offer.request_id = "ffeeddccbbaa99887766554433221100";
  offer.name = "photo.jpg";
  offer.size = 1234;
  offer.file_count = 1;
  offer.is_folder = false;
  offer.ticket = "blob1abc";
  return offer;
}

// Writes the offer without and then with its optional members, and reads the longer one back by
// both roads.
TEST(OfferJson, CompactAndGenericLayouts) {
  Offer offer = plain_offer();
  EXPECT_EQ(write_offer_json(offer),
            R"({"request_id":"ffeeddccbbaa99887766554433221100","name":"photo.jpg","size":1234,)"
            R"("file_count":1,"is_folder":false,"ticket":"blob1abc"})");
  // Here the keys come sorted, so `file_count` leads and `request_id` falls behind `name`, while
  // the compact text above keeps the record order.
  EXPECT_EQ(engine::write_json_sorted(offer_to_json_value(offer)),
            R"({"file_count":1,"is_folder":false,"name":"photo.jpg",)"
            R"("request_id":"ffeeddccbbaa99887766554433221100","size":1234,"ticket":"blob1abc"})");

  offer.is_folder = true;
  offer.note = "n";
  // The last two values are the summary's `note` and `voice_name`. With the second unset, the
  // expected texts must hold no `voice_name` at all, not even a null.
  offer.package =
      packages::PackageSummary{"0123", 9, "2 files", 2, std::string("pn"), std::nullopt};
  EXPECT_EQ(
      write_offer_json(offer),
      R"({"request_id":"ffeeddccbbaa99887766554433221100","name":"photo.jpg","size":1234,)"
      R"("file_count":1,"is_folder":true,"ticket":"blob1abc","note":"n",)"
      R"("package":{"id":"0123","created_at":9,"title":"2 files","item_count":2,"note":"pn"}})");
  // Sorting reaches into the nested summary too: `created_at` now stands before `id`, and `title`
  // comes last.
  EXPECT_EQ(
      engine::write_json_sorted(offer_to_json_value(offer)),
      R"({"file_count":1,"is_folder":true,"name":"photo.jpg","note":"n",)"
      R"("package":{"created_at":9,"id":"0123","item_count":2,"note":"pn","title":"2 files"},)"
      R"("request_id":"ffeeddccbbaa99887766554433221100","size":1234,"ticket":"blob1abc"})");

  auto back = parse_offer_json(write_offer_json(offer));
  // Has to end the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(back->request_id, offer.request_id);
  EXPECT_EQ(back->note, offer.note);
  ASSERT_TRUE(back->package);
  EXPECT_EQ(back->package->title, "2 files");
  EXPECT_EQ(back->package->note, "pn");
  EXPECT_FALSE(back->package->voice_name);

  // No text is involved this time: the generic object goes straight to the reader, which must not
  // depend on the record order of the members.
  auto generic = read_offer_json(offer_to_json_value(offer));
  ASSERT_TRUE(generic) << generic.error().full_text();
  EXPECT_EQ(generic->package->id, "0123");
}

// Gathers inputs that must still read: absent or null optional members, unknown members, the array
// form and the largest numbers the fields can hold.
TEST(OfferJson, LenientPartsOfReading) {
  // No request_id, null note and package, an unknown nested member, surrounding white space.
  auto read = parse_offer_json(
      " \t\r\n{\"extra\":{\"deep\":[1,2,{}]},\"name\":\"n\",\"size\":18446744073709551615,"
      "\"file_count\":4294967295,\"is_folder\":true,\"ticket\":\"t\",\"note\":null,"
      "\"package\":null}\n");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(read->request_id, "");
  // Both numbers are the top of their type, 2^64 - 1 and 2^32 - 1, so a detour through a signed
  // type of the same width would show here.
  EXPECT_EQ(read->size, 18446744073709551615ull);
  EXPECT_EQ(read->file_count, 4294967295u);
  EXPECT_FALSE(read->note);
  EXPECT_FALSE(read->package);
  // The text does not come back as it went in: the absent `request_id` is now written as an empty
  // string, while the null `note` and `package` and the unknown `extra` are gone.
  EXPECT_EQ(write_offer_json(*read),
            R"({"request_id":"","name":"n","size":18446744073709551615,"file_count":4294967295,)"
            R"("is_folder":true,"ticket":"t"})");

  // Skipped members are skipped whatever they hold, in the offer and in its package alike.
  auto skipped = parse_offer_json(
      R"({"x":{"k":1,"k":2},"name":"n","size":1,"file_count":1,"is_folder":false,"ticket":"t",)"
      R"("x":0,"package":{"id":"p","created_at":1,"title":"T","item_count":1,"y":[{"z":1,"z":1}]}})");
  ASSERT_TRUE(skipped) << skipped.error().full_text();
  ASSERT_TRUE(skipped->package);
  EXPECT_EQ(skipped->package->title, "T");

  // Six elements make the shortest array that reads; `note` and `package` then count as absent.
  auto six = parse_offer_json(R"(["r","n",1,1,false,"t"])");
  ASSERT_TRUE(six) << six.error().full_text();
  EXPECT_EQ(six->request_id, "r");
  EXPECT_FALSE(six->note);
  EXPECT_FALSE(six->package);
  // In an array the place decides the member, so a null has to hold the seventh place for the
  // package to be the eighth. The package is an array as well, giving `id`, `created_at`, `title`
  // and `item_count` in that order.
  auto eight = parse_offer_json(R"(["r","n",1,1,true,"t",null,["p",1,"T",1]])");
  ASSERT_TRUE(eight) << eight.error().full_text();
  ASSERT_TRUE(eight->package);
  EXPECT_EQ(eight->package->id, "p");

  // A claimed wake payload was decoded generically already: the last name wins there.
  auto decoded = engine::parse_json_last_key_wins(
      R"({"name":"first","name":"second","size":1,"file_count":1,"is_folder":false,"ticket":"t"})");
  ASSERT_TRUE(decoded);
  auto claimed = read_offer_json(*decoded);
  ASSERT_TRUE(claimed) << claimed.error().full_text();
  EXPECT_EQ(claimed->name, "second");
}

TEST(OfferJson, Refusals) {
  // Holds the required members other than `name`, so that a case can put its own `name` in front,
  // once or twice.
  const std::string rest = R"("size":1,"file_count":1,"is_folder":false,"ticket":"t")";
  struct Case {
    std::string text;
    std::string message_part;
  };
  // 4294967296 is one above the largest `file_count`, and -1 one below the smallest `size`.
  // {"size":"x"} also lacks `name`, but the bad type is met first and gives the message. The last
  // text is built with an explicit length of 2, because a plain literal would end at its NUL byte
  // and leave a valid offer.
  const std::vector<Case> cases = {
      {R"({"request_id":null,"name":"n",)" + rest + "}", "invalid type: field \"request_id\""},
      {R"({"name":"n","name":"m",)" + rest + "}", "duplicate key \"name\""},
      {R"({"name":"n",)" + rest +
           R"(,"package":{"id":"p","id":"p","created_at":1,"title":"T","item_count":1}})",
       "duplicate key \"id\""},
      {R"({"name":"n","size":1,"file_count":4294967296,"is_folder":false,"ticket":"t"})",
       "invalid value: field \"file_count\""},
      {R"({"name":"n","size":-1,"file_count":1,"is_folder":false,"ticket":"t"})",
       "invalid value: field \"size\""},
      {R"({"name":"n","size":1.5,"file_count":1,"is_folder":false,"ticket":"t"})",
       "invalid type: field \"size\""},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":0,"ticket":"t"})",
       "invalid type: field \"is_folder\""},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":false,"ticket":null})",
       "invalid type: field \"ticket\""},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":false,"ticket":"t","note":5})",
       "invalid type: field \"note\""},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":false,"ticket":"t","package":"p"})",
       "invalid type: string, expected struct PackageSummary"},
      {R"({"name":"n","size":1,"file_count":1,"is_folder":false,"ticket":"t","package":{"id":"p"}})",
       "missing field `created_at`"},
      {R"({"size":1,"file_count":1,"ticket":"t"})", "missing field `name`"},
      {R"({"size":"x"})", "invalid type: field \"size\""},
      {"[]", "invalid length 1, expected struct Offer with 8 elements"},
      {R"(["r","n",1])", "invalid length 3, expected struct Offer with 8 elements"},
      {R"(["r","n",1,1,false,"t",null,null,9])", "trailing elements"},
      {"true", "invalid type: boolean, expected struct Offer"},
      {R"({"name":"n",)" + rest + "} x", "syntax error"},
      {R"({"name":"n",)" + rest + std::string("}\0", 2), "NUL"},
  };
  for (const auto& c : cases) {
    auto read = parse_offer_json(c.text);
    // Ends the whole test at the first text that reads, as there would be no error to look into on
    // the next line.
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().full_text().find(c.message_part), std::string::npos)
        << c.text << " -> " << read.error().full_text();
  }
}

using engine::Json;

// ASSERT_TRUE returns without a value and so cannot be used in a function that has a result. A
// text that does not decode is therefore noted as a failure, and a null value is handed back.
Json parse_generic(std::string_view text) {
  auto value = engine::parse_json_last_key_wins(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Compares the sorted text with and without the optional members, then takes the generic object
// through the reader and back.
TEST(OfferJson, GenericFormListsMembersInByteOrder) {
  Offer offer;
  offer.request_id = "r";
  offer.name = "n";
  offer.size = 18446744073709551615ull;
  offer.file_count = 2;
  offer.ticket = "t";
  EXPECT_EQ(engine::write_json_sorted(offer_to_json_value(offer)),
            R"({"file_count":2,"is_folder":false,"name":"n","request_id":"r",)"
            R"("size":18446744073709551615,"ticket":"t"})");
  // This literal holds a real tab character, while the raw string below expects the two characters
  // of its JSON escape.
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
  // Offer defines no equality operator, so the two are compared through their generic objects,
  // which carry all eight fields.
  EXPECT_EQ(offer_to_json_value(*read), offer_to_json_value(offer));
}

TEST(OfferJson, ReadingTheGenericForm) {
  // A list of members without braces, so that a case can add members before or after it.
  const std::string base = R"("name":"n","size":1,"file_count":1,"is_folder":true,"ticket":"t")";
  struct Case {
    std::string text;
    // Decides which outcome is expected; the text itself is only printed when a case reads that
    // should not.
    std::optional<std::string> error;  // none: reads
  };
  // The arrays walk the limits of the length: 0 and 5 elements are refused, 6 and 8 read, and 9 is
  // refused again.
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
    auto offer = read_offer_json(parse_generic(c.text));
    if (c.error) {
      // The refusal's wording is checked with the reader's own tests; here only that it refuses.
      EXPECT_FALSE(offer.has_value()) << "expected a refusal like: " << *c.error;
    } else {
      // The streamed part is evaluated only when the expectation fails, so `error()` is not called
      // on an offer that was read.
      EXPECT_TRUE(offer.has_value()) << offer.error().full_text();
    }
  }
  // The loop only showed that such a text reads; this looks at the values that absent and null
  // members leave behind.
  auto offer = read_offer_json(parse_generic("{" + base + R"(,"note":null,"package":null})"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->request_id, "");
  EXPECT_FALSE(offer->note.has_value());
  EXPECT_FALSE(offer->package.has_value());
  // A key repeated in the decoded answer was resolved by the decoder: the last one counts.
  offer = read_offer_json(parse_generic(R"({"name":"first",)" + base + "}"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->name, "n");
}

}  // namespace
}  // namespace bc::core::offers
