/*
 * Pins the JSON form of an Offer in both directions. The writing side is checked by whole strings,
 * so member order and left-out optional members count; the reading side is fed objects, arrays and
 * already decoded values. plain_offer supplies the starting value, and one test then adds the
 * optional parts and reads the result back. Refused texts are matched on a piece of the error's
 * full text.
 */
#include "core/signal/offer.hpp"

#include <gtest/gtest.h>

namespace bc::core::signal {
namespace {

// Leaves note and package unset, so the first expected strings show that an unset optional gives
// no member at all, not a null.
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

TEST(OfferJson, CompactAndGenericLayouts) {
  Offer offer = plain_offer();
  EXPECT_EQ(write_offer_json(offer),
            R"({"request_id":"ffeeddccbbaa99887766554433221100","name":"photo.jpg","size":1234,)"
            R"("file_count":1,"is_folder":false,"ticket":"blob1abc"})");
  // The value route sorts names at both levels, while write_offer_json keeps request_id first. The
  // two texts of one offer therefore differ and can't be compared with each other as strings.
  EXPECT_EQ(engine::write_json_sorted(offer_to_json_value(offer)),
            R"({"file_count":1,"is_folder":false,"name":"photo.jpg",)"
            R"("request_id":"ffeeddccbbaa99887766554433221100","size":1234,"ticket":"blob1abc"})");

  offer.is_folder = true;
  offer.note = "n";
  // The nullopt at the end leaves no trace in the nested object expected below, while the set note
  // "pn" does.
  offer.package =
      packages::PackageSummary{"0123", 9, "2 files", 2, std::string("pn"), std::nullopt};
  EXPECT_EQ(
      write_offer_json(offer),
      R"({"request_id":"ffeeddccbbaa99887766554433221100","name":"photo.jpg","size":1234,)"
      R"("file_count":1,"is_folder":true,"ticket":"blob1abc","note":"n",)"
      R"("package":{"id":"0123","created_at":9,"title":"2 files","item_count":2,"note":"pn"}})");
  EXPECT_EQ(
      engine::write_json_sorted(offer_to_json_value(offer)),
      R"({"file_count":1,"is_folder":true,"name":"photo.jpg","note":"n",)"
      R"("package":{"created_at":9,"id":"0123","item_count":2,"note":"pn","title":"2 files"},)"
      R"("request_id":"ffeeddccbbaa99887766554433221100","size":1234,"ticket":"blob1abc"})");

  // The text must read back to the same parts. The ASSERT ends the test on a failed read, before
  // the result is dereferenced.
  auto back = parse_offer_json(write_offer_json(offer));
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(back->request_id, offer.request_id);
  EXPECT_EQ(back->note, offer.note);
  ASSERT_TRUE(back->package);
  EXPECT_EQ(back->package->title, "2 files");
  EXPECT_EQ(back->package->note, "pn");
  EXPECT_FALSE(back->package->voice_name);

  // The same offer again, read from the generic value without any text in between.
  auto generic = read_offer_json(offer_to_json_value(offer));
  ASSERT_TRUE(generic) << generic.error().full_text();
  EXPECT_EQ(generic->package->id, "0123");
}

TEST(OfferJson, LenientPartsOfReading) {
  // No request_id, null note and package, an unknown nested member, surrounding white space.
  auto read = parse_offer_json(
      " \t\r\n{\"extra\":{\"deep\":[1,2,{}]},\"name\":\"n\",\"size\":18446744073709551615,"
      "\"file_count\":4294967295,\"is_folder\":true,\"ticket\":\"t\",\"note\":null,"
      "\"package\":null}\n");
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(read->request_id, "");
  // 18446744073709551615 is 2^64-1, the largest 64-bit value; a detour through a double would
  // round it to 2^64. The file count is the 32-bit maximum, 2^32-1.
  EXPECT_EQ(read->size, 18446744073709551615ull);
  EXPECT_EQ(read->file_count, 4294967295u);
  EXPECT_FALSE(read->note);
  EXPECT_FALSE(read->package);
  // Writing tidies what was read: the unknown member is gone, both nulls are left out, and the
  // absent request_id comes out as an empty string.
  EXPECT_EQ(write_offer_json(*read),
            R"({"request_id":"","name":"n","size":18446744073709551615,"file_count":4294967295,)"
            R"("is_folder":true,"ticket":"t"})");

  // An array is read by position. Six elements stop after the ticket, so note and package stay
  // unset.
  auto six = parse_offer_json(R"(["r","n",1,1,false,"t"])");
  ASSERT_TRUE(six) << six.error().full_text();
  EXPECT_EQ(six->request_id, "r");
  EXPECT_FALSE(six->note);
  EXPECT_FALSE(six->package);
  // Here the null holds the note's place so that the package can be eighth, itself given as an
  // array of four.
  auto eight = parse_offer_json(R"(["r","n",1,1,true,"t",null,["p",1,"T",1]])");
  ASSERT_TRUE(eight) << eight.error().full_text();
  ASSERT_TRUE(eight->package);
  EXPECT_EQ(eight->package->id, "p");

  // A claimed wake payload was decoded generically already: the last name wins there.
  auto decoded = engine::parse_json_last_key_wins(
      R"({"name":"first","name":"second","size":1,"file_count":1,"is_folder":false,"ticket":"t"})");
  ASSERT_TRUE(decoded);
  // The repeated name was settled during decoding, so this reader has no duplicate to refuse;
  // parse_offer_json does refuse one, as the next test shows.
  auto claimed = read_offer_json(*decoded);
  ASSERT_TRUE(claimed) << claimed.error().full_text();
  EXPECT_EQ(claimed->name, "second");
}

TEST(OfferJson, Refusals) {
  // The members after the name, without braces, so that a case can vary only the front or the very
  // end of its text.
  const std::string rest = R"("size":1,"file_count":1,"is_folder":false,"ticket":"t")";
  struct Case {
    std::string text;
    std::string message_part;
  };
  // A number out of range is an invalid value: 4294967296 is one past the 32-bit maximum and -1 is
  // below zero. Another kind of value is an invalid type, such as 1.5 for a size or 0 for a bool.
  // With name and is_folder both absent, name is the one reported. The last text gives its length,
  // 2, explicitly, because otherwise the string would end before the NUL.
  const std::vector<Case> cases = {
      {R"({"request_id":null,"name":"n",)" + rest + "}", "invalid type: field \"request_id\""},
      {R"({"name":"n","name":"m",)" + rest + "}", "duplicate key \"name\""},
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
    // A text that is wrongly accepted ends the test here, since error() may only be asked of a
    // failed result.
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().full_text().find(c.message_part), std::string::npos)
        << c.text << " -> " << read.error().full_text();
  }
}

}  // namespace
}  // namespace bc::core::signal
