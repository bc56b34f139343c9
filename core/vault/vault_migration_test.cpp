/*
 * Runs the migration and the playback copies against a real SQLite database and real files in a
 * fresh temporary folder per test. Each migration test plants rows and files, calls the code under
 * test, then reads the database and the disk again to see which rows were repointed and which
 * plain files went. The vault key is shared by the whole process, so the fixture installs the same
 * one every time. Package ids appear both as constants and inside SQL text and must be changed
 * together. The last two tests steer the folder choice through environment variables.
 */
#include "core/vault/vault_migration.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/engine/db.hpp"
#include "core/engine/test_support.hpp"
#include "core/packages/package_tables.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::vault {
namespace {

constexpr const char* kPkg = "0123456789abcdef0123456789abcdef";
constexpr const char* kPkg2 = "fedcba9876543210fedcba9876543210";

// A missing file reads as an empty string, so comparing with non-empty bytes also proves that the
// file is still there.
std::string migrated_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class VaultMigrationTest : public ::testing::Test {
 protected:
  // Builds the tables through open_packages_db, since migrate_vault creates none. A constructor
  // cannot use the ASSERT macros, which return from the function, so failures here are recorded
  // and the test goes on.
  VaultMigrationTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-vmig-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    db_path_ = dir_ / "history.db";
    EXPECT_TRUE(set_vault_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").has_value());
    auto db = packages::open_packages_db(db_path_);
    EXPECT_TRUE(db.has_value());
  }
  ~VaultMigrationTest() override { std::filesystem::remove_all(dir_); }

  // An absent note is stored as NULL, which the migration skips, unlike an empty one. A failed
  // ASSERT leaves only this helper; the calling test continues.
  void add_package(const char* id, const char* direction, std::optional<std::string> note,
                   const char* status, const std::filesystem::path& local) {
    auto db = engine::Database::open(db_path_);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->execute("INSERT INTO packages (id, peer_id, peer_name, direction, title, note, "
                            "item_count, status, local_path, created_at) "
                            "VALUES (?1, 'peer', 'Peer', ?2, 'T', ?3, 1, ?4, ?5, 0)",
                            id, direction, note, status, local.string())
                    .has_value());
  }
  void add_voice(const char* package, const char* name, std::optional<std::string> local) {
    auto db = engine::Database::open(db_path_);
    ASSERT_TRUE(
        db->execute("INSERT INTO package_items (package_id, role, original_name, entry_path, "
                    "local_path, hash, size) VALUES (?1, 'voice', ?2, ?2, ?3, 'h', 1)",
                    package, name, local)
            .has_value());
  }
  // Takes the first column of the first row: a query without rows is recorded as a failure, and a
  // NULL gives an empty optional.
  std::optional<std::string> text_of(const char* sql) {
    auto db = engine::Database::open(db_path_);
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_optional_text(0).value();
  }

  std::filesystem::path dir_;
  std::filesystem::path db_path_;
};

TEST_F(VaultMigrationTest, ConvertsPlainNotesAndVoiceFilesOnceAndLeavesTheRest) {
  const auto received = dir_ / "received";
  std::filesystem::create_directories(received);
  std::ofstream(received / "Message.txt") << "hi there";
  std::ofstream(received / "memo.m4a", std::ios::binary) << std::string("\x01\x02voice", 7);
  add_package(kPkg, "receive", "hi there", "done", received);
  add_voice(kPkg, "memo.m4a", (received / "memo.m4a").string());
  add_package(kPkg2, "send", "", "active", dir_ / "src");            // empty note: encrypted too
  add_voice(kPkg2, "pending.m4a", (dir_ / "pending.m4a").string());  // package not done: left alone
  std::ofstream(dir_ / "pending.m4a") << "x";

  auto count = migrate_vault(db_path_);
  ASSERT_TRUE(count.has_value()) << count.error().full_text();
  // Two notes (the second one empty) and memo.m4a make 3; pending.m4a belongs to an "active"
  // package and adds nothing.
  EXPECT_EQ(*count, 3u);

  const auto note =
      text_of("SELECT note FROM packages WHERE id='0123456789abcdef0123456789abcdef'");
  ASSERT_TRUE(note && note->starts_with("qzv:v1:"));
  EXPECT_EQ(decrypt_note(*note, kPkg).value(), "hi there");
  EXPECT_FALSE(std::filesystem::exists(received / "Message.txt"));
  const auto empty =
      text_of("SELECT note FROM packages WHERE id='fedcba9876543210fedcba9876543210'");
  // An empty note left in plain form would read back the same way, so it is the count of 3 that
  // shows this one was converted.
  EXPECT_EQ(decrypt_note(*empty, kPkg2).value(), "");

  const auto voice_path = text_of(
      "SELECT local_path FROM package_items WHERE package_id='0123456789abcdef0123456789abcdef'");
  ASSERT_TRUE(voice_path.has_value());
  EXPECT_EQ(std::filesystem::path(*voice_path), private_voice_path(db_path_, kPkg, "memo.m4a"));
  EXPECT_FALSE(std::filesystem::exists(received / "memo.m4a"));
  EXPECT_EQ(text_of("SELECT local_path FROM package_items WHERE "
                    "package_id='fedcba9876543210fedcba9876543210'"),
            (dir_ / "pending.m4a").string());

  // A playback copy carries the plain bytes, in a folder of its own.
  const auto folder = dir_ / "playback";
  // Decrypts only because the stored name leads back to the migration's associated text:
  // "memo.m4a.qzv" without its last extension is "memo.m4a".
  auto copy = open_private_voice(*voice_path, folder);
  ASSERT_TRUE(copy.has_value()) << copy.error().short_text();
  EXPECT_EQ(migrated_bytes(*copy), std::string("\x01\x02voice", 7));
  EXPECT_EQ(copy->parent_path(), folder);
  EXPECT_EQ(copy->extension(), ".m4a");
  // The random digits are unknown, so the length is checked in their place: 6 + 16 + 4 = 26
  // characters.
  EXPECT_EQ(copy->filename().string().size(), std::string("voice-0123456789abcdef.m4a").size());

  // Nothing is left to do the second time.
  EXPECT_EQ(migrate_vault(db_path_).value(), 0u);
}

TEST_F(VaultMigrationTest, PlainFilesGoOnlyWhenTheirContentIsSafelyStoredElsewhere) {
  constexpr const char* kEdited = "11111111111111111111111111111111";
  constexpr const char* kSent = "22222222222222222222222222222222";
  constexpr const char* kRaced = "33333333333333333333333333333333";
  const auto folder = [&](const char* id) {
    const auto d = dir_ / id;
    std::filesystem::create_directories(d);
    return d;
  };
  // A received package whose message file the user has since edited (same length, other bytes):
  // it is theirs now.
  const auto edited = folder(kEdited);
  // The equal length gets this file past the size check, so the byte comparison alone has to keep
  // it.
  std::ofstream(edited / "Message.txt") << "hi THERE";
  add_package(kEdited, "receive", "hi there", "done", edited);
  // A sent package: its recording is the user's own file, wherever it lies.
  const auto sent = folder(kSent);
  std::ofstream(sent / "Message.txt") << "to you";
  std::ofstream(sent / "take1.m4a") << "my voice";
  add_package(kSent, "send", "to you", "done", sent);
  add_voice(kSent, "take1.m4a", (sent / "take1.m4a").string());
  // A received package whose rows change under the migration: its updates reach no row.
  const auto raced = folder(kRaced);
  std::ofstream(raced / "Message.txt") << "raced";
  std::ofstream(raced / "memo.m4a") << "their voice";
  add_package(kRaced, "receive", "raced", "done", raced);
  add_voice(kRaced, "memo.m4a", (raced / "memo.m4a").string());
  {
    // RAISE(IGNORE) in a BEFORE trigger drops the row's update without an error, so execute
    // reports 0 rows, just as when the WHERE clause no longer matches. The migration's SELECTs
    // still find the rows.
    auto db = engine::Database::open(db_path_);
    ASSERT_TRUE(db->execute("CREATE TRIGGER raced_note BEFORE UPDATE ON packages WHEN old.id = "
                            "'33333333333333333333333333333333' BEGIN SELECT RAISE(IGNORE); END")
                    .has_value());
    ASSERT_TRUE(db->execute("CREATE TRIGGER raced_voice BEFORE UPDATE ON package_items WHEN "
                            "old.package_id = '33333333333333333333333333333333' BEGIN SELECT "
                            "RAISE(IGNORE); END")
                    .has_value());
  }

  auto count = migrate_vault(db_path_);
  ASSERT_TRUE(count.has_value()) << count.error().full_text();
  // Two notes and one voice file converted; nothing of the raced package.
  EXPECT_EQ(*count, 3u);

  EXPECT_EQ(migrated_bytes(edited / "Message.txt"), "hi THERE");
  // The row's note was converted all the same: the file's content decides only whether the file
  // goes.
  EXPECT_EQ(decrypt_note(*text_of("SELECT note FROM packages WHERE id='"
                                  "11111111111111111111111111111111'"),
                         kEdited)
                .value(),
            "hi there");

  // The sent package is converted like a received one, and its direction alone keeps both plain
  // files.
  EXPECT_EQ(migrated_bytes(sent / "take1.m4a"), "my voice");
  EXPECT_EQ(migrated_bytes(sent / "Message.txt"), "to you");
  EXPECT_EQ(std::filesystem::path(*text_of("SELECT local_path FROM package_items WHERE "
                                           "package_id='22222222222222222222222222222222'")),
            private_voice_path(db_path_, kSent, "take1.m4a"));

  // The private copy has already been written when the update reaches no row, but the row still
  // names this plain file, so it must survive.
  EXPECT_EQ(migrated_bytes(raced / "memo.m4a"), "their voice");
  EXPECT_EQ(migrated_bytes(raced / "Message.txt"), "raced");
  EXPECT_EQ(text_of("SELECT note FROM packages WHERE id='33333333333333333333333333333333'"),
            "raced");
  EXPECT_EQ(text_of("SELECT local_path FROM package_items WHERE "
                    "package_id='33333333333333333333333333333333'"),
            (raced / "memo.m4a").string());
}

// Three reasons to do nothing: the NULL note and the NULL path are left out by the queries, and
// gone.m4a is listed but fails the check for a regular file.
TEST_F(VaultMigrationTest, MissingVoiceFilesAreSkippedAndADatabaseWithoutTablesFails) {
  add_package(kPkg, "receive", std::nullopt, "done", dir_);
  add_voice(kPkg, "gone.m4a", (dir_ / "gone.m4a").string());
  add_voice(kPkg, "null.m4a", std::nullopt);
  EXPECT_EQ(migrate_vault(db_path_).value(), 0u);
  EXPECT_EQ(text_of("SELECT local_path FROM package_items WHERE original_name='gone.m4a'"),
            (dir_ / "gone.m4a").string());
  // empty.db has no tables, so the run fails at the latest when the first SELECT is prepared.
  EXPECT_FALSE(migrate_vault(dir_ / "empty.db").has_value());
}

TEST_F(VaultMigrationTest, PlaybackCopiesTakeTheLastExtensionAndStaleOnesGo) {
  const auto folder = dir_ / "playback";
  struct Case {
    const char* original;
    const char* extension;
  };
  // "clip.final.ogg.qzv" loses ".qzv" and takes "ogg" from behind its last dot; "noext.qzv"
  // becomes "noext", which has no dot and falls back to "m4a".
  for (const Case& c : {Case{"clip.final.ogg", ".ogg"}, Case{"noext", ".m4a"}}) {
    const auto plain = dir_ / c.original;
    std::ofstream(plain) << "sound";
    // The sealed name has to be the original plus ".qzv": open_private_voice takes the associated
    // text from it, and another stem would fail authentication.
    const auto sealed = dir_ / (std::string(c.original) + ".qzv");
    ASSERT_TRUE(encrypt_voice_file(plain, sealed, c.original).has_value());
    auto copy = open_private_voice(sealed, folder);
    ASSERT_TRUE(copy.has_value()) << c.original;
    EXPECT_EQ(copy->extension(), c.extension) << c.original;
  }
  const auto old_copy = folder / "voice-old.m4a";
  const auto young_copy = folder / "voice-young.m4a";
  std::ofstream(old_copy) << "x";
  std::ofstream(young_copy) << "x";
  const auto now = std::filesystem::file_time_type::clock::now();
  // 901 s is just over the 900 s limit, while 880 s leaves the test 20 s to finish before the
  // young copy would count as stale.
  std::filesystem::last_write_time(old_copy, now - std::chrono::seconds(901));
  std::filesystem::last_write_time(young_copy, now - std::chrono::seconds(880));
  std::ofstream(dir_ / "not-private") << "plain audio";
  auto refused = open_private_voice(dir_ / "not-private", folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().short_text(), "invalid private voice file");
  // The failed call decrypted nothing, so it cleaned nothing; a good call does.
  EXPECT_TRUE(std::filesystem::exists(old_copy));
  ASSERT_TRUE(open_private_voice(dir_ / "noext.qzv", folder).has_value());
  EXPECT_FALSE(std::filesystem::exists(old_copy));
  EXPECT_TRUE(std::filesystem::exists(young_copy));
}

TEST_F(VaultMigrationTest, PlaybackFolderIsPrivateToTheUser) {
  engine::testing::ScopedEnv env;
  const auto runtime = dir_ / "runtime";
  const auto tmp = dir_ / "tmp";
  std::filesystem::create_directory(runtime);
  // Sets the mode outright, since create_directory's result depends on the umask.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(tmp);
  env.set("XDG_RUNTIME_DIR", runtime.string());
  env.set("TMPDIR", tmp.string());
  auto folder = private_temp_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, runtime / "brindlecove-private");
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove(*folder);
  // A link in its place is not followed: the per-user folder under the temporary folder is used.
  std::filesystem::create_directory(dir_ / "elsewhere");
  // The link leads to a real folder of the same user, so an ownership check alone would let it
  // pass.
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", runtime / "brindlecove-private");
  const auto fallback = private_temp_folder().value_or("");
  // A folder of the user's with a name no one else can know, under the temporary folder.
  EXPECT_EQ(fallback.filename(), "brindlecove-private");
  // Two steps up, because brindlecove-private lies inside a folder named after the user id and a
  // random part.
  EXPECT_EQ(fallback.parent_path().parent_path(), tmp);
  EXPECT_TRUE(fallback.parent_path().filename().string().starts_with(
      "brindlecove-" + std::to_string(::geteuid()) + "-"));
  // And a link there too is refused.
  std::filesystem::remove(fallback);
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", fallback);
  // With links in both places nothing is left to use. This relies on the call coming back to the
  // same randomly named folder as before, where the link was put.
  EXPECT_FALSE(private_temp_folder().has_value());
}

// After `su`, or in a container, XDG_RUNTIME_DIR may name a folder that does not exist: playback
// goes on in the per-user folder under the temporary folder, made private the same way.
TEST_F(VaultMigrationTest, PlaybackWorksWhenTheRuntimeFolderIsMissing) {
  engine::testing::ScopedEnv env;
  const auto tmp = dir_ / "tmp";
  std::filesystem::create_directory(tmp);
  env.set("XDG_RUNTIME_DIR", (dir_ / "no-such-runtime").string());
  env.set("TMPDIR", tmp.string());
  auto folder = private_temp_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().short_text();
  EXPECT_EQ(folder->filename(), "brindlecove-private");
  EXPECT_EQ(folder->parent_path().parent_path(), tmp);
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The parent must be private as well: anyone able to write to it could replace the folder
  // inside.
  EXPECT_EQ(
      std::filesystem::status(folder->parent_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-runtime"));

  const auto plain = dir_ / "note.m4a";
  std::ofstream(plain) << "sound";
  const auto sealed = dir_ / "note.m4a.qzv";
  ASSERT_TRUE(encrypt_voice_file(plain, sealed, "note.m4a").has_value());
  auto copy = open_private_voice(sealed, *folder);
  ASSERT_TRUE(copy.has_value()) << copy.error().short_text();
  EXPECT_EQ(copy->parent_path(), *folder);
}

}  // namespace
}  // namespace bc::core::vault
