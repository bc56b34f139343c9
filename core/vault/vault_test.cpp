/*
 * Checks the vault from outside: key texts, the two encrypted formats, exact error texts, the
 * locked state and the paths of private files. The key lives in one process-wide slot, so the
 * fixture installs the same known key before each of its tests, and the locked state is examined
 * in a child process. Formats are pinned by sizes, by bytes altered at chosen offsets and by a
 * note built directly with libsodium. The error strings are compared word for word, so changing
 * one means changing these tables.
 */
#include "core/vault/vault.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/engine/base64.hpp"
#include "core/engine/mutation_testing.hpp"

namespace bc::core::vault {
namespace {

namespace fs = std::filesystem;
using engine::Base64Variant;

// 32 bytes 0x01..0x20 as padded standard base64.
std::string key_text(std::size_t length = 32, std::uint8_t first = 1) {
  std::vector<std::uint8_t> key(length);
  for (std::size_t i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return engine::base64_encode(key, Base64Variant::standard);
}

// Owns its folder and deletes it with its contents at the end of the scope; a copy of this object
// would delete the same folder again, so keep it a plain local.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "bc-vault-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string stored_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_vault_key(key_text()).has_value()); }
};

TEST(VaultKey, AcceptsAndRefusesKeyTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string good = key_text();
  // 32 bytes take 44 characters with one "="; without it 43 remain, which the padded decoder
  // refuses.
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // White space is trimmed at the ends only: the space put in after 40 characters is an error. A
  // text that decodes well but to 31 or 33 bytes gets the length error, not the base64 one.
  const Case cases[] = {
      {good, ""},
      {"  " + good + "\n", ""},
      {"\t" + good + " \r\n", ""},
      {unpadded, "vault key is not base64"},
      {good.substr(0, 40) + " " + good.substr(40), "vault key is not base64"},
      {"not base64 at all!", "vault key is not base64"},
      {key_text(31), "vault key must contain 32 bytes"},
      {key_text(33), "vault key must contain 32 bytes"},
      {"", "vault key must contain 32 bytes"},
  };
  for (const auto& c : cases) {
    auto result = set_vault_key(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().short_text(), c.error) << c.text;
    }
  }
  // The decoder's error stays as the cause.
  auto refused = set_vault_key(unpadded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().causes().size(), 1u);
  EXPECT_TRUE(vault_unlocked());
}

TEST_F(VaultTest, NoteRoundTrips) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const std::string& note : {std::string(""), std::string("hello"),
                                  std::string("Grüße — ünïcödé ✓"), std::string(5000, 'x')}) {
    auto first = encrypt_note(note, id);
    auto second = encrypt_note(note, id);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("qzv:v1:"));
    EXPECT_NE(*first, *second) << "fresh nonce per encryption";
    EXPECT_EQ(decrypt_note(*first, id).value(), note);
    EXPECT_EQ(decrypt_note(*second, id).value(), note);
  }
  auto empty = encrypt_note("", id);
  // 24 nonce + 0 text + 16 tag = 40 bytes: 39 of them take 52 characters and the last one 2, so 54
  // without padding, after the 7-character prefix.
  EXPECT_EQ(empty->size(), 7u + 54u);
}

TEST_F(VaultTest, PlainNotesPassThrough) {
  EXPECT_EQ(decrypt_note("just text", "id").value(), "just text");
  // "qzv:v" is shorter than the prefix and "QZV:v1:" differs in case; both must count as plain,
  // since the prefix is compared exactly.
  EXPECT_EQ(decrypt_note("qzv:v", "id").value(), "qzv:v");
  EXPECT_EQ(decrypt_note("QZV:v1:abc", "id").value(), "QZV:v1:abc");
  // A plain note that happens to carry the prefix stays as it is, and then fails to decrypt.
  const std::string lookalike = "qzv:v1:this is my note";
  EXPECT_EQ(encrypt_note(lookalike, "id").value(), lookalike);
  EXPECT_FALSE(decrypt_note(lookalike, "id").has_value());
}

TEST_F(VaultTest, NoteFailureTexts) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string good = encrypt_note("secret", id).value();
  std::string altered = good;
  // Index 10 is the fourth character after the prefix, within the nonce. "A" and "B" are both
  // base64 symbols, so the text still decodes and the failure comes from authentication.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  // 39 bytes are one less than nonce and tag need (24 + 16 = 40); being a multiple of three, they
  // take no padding, so the decoder accepts them.
  const std::string body39 =
      engine::base64_encode(std::vector<std::uint8_t>(39, 7), Base64Variant::standard_unpadded);
  ASSERT_EQ(body39.size(), 52u);
  // 41 bytes are long enough, and 41 = 13 * 3 + 2 gives one "=", so the padding alone causes the
  // refusal.
  const std::string padded =
      engine::base64_encode(std::vector<std::uint8_t>(41, 7), Base64Variant::standard);
  ASSERT_TRUE(padded.ends_with("="));

  // Valid ciphertext of bytes that are not UTF-8, made with the same key.
  std::vector<std::uint8_t> key(32);
  // These must stay the bytes of key_text(), the key the fixture installed, or authentication
  // would fail before the text check.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(1 + i);
  const std::uint8_t bad_utf8[] = {'o', 'k', 0xff, 0xfe};
  std::vector<std::uint8_t> body(24 + sizeof bad_utf8 + 16);
  randombytes_buf(body.data(), 24);
  // Writes the ciphertext behind the nonce and appends the tag, with the package id as associated
  // text. The note therefore authenticates, and only the UTF-8 check is left to refuse it: 0xff
  // and 0xfe never occur in UTF-8.
  crypto_aead_xchacha20poly1305_ietf_encrypt(body.data() + 24, nullptr, bad_utf8, sizeof bad_utf8,
                                             reinterpret_cast<const unsigned char*>(id.data()),
                                             id.size(), nullptr, body.data(), key.data());
  const std::string not_text =
      "qzv:v1:" + engine::base64_encode(body, Base64Variant::standard_unpadded);

  struct Case {
    std::string stored;
    std::string associated;
    std::string error;
  };
  // The space goes after 20 characters of the base64 part and is reported at offset 20, so offsets
  // count from behind the prefix; 32 is the code of a space.
  const Case cases[] = {
      {good, "ffffffffffffffffffffffffffffffff", "encrypted note failed authentication"},
      {altered, id, "encrypted note failed authentication"},
      {"qzv:v1:" + body39, id, "encrypted note is truncated"},
      {"qzv:v1:", id, "encrypted note is truncated"},
      {"qzv:v1:" + padded, id, "Invalid padding"},
      {"qzv:v1:" + good.substr(7, 20) + " " + good.substr(27), id, "Invalid symbol 32, offset 20."},
      {not_text, id, "encrypted note is not text"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_note(c.stored, c.associated);
    ASSERT_FALSE(result.has_value()) << c.stored;
    EXPECT_EQ(result.error().short_text(), c.error) << c.stored;
  }
  auto not_text_error = decrypt_note(not_text, id);
  EXPECT_EQ(not_text_error.error().causes().size(), 1u);
}

TEST_F(VaultTest, VoiceFileRoundTripsAndFormat) {
  TempDir dir;
  const fs::path plain = dir.path() / "voice.m4a";
  const std::string audio(100'000, '\x5a');
  write_file(plain, audio);
  const fs::path dest = dir.path() / "deep" / "er" / "voice.m4a.qzv";
  ASSERT_TRUE(encrypt_voice_file(plain, dest, "voice.m4a").has_value());
  EXPECT_TRUE(fs::exists(plain)) << "source stays in place";
  const std::string stored = stored_bytes(dest);
  ASSERT_EQ(stored.size(), audio.size() + 44);
  EXPECT_EQ(stored.substr(0, 4), std::string("QZV\x01", 4));
  auto back = decrypt_voice_file(dest, "voice.m4a");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), audio);
  // Only the private file is left in its folder (no temporary beside it).
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), {}), 1);

  // An empty audio file gives exactly 44 bytes and decrypts to nothing.
  write_file(plain, "");
  // Writes over the private file from before, so this also shows that an existing destination is
  // replaced.
  ASSERT_TRUE(encrypt_voice_file(plain, dest, "voice.m4a").has_value());
  EXPECT_EQ(fs::file_size(dest), 44u);
  EXPECT_TRUE(decrypt_voice_file(dest, "voice.m4a")->empty());
}

// A private file of a voice item with a long name (a cleaned name takes up to 248 bytes, and
// ".qzv" is added) is written through a work file whose name does not grow with it.
TEST_F(VaultTest, AVoiceFileOfTheLongestCleanedNameIsWritten) {
  TempDir dir;
  const fs::path plain = dir.path() / "voice.m4a";
  write_file(plain, "audio");
  std::string name;
  // Each character takes 3 bytes in UTF-8, so the whole name has 82 * 3 + 4 = 250 bytes. File
  // names are usually limited to 255, so a temporary name made by adding more than 5 bytes would
  // not fit.
  for (int i = 0; i < 82; ++i) name += "\u540d";  // 246 bytes
  name += ".qzv";
  const fs::path dest = dir.path() / "vault" / name;
  const auto written = encrypt_voice_file(plain, dest, "voice");
  ASSERT_TRUE(written.has_value()) << written.error().full_text();
  EXPECT_EQ(decrypt_voice_file(dest, "voice").value(),
            std::vector<std::uint8_t>({'a', 'u', 'd', 'i', 'o'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), {}), 1);
}

TEST_F(VaultTest, VoiceFailureTexts) {
  TempDir dir;
  const fs::path plain = dir.path() / "a.m4a";
  write_file(plain, "audio bytes");
  const fs::path good = dir.path() / "a.m4a.qzv";
  ASSERT_TRUE(encrypt_voice_file(plain, good, "a.m4a").has_value());
  const std::string good_bytes = stored_bytes(good);

  const fs::path short43 = dir.path() / "short.qzv";
  write_file(short43, std::string("QZV\x01", 4) + std::string(39, '\0'));
  const fs::path bad_magic = dir.path() / "magic.qzv";
  write_file(bad_magic, "R" + good_bytes.substr(1));
  const fs::path bad_version = dir.path() / "version.qzv";
  write_file(bad_version, "QZV\x02" + good_bytes.substr(4));
  const fs::path altered = dir.path() / "altered.qzv";
  std::string altered_bytes = good_bytes;
  // The ciphertext starts at 4 + 24 = 28, so this flips one bit of its third byte; the marker and
  // version stay valid.
  altered_bytes[30] ^= 1;
  write_file(altered, altered_bytes);
  const fs::path exact44 = dir.path() / "exact.qzv";
  // The smallest length the format allows passes the format check and is then stopped by
  // authentication.
  write_file(exact44, std::string("QZV\x01", 4) + std::string(40, '\0'));

  struct Case {
    fs::path path;
    std::string associated;
    std::string error;
  };
  const Case cases[] = {
      {short43, "short", "invalid private voice file"},
      {bad_magic, "a.m4a", "invalid private voice file"},
      {bad_version, "a.m4a", "invalid private voice file"},
      {good, "b.m4a", "private voice failed authentication"},
      {altered, "a.m4a", "private voice failed authentication"},
      {exact44, "exact", "private voice failed authentication"},
      {dir.path() / "missing.qzv", "x", "No such file or directory (os error 2)"},
      {dir.path(), "x", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_voice_file(c.path, c.associated);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().short_text(), c.error) << c.path;
  }

  // Writing: a missing source, and a destination whose parent is a file.
  auto missing = encrypt_voice_file(dir.path() / "none.m4a", dir.path() / "x.qzv", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "No such file or directory (os error 2)");
  auto blocked = encrypt_voice_file(plain, plain / "x.qzv", "x");
  ASSERT_FALSE(blocked);
  // A destination that is a directory is refused and left as it is.
  const fs::path folder = dir.path() / "folder.qzv";
  fs::create_directory(folder);
  EXPECT_FALSE(encrypt_voice_file(plain, folder, "folder"));
  EXPECT_TRUE(fs::is_directory(folder));
}

// The key slot never empties, so the locked behaviour is checked in a fresh process.
TEST(VaultLocked, LockedBehaviour) {
  // In this style the child starts the test program anew and runs only this test, so it begins
  // with an empty key slot. A child merely forked would inherit the key set by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks are chained in `ok` and reach the parent as an exit code, 0 only if every one held.
  // While locked, notes that need no key still pass, and the malformed files must give the format
  // error, since the format is looked at before the key.
  EXPECT_EXIT(
      {
        TempDir dir;
        bool ok = !vault_unlocked();
        ok = ok && encrypt_note("plain", "id").error().short_text() == "private vault is locked";
        ok = ok &&
             decrypt_note("qzv:v1:AAAA", "id").error().short_text() == "private vault is locked";
        ok = ok && decrypt_note("plain", "id").value() == "plain";
        ok = ok && encrypt_note("qzv:v1:xyz", "id").value() == "qzv:v1:xyz";
        write_file(dir.path() / "a", "audio");
        auto enc = encrypt_voice_file(dir.path() / "a", dir.path() / "b.qzv", "b");
        ok = ok && !enc && enc.error().short_text() == "private vault is locked";
        ok = ok && !fs::exists(dir.path() / "b.qzv");
        write_file(dir.path() / "c.qzv", std::string("QZV\x01", 4) + std::string(40, '\0'));
        ok = ok && decrypt_voice_file(dir.path() / "c.qzv", "c").error().short_text() ==
                       "private vault is locked";
        write_file(dir.path() / "d.qzv", std::string("QZV\x01", 4) + std::string(39, '\0'));
        ok = ok && decrypt_voice_file(dir.path() / "d.qzv", "d").error().short_text() ==
                       "invalid private voice file";
        write_file(dir.path() / "e.qzv", "X" + std::string(60, '\0'));
        ok = ok && decrypt_voice_file(dir.path() / "e.qzv", "e").error().short_text() ==
                       "invalid private voice file";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VaultPath, PrivateVoicePath) {
  struct Case {
    fs::path base;
    std::string id;
    std::string name;
    fs::path expected;
  };
  // No folder is needed on disk, as paths are only built. Both kinds of slash separate, and the
  // last part counts: "../../etc/passwd" becomes "passwd". A name with nothing usable in it, such
  // as "..", becomes "download"; a base without a folder gives ".".
  const Case cases[] = {
      {"/data/history.db", "abc", "voice.m4a", "/data/vault/abc/voice.m4a.qzv"},
      {"/data/history.db", "abc", "../../etc/passwd", "/data/vault/abc/passwd.qzv"},
      {"/data/history.db", "abc", "a\\b\\c.m4a", "/data/vault/abc/c.m4a.qzv"},
      {"/data/history.db", "../x", "..", "/data/vault/x/download.qzv"},
      {"/data/history.db", "abc", "", "/data/vault/abc/download.qzv"},
      {"history.db", "abc", "v.ogg", "./vault/abc/v.ogg.qzv"},
      {"/data/history.db", ". .. .", "v.ogg", "/data/vault/download/v.ogg.qzv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(private_voice_path(c.base, c.id, c.name), c.expected) << c.name;
  }
}

// Whatever id and name a peer sends, the encrypted voice file lies two levels below the vault.
TEST(VaultPath, PrivateVoicePathStaysInTheVault) {
  engine::testing::MutatedInputs inputs(
      {"0123456789abcdef0123456789abcdef", ". .. .", "../x", "memo.m4a", "a/./b", " . "}, 4);
  const fs::path base = "/data/history.db";
  const fs::path vault = "/data/vault";
  for (int i = 0; i < 20'000; ++i) {
    const std::string id = inputs.next(), name = inputs.next();
    const fs::path path = private_voice_path(base, id, name);
    const fs::path inside = path.lexically_normal().lexically_relative(vault);
    const std::vector<fs::path> parts(inside.begin(), inside.end());
    // Two parts are the id's folder and the file. The count is not enough: "/data/x" seen from the
    // vault is "../x", two parts as well, hence the checks for "..".
    ASSERT_EQ(parts.size(), 2u) << ::testing::PrintToString(id) << " "
                                << ::testing::PrintToString(name) << " gave " << path;
    for (const auto& part : parts) {
      ASSERT_NE(part, "..") << ::testing::PrintToString(id);
      ASSERT_NE(part, ".") << ::testing::PrintToString(id);
    }
    // Checks the path as built, before normalising, since "a/../b" in an id would cancel out above
    // and still give two parts.
    ASSERT_EQ(path.parent_path().parent_path(), vault) << path;
  }
}

}  // namespace
}  // namespace bc::core::vault
