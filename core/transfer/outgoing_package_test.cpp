/*
 * Checks what recording a package leaves in the database and on the send handle. The tests build
 * real packages from files in the fixture's source directory, record them, and read the rows back
 * with raw SQL, so the checks do not rely on the code that wrote them. The cases cover the end of
 * a handle by finishing and by release, a handle without a history row, sources that differ from
 * the package, the vault in both states, and a missing data directory.
 */
#include "core/transfer/outgoing_package.hpp"

#include <gtest/gtest.h>

#include "core/engine/base64.hpp"
#include "core/transfer/send_testing.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::transfer {
namespace {

namespace fs = std::filesystem;
using core::history::testing::sql_int;
using core::history::testing::sql_text;

class OutgoingPackageTest : public core::transfer::testing::SendTest {
 public:
  // Throws on a failed build instead of asserting, because a helper that returns a value cannot
  // use the ASSERT macros; GoogleTest reports the exception as a failure of the test.
  BuiltPackage built(std::vector<fs::path> paths, std::optional<fs::path> voice = std::nullopt,
                     std::optional<std::string> note = std::nullopt) {
    auto b = engine::block_on(build_package(std::move(paths), std::move(voice), std::move(note)));
    if (!b) throw std::runtime_error(b.error().full_text());
    return std::move(*b);
  }
  std::string item_path(const std::string& package_id, const std::string& entry) {
    // A NULL path is read as '<null>', which keeps it apart from an empty one.
    auto conn = core::history::testing::raw_db(db());
    return sql_text(conn,
                    "SELECT COALESCE(local_path, '<null>') FROM package_items WHERE "
                    "package_id = '" +
                        package_id + "' AND entry_path = '" + entry + "'");
  }
  std::string package_text(const std::string& package_id, const std::string& column) {
    auto conn = core::history::testing::raw_db(db());
    return sql_text(conn, "SELECT " + column + " FROM packages WHERE id = '" + package_id + "'");
  }
};

TEST_F(OutgoingPackageTest, RecordsThePackageItsItemsAndTheLinkToTheSend) {
  const auto a = file("docs/a.txt", "alpha");
  const auto b = file("docs/b.txt", "beta");
  auto p = built({a, b}, std::nullopt, "a note");
  record_outgoing_package(p.transfer, p.manifest, "peer-device", "Peer", src(), p.item_paths);

  const std::string& id = p.manifest.id;
  EXPECT_EQ(p.transfer.package_id, std::optional<std::string>(id));
  EXPECT_EQ(package_text(id, "direction"), "send");
  EXPECT_EQ(package_text(id, "peer_id"), "peer-device");
  EXPECT_EQ(package_text(id, "peer_name"), "Peer");
  EXPECT_EQ(package_text(id, "status"), "active");
  EXPECT_EQ(package_text(id, "local_path"), src().string());
  EXPECT_EQ(package_text(id, "title"), "2 files");
  EXPECT_EQ(package_text(id, "note"), "a note");  // the vault is locked
  // The recorded path is the canonical one, so the expectation resolves symbolic links in the same
  // way, as a temporary directory may lie behind one.
  EXPECT_EQ(item_path(id, "files/a.txt"), fs::canonical(a).string());
  EXPECT_EQ(item_path(id, "files/b.txt"), fs::canonical(b).string());
  EXPECT_EQ(transfer_text(p.transfer.history_id, "package_id"), id);

  // The end of the send now also finishes the package.
  transfer::finish_outgoing_transfer(p.transfer);
  // The package follows because package_id was put on the handle: close_records passes the status
  // on to that package.
  EXPECT_EQ(package_text(id, "status"), "done");
}

TEST_F(OutgoingPackageTest, ReleasingTheSendStopsTheRecordedPackage) {
  auto p = built({file("x.txt", "x")});
  record_outgoing_package(p.transfer, p.manifest, "peer", "Peer", src(), p.item_paths);
  const std::string id = p.manifest.id;
  { transfer::OutgoingTransfer gone = std::move(p.transfer); }
  // Leaving the block destroys the handle that now owns the send, and its destructor writes the
  // status; the moved-from p.transfer writes nothing.
  EXPECT_EQ(package_text(id, "status"), "stopped");
}

TEST_F(OutgoingPackageTest, ASendWithoutAHistoryRowLinksNothingButStillTakesThePackage) {
  auto p = built({file("solo.txt", "solo")});
  // As if the history row had failed to insert: the handle is not pending.
  p.transfer.pending = false;
  record_outgoing_package(p.transfer, p.manifest, "peer", "Peer", src(), p.item_paths);
  EXPECT_EQ(p.transfer.package_id, std::optional<std::string>(p.manifest.id));
  auto conn = core::history::testing::raw_db(db());
  EXPECT_EQ(sql_int(conn, "SELECT item_count FROM packages WHERE id = '" + p.manifest.id + "'"), 1);
  EXPECT_EQ(sql_int(conn, "SELECT COUNT(*) FROM package_items WHERE package_id = '" +
                              p.manifest.id + "'"),
            1);
  // The package and its item are stored in full, but no transfers row may point at them: of these
  // steps the link alone depends on pending.
  EXPECT_EQ(sql_int(conn, "SELECT COUNT(*) FROM transfers WHERE package_id IS NOT NULL"), 0);
}

TEST_F(OutgoingPackageTest, SourcesSetTheLocalPathOfTheirItemOnly) {
  const auto a = file("a.txt", "a");
  auto p = built({a});
  // The first source names another path than the one the file was built from, which shows that the
  // given path wins. Neither path has to exist, because without a voice item the path is stored as
  // text and the file is not opened.
  const std::vector<ItemPath> sources{
      {"files/a.txt", src() / "elsewhere/a.txt"},
      {"files/not-in-package.txt", src() / "ghost.txt"},
  };
  record_outgoing_package(p.transfer, p.manifest, "peer", "Peer", src(), sources);
  EXPECT_EQ(item_path(p.manifest.id, "files/a.txt"), (src() / "elsewhere/a.txt").string());
  auto conn = core::history::testing::raw_db(db());
  EXPECT_EQ(sql_int(conn,
                    "SELECT COUNT(*) FROM package_items WHERE entry_path = "
                    "'files/not-in-package.txt'"),
            0);
}

// The vault key cannot be taken back once set, so both states are one test: locked first.
TEST_F(OutgoingPackageTest, TheVoiceNoteGoesIntoTheVaultOnlyWhileItIsUnlocked) {
  const std::string audio = "OggS voice bytes";
  const auto voice = file("rec/memo.ogg", audio);

  ASSERT_FALSE(vault::vault_unlocked());
  auto locked = built({}, voice, "private words");
  record_outgoing_package(locked.transfer, locked.manifest, "peer", "Peer", src(),
                          locked.item_paths);
  EXPECT_EQ(item_path(locked.manifest.id, "voice/memo.ogg"), fs::canonical(voice).string());
  // A locked vault must not even leave a directory behind.
  EXPECT_FALSE(fs::exists(data_.data_dir() / "vault"));

  const std::string key(32, '\x42');
  ASSERT_TRUE(vault::set_vault_key(engine::base64_encode(key, engine::Base64Variant::standard)));
  auto unlocked = built({}, voice, "private words");
  record_outgoing_package(unlocked.transfer, unlocked.manifest, "peer", "Peer", src(),
                          unlocked.item_paths);
  const fs::path vault_file = vault::private_voice_path(db(), unlocked.manifest.id, "memo.ogg");
  EXPECT_EQ(vault_file, data_.data_dir() / "vault" / unlocked.manifest.id / "memo.ogg.qzv");
  EXPECT_EQ(item_path(unlocked.manifest.id, "voice/memo.ogg"), vault_file.string());
  auto plain = vault::decrypt_voice_file(vault_file, "memo.ogg");
  ASSERT_TRUE(plain) << plain.error().full_text();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), audio);
  // The source stays where it is, and the note is stored encrypted.
  EXPECT_EQ(engine::testing::read_file(voice), audio);
  EXPECT_TRUE(package_text(unlocked.manifest.id, "note").starts_with(vault::kEncryptedNotePrefix));
}

TEST_F(OutgoingPackageTest, WithoutADataDirectoryNothingIsRecorded) {
  auto p = built({file("n.txt", "n")});
  // Taken before the variables go away, so the database can still be opened afterwards to show
  // that it holds no package.
  const auto db_path = db();
  {
    engine::testing::ScopedEnv env;
    env.unset("APPDATA");
    env.unset("HOME");
    record_outgoing_package(p.transfer, p.manifest, "peer", "Peer", src(), p.item_paths);
  }
  // The early return comes before package_id is set, so the handle stays unchanged too.
  EXPECT_FALSE(p.transfer.package_id);
  auto conn = core::history::testing::raw_db(db_path);
  EXPECT_EQ(sql_int(conn, "SELECT COUNT(*) FROM packages"), 0);
}

}  // namespace
}  // namespace bc::core::transfer
