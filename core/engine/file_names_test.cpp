#include "core/engine/file_names.hpp"

#include <gtest/gtest.h>

#include "core/engine/unicode.hpp"

namespace bc::core::engine {
namespace {

using namespace std::string_literals;

TEST(SanitizeFileNameTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b\\c.txt", "c.txt"},
      {"a\\b/c.txt", "c.txt"},
      {"C:evil.txt", "evil.txt"},
      {"C:\\Users\\x\\file.txt", "file.txt"},
      {"folder/", "download"},
      {"folder\\", "download"},
      {"...", "download"},
      {".", "download"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {". a .", "a"},
      {"  ..hidden..  ", "hidden"},
      {"\u3000name\u00A0", "name"},
      {"a\tb\nc\x7f"
       "d\u0085e\u009f",
       "abcde"},
      {"\x01\x02", "download"},
      {"nul\0byte"s, "nulbyte"},
      {"x:y/z:w", "w"},
      {"caf\u00e9 \u4e2d.txt", "caf\u00e9 \u4e2d.txt"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_file_name(name), expected);
  }
}

TEST(SanitizeFileNameTest, KeepsTheFirst120Characters) {
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(120, 'a'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  const auto kept = sanitize_file_name(wide);
  EXPECT_EQ(count_scalars(kept), 120u);
  // Fewer after trimming: the cut happens first, then spaces and dots at the ends go.
  EXPECT_EQ(sanitize_file_name(std::string(119, 'b') + "    tail"), std::string(119, 'b'));
  EXPECT_EQ(sanitize_file_name(std::string(118, 'c') + ". x"), std::string(118, 'c'));
  // Dropped control characters do not count.
  EXPECT_EQ(sanitize_file_name(std::string(10, '\x01') + std::string(130, 'd')),
            std::string(120, 'd'));
}

TEST(IsSafeRelativePathTest, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b", true},      {"a//b", true},      {"a/./b", true}, {"a/b/", true},  {"a/b/.", true},
      {"file.txt", true}, {".hidden/x", true}, {"...", true},   {"", false},     {"/a/b", false},
      {"//a", false},     {"./a", false},      {".", false},    {"..", false},   {"a/../b", false},
      {"a/..", false},    {"../a", false},     {"a\\b", false}, {"c:/a", false}, {"a:b", false},
  };
  for (const auto& [path, safe] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_safe_relative_path(path), safe);
  }
}

}  // namespace
}  // namespace bc::core::engine
