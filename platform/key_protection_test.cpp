/*
 * Exercises the key protection through its public calls, always with the Secret Service switched
 * off so that the runs depend only on key files. Each test works in a temporary folder of its own
 * or on environment variables it puts back. Blobs are made by `protect`, then the blob, the key
 * file or the folder is changed, and `unprotect` has to refuse where the contract says so.
 */
#include "platform/key_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace bc::platform {
namespace {

// Removal sits in the destructor so that it also runs when a failed ASSERT leaves the test early.
struct KeyDir {
  std::filesystem::path path;
  KeyDir() {
    // mkdtemp overwrites the X characters in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-keys-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~KeyDir() { std::filesystem::remove_all(path); }
};

std::unique_ptr<KeyProtection> file_store(const std::filesystem::path& dir) {
  return make_key_protection({dir, /*try_secret_service=*/false});
}

// Gives the last entry listed, which is the key file only while exactly one `protect` has run on
// the folder; an empty folder gives an empty path.
std::filesystem::path only_key_file(const std::filesystem::path& dir) {
  std::filesystem::path found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) found = entry.path();
  return found;
}

TEST(KeyProtection, RoundTripsBytesAndKeepsTheKeyFilePrivate) {
  KeyDir dir;
  // Not created here, so the store has to make the folder itself and the 0700 check below tests
  // its work.
  const auto keys = dir.path / "keys";
  auto protection = file_store(keys);
  for (const Bytes& plain : {Bytes{}, Bytes{0}, Bytes(32, 0xab), Bytes(1000, 7)}) {
    auto blob = protection->protect(plain);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    // Header, nonce and a 16-byte tag: 32 plain bytes give 22 + 24 + 32 + 16 = 94.
    EXPECT_EQ(blob->size(), 22 + 24 + plain.size() + 16);
    // An empty pattern is found at once and a single byte may turn up by chance, so only longer
    // inputs can show that no plain text leaked.
    if (plain.size() >= 32) {
      EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());
    }
    auto back = file_store(keys)->unprotect(*blob);  // a fresh instance: nothing cached in memory
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(keys)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
  }
}

TEST(KeyProtection, RefusesAlteredForeignAndOrphanedBlobs) {
  KeyDir dir;
  const auto keys = dir.path / "keys";
  auto protection = file_store(keys);
  auto blob = protection->protect(Bytes(32, 1));
  ASSERT_TRUE(blob.has_value());

  struct Case {
    const char* name;
    Bytes blob;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // At 80 bytes this is longer than the 62 of the smallest blob, so its length alone does not rule
  // it out.
  cases.push_back({"foreign bytes", Bytes(80, 0x42)});
  Bytes flipped = *blob;
  // The last byte lies in the sealed part; the header stays intact and the key is found, which
  // leaves authentication to catch the change.
  flipped.back() ^= 1;
  cases.push_back({"sealed byte flipped", flipped});
  Bytes header = *blob;
  header[10] ^= 1;  // another key id: no such key file
  cases.push_back({"key id changed", header});
  Bytes store = *blob;
  // Offset 5 follows the four magic bytes and the version byte.
  store[5] = 'X';
  cases.push_back({"unknown store", store});
  Bytes cut(blob->begin(), blob->end() - 1);
  cases.push_back({"truncated", cut});
  for (const auto& c : cases) {
    auto result = protection->unprotect(c.blob);
    EXPECT_FALSE(result.has_value()) << c.name;
  }
  // Another user's key folder (here: a different folder) cannot open the blob.
  EXPECT_FALSE(file_store(dir.path / "other")->unprotect(*blob).has_value());
}

TEST(KeyProtection, RefusesAKeyFileOthersMayReadOrThatIsNotAFile) {
  KeyDir dir;
  const auto keys = dir.path / "keys";
  auto protection = file_store(keys);
  auto blob = protection->protect(Bytes(32, 9));
  ASSERT_TRUE(blob.has_value());
  const auto key_file = only_key_file(keys);

  ::chmod(key_file.c_str(), 0644);
  auto readable = protection->unprotect(*blob);
  ASSERT_FALSE(readable.has_value());
  EXPECT_NE(readable.error().find("readable by other users"), std::string::npos);
  ::chmod(key_file.c_str(), 0600);
  // Opening again with the mode restored shows that the mode alone caused the refusal.
  EXPECT_TRUE(protection->unprotect(*blob).has_value());

  // A link in place of the key file is never followed.
  const auto moved = dir.path / "moved.key";
  // The moved file keeps its bytes and its 0600 mode, so the link is the only thing left to
  // refuse.
  std::filesystem::rename(key_file, moved);
  std::filesystem::create_symlink(moved, key_file);
  EXPECT_FALSE(protection->unprotect(*blob).has_value());
}

TEST(KeyProtection, ProtectFailsWhenTheKeyFolderCannotBeMade) {
  KeyDir dir;
  // A regular file as parent makes folder creation fail even for root, which a permission bit
  // would not.
  std::ofstream(dir.path / "not-a-folder") << "x";
  auto result = file_store(dir.path / "not-a-folder" / "keys")->protect(Bytes(32, 0));
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(file_store({})->protect(Bytes(32, 0)).has_value());
}

TEST(KeyProtection, DefaultKeyDirFollowsXdgDataHomeThenHome) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate what getenv returned; afterwards the old
  // pointers are only tested for null.
  const std::string data = saved_data ? saved_data : "";
  const std::string home = saved_home ? saved_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(default_key_dir(), "/x/data/brindlecove-keys");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/h", 1);
  // A relative XDG_DATA_HOME is passed over as if it were unset.
  EXPECT_EQ(default_key_dir(), "/h/.local/share/brindlecove-keys");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(default_key_dir().empty());
  if (saved_data) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace bc::platform
