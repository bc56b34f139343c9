/*
 * Checks the account key's recovery code and its file against a fresh temporary folder per test.
 * The code tests only format and parse; the file tests save and read through the real file system,
 * then look at modes, sizes and times directly, or plant a bad file first to see that both calls
 * refuse it and leave it alone.
 */
#include "core/account/account_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/engine/data_dir.hpp"
#include "core/engine/test_support.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::account {
namespace {

class AccountKeyTest : public ::testing::Test {
 protected:
  core::engine::testing::TempDir dir_;
  // Declared after dir_ because it takes its path; destruction runs in reverse, so this object
  // goes before the folder's.
  core::engine::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};

  std::filesystem::path key_file() { return dir_.path() / "brindlecove" / "account.key"; }
  void write_key_file(std::size_t size) {
    std::filesystem::create_directories(key_file().parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a test reads it.
    std::ofstream(key_file(), std::ios::binary) << std::string(size, 'k');
  }
};

// A fixed seed makes the code's digits predictable: key_of(7) gives "0707" in every group.
AccountKey key_of(std::uint8_t fill) {
  AccountKey::Seed seed{};
  seed.fill(fill);
  return AccountKey(seed);
}

TEST_F(AccountKeyTest, RecoveryCodeRoundTripsInEveryWrittenForm) {
  const AccountKey key = AccountKey::generate();
  const std::string code = format_recovery_code(key);
  ASSERT_EQ(code.size(), 86u);
  EXPECT_TRUE(code.starts_with("QZREC1-"));
  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  std::string spaced = code;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string lines = code;
  std::replace(lines.begin(), lines.end(), '-', '\n');
  // The last form joins a lower-case prefix to the digits alone; substr(6) drops the original
  // prefix.
  for (const std::string& form :
       {code, upper, bare, spaced, lines, "\n\n  " + code + " \r\n", "qzrec1" + bare.substr(6)}) {
    auto parsed = parse_recovery_code(form);
    ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error().full_text();
    EXPECT_EQ(parsed->seed(), key.seed());
    EXPECT_EQ(parsed->account_id(), key.account_id());
  }
}

TEST_F(AccountKeyTest, RefusesTextsThatAreNoRecoveryCode) {
  const std::string code = format_recovery_code(key_of(7));
  // Index 11 is the dash after the first group (6 prefix, 1 dash, 4 digits). A vertical tab is not
  // dropped as a separator, so 71 characters remain.
  std::string vt = code;
  vt.replace(11, 1, "\v");
  // Still 70 characters after cleaning, so it is the prefix comparison that refuses this one.
  std::string two = code;
  two[5] = '2';
  // Index 8 is the second digit: length and prefix pass, and the hex decoder fails, hence the
  // other message.
  std::string g = code;
  g[8] = 'g';
  // In UTF-8 "é" takes two bytes in place of two digits, so the length check passes and the
  // decoder has to refuse it.
  std::string non_ascii_digit = code;
  non_ascii_digit.replace(8, 2, "é");
  struct Case {
    std::string text;
    std::string error;
  };
  // One character less or more gives 69 or 71. "QZRÉC" is six bytes in UTF-8, so that case keeps
  // the length and fails on the prefix.
  const std::vector<Case> cases = {
      {vt, "that is not a Brindlecove recovery code"},
      {two, "that is not a Brindlecove recovery code"},
      {code.substr(0, code.size() - 1), "that is not a Brindlecove recovery code"},
      {code + "0", "that is not a Brindlecove recovery code"},
      {"QZRÉC" + code.substr(6), "that is not a Brindlecove recovery code"},
      {"", "that is not a Brindlecove recovery code"},
      {g, "bad recovery code"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_recovery_code(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
  auto odd = parse_recovery_code(non_ascii_digit);
  ASSERT_FALSE(odd.has_value());
}

TEST_F(AccountKeyTest, SavesOnceThroughAPrivateFileAndNeverReplacesIt) {
  auto none = read_account_key();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "brindlecove"));  // reading creates nothing

  const AccountKey key = key_of(1);
  ASSERT_TRUE(save_account_key(key).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
  EXPECT_FALSE(std::filesystem::exists(key_file().parent_path() / "account.key.new"));
  // Taken after the first save, to show below that saving the same key leaves the file untouched.
  const auto written = std::filesystem::last_write_time(key_file());

  ASSERT_TRUE(save_account_key(key).has_value());  // the same key: nothing written
  EXPECT_EQ(std::filesystem::last_write_time(key_file()), written);

  auto other = save_account_key(key_of(2));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().full_text(), "this installation already belongs to a different account");
  // The refused save must leave the first key readable.
  auto read = read_account_key();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->seed(), key.seed());
}

TEST_F(AccountKeyTest, AKeyFileOfAnotherSizeIsCorruptForReadingAndSaving) {
  // One byte either side of 32, and an empty file. Saving fails alike because it reads the
  // existing file before comparing keys.
  for (const std::size_t size : {31u, 33u, 0u}) {
    write_key_file(size);
    auto read = read_account_key();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().full_text(), "account recovery key is corrupted");
    auto saved = save_account_key(key_of(3));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().full_text(), "account recovery key is corrupted");
    EXPECT_EQ(std::filesystem::file_size(key_file()), size);  // left as it was
  }
}

// The path exists, so this must be an error and not "no key". On Linux a folder opens read-only
// and read then fails; the text is left unchecked.
TEST_F(AccountKeyTest, AKeyPathThatIsAFolderFailsReading) {
  std::filesystem::create_directories(key_file());
  auto read = read_account_key();
  ASSERT_FALSE(read.has_value());
}

}  // namespace
}  // namespace bc::core::account
