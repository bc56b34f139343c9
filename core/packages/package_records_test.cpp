/*
 * These tests pin the exact text the package record writers produce and what the readers accept or
 * refuse. A manifest built by sample_manifest goes through the writer and is compared byte for
 * byte, or is read back and compared field by field. Hand-written JSON then covers what the writer
 * does not produce: the array form, unknown members and a table of faulty inputs with a part of
 * the message each must give. The summary tests do the same for its array form and its two key
 * orders.
 */
#include "core/packages/package_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bc::core::packages {
namespace {

// Has the shape of a real hash, 64 lower-case hex digits, though the reader takes a hash of
// another shape too, such as the "h" used further down.
const std::string kHash(64, 'a');
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// The voice item's size is the largest unsigned 64-bit value, so a writer or reader that went
// through a signed or floating-point number would change it and fail the comparison.
PackageManifest sample_manifest(std::optional<std::string> note) {
  PackageManifest m;
  m.id = std::string(kId);
  m.created_at = 1700000000;
  m.note = std::move(note);
  m.items = {{"file", "a.txt", "files/a.txt", 3, kHash},
             {"voice", "memo.ogg", "voice/memo.ogg", 18446744073709551615ull, kHash}};
  return m;
}

// The whole text is compared, so member order, indentation and the missing final line feed all
// count. With no note there must be no "note" line, not even one holding null.
TEST(PackageManifestJson, PrettyLayoutWithoutNote) {
  const std::string text = write_package_manifest_json(sample_manifest(std::nullopt));
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"created_at\": 1700000000,\n"
      "  \"items\": [\n"
      "    {\n"
      "      \"role\": \"file\",\n"
      "      \"original_name\": \"a.txt\",\n"
      "      \"entry\": \"files/a.txt\",\n"
      "      \"size\": 3,\n"
      "      \"hash\": \"" +
      kHash +
      "\"\n"
      "    },\n"
      "    {\n"
      "      \"role\": \"voice\",\n"
      "      \"original_name\": \"memo.ogg\",\n"
      "      \"entry\": \"voice/memo.ogg\",\n"
      "      \"size\": 18446744073709551615,\n"
      "      \"hash\": \"" +
      kHash +
      "\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(text, expected);
}

TEST(PackageManifestJson, NoteEmptyItemsAndEscapes) {
  PackageManifest m;
  m.id = std::string(kId);
  m.created_at = 0;
  m.note = std::string("a\tb\"c\x1f/\xc3\xa9\n");
  const std::string text = write_package_manifest_json(m);
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"created_at\": 0,\n  \"note\": \"a\\tb\\\"c\\u001f/\xc3\xa9\\n\",\n"
            "  \"items\": []\n}");
  // Reading the text back must undo each escape, so the note is compared with the original bytes.
  auto back = read_package_manifest_json(text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(back->note, m.note);
  EXPECT_TRUE(back->items.empty());
}

TEST(PackageManifestJson, RoundTripAndEveryForm) {
  for (const auto& note : {std::optional<std::string>(), std::optional<std::string>("hi")}) {
    const auto m = sample_manifest(note);
    // The added line feed shows that white space after the value is accepted, although the writer
    // puts none there.
    auto back = read_package_manifest_json(write_package_manifest_json(m) + "\n");
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->version, 1);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->created_at, m.created_at);
    EXPECT_EQ(back->note, m.note);
    ASSERT_EQ(back->items.size(), 2u);
    EXPECT_EQ(back->items[1].role, "voice");
    EXPECT_EQ(back->items[1].entry, "voice/memo.ogg");
    EXPECT_EQ(back->items[1].size, 18446744073709551615ull);
    EXPECT_EQ(back->items[0].hash, kHash);
  }
  // The array form, with the note null and items in array form too; version 2 is read (its
  // refusal belongs to validation).
  auto arrays = read_package_manifest_json(
      " [2, \"x\", -5, null, [[\"file\", \"n\", \"files/n\", 1, \"h\"]]] ");
  ASSERT_TRUE(arrays) << arrays.error().full_text();
  EXPECT_EQ(arrays->version, 2);
  // Negative times are read as they stand, since created_at is signed and the reader sets no lower
  // limit.
  EXPECT_EQ(arrays->created_at, -5);
  // A null in the note's place reads as absent, the same result as leaving the key out of an
  // object.
  EXPECT_FALSE(arrays->note);
  ASSERT_EQ(arrays->items.size(), 1u);
  EXPECT_EQ(arrays->items[0].original_name, "n");
  // Unknown members, nested or not, are skipped.
  auto extra = read_package_manifest_json(
      R"({"x":{"y":[1,{"z":null}]},"version":1,"id":"i","created_at":1,"items":[],"w":3.5})");
  ASSERT_TRUE(extra) << extra.error().full_text();
  EXPECT_EQ(extra->id, "i");
  // Whatever they hold: a key given twice inside a skipped member, or a skipped key given twice.
  auto repeated = read_package_manifest_json(
      R"({"x":{"y":1,"y":2},"version":1,"id":"i","created_at":1,"x":[],"items":[)"
      R"({"role":"file","original_name":"n","entry":"files/n","size":1,"hash":"h","q":{"r":0,"r":0}}]})");
  // The duplicate check covers only the record's own members. Here "x" appears twice at the top
  // with different types, and "y" and "r" are repeated inside skipped values, yet the read
  // succeeds.
  ASSERT_TRUE(repeated) << repeated.error().full_text();
  ASSERT_EQ(repeated->items.size(), 1u);
  EXPECT_EQ(repeated->items[0].entry, "files/n");
}

TEST(PackageManifestJson, Refusals) {
  // A valid item, placed before the number 7 in one case so that the failure must come from the
  // second element.
  const std::string item =
      R"({"role":"file","original_name":"n","entry":"files/n","size":1,"hash":"h"})";
  struct Case {
    std::string text;
    std::string message_part;
  };
  // 256 is one past an 8-bit version and 9223372036854775808 one past a signed 64-bit time, so
  // both are range failures, while 1.0 and 1e3 are type failures despite being whole numbers. A
  // size of 18446744073709551616 fits no 64-bit integer and is also reported as a type failure.
  // The object holding only items and created_at lacks both version and id, and the message names
  // version because it comes first in record order.
  const std::vector<Case> cases = {
      {R"({"version":256,"id":"i","created_at":1,"items":[]})", "invalid value: field \"version\""},
      {R"({"version":-1,"id":"i","created_at":1,"items":[]})", "invalid value: field \"version\""},
      {R"({"version":1.0,"id":"i","created_at":1,"items":[]})", "invalid type: field \"version\""},
      {R"({"version":1,"id":"i","created_at":9223372036854775808,"items":[]})",
       "invalid value: field \"created_at\""},
      {R"({"version":1,"id":"i","created_at":1e3,"items":[]})",
       "invalid type: field \"created_at\""},
      {R"({"version":1,"id":null,"created_at":1,"items":[]})", "invalid type: field \"id\""},
      {R"({"version":1,"id":"i","created_at":1,"items":{}})", "invalid type"},
      {R"({"version":1,"id":"i","created_at":1})", "missing field `items`"},
      {R"({"items":[],"created_at":1})", "missing field `version`"},
      {R"({"version":1,"id":"i","id":"j","created_at":1,"items":[]})", "duplicate key \"id\""},
      {R"({"version":1,"id":"i","created_at":1,"items":[{"role":"file","original_name":"n","entry":"e","size":1,"size":1,"hash":"h"}]})",
       "duplicate key \"size\""},
      {R"({"version":1,"id":"i","created_at":1,"items":[]} {})", "syntax error"},
      {R"({"version":1,"id":"i","created_at":1,"items":[]}x)", "syntax error"},
      {R"({"version":1,)", "line 1, column"},
      {R"("text")", "invalid type: string, expected struct PackageManifest"},
      {R"([1, "i", 1, null])", "invalid length 4, expected struct PackageManifest with 5 elements"},
      {R"([1, "i", 1, null, [], 6])", "trailing elements"},
      {R"({"version":1,"id":"i","created_at":1,"items":[)" + item + R"(, 7]})",
       "invalid type: number, expected struct PackageItem"},
      {R"({"version":1,"id":"i","created_at":1,"items":[["file","n","files/n",1]]})",
       "invalid length 4, expected struct PackageItem with 5 elements"},
      {R"({"version":1,"id":"i","created_at":1,"items":[{"role":"file","original_name":"n","entry":"e","size":-1,"hash":"h"}]})",
       "invalid value: field \"size\""},
      {R"({"version":1,"id":"i","created_at":1,"items":[{"role":"file","original_name":"n","entry":"e","size":18446744073709551616,"hash":"h"}]})",
       "invalid type: field \"size\""},
      {R"({"version":1,"id":"i","created_at":1,"items":[{"role":"file","entry":"e","size":1,"hash":"h"}]})",
       "missing field `original_name`"},
  };
  for (const auto& c : cases) {
    auto read = read_package_manifest_json(c.text);
    // Stops at the first text wrongly accepted, because the next check reads the error, which
    // exists only after a failed read.
    ASSERT_FALSE(read) << c.text;
    // Looks for a part of the full text, so context added around the message does not break the
    // test.
    EXPECT_NE(read.error().full_text().find(c.message_part), std::string::npos)
        << c.text << " -> " << read.error().full_text();
  }
}

TEST(PackageSummaryJson, ArrayFormsAndCompactOrder) {
  // Four elements are enough because note and voice_name may be left off the end. 4294967295 is
  // the largest 32-bit count, and the next number up is refused below.
  auto four = read_package_summary(engine::Json::parse(R"(["id", 5, "T", 4294967295])"));
  ASSERT_TRUE(four) << four.error().full_text();
  EXPECT_EQ(four->item_count, 4294967295u);
  EXPECT_FALSE(four->note);
  EXPECT_FALSE(four->voice_name);
  auto too_many = read_package_summary(engine::Json::parse(R"(["id", 5, "T", 4294967296])"));
  ASSERT_FALSE(too_many);
  EXPECT_NE(too_many.error().full_text().find("invalid value: field \"item_count\""),
            std::string::npos);
  // With three elements the required item_count is missing. The message gives the full length of
  // 6, not the minimum of 4.
  auto three = read_package_summary(engine::Json::parse(R"(["id", 5, "T"])"));
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().full_text().find("struct PackageSummary with 6 elements"),
            std::string::npos);

  PackageSummary s{"id", 7, "T", 2, std::nullopt, std::string("v.ogg")};
  // Compact record order: title comes before item_count, and the absent note leaves no key behind.
  EXPECT_EQ(engine::write_json(package_summary_to_ordered_json(s)),
            R"({"id":"id","created_at":7,"title":"T","item_count":2,"voice_name":"v.ogg"})");
  // The same summary with its keys in byte order, which puts created_at ahead of id.
  EXPECT_EQ(engine::write_json_sorted(package_summary_to_json(s)),
            R"({"created_at":7,"id":"id","item_count":2,"title":"T","voice_name":"v.ogg"})");
}

}  // namespace
}  // namespace bc::core::packages
