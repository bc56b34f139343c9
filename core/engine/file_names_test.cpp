#include "core/engine/file_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/engine/mutation_testing.hpp"
#include "core/engine/unicode.hpp"
#include "core/engine/unique_destination.hpp"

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
      // Trimming goes on until both ends are clean, so no name of dots is left.
      {". .. .", "download"},
      {". . .", "download"},
      {" . .. . ", "download"},
      {"..\0"s, "download"},
      {". ..a.. .", "a"},
      {"x/. .. .", "download"},
      {". .x. .", "x"},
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
  EXPECT_EQ(sanitize_file_name(std::string(118, 'c') + ". " + std::string(40, 'x')),
            std::string(118, 'c'));
  // Dropped control characters do not count.
  EXPECT_EQ(sanitize_file_name(std::string(10, '\x01') + std::string(130, 'd')),
            std::string(120, 'd'));
}

// A name cut at 120 characters is still the kind of file it was: a short extension stays whole
// and the part before it is cut instead, as fit_file_name does for bytes, whatever the length.
TEST(SanitizeFileNameTest, ANameCutAt120CharactersKeepsItsExtension) {
  const std::string title =
      "Minutes of the annual general meeting of the residents' association, with the appendices "
      "and the report of the long-named committee.pdf";
  ASSERT_GT(count_scalars(title), 120u);
  const std::pair<std::string, std::string> cases[] = {
      {title, title.substr(0, 116) + ".pdf"},
      {std::string(117, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
      {std::string(116, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},  // 120: nothing is cut
      {std::string(200, 'a') + ".jpeg", std::string(115, 'a') + ".jpeg"},
      {std::string(200, 'a') + ".tar.gz", std::string(113, 'a') + ".tar.gz"},
      // What trimming takes from the end does not count as the extension.
      {std::string(200, 'a') + ".pdf. ", std::string(116, 'a') + ".pdf"},
      // Where the cut falls in spaces or dots, they go before the extension.
      {std::string(115, 'a') + "   ..b.pdf", std::string(115, 'a') + ".pdf"},
      {"ab:" + std::string(130, 'a') + ".r:2", "ab\uff1a" + std::string(113, 'a') + ".r\uff1a2"},
      // No extension to keep: the first 120 characters, as ever.
      {std::string(100, 'a') + "." + std::string(40, 'x'),
       std::string(100, 'a') + "." + std::string(19, 'x')},
      // A leading dot is trimmed before the 120 characters are counted.
      {"." + std::string(200, 'a'), std::string(120, 'a')},
      {std::string(300, 'a') + ".", std::string(120, 'a')},
      // Spaces before the name are trimmed before the 120 characters are counted.
      {"   " + std::string(200, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_file_name(name), expected);
  }
  // Across lengths and extensions of one to four bytes a character: the extension stays whole,
  // at most 120 characters are kept, and the name still fits beside " (9999)".
  for (const std::string extension : {".pdf", ".m4a", ".\u540d\u524d", ".\U0001F600", ".7z"}) {
    for (std::size_t length = 100; length <= 260; length += 7) {
      for (const std::string unit : {"a", "\u00e9", "\u540d"}) {
        std::string name;
        for (std::size_t i = 0; i < length; ++i) name += unit;
        name += extension;
        const std::string kept = sanitize_file_name(name);
        SCOPED_TRACE(name);
        EXPECT_TRUE(kept.ends_with(extension));
        EXPECT_LE(count_scalars(kept), 120u);
        EXPECT_LE(numbered_name(kept, kLastNumberedName).size(), 255u);
        if (count_scalars(name) > 120 && name.size() <= kCleanNameBytes) {
          EXPECT_EQ(count_scalars(kept), 120u);
        }
      }
    }
  }
}

// Where a cut falls, what is kept still opens as what it was and reads as what it said: an
// extension of several parts (".tar.gz") stays whole, what trimming takes from the ends leaves
// its room to the name rather than counting against it, and no joiner (U+200D) is left hanging
// where the cut fell, before the extension or at the end, whichever cut (120 characters, 248
// bytes) it was.
TEST(SanitizeFileNameTest, ACutKeepsTheWholeExtensionCountsAfterTrimmingAndLeavesNoJoiner) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(200, 'a') + ".tar.gz", std::string(113, 'a') + ".tar.gz"},
      {std::string(200, 'a') + ".tar.bz2", std::string(112, 'a') + ".tar.bz2"},
      {std::string(200, 'a') + ".pkg.tar.zst", std::string(108, 'a') + ".pkg.tar.zst"},
      // A dotted name whose inner parts are words is one name with one extension.
      {std::string(200, 'a') + ".final.pdf", std::string(116, 'a') + ".pdf"},
      {std::string(118, '.') + "a.pdfxxxxxxxxxx", "a.pdfxxxxxxxxxx"},
      {std::string(126, ' ') + ".pdf", "pdf"},
      {std::string(126, ' ') + "report.pdf", "report.pdf"},
      {"report.pdf" + std::string(130, ' '), "report.pdf"},
      {std::string(60, ' ') + std::string(100, 'a') + ".pdf" + std::string(60, '.'),
       std::string(100, 'a') + ".pdf"},
      {std::string(200, '.') + std::string(130, 'a'), std::string(120, 'a')},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_file_name(name), expected);
  }
  // Runs of joined emoji (a family: three people and two joiners), the cut falling on every
  // place in a family in turn; with and without an extension, in characters and in bytes.
  const std::string joiner = "\u200D";
  const std::string family = "\U0001F468" + joiner + "\U0001F469" + joiner + "\U0001F467";
  for (const std::string& unit : {family, "\u540d" + joiner}) {
    for (const std::string extension : {".pdf", ".tar.gz", ""}) {
      for (std::size_t lead = 0; lead < 10; ++lead) {
        for (const std::size_t runs : {30, 45, 60}) {
          std::string name(lead, 'a');
          for (std::size_t i = 0; i < runs; ++i) name += unit;
          name += extension;
          const std::string kept = sanitize_file_name(name);
          SCOPED_TRACE(name);
          ASSERT_TRUE(kept.ends_with(extension)) << kept;
          const std::string stem = kept.substr(0, kept.size() - extension.size());
          // A name that was not cut keeps what it had.
          if (kept != name) {
            EXPECT_FALSE(stem.ends_with(joiner)) << kept;
          }
          EXPECT_LE(count_scalars(kept), 120u);
          EXPECT_LE(numbered_name(kept, kLastNumberedName).size(), 255u);
        }
      }
    }
  }
}

// `count` times the CJK character U+540D (three bytes in UTF-8).
std::string cjk(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\u540d";
  return out;
}

// A system that counts a name in characters lets 120 of them take 360 bytes; Linux takes 255 bytes
// in one name. What is kept fits with a " (9999)" beside it, ends on a character boundary and
// keeps a short extension whole.
TEST(SanitizeFileNameTest, ANameTooLongInBytesIsCutAtACharacterBoundary) {
  std::string emoji;
  for (int i = 0; i < 70; ++i) emoji += "\U0001F600";  // four bytes each
  const std::pair<std::string, std::string> cases[] = {
      {cjk(120), cjk(82)},
      {cjk(116) + ".txt", cjk(81) + ".txt"},
      {std::string(300, 'a') + ".txt", std::string(116, 'a') + ".txt"},
      {cjk(200) + ".pdf", cjk(81) + ".pdf"},  // 120 characters first, then 248 bytes
      {std::string(110, 'a') + cjk(10), std::string(110, 'a') + cjk(10)},  // 140 bytes: as it was
      {emoji, emoji.substr(0, 62 * 4)},
      {"x" + emoji.substr(0, 61 * 4) + ".jpeg", "x" + emoji.substr(0, 60 * 4) + ".jpeg"},
      // Spaces and dots where the cut falls go as they would at any end.
      {cjk(82) + " . " + cjk(30), cjk(82)},
      // An extension too long to be one is cut with the rest.
      {cjk(5) + "." + cjk(100), cjk(5) + "." + cjk(77)},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const std::string kept = sanitize_file_name(name);
    EXPECT_EQ(kept, expected);
    EXPECT_LE(numbered_name(kept, kLastNumberedName).size(), 255u);
    EXPECT_TRUE(is_valid_utf8(kept));
  }
}

// A colon marks a drive only as the second character after a letter; anywhere else it is part of
// the name (a Linux file name may hold it) and becomes U+FF1A, which looks the same and which
// every receiver takes.
TEST(SanitizeFileNameTest, ColonsStayInTheNameAsFullWidthColons) {
  const std::pair<std::string, std::string> cases[] = {
      {"Screenshot 10:22:33.png", "Screenshot 10\uff1a22\uff1a33.png"},
      {"C:evil.txt", "evil.txt"},
      {"z:w", "w"},
      {"C:D:x", "D\uff1ax"},
      {"C:", "download"},
      {"1:x", "1\uff1ax"},
      {"ab:c", "ab\uff1ac"},
      {":x", "\uff1ax"},
      {"\u00e9:x", "\u00e9\uff1ax"},
      {"dir/10:30", "10\uff1a30"},
      {" C:x", "C\uff1ax"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sanitize_file_name(name), expected);
  }
}

TEST(CutUtf8Test, EndsOnACharacterBoundaryWithinTheBudget) {
  const std::string mixed = "a\u00e9\u540d\U0001F600";  // 1, 2, 3 and 4 bytes
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\u00e9"},
      {5, "a\u00e9"},
      {6, "a\u00e9\u540d"},
      {9, "a\u00e9\u540d"},
      {10, mixed},
      {300, mixed},
  };
  for (const auto& [budget, expected] : cases) {
    SCOPED_TRACE(budget);
    EXPECT_EQ(cut_utf8(mixed, budget), expected);
  }
}

TEST(FitFileNameTest, KeepsAShortExtensionAndCutsTheStem) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"report.pdf", 10, "report.pdf"},
      {"report.pdf", 9, "repor.pdf"},
      {cjk(3) + ".pdf", 11, cjk(2) + ".pdf"},
      {cjk(3) + ".pdf", 12, cjk(2) + ".pdf"},
      {"archive.tar.gz", 10, "arc.tar.gz"},
      {"archive.tar.gz", 7, "archive"},
      // No extension worth keeping: the whole name is cut.
      {".profile", 4, ".pro"},
      {"a." + std::string(40, 'x'), 20, "a." + std::string(18, 'x')},
      {"ab.txt", 4, "ab.t"},
      {cjk(10), 10, cjk(3)},
  };
  for (const auto& [name, budget, expected] : cases) {
    SCOPED_TRACE(name + " in " + std::to_string(budget));
    EXPECT_EQ(fit_file_name(name, budget), expected);
  }
}

TEST(IsSafeRelativePathTest, Cases) {
  const std::pair<std::string, bool> cases[] = {
      {"a/b", true},
      {"a//b", true},
      {"a/./b", true},
      {"a/b/", true},
      {"a/b/.", true},
      {"file.txt", true},
      {".hidden/x", true},
      {"...", true},
      {"", false},
      {"/a/b", false},
      {"//a", false},
      {"./a", false},
      {".", false},
      {"..", false},
      {"a/../b", false},
      {"a/..", false},
      {"../a", false},
      {"a\\b", false},
      {"c:/a", false},
      {"a:b", false},
      // The system reads a name only up to a NUL: "..\0" is "..", so no NUL is taken anywhere.
      {"..\0"s, false},
      {"..\0/x"s, false},
      {"a/b\0c"s, false},
      {"\0"s, false},
  };
  for (const auto& [path, safe] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_safe_relative_path(path), safe);
  }
}

// Names and paths from peers, mutated and made up: whatever comes in, a cleaned name is one
// ordinary name, and an accepted path stays below the folder it is joined to.
const std::vector<std::string> kNameSamples = {
    ". .. .",
    "..",
    "a/../b",
    "..\0/x"s,
    "C:\\x\\..\\y",
    "files/a/b.txt",
    " . ",
    "\u3000.\u00a0..",
    "report.pdf",
    "voice/memo.m4a",
    "x:..",
    "/etc/passwd",
    "a//./b/",
    cjk(120),
    cjk(80) + " . x.txt",
    "Screenshot 10:22:33.png",
};

TEST(SanitizeFileNameTest, AnyInputGivesOneOrdinaryName) {
  testing::MutatedInputs inputs(kNameSamples, 1);
  for (int i = 0; i < 40'000; ++i) {
    const std::string input = inputs.next();
    const std::string name = sanitize_file_name(input);
    ASSERT_FALSE(name.empty()) << ::testing::PrintToString(input);
    ASSERT_NE(name, ".") << ::testing::PrintToString(input);
    ASSERT_NE(name, "..") << ::testing::PrintToString(input);
    ASSERT_EQ(name.find_first_of(std::string("/\\\0", 3)), std::string::npos)
        << ::testing::PrintToString(input);
    ASSERT_TRUE(is_valid_utf8(name)) << ::testing::PrintToString(input);
    ASSERT_EQ(name.find(':'), std::string::npos) << ::testing::PrintToString(input);
    ASSERT_LE(numbered_name(name, kLastNumberedName).size(), 255u)
        << ::testing::PrintToString(input);
    // Cleaning a clean name changes nothing.
    ASSERT_EQ(sanitize_file_name(name), name) << ::testing::PrintToString(input);
  }
}

TEST(IsSafeRelativePathTest, AnAcceptedPathNeverLeavesItsBase) {
  namespace fs = std::filesystem;
  const fs::path base = "/base/folder";
  testing::MutatedInputs inputs(kNameSamples, 2);
  int accepted = 0;
  for (int i = 0; i < 40'000; ++i) {
    const std::string path = inputs.next();
    if (!is_safe_relative_path(path)) continue;
    ++accepted;
    ASSERT_EQ(path.find('\0'), std::string::npos) << ::testing::PrintToString(path);
    const fs::path relative(path);
    ASSERT_TRUE(relative.is_relative()) << ::testing::PrintToString(path);
    for (const auto& component : relative)
      ASSERT_NE(component, "..") << ::testing::PrintToString(path);
    const fs::path joined = (base / relative).lexically_normal();
    const fs::path inside = joined.lexically_relative(base);
    ASSERT_FALSE(inside.empty()) << ::testing::PrintToString(path);
    ASSERT_NE(*inside.begin(), "..") << ::testing::PrintToString(path);
    ASSERT_NE(inside, ".") << ::testing::PrintToString(path);
  }
  EXPECT_GT(accepted, 1000);  // the inputs reach the accepting side too
}

}  // namespace
}  // namespace bc::core::engine
