/*
 * Checks the single-instance claim and the vault key against real files. Each fixture test works
 * in its own temporary directory with APPDATA pointing into it, so claim_instance() finds its data
 * directory there. The claims run in one process, the first result staying alive to keep the lock
 * taken. unlock_vault() returns only a cause, so the key is checked indirectly, by sealing a note
 * after one unlock and opening it after the next.
 */
#include "desktop/shell/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/vault/vault.hpp"

namespace bc::desktop::shell {
namespace {

// A file that cannot be opened reads as an empty string, so the checks for non-empty text below
// also catch a missing file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    // mkdtemp writes the chosen name over the X's, so it needs this writable string and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-start-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    protection_ = platform::make_key_protection({dir_ / "keys", false});
  }
  ~StartupTest() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::unique_ptr<platform::KeyProtection> protection_;
};

TEST_F(StartupTest, FirstStartHoldsTheLockAndASecondStartWritesAGrowingStamp) {
  // Kept in a named variable so that the lock inside FirstStart lives until the test ends and the
  // later claims meet it.
  auto first = claim_instance();
  ASSERT_TRUE(std::holds_alternative<FirstStart>(first));
  const auto data = std::get<FirstStart>(first).data_dir;
  EXPECT_EQ(data, dir_ / "appdata" / "brindlecove");
  EXPECT_FALSE(std::filesystem::exists(data / "desktop.activate"));

  ASSERT_TRUE(std::holds_alternative<SecondStart>(claim_instance()));
  const std::string stamp1 = read_file(data / "desktop.activate");
  ASSERT_TRUE(std::holds_alternative<SecondStart>(claim_instance()));
  const std::string stamp2 = read_file(data / "desktop.activate");
  for (const auto& s : {stamp1, stamp2}) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
    // Rules out the "0" that stands for a clock before 1970.
    EXPECT_NE(s.front(), '0');
  }
  EXPECT_LT(std::stoull(stamp1), std::stoull(stamp2));
  // Only the stamp and the lock file were made beside the database: no temporary leftovers.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++entries;
  // The claim only locates history.db, so the count is the lock file plus the stamp: 2.
  EXPECT_EQ(entries, 2);
}

TEST_F(StartupTest, ALockFileThatCannotBeOpenedIsAStartFailure) {
  // A folder at the lock file's path makes opening it fail whatever the user's rights, and creates
  // the data directory on the way.
  std::filesystem::create_directories(dir_ / "appdata" / "brindlecove" / "desktop.instance.lock");
  auto claim = claim_instance();
  ASSERT_TRUE(std::holds_alternative<StartFailure>(claim));
  EXPECT_EQ(std::get<StartFailure>(claim).dialog, StartDialog::start_failure);
  EXPECT_EQ(dialog_text(StartDialog::start_failure, "x"),
            "Could not protect the transfer store: x");
  EXPECT_STREQ(dialog_title(StartDialog::vault_key_failure),
               "Brindlecove private storage could not open");
}

TEST_F(StartupTest, AMissingKeyFileGetsANewKeyThatTheNextStartReadsBack) {
  const auto key_file = dir_ / "vault.key.dpapi";
  ASSERT_EQ(unlock_vault(*protection_, key_file), "");
  ASSERT_TRUE(std::filesystem::exists(key_file));
  const std::string blob = read_file(key_file);
  auto sealed = core::vault::encrypt_note("hello", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(sealed.has_value());

  // The next start: the same file, the same key (the sealed note opens), the file unchanged.
  ASSERT_EQ(unlock_vault(*protection_, key_file), "");
  // Equal bytes show that the key was read back, not protected and written again.
  EXPECT_EQ(read_file(key_file), blob);
  auto opened = core::vault::decrypt_note(*sealed, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "hello");
}

TEST_F(StartupTest, AKeyFileThatCannotBeUsedIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"empty file", [](const auto& p) { std::ofstream(p, std::ios::binary); }},
      {"foreign bytes",
       [](const auto& p) { std::ofstream(p, std::ios::binary) << std::string(94, 'x'); }},
      {"a folder in its place", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"dangling link",
       [this](const auto& p) { std::filesystem::create_symlink(dir_ / "nowhere", p); }},
      {"protected but not 32 bytes",
       [this](const auto& p) {
         // 31 bytes that unprotect without error, so the refusal has to come from their number,
         // one short of 32.
         auto blob = protection_->protect(platform::Bytes(31, 5));
         std::ofstream(p, std::ios::binary)
             .write(reinterpret_cast<const char*>(blob->data()),
                    static_cast<std::streamsize>(blob->size()));
       }},
  };
  for (const auto& c : cases) {
    const auto key_file = dir_ / (std::string("case-") + c.name);
    c.make(key_file);
    // symlink_status does not follow links: the dangling link counts as a link here, where
    // following it would report nothing there.
    const auto before = std::filesystem::symlink_status(key_file).type();
    const std::string content =
        std::filesystem::is_regular_file(key_file) ? read_file(key_file) : "";
    const std::string cause = unlock_vault(*protection_, key_file);
    EXPECT_FALSE(cause.empty()) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(key_file).type(), before) << c.name;
    // For the folder and the link the unchanged type is the whole check; only regular files have
    // content to compare.
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(read_file(key_file), content) << c.name;
    }
  }
}

TEST(Startup, StampIsDecimalNanoseconds) {
  const std::string stamp = activation_stamp();
  // Nanoseconds reached 19 digits (10^18) in September 2001; a stamp in microseconds would have
  // only 16 today.
  EXPECT_GE(stamp.size(), 19u);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace bc::desktop::shell
