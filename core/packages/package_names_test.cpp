/*
 * Covers package ids and the names derived for received folders, renamed entries and voice items.
 * The id tests check both fresh ids, which need a device identity in a temporary data folder, and
 * the repeatable part with fixed inputs. The name tests are mostly tables of input and expected
 * output, and those for unique_name_among build on a set that each call changes.
 */
#include "core/packages/package_names.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/identity.hpp"
#include "core/engine/test_support.hpp"
#include "core/packages/package_titles.hpp"

namespace bc::core::packages {
namespace {

TEST(PackageIds, FreshLowerHexIdsThatAllDiffer) {
  engine::testing::TempDataDir data;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = new_package_id();
    ASSERT_TRUE(id) << id.error().full_text();
    PackageSummary summary;
    summary.id = *id;
    // Only the id is filled in, so this checks that a generated id is accepted by the same
    // validation that summaries go through.
    ASSERT_TRUE(validate_package_summary(summary)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The same inputs give the same id; the counter alone makes two ids of one instant differ.
  const std::string device(64, 'a');
  EXPECT_EQ(package_id_of(device, 5, 1), package_id_of(device, 5, 1));
  EXPECT_NE(package_id_of(device, 5, 1), package_id_of(device, 5, 2));
  EXPECT_EQ(package_id_of(device, 5, 1).size(), 32u);
}

TEST(PackageIds, FailsWithTheIdentityFailure) {
  engine::testing::TempDataDir data;
  // A folder where the key file belongs makes the identity unreadable, even for root.
  std::filesystem::create_directories(data.data_dir() / "identity.key");
  // The expected text is taken from the identity call itself, so the test holds whatever the
  // wording is, as long as new_package_id passes it on unchanged.
  auto expected = engine::this_device_id();
  ASSERT_FALSE(expected);
  auto id = new_package_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().full_text(), expected.error().full_text());
}

TEST(PackageNames, ReceivedFolderNames) {
  struct Case {
    std::string title;
    std::uint32_t item_count;
    std::optional<std::string> voice_name;
    std::string folder;
  };
  // The voice name alone does not decide the result: "memo.ogg" becomes "Voice message" because
  // the voice item is the only one, while packages with more items keep their title.
  const std::vector<Case> cases = {
      {"report.pdf", 1, std::nullopt, "report"},
      {"Photos + voice", 3, "v.ogg", "Photos"},
      {"2 files + voice", 3, "v.ogg", "2 files"},
      {"archive.tar.gz", 1, std::nullopt, "archive.tar"},
      {"Note", 0, std::nullopt, "Note"},
      {"memo.ogg", 1, "memo.ogg", "Voice message"},
      {"report.pdf + voice", 2, "v.ogg", "report"},
      {".hidden", 1, std::nullopt, "hidden"},
      {"a/b:c.txt", 1, std::nullopt, "c"},
  };
  for (const auto& c : cases) {
    PackageSummary summary;
    summary.title = c.title;
    summary.item_count = c.item_count;
    summary.voice_name = c.voice_name;
    EXPECT_EQ(received_package_folder_name(summary), c.folder) << c.title;
  }
}

TEST(PackageNames, UniqueNameAmongIgnoresCaseAndKeepsIt) {
  // One set serves all the calls below, so their order matters: the third call gets (3) because
  // the second has already claimed "files/a (2).txt" in lower case.
  std::unordered_set<std::string> used;
  EXPECT_EQ(unique_name_among("files/a.txt", used), "files/a.txt");
  EXPECT_EQ(unique_name_among("files/A.TXT", used), "files/A (2).TXT");
  EXPECT_EQ(unique_name_among("files/a.txt", used), "files/a (3).txt");
  EXPECT_EQ(unique_name_among("files/readme", used), "files/readme");
  EXPECT_EQ(unique_name_among("files/README", used), "files/README (2)");
  EXPECT_EQ(unique_name_among("files/.env", used), "files/.env");
  EXPECT_EQ(unique_name_among("files/.env", used), "files/.env (2)");
  EXPECT_EQ(unique_name_among("files\\dir\\x.bin", used), "files\\dir\\x.bin");
  // Only a renamed entry has its backslashes turned into slashes; the call before returned its
  // entry untouched.
  EXPECT_EQ(unique_name_among("files\\dir\\X.bin", used), "files/dir/X (2).bin");
  // Letter case beyond ASCII.
  EXPECT_EQ(unique_name_among("files/\xc3\x84pfel.txt", used), "files/\xc3\x84pfel.txt");
  // The two byte pairs are the UTF-8 forms of capital and small a with diaeresis, which must count
  // as the same letter.
  EXPECT_EQ(unique_name_among("files/\xc3\xa4pfel.txt", used), "files/\xc3\xa4pfel (2).txt");

  std::unordered_set<std::string> full;
  EXPECT_EQ(unique_name_among("x.txt", full), "x.txt");
  // Takes every number but the last, so the next call must reach 9999, the upper end of the
  // search.
  for (int n = 2; n <= 9998; ++n) full.insert("x (" + std::to_string(n) + ").txt");
  EXPECT_EQ(unique_name_among("x.txt", full), "x (9999).txt");
  const auto size = full.size();
  // Every candidate is now taken, so the entry comes back as it was and the set does not grow.
  EXPECT_EQ(unique_name_among("X.TXT", full), "X.TXT");
  EXPECT_EQ(full.size(), size);
}

TEST(PackageNames, VoiceItemNames) {
  EXPECT_EQ(voice_item_name("/tmp/rec/memo.m4a"), "memo.m4a");
  EXPECT_EQ(voice_item_name("/tmp/rec/"), "voice-note");
  EXPECT_EQ(voice_item_name(""), "voice-note");
  // Spaces and dots are trimmed at both ends, which leaves "ogg" as the whole name.
  EXPECT_EQ(voice_item_name("/tmp/rec/ .ogg. "), "ogg");
  EXPECT_EQ(default_voice_name(), "voice-note");
}

}  // namespace
}  // namespace bc::core::packages
