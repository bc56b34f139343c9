/*
 * Pins down the JSON parsers, field readers and writers by exact text: what parses, how a refusal
 * is worded and which bytes are written. A text goes through a parse function first, and the
 * parsed value then goes to a json_* reader, whose result holds either a value or an error with a
 * full_text. Many messages are compared word for word, so rewording one breaks these tests even
 * when behaviour stays the same. The tests share no state.
 */
#include "core/engine/json.hpp"

#include <gtest/gtest.h>

namespace bc::core::engine {
namespace {

using namespace std::string_view_literals;

TEST(JsonReaderTest, AcceptsWellFormedValues) {
  const std::string_view texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      "  [1, -2, 3.5, \"\\u00e9\\ud83d\\ude00\"]  \n",
      "\"just a string\"",
      "0",
      R"({"a":{"x":1},"b":{"x":2}})",  // the same key in different objects is fine
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    auto value = parse_json(text);
    EXPECT_TRUE(value) << value.error().full_text();
    EXPECT_TRUE(parse_json_ordered(text));
  }
}

TEST(JsonReaderTest, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // The sv suffix keeps the bytes after a NUL: converted from a plain char pointer, the first text
  // would shrink to {} and parse.
  const Case cases[] = {
      {"{}\0xyz"sv, "JSON text contains a NUL byte"},
      {"\"a\0b\""sv, "JSON text contains a NUL byte"},
      {"{} {}", "parse error"},
      {"{}x", "parse error"},
      {"[1,]", "parse error"},
      {"{'a':1}", "parse error"},
      {"", "parse error"},
      {"   ", "parse error"},
      {"// comment\n{}", "parse error"},
      {"[1] /* c */", "parse error"},
      {"\"\xff\"", "parse error"},
      {R"("\ud800")", "parse error"},
      {"NaN", "parse error"},
      {"01", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_json(c.text);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().full_text().starts_with(c.message_start))
        << value.error().full_text();
    EXPECT_FALSE(parse_json_ordered(c.text));
  }
}

// A key given twice fails the reader that asks for it, and nothing else: a member nobody reads
// is skipped whatever it holds.
TEST(JsonReaderTest, ARepeatedKeyFailsOnlyTheFieldThatIsRead) {
  // The repeat sits at the top level, then inside o, then both inside an array element and around
  // it; b appears once in each text, so it must stay readable.
  for (const std::string_view text :
       {R"({"a":1,"b":"x","a":2})"sv, R"({"o":{"k":1,"k":{"z":[1]}},"b":"x","a":{}})"sv,
        R"({"b":"x","a":null,"n":[{"k":1,"k":0}],"a":true})"sv}) {
    SCOPED_TRACE(text);
    auto value = parse_json(text);
    ASSERT_TRUE(value) << value.error().full_text();
    auto b = json_string(*value, "b");
    ASSERT_TRUE(b) << b.error().full_text();
    EXPECT_EQ(*b, "x");
    EXPECT_FALSE(json_optional_string(*value, "missing")->has_value());
    auto ordered = parse_json_ordered(text);
    ASSERT_TRUE(ordered) << ordered.error().full_text();
    EXPECT_EQ(*json_string(*ordered, "b"), "x");
  }
  // Folds the outcomes into one string: the parse error, the field error, or "read" if the reader
  // accepted the field, so a missed duplicate shows up as "read" against the expected message.
  const auto refused = [](std::string_view text, auto read) {
    auto value = parse_json(text);
    if (!value) return value.error().full_text();
    auto field = read(*value);
    return field ? std::string("read") : field.error().full_text();
  };
  const std::string twice = "duplicate key \"a\" in a JSON object";
  EXPECT_EQ(refused(R"({"a":1,"a":2})", [](const Json& v) { return json_i64(v, "a"); }), twice);
  EXPECT_EQ(refused(R"({"a":1,"a":1})", [](const Json& v) { return json_optional_i64(v, "a"); }),
            twice);
  // A single null would read as an empty optional; given twice, the repeat is reported instead.
  EXPECT_EQ(
      refused(R"({"a":null,"a":null})", [](const Json& v) { return json_optional_string(v, "a"); }),
      twice);
  EXPECT_EQ(refused(R"({"a":{},"x":0,"a":[]})", [](const Json& v) { return json_member(v, "a"); }),
            twice);
  // Reading o succeeds, since its own key is unique; the repeat surfaces when a is read from the
  // inner object. The return type is spelled out because the two returns have different types.
  EXPECT_EQ(refused(R"({"o":{"a":"p","a":"q"}})",
                    [](const Json& v) -> Result<std::string> {
                      auto inner = json_member(v, "o");
                      if (!inner) return std::unexpected(std::move(inner.error()));
                      return json_string(**inner, "a");
                    }),
            twice);
  // Three times is still one repeated key.
  EXPECT_EQ(refused(R"({"a":1,"a":2,"a":3})", [](const Json& v) { return json_u64(v, "a"); }),
            twice);
}

TEST(JsonReaderTest, NestingIsBounded) {
  // Exactly kMaxJsonDepth levels still parse: the limit is inclusive.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  // These brackets are never closed either, so the expected message also shows that depth is
  // refused before the missing ends are noticed.
  const std::string deep(100000, '[');
  auto refused = parse_json(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "JSON nesting is deeper than 128 levels");
}

TEST(JsonReaderTest, LastKeyWinsOnlyWhereAskedFor) {
  auto value = parse_json_last_key_wins(R"({"a":1,"a":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], 2);
  // Tolerating repeats does not extend to NUL bytes: this text is three bytes long and its last
  // one is the NUL.
  EXPECT_FALSE(parse_json_last_key_wins("{}\0"sv));
}

TEST(JsonReaderTest, OrderedReadKeepsFieldOrder) {
  auto value = parse_json_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json(*value), R"({"z":1,"a":2,"m":3})");
  auto sorted = parse_json(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(write_json_sorted(*sorted), R"({"a":2,"m":3,"z":1})");
}

TEST(JsonFieldTest, IntegersMustBeWrittenAsIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  // An empty optional means that reader must refuse the text. The numbers sit on the edges of the
  // types: 4294967295 is the last to fit 32 bits and 4294967296 the first that does not. 1.0 and
  // 1e3 are whole in value but written with a fraction or an exponent, which is enough for a
  // refusal.
  const Case cases[] = {
      {R"({"n":0})", 0, 0u, 0u},
      {R"({"n":42})", 42, 42u, 42u},
      {R"({"n":-1})", -1, std::nullopt, std::nullopt},
      {R"({"n":4294967295})", 4294967295, 4294967295u, 4294967295u},
      {R"({"n":4294967296})", 4294967296, 4294967296u, std::nullopt},
      {R"({"n":9223372036854775807})", INT64_MAX, 9223372036854775807u, std::nullopt},
      {R"({"n":-9223372036854775808})", INT64_MIN, std::nullopt, std::nullopt},
      {R"({"n":18446744073709551615})", std::nullopt, UINT64_MAX, std::nullopt},
      {R"({"n":18446744073709551616})", std::nullopt, std::nullopt, std::nullopt},  // 2^64
      {R"({"n":1.0})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"n":1e3})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"n":"5"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"n":true})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"n":null})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_json(c.text);
    ASSERT_TRUE(value);
    const auto i = json_i64(*value, "n");
    const auto u = json_u64(*value, "n");
    const auto u32 = json_u32(*value, "n");
    // Any error becomes an empty optional here, so the table checks only whether a read succeeds
    // and with what value; the wording is checked after the loop.
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.i64);
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.u64);
    EXPECT_EQ(u32 ? std::optional(*u32) : std::nullopt, c.u32);
  }
  auto value = parse_json(R"({"f":1.0,"neg":-3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_u64(*value, "f").error().full_text(), "field \"f\" must be an integer");
  EXPECT_EQ(json_u64(*value, "neg").error().full_text(), "field \"neg\" is out of range");
}

TEST(JsonFieldTest, RequiredAndOptionalFields) {
  auto value = parse_json_ordered(R"({"s":"text","n":null,"b":true,"i":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_string(*value, "s").value(), "text");
  EXPECT_EQ(json_optional_string(*value, "s").value(), "text");
  EXPECT_EQ(json_optional_string(*value, "n").value(), std::nullopt);
  EXPECT_EQ(json_optional_string(*value, "absent").value(), std::nullopt);
  EXPECT_EQ(json_optional_i64(*value, "i").value(), 3);
  EXPECT_EQ(json_optional_u32(*value, "absent").value(), std::nullopt);
  EXPECT_EQ(json_bool(*value, "b").value(), true);
  EXPECT_EQ(json_optional_bool(*value, "n").value(), std::nullopt);
  EXPECT_EQ(json_string(*value, "absent").error().full_text(), "missing field \"absent\"");
  // For a required field a null counts as present but of the wrong type, whereas the optional
  // reader above takes it as no value.
  EXPECT_EQ(json_string(*value, "n").error().full_text(), "field \"n\" must be a string");
  EXPECT_EQ(json_string(*value, "i").error().full_text(), "field \"i\" must be a string");
  // Optional excuses absence and null, not a wrong type.
  EXPECT_EQ(json_optional_string(*value, "i").error().full_text(), "field \"i\" must be a string");
  EXPECT_EQ(json_bool(*value, "i").error().full_text(), "field \"i\" must be true or false");
  EXPECT_TRUE(json_member(*value, "n"));
  auto array = parse_json("[1]");
  ASSERT_TRUE(array);
  EXPECT_EQ(json_string(*array, "s").error().full_text(), "expected a JSON object");
}

TEST(JsonFieldTest, ElementReaders) {
  auto value = parse_json(R"([7, 4294967296, true, "s", 2.0])");
  ASSERT_TRUE(value);
  const auto& items = *value;
  EXPECT_EQ(json_as_u32(items[0], "item 0").value(), 7u);
  // 4294967296 is 2^32, one past the 32-bit range. The label passed in opens the message as it
  // stands, without the quotes put round a field name.
  EXPECT_EQ(json_as_u32(items[1], "item 1").error().full_text(), "item 1 is out of range");
  EXPECT_EQ(json_as_bool(items[2], "item 2").value(), true);
  EXPECT_EQ(json_as_string(items[3], "item 3").value(), "s");
  EXPECT_EQ(json_as_i64(items[4], "item 4").error().full_text(), "item 4 must be an integer");
  EXPECT_EQ(json_optional_member(Json::object(), "x").value(), nullptr);
}

TEST(JsonWriterTest, RecordOrderAndByteOrder) {
  OrderedJson record;
  record["version"] = 1;
  record["name"] = "caf\u00e9 \"quoted\"\n";
  record["items"] = OrderedJson::array({OrderedJson{{"z", 1}, {"a", nullptr}}});
  record["empty"] = OrderedJson::object();
  EXPECT_EQ(
      write_json(record),
      "{\"version\":1,\"name\":\"caf\u00e9 \\\"quoted\\\"\\n\",\"items\":[{\"z\":1,\"a\":null}],"
      "\"empty\":{}}");
  EXPECT_EQ(write_json_pretty(record),
            "{\n  \"version\": 1,\n  \"name\": \"caf\u00e9 \\\"quoted\\\"\\n\",\n  \"items\": [\n"
            "    {\n      \"z\": 1,\n      \"a\": null\n    }\n  ],\n  \"empty\": {}\n}");

  Json sorted;
  sorted["b"] = 1;
  sorted["B"] = 2;
  sorted["a"] = Json{{"y", 1}, {"x", 2}};
  sorted["\u00e9"] = 3;
  // Keys sort by byte value: B is 0x42, a is 0x61, b is 0x62, and the accented letter starts with
  // 0xC3 in UTF-8, so it comes last.
  EXPECT_EQ(write_json_sorted(sorted), "{\"B\":2,\"a\":{\"x\":2,\"y\":1},\"b\":1,\"\u00e9\":3}");
  EXPECT_EQ(write_json_sorted_pretty(Json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(JsonWriterTest, ControlCharactersAreEscapedAndBadUtf8Replaced) {
  OrderedJson value = {{"t", std::string("\x01\x1f\x7f", 3)}, {"bad", std::string("a\xff")}};
  // The controls 0x01 and 0x1f become escapes while 0x7f is written raw; the stray 0xff turns into
  // EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(write_json(value), "{\"t\":\"\\u0001\\u001f\x7f\",\"bad\":\"a\xEF\xBF\xBD\"}");
  // What the writer produces, the strict reader reads back.
  auto back = parse_json_ordered(write_json(value));
  ASSERT_TRUE(back);
  // Only t is compared, because the replaced byte in bad cannot come back.
  EXPECT_EQ(json_string(*back, "t").value(), std::string("\x01\x1f\x7f", 3));
}

}  // namespace
}  // namespace bc::core::engine
