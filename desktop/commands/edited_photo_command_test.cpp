// save_edited through the dispatcher, on real folders under a temporary home.
#include "desktop/commands/edited_photo_command.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/base64.hpp"
#include "core/engine/test_support.hpp"
#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::engine::testing::read_file;
using core::engine::testing::write_file;

// Members are destroyed from the last one up, so the dispatcher goes before the context it refers
// to, and the temporary folder outlasts everything that works inside it. Keep temp_ first and
// dispatcher_ last when adding a field.
class SaveEdited : public ::testing::Test {
 protected:
  // The home folder itself is not made here, only tmp is, so a save has to create its whole target
  // path. With XDG_CONFIG_HOME unset the user-dirs file is looked up under the temporary home, and
  // with USERPROFILE unset a setting of the real machine cannot change the result.
  SaveEdited() {
    env_.set("HOME", (temp_.path() / "home").string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("USERPROFILE");
    env_.set("TMPDIR", (temp_.path() / "tmp").string());
    fs::create_directories(temp_.path() / "tmp");
    context_.spawner = &spawner_;
  }

  testing::Dispatched call(const std::string& data, const std::string& name) {
    return testing::dispatch(dispatcher_, "save_edited",
                             nlohmann::json{{"dataB64", data}, {"name", name}});
  }
  // The answer is a JSON string, so it is parsed to strip the quotes and escapes before it becomes
  // a path. The EXPECT lines do not stop the helper: after a rejection the parse of the plain
  // error text throws, and the test fails there.
  fs::path saved(const std::string& data, const std::string& name) {
    auto result = call(data, name);
    EXPECT_TRUE(result.answers->resolved) << result.answers->text;
    EXPECT_EQ(result.answers->count, 1);
    return fs::path(nlohmann::json::parse(result.answers->text).get<std::string>());
  }
  // An error text is plain words and not JSON, so it is returned as it came.
  std::string rejected(const std::string& data, const std::string& name) {
    auto result = call(data, name);
    EXPECT_FALSE(result.answers->resolved) << result.answers->text;
    return result.answers->text;
  }
  fs::path pictures() const { return temp_.path() / "home" / "Pictures" / "Glassmeadow"; }
  static std::string b64(std::string_view bytes) {
    return core::engine::base64_encode(bytes, core::engine::Base64Variant::standard);
  }

  core::engine::testing::TempDir temp_;
  core::engine::testing::ScopedEnv env_;
  testing::ThreadSpawner spawner_;
  Context context_;
  Dispatcher dispatcher_{context_, standard_bodies()};
};

// The order matters: "x|.y.z" first becomes "x.y.z" and then loses ".z", giving "x.y". A leading
// dot does not start an extension, so ".env" stays whole, and a name with nothing left falls back
// to "edit".
TEST(EditedStem, DropsForbiddenCharactersThenTheLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_1.jpg", "IMG_1"},
      {"a.b.png", "a.b"},
      {"notes.", "notes"},
      {"README", "README"},
      {".env", ".env"},
      {"", "edit"},
      {".", "edit"},
      {"..", "edit"},
      {"a/b\\c:d*e?.jpg", "abcde"},
      {"/:*?\"<>|", "edit"},
      {"été <1>.jpeg", "été 1"},
      {"x|.y.z", "x.y"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(edited_stem(name), stem) << name;
}

// The payload is the same in each case, so the extension can only come from the header. Neither
// the bytes nor the ".jpg" of the given name decides it, the match is case-sensitive, and anything
// but the PNG header means ".jpg". The last case shows that blanks around the payload are trimmed.
TEST_F(SaveEdited, ExtensionFollowsThePngHeaderAndTheBytesAreDecoded) {
  struct Case {
    std::string data;
    std::string ext;
  };
  const Case cases[] = {
      {"data:image/png;base64," + b64("png-bytes"), ".png"},
      {"data:image/jpeg;base64," + b64("png-bytes"), ".jpg"},
      {"data:image/webp;base64," + b64("png-bytes"), ".jpg"},
      {"DATA:IMAGE/PNG;base64," + b64("png-bytes"), ".jpg"},
      {b64("png-bytes"), ".jpg"},
      {"data:image/png;base64,  " + b64("png-bytes") + "\n", ".png"},
  };
  for (const auto& c : cases) {
    const fs::path path = saved(c.data, "shot.jpg");
    EXPECT_EQ(path.parent_path(), pictures());
    EXPECT_EQ(path.extension(), c.ext) << c.data;
    EXPECT_EQ(read_file(path), "png-bytes");
  }
  // An empty payload is an empty file, not a failure.
  EXPECT_EQ(fs::file_size(saved("data:image/jpeg;base64,", "empty.jpg")), 0u);
}

// Offsets count from 0 at the first character after the comma: in "AA A=" the space, code 32,
// stands at offset 2. A blank inside the payload is thus an error, unlike the blanks around it.
// The length 5 is refused because one symbol left over after a group of four cannot hold a byte.
TEST_F(SaveEdited, BadBase64IsRefusedWithTheDecodersWordsAndWritesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64,AAA", "Invalid padding"},
      {"data:image/png;base64,AA A=", "Invalid symbol 32, offset 2."},
      {"data:image/png;base64,AA=A", "Invalid symbol 61, offset 2."},
      {"data:image/png;base64,A@===", "Invalid symbol 64, offset 1."},
      {"data:image/png;base64,AAAAA", "Invalid input length: 5"},
  };
  for (const auto& [data, error] : cases) {
    EXPECT_EQ(rejected(data, "x.jpg"), error) << data;
  }
  // Either state passes, since the folder may or may not have been made before the decoding
  // failed. What must not be there is a file, not even a partial one.
  EXPECT_TRUE(!fs::exists(pictures()) || fs::is_empty(pictures()));
}

// The first save carries no number and the second is number 2. "Beach.png" with JPEG data ends up
// as the same stem and extension as "Beach.jpg", so it competes for the same names.
TEST_F(SaveEdited, SavesOfOneNameNeverReplaceEachOther) {
  const std::string jpeg = "data:image/jpeg;base64," + b64("one");
  EXPECT_EQ(saved(jpeg, "Beach.jpg").filename(), "Beach (edited).jpg");
  EXPECT_EQ(saved(jpeg, "Beach.png").filename(), "Beach (edited 2).jpg");
  // A folder or a dangling link in the way counts as taken and is left alone.
  fs::create_directory(pictures() / "Beach (edited 3).jpg");
  // fs::exists follows links and reports a dangling one as missing, so a check built on it would
  // take this name as free.
  fs::create_symlink(temp_.path() / "nowhere", pictures() / "Beach (edited 4).jpg");
  EXPECT_EQ(saved(jpeg, "Beach.jpg").filename(), "Beach (edited 5).jpg");
  // A write through the link would have created its target, so the missing target proves that the
  // link was not followed.
  EXPECT_FALSE(fs::exists(temp_.path() / "nowhere"));
  EXPECT_EQ(read_file(pictures() / "Beach (edited).jpg"), "one");
  EXPECT_EQ(saved("data:image/png;base64," + b64("p"), "/:*").filename(), "edit (edited).png");
}

// NUL and the other control characters cannot stand in a name the page can show or open again:
// they are dropped with the refused characters, and the answer is the path of the written file.
TEST_F(SaveEdited, ControlCharactersInTheNameAreDropped) {
  // Explicit lengths keep a NUL inside the test strings, where a plain literal would end at it.
  // U+0085 is the two bytes C2 85 in UTF-8, so the filter has to judge whole characters: dropping
  // the byte 85 alone would leave a stray C2 behind.
  const std::string jpeg = "data:image/jpeg;base64," + b64("c");
  const std::pair<std::string, std::string> cases[] = {
      {std::string("Be\0ach.jpg", 9), "Beach (edited).jpg"},
      {"Tab\tand\nline\x7f.jpg", "Tabandline (edited).jpg"},
      {"C1\xc2\x85mark.jpg", "C1mark (edited).jpg"},
      {std::string("\0\x01\x1f", 3), "edit (edited).jpg"},
      {"caf\xc3\xa9.jpg", "caf\xc3\xa9 (edited).jpg"},  // other characters stay
  };
  for (const auto& [name, expected] : cases) {
    const fs::path path = saved(jpeg, name);
    EXPECT_EQ(path.filename().string(), expected);
    EXPECT_EQ(read_file(path), "c") << expected;
  }
}

// Linux takes 255 bytes in one name, and 120 CJK characters are 360: the stem is cut at a
// character boundary so that its longest numbered name still fits.
TEST_F(SaveEdited, AStemLongInBytesIsCutAtACharacterBoundary) {
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "\u540d";  // three bytes each
  // The longest ending, " (edited 9999).jpg", takes 18 bytes, and 255 - 18 = 237 bytes remain for
  // the stem. That is exactly 79 characters of three bytes.
  const std::string kept = cjk.substr(0, 79 * 3);
  EXPECT_EQ(edited_stem(cjk + ".jpg"), kept);
  EXPECT_EQ(edited_stem(std::string(300, 'a') + ".png"), std::string(237, 'a'));
  // The limit is inclusive: a stem of exactly 237 bytes is kept whole.
  EXPECT_EQ(edited_stem(std::string(237, 'b') + ".png"), std::string(237, 'b'));
  EXPECT_LE(edited_file_name(kept, "jpg", 9999).size(), 255u);
  const std::string jpeg = "data:image/jpeg;base64," + b64("long");
  EXPECT_EQ(saved(jpeg, cjk + ".jpg").filename().string(), kept + " (edited).jpg");
  EXPECT_EQ(saved(jpeg, cjk + ".jpg").filename().string(), kept + " (edited 2).jpg");
  EXPECT_EQ(read_file(pictures() / (kept + " (edited 2).jpg")), "long");
}

// The dispatch runs outside the mutex so that the saves really overlap; the lock guards only the
// set of answers. Each thread writes its own digit as content.
TEST_F(SaveEdited, SavesAtTheSameMomentEachGetTheirOwnFile) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto result = call("data:image/jpeg;base64," + b64(std::to_string(i)), "same.jpg");
      std::lock_guard lock(mutex);
      names.insert(result.answers->text);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 8u);
  // Eight different answers would not be enough if one save had overwritten another's bytes, so
  // the contents are compared too: "0" to "7" must all be on disk.
  std::set<std::string> contents;
  for (const auto& entry : fs::directory_iterator(pictures()))
    contents.insert(read_file(entry.path()));
  EXPECT_EQ(contents.size(), 8u);
}

TEST_F(SaveEdited, WhenEveryNameIsTakenTheCallFailsClearly) {
  fs::create_directories(pictures());
  // Number 1 is the plain "full (edited).jpg", so the loop starts there to leave no gap. The files
  // can be empty because a name counts as taken by existing.
  for (int n = 1; n <= 9999; ++n) write_file(pictures() / edited_file_name("full", "jpg", n), "");
  EXPECT_EQ(rejected("data:image/jpeg;base64," + b64("x"), "full.jpg"),
            "every edited name for \"full\" up to (edited 9999) is taken");
}

// The steps build on each other by changing one variable at a time. The user-dirs entry under HOME
// wins even once USERPROFILE is set, USERPROFILE counts only after HOME is gone, and with neither
// the file goes straight into TMPDIR, without the Glassmeadow folder.
TEST_F(SaveEdited, FolderFollowsTheUserDirsThenUserprofileThenTemp) {
  const std::string data = "data:image/jpeg;base64," + b64("x");
  // The Pictures folder the user's XDG user-dirs file names.
  write_file(temp_.path() / "home" / ".config" / "user-dirs.dirs",
             "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(saved(data, "a.jpg").parent_path(), temp_.path() / "home" / "Bilder" / "Glassmeadow");
  env_.set("USERPROFILE", (temp_.path() / "profile").string());
  EXPECT_EQ(saved(data, "a.jpg").parent_path(), temp_.path() / "home" / "Bilder" / "Glassmeadow");
  env_.unset("HOME");
  EXPECT_EQ(saved(data, "a.jpg").parent_path(),
            temp_.path() / "profile" / "Pictures" / "Glassmeadow");
  env_.unset("USERPROFILE");
  EXPECT_EQ(saved(data, "a.jpg").parent_path(), temp_.path() / "tmp");
}

// With a plain file at Pictures, creating the folder below it fails with ENOTDIR, which is error
// 20 on Linux. The text reaches the page without a path or prefix.
TEST_F(SaveEdited, AFolderThatCannotBeMadeIsTheSystemsError) {
  write_file(temp_.path() / "home" / "Pictures", "a file where the folder should be");
  EXPECT_EQ(rejected("data:image/jpeg;base64," + b64("x"), "a.jpg"),
            "Not a directory (os error 20)");
}

}  // namespace
}  // namespace bc::desktop::commands
