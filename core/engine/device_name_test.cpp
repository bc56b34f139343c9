/*
 * Checks the name rule and the order in which the sources of a device name are tried. Both
 * table-driven tests label a failure with its case through SCOPED_TRACE. The name-rule cases call
 * validate_name alone; the fixture's tests go through the settings store in a TempDataDir and pass
 * an explicit host-name path, so the machine's own /etc/hostname is not read.
 */
#include "core/engine/device_name.hpp"

#include <gtest/gtest.h>

#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

TEST(ValidateNameTest, Cases) {
  // U+0436 takes two bytes in UTF-8, so 64 of them make 128 bytes and still pass: the limit counts
  // scalars, not bytes.
  std::string cyrillic64, cyrillic65;
  for (int i = 0; i < 64; ++i) cyrillic64 += "\u0436";
  cyrillic65 = cyrillic64 + "\u0436";
  struct Case {
    std::string name;
    std::string result;  // the trimmed name, or the error message
    bool ok;
  };
  // Several rows fix the order of the checks. Tabs around "Tabbed" are trimmed before control
  // characters are looked for; 35 + 1 + 34 = 70 characters with a control inside report the
  // length; 70 characters plus an invalid byte report the encoding. The NUL row gives its length
  // of 5, because construction from a plain literal would stop at the NUL.
  const Case cases[] = {
      {"Laptop", "Laptop", true},
      {"  Desk top \u3000", "Desk top", true},
      {"\tTabbed\t", "Tabbed", true},
      {cyrillic64, cyrillic64, true},
      {std::string(64, 'x'), std::string(64, 'x'), true},
      {"", "needs a name", false},
      {" \t\n\u00A0", "needs a name", false},
      {cyrillic65, "name is limited to 64 characters", false},
      {std::string(65, 'x'), "name is limited to 64 characters", false},
      {"tab\tinside", "name cannot contain control characters", false},
      {"del\x7f", "name cannot contain control characters", false},
      {"c1\u0085x", "name cannot contain control characters", false},
      {std::string("nul\0x", 5), "name cannot contain control characters", false},
      {std::string(35, 'y') + "\x01" + std::string(34, 'y'), "name is limited to 64 characters",
       false},
      // Bytes that are not UTF-8 are no name (a peer's profile carries raw bytes).
      {"bad\xff", "name is not valid UTF-8", false},
      {"\xc3", "name is not valid UTF-8", false},
      {"over\xc0\xaflong", "name is not valid UTF-8", false},
      {"surrogate\xed\xa0\x80", "name is not valid UTF-8", false},
      {std::string(70, 'z') + "\xff", "name is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_name(c.name);
    ASSERT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *result : result.error().full_text(), c.result);
  }
}

class DeviceNameTest : public ::testing::Test {
 protected:
  std::filesystem::path hostname_file(const std::string& content) {
    const auto path = data_.root() / "hostname";
    testing::write_file(path, content);
    return path;
  }
  std::filesystem::path no_hostname_file() { return data_.root() / "no-such-hostname"; }
  testing::TempDataDir data_;
};

TEST_F(DeviceNameTest, SourcesInOrder) {
  // nullopt leaves a source unset, while an empty string sets it to nothing. The two differ: a
  // variable set to "" still counts as found and leads to "My device", without COMPUTERNAME being
  // tried.
  struct Case {
    const char* name;
    std::optional<std::string> setting, brindlecove, hostname, computername, file;
    std::string expected;
  };
  const Case cases[] = {
      {"stored name is returned unchanged", " Stored ", "env", "host", "comp", "file", " Stored "},
      {"blank stored name is ignored", "   ", "env", "host", "comp", "file", "env"},
      {"own variable first", std::nullopt, " env ", "host", "comp", "file", "env"},
      {"HOSTNAME next", std::nullopt, std::nullopt, "host", "comp", "file", "host"},
      {"COMPUTERNAME next", std::nullopt, std::nullopt, std::nullopt, "comp", "file", "comp"},
      {"then the host-name file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "box-7\n",
       "box-7"},
      {"an empty variable ends the search", std::nullopt, "", std::nullopt, "comp", "file",
       "My device"},
      {"a blank variable ends the search", std::nullopt, " \t", "host", "comp", "file",
       "My device"},
      {"invalid UTF-8 is skipped", std::nullopt, "bad\xff", "host", "comp", "file", "host"},
      {"blank host-name file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, " \n",
       "My device"},
      {"host-name file not UTF-8", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "\xfe\xff", "My device"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "My device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    // Sets or clears the three variables for every case, so a HOSTNAME from the surrounding shell
    // cannot decide a result.
    const auto apply = [&](const char* variable, const std::optional<std::string>& value) {
      if (value) {
        env.set(variable, *value);
      } else {
        env.unset(variable);
      }
    };
    apply("BRINDLECOVE_DEVICE_NAME", c.brindlecove);
    apply("HOSTNAME", c.hostname);
    apply("COMPUTERNAME", c.computername);
    // Each case starts from a fresh settings table.
    std::filesystem::remove(data_.data_dir() / "history.db");
    if (c.setting) {
      ASSERT_TRUE(set_setting("device_name", *c.setting));
    }
    // The two helpers use different paths, so a host-name file left by an earlier case is not seen
    // when c.file is none.
    const auto file = c.file ? hostname_file(*c.file) : no_hostname_file();
    auto name = this_device_name(file);
    ASSERT_TRUE(name) << name.error().full_text();
    EXPECT_EQ(*name, c.expected);
  }
}

TEST_F(DeviceNameTest, StoreValidatesAndTrims) {
  ASSERT_TRUE(store_device_name("  Kitchen PC  "));
  EXPECT_EQ(get_setting("device_name").value(), "Kitchen PC");
  EXPECT_EQ(this_device_name(no_hostname_file()).value(), "Kitchen PC");
  // validate_name refuses the blank name before set_setting is called, so the earlier value
  // survives.
  auto refused = store_device_name("   ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "needs a name");
  EXPECT_EQ(get_setting("device_name").value(), "Kitchen PC");
}

TEST_F(DeviceNameTest, SettingsFailureIsReturnedWithoutFallback) {
  // A usable environment name is offered on purpose: falling back to it would return "env" and
  // hide the storage failure.
  data_.env().set("BRINDLECOVE_DEVICE_NAME", "env");
  // history.db is a folder: the settings store cannot be opened.
  std::filesystem::create_directories(data_.data_dir() / "history.db");
  auto name = this_device_name(no_hostname_file());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().full_text(), "unable to open database file");
}

}  // namespace
}  // namespace bc::core::engine
