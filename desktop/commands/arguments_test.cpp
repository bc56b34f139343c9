/*
 * Checks read_arguments against real entries of the command table, so changing the argument order
 * or kinds of the commands used here breaks these expectations.
 */
#include "desktop/commands/arguments.hpp"

#include <gtest/gtest.h>

namespace bc::desktop::commands {
namespace {

TEST(Arguments, ReadsEveryKindIntoItsPosition) {
  const CommandSpec* spec = find_command("push_package_many_to_contact");
  ASSERT_NE(spec, nullptr);
  // The JSON keys are deliberately out of table order: "note" comes first in the text but lands at
  // position 3.
  auto args = read_arguments(
      *spec,
      nlohmann::json::parse(R"({"note":"hi","paths":["/a","/b"],"to":"Bob","voicePath":null})"));
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->text(0), "Bob");
  EXPECT_EQ(args->text_list(1), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(args->optional_text(2), std::nullopt);
  EXPECT_EQ(args->optional_text(3), "hi");

  auto web = read_arguments(
      *find_command("web_link"),
      nlohmann::json::parse(
          R"({"ticket":"t","filename":"f","size":18446744073709551615,"keepDays":7})"));
  ASSERT_TRUE(web.has_value());
  // The largest unsigned 64-bit value must arrive exactly, without passing through floating point.
  EXPECT_EQ(web->u64(2), 18446744073709551615ull);
  EXPECT_EQ(web->u32(3), 7u);

  auto category = read_arguments(*find_command("fm_category"),
                                 nlohmann::json::parse(R"({"root":"/","category":"c","limit":0})"));
  ASSERT_TRUE(category.has_value());
  // "includeNoise" is left out of the payload, so position 3 reads as none.
  EXPECT_EQ(category->optional_boolean(3), std::nullopt);
  auto negative =
      read_arguments(*find_command("cancel_transfer"), nlohmann::json::parse(R"({"id":-7})"));
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->i64(0), -7);
}

}  // namespace
}  // namespace bc::desktop::commands
