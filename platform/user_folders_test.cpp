/*
 * Tests the parser on literal text and the folder lookup on a changed environment. The parser
 * cases need no files; the lookup test points HOME and XDG_CONFIG_HOME at folders meant not to
 * exist, then puts both back.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

namespace bc::platform {
namespace {

TEST(UserFolders, ParsesTheUserDirsFile) {
  struct Case {
    const char* content;
    std::optional<std::filesystem::path> expected;
  };
  // The third row ends in spaces and a carriage return, which must go before the closing quote is
  // checked. The row with two download lines also lacks a final newline, so it covers the end of
  // the text too.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"/data/in\"\n", "/data/in"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/Dl\"  \r\n", "/home/u/Dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/with \\\"quote\\\"\"\n", "/home/u/with \"quote\""},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOWNLOADS_DIR=\"/wrong/key\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"/pics\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"", "/second"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_user_dirs(c.content, "XDG_DOWNLOAD_DIR", "/home/u"), c.expected) << c.content;
  }
}

TEST(UserFolders, FallsBackToHomeFoldersAndNeedsHome) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate what getenv returned. Afterwards the saved pointers serve
  // only to tell whether each variable was set.
  const std::string home = saved_home ? saved_home : "";
  const std::string config = saved_config ? saved_config : "";
  ::setenv("HOME", "/nonexistent-home", 1);
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-config", 1);
  EXPECT_EQ(user_folder(UserFolder::downloads),
            std::filesystem::path("/nonexistent-home/Downloads"));
  EXPECT_EQ(user_folder(UserFolder::pictures), std::filesystem::path("/nonexistent-home/Pictures"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so not even the fallback name is given.
  EXPECT_EQ(user_folder(UserFolder::downloads), std::nullopt);
  // Unset and empty are different states, so a variable that was missing is removed again, not set
  // to "".
  if (saved_home)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (saved_config)
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace bc::platform
