/*
 * Exercises the account readers and writers with literal JSON. Texts to be read go through
 * parse_record_value and then a record reader, so the cases depend on the tree keeping member
 * order and repeated keys. Refusals of whole profiles are compared by full error text, which pins
 * both the wording and which of several faults is reported first. The last test enters one step
 * earlier, with service answers and their status.
 */
#include "core/cloud/account_records.hpp"

#include <gtest/gtest.h>

namespace bc::core::cloud {

using engine::fail;
using engine::Result;

namespace {

Result<AccountProfile> profile_of(std::string_view text) {
  auto value = parse_record_value(text);
  if (!value) return fail("not JSON");
  return read_account_profile(*value);
}

// A successful read gives "(read)", which matches no expected error, so a case that is wrongly
// accepted shows up as a mismatch.
std::string error_of(std::string_view text) {
  auto profile = profile_of(text);
  return profile ? std::string("(read)") : profile.error().full_text();
}

TEST(AccountRecordsTest, ReadsAProfileInAnyOrderSkippingOtherMembers) {
  // The plan member holds its own handle "x": reading "ann" shows that names inside a skipped
  // member are not taken for the record's. The member at, a fraction, is skipped without a type
  // check.
  auto profile = profile_of(
      R"({"plan":{"handle":"x","devices":null},"devices":[{"created_at":-5,"name":"Ann's PC",)"
      R"("device_id":"d1","extra":[1,{"a":2}]}],"handle":"ann","account_id":"a1","at":1.5})");
  ASSERT_TRUE(profile.has_value()) << profile.error().full_text();
  EXPECT_EQ(profile->account_id, "a1");
  EXPECT_EQ(profile->handle, "ann");
  ASSERT_EQ(profile->devices.size(), 1u);
  EXPECT_EQ(profile->devices[0].device_id, "d1");
  EXPECT_EQ(profile->devices[0].name, "Ann's PC");
  EXPECT_EQ(profile->devices[0].created_at, -5);

  auto empty = profile_of(R"({"account_id":"a","handle":"h","devices":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->devices.empty());
}

TEST(AccountRecordsTest, RefusesRepeatedMissingAndMistypedFields) {
  const std::string device = R"({"device_id":"d","name":"n","created_at":1})";
  struct Case {
    std::string text;
    std::string error;
  };
  // The text with devices alone lacks two fields and expects account_id, the first in declaration
  // order. In the case with three devices two good ones precede the faulty one, which still fails
  // the whole profile.
  const std::vector<Case> cases = {
      {R"({"account_id":"a","handle":"h","handle":"h","devices":[]})", "duplicate field `handle`"},
      {R"({"handle":"h","devices":[]})", "missing field `account_id`"},
      {R"({"devices":[]})", "missing field `account_id`"},
      {R"({"account_id":"a","handle":"h"})", "missing field `devices`"},
      {R"({"account_id":"a","handle":"h","devices":null})", "field `devices` must be an array"},
      {R"({"account_id":"a","handle":7,"devices":[]})", "field `handle` must be a string"},
      {R"({"account_id":null,"handle":"h","devices":[]})", "field `account_id` must be a string"},
      {R"({"account_id":"a","handle":"h","devices":[)" + device + "," + device +
           R"(,{"device_id":"d","created_at":1}]})",
       "missing field `name`"},
      {R"("text")", "expected a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(AccountRecordsTest, CreatedAtMustBeASignedWholeNumber) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> read;
  };
  // Both ends of the range are read, while 9223372036854775808, one above INT64_MAX, is refused.
  // 1.0 and 1e3 are whole in value but written with a fraction or exponent, and are refused for
  // that.
  const std::vector<Case> cases = {
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\"17\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_record_value(R"({"device_id":"d","name":"n","created_at":)" + c.value + "}");
    ASSERT_TRUE(value.has_value()) << c.value;
    auto device = read_account_device(*value);
    ASSERT_EQ(device.has_value(), c.read.has_value()) << c.value;
    if (c.read) {
      EXPECT_EQ(device->created_at, *c.read);
    }
  }
}

TEST(AccountRecordsTest, AuthResponseReadsInEitherOrderAndNeedsAToken) {
  const std::string profile = R"({"account_id":"a","handle":"h","devices":[]})";
  for (const std::string& text : {R"({"token":"t","profile":)" + profile + "}",
                                  R"({"profile":)" + profile + R"(,"token":"t"})"}) {
    auto value = parse_record_value(text);
    ASSERT_TRUE(value.has_value());
    auto auth = read_account_auth_response(*value);
    ASSERT_TRUE(auth.has_value()) << auth.error().full_text();
    EXPECT_EQ(auth->token, "t");
    EXPECT_EQ(auth->profile.handle, "h");
  }
  // The profile here is valid, so the absent token is the one fault.
  auto value = parse_record_value(R"({"profile":)" + profile + "}");
  auto auth = read_account_auth_response(*value);
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().full_text(), "missing field `token`");
}

TEST(AccountRecordsTest, WritesCompactJsonInRecordOrder) {
  // The quote in the handle must come out escaped and the angle brackets unchanged.
  AccountProfile profile{"a1", "an\"n<b>", {{"d1", "PC", 0}, {"d2", "Laptop", -3}}};
  std::string out;
  write_account_profile(profile, out);
  EXPECT_EQ(out,
            R"({"account_id":"a1","handle":"an\"n<b>","devices":[{"device_id":"d1","name":"PC",)"
            R"("created_at":0},{"device_id":"d2","name":"Laptop","created_at":-3}]})");
  std::string empty;
  write_account_profile({"a", "h", {}}, empty);
  EXPECT_EQ(empty, R"({"account_id":"a","handle":"h","devices":[]})");
}

TEST(AccountRecordsTest, AnswersThatAreNotOneJsonValueReadAsNull) {
  // The explicit length 4 keeps the bytes from the NUL on, which a plain literal would lose. "{}
  // {}" holds two values and "[1," ends early.
  const std::vector<std::string> bodies = {"", "not json", std::string("{}\0x", 4), "{} {}", "[1,"};
  for (const auto& body : bodies) {
    ServiceAnswer answer{200, body, false};
    auto value = read_record_answer(answer);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->is_null()) << body;
  }
  // Outside 200 to 299 the body's message becomes the error text, instead of a null value.
  ServiceAnswer refused{409, R"({"message":"that handle is already taken"})", false};
  auto value = read_record_answer(refused);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().full_text(), "that handle is already taken");
}

}  // namespace
}  // namespace bc::core::cloud
