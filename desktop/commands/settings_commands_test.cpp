/*
 * Sends the preference, receive-folder, URL, device-ID, private-voice and contact commands through
 * a dispatcher and compares the answers with the exact text the page gets. Each test starts with
 * an empty data folder, so a fresh store can be assumed. SettingsLauncher stands in for the
 * desktop, recording what would have been opened. Some checks go to the engine's settings
 * directly, either to plant a value the commands refuse to write or to prove that nothing was
 * written.
 */
#include "desktop/commands/settings_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "core/engine/settings.hpp"
#include "core/engine/test_support.hpp"
#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

// A private data directory for each test: APPDATA points at a fresh temporary folder.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-settings-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer.
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("APPDATA", dir_.c_str(), 1);
    context_.spawner = &spawner_;
    // Reads downloads_ at each call, so a test can change or clear the folder after the fixture is
    // built.
    context_.downloads_folder = [this] { return downloads_; };
  }
  // Only the folder goes; APPDATA keeps naming it until the next fixture sets a new one.
  ~SettingsCommandsTest() override { std::filesystem::remove_all(dir_); }

  testing::Dispatched call(std::string name, const char* args) {
    return testing::dispatch(dispatcher_, std::move(name), nlohmann::json::parse(args));
  }

  std::filesystem::path dir_;
  // This folder need not exist: the command only builds a path from it.
  std::optional<std::filesystem::path> downloads_ = std::filesystem::path("/home/u/Downloads");
  testing::ThreadSpawner spawner_;
  Context context_;
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(SettingsCommandsTest, StoresPreferencesAndRefusesOthersWithoutWriting) {
  auto fresh = call("settings_all", "{}");
  EXPECT_TRUE(fresh.answers->resolved);
  EXPECT_EQ(fresh.answers->text, "{}");

  // 3 + 98 = 101 characters. It has the "ui." prefix and plain letters, and is still refused with
  // the text used for a foreign key.
  const std::string key101 = "ui." + std::string(98, 'k');
  struct Case {
    std::string key;
    std::string value;
    std::string answer;  // "null" when stored
  };
  // The 4096 and 4097 byte values lie on either side of kMaxPreferenceValueBytes. An empty value
  // is stored like any other rather than removing the key, and a space in the name gets a message
  // of its own.
  const Case cases[] = {
      {"ui.theme", "carbon", "null"},
      {"ui.empty", "", "null"},
      {"ui.max", std::string(4096, 'v'), "null"},
      {"ui.too_long", std::string(4097, 'v'), "that value is too long"},
      {"warp_beta", "on", "'warp_beta' is not a user preference"},
      {"cloud_token", "x", "'cloud_token' is not a user preference"},
      {"ui", "x", "'ui' is not a user preference"},
      {key101, "x", "'" + key101 + "' is not a user preference"},
      {"ui.with space", "x", "that preference name is not allowed"},
  };
  for (const auto& c : cases) {
    auto result = testing::dispatch(dispatcher_, "settings_set",
                                    nlohmann::json{{"key", c.key}, {"value", c.value}});
    // The expected text doubles as the flag: "null" means the call must resolve, anything else
    // that it must reject.
    EXPECT_EQ(result.answers->resolved, c.answer == "null") << c.key;
    EXPECT_EQ(result.answers->text, c.answer) << c.key;
  }
  auto all = call("settings_all", "{}");
  ASSERT_TRUE(all.answers->resolved);
  const auto stored = nlohmann::json::parse(all.answers->text);
  // The three accepted rows: ui.theme, ui.empty and ui.max.
  EXPECT_EQ(stored.size(), 3u) << all.answers->text;
  EXPECT_EQ(stored["ui.theme"], "carbon");
  EXPECT_EQ(stored["ui.empty"], "");
  EXPECT_EQ(stored["ui.max"].get<std::string>().size(), 4096u);
  EXPECT_FALSE(stored.contains("warp_beta"));
  EXPECT_FALSE(stored.contains("ui.too_long"));
  // Refused keys were not written behind the page's back either.
  EXPECT_EQ(core::engine::get_setting("warp_beta").value(), std::nullopt);
  // Internal settings never show through settings_all.
  ASSERT_TRUE(core::engine::set_setting("cloud_token", "secret").has_value());
  // The token was planted through the engine because settings_set refuses that key; it must stay
  // out of the listing although it is in the store.
  auto again = call("settings_all", "{}");
  EXPECT_EQ(again.answers->text.find("cloud_token"), std::string::npos);
}

TEST_F(SettingsCommandsTest, ReceiveFolderIsAnAbsolutePreferenceElseDownloadsBrindlecove) {
  struct Case {
    std::optional<std::string> preference;
    bool downloads_known;
    std::string expected;
  };
  // The order of the rows matters. A row without a preference stores nothing, so the two nullopt
  // rows run with the "" left by the row before them, which counts as no preference.
  const Case cases[] = {
      {"/srv/incoming", true, "/srv/incoming"},
      {"/not/there/yet", true, "/not/there/yet"},
      {"Incoming", true, "/home/u/Downloads/Brindlecove"},
      {"./Incoming", true, "/home/u/Downloads/Brindlecove"},
      {"", true, "/home/u/Downloads/Brindlecove"},
      {std::nullopt, true, "/home/u/Downloads/Brindlecove"},
      {std::nullopt, false, "."},
      {"relative", false, "."},
  };
  for (const auto& c : cases) {
    if (c.preference) {
      ASSERT_TRUE(core::engine::set_setting("ui.download_dir", *c.preference).has_value());
    }
    // Set anew for each row, since the context's callback reads it when the command runs.
    downloads_ = c.downloads_known ? std::optional<std::filesystem::path>("/home/u/Downloads")
                                   : std::nullopt;
    auto result = call("default_download_dir", "{}");
    EXPECT_TRUE(result.answers->resolved);
    EXPECT_EQ(result.answers->text, nlohmann::json(c.expected).dump()) << c.expected;
    // Asking for the folder must not create it; only open_download_dir does that.
    EXPECT_FALSE(std::filesystem::exists("/home/u/Downloads/Brindlecove"));
  }
}

// Records each folder and URL instead of starting a program. refuse affects open_url only, and a
// refused URL is still recorded.
class SettingsLauncher : public Launcher {
 public:
  std::expected<void, std::error_code> open_folder(const std::filesystem::path& folder) override {
    opened.push_back(folder);
    return {};
  }
  std::expected<void, std::error_code> open_url(const std::string& url) override {
    urls.push_back(url);
    if (refuse) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return {};
  }
  std::vector<std::string> urls;
  bool refuse = false;
  std::vector<std::filesystem::path> opened;
};

TEST_F(SettingsCommandsTest, OpenDownloadDirCreatesTheFolderOrRejectsWithTheSystemText) {
  SettingsLauncher launcher;
  // Set after dispatcher_ was built, so the test relies on the command seeing the change in
  // context_.
  context_.launcher = &launcher;
  // Neither "in" nor "box" exists yet, so the command has to create the missing parent as well.
  const auto target = dir_ / "in" / "box";
  ASSERT_TRUE(core::engine::set_setting("ui.download_dir", target.string()).has_value());
  auto opened = call("open_download_dir", "{}");
  EXPECT_TRUE(opened.answers->resolved);
  EXPECT_EQ(opened.answers->text, "null");
  EXPECT_TRUE(std::filesystem::is_directory(target));
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.opened[0], target);

  // A file where a parent folder must go: creation fails and nothing is started.
  std::ofstream(dir_ / "blocker") << "x";
  ASSERT_TRUE(core::engine::set_setting("ui.download_dir", (dir_ / "blocker" / "sub").string())
                  .has_value());
  auto refused = call("open_download_dir", "{}");
  EXPECT_FALSE(refused.answers->resolved);
  EXPECT_EQ(refused.answers->text,
            std::make_error_code(std::errc::not_a_directory).message() + " (os error 20)");
  // Still the one folder from the successful call: the failure came before the launcher was asked.
  EXPECT_EQ(launcher.opened.size(), 1u);
}

TEST_F(SettingsCommandsTest, OpenUrlHandsTheTextOverWholeAndReportsTheSystemError) {
  SettingsLauncher launcher;
  context_.launcher = &launcher;
  // The percent escapes and "&" separators would show any decoding, re-encoding or cutting of the
  // text on its way to the launcher.
  const std::string mail = "mailto:a@b.example?subject=Hi%20there&body=line1%0Aline2&cc=c@d";
  auto opened = testing::dispatch(dispatcher_, "open_url", nlohmann::json{{"url", mail}});
  EXPECT_TRUE(opened.answers->resolved);
  EXPECT_EQ(opened.answers->text, "null");
  ASSERT_EQ(launcher.urls.size(), 1u);
  EXPECT_EQ(launcher.urls[0], mail);
  // From here the launcher reports a missing file, and the command must turn that system error
  // into the rejection text.
  launcher.refuse = true;
  auto refused = call("open_url", R"({"url":"https://example.invalid/"})");
  EXPECT_FALSE(refused.answers->resolved);
  EXPECT_EQ(refused.answers->text,
            std::make_error_code(std::errc::no_such_file_or_directory).message() + " (os error 2)");
}

TEST_F(SettingsCommandsTest, DeviceIdAndPairingCodeAnswerTheSameId) {
  auto id = call("device_id", "{}");
  auto code = call("pairing_code", "{}");
  ASSERT_TRUE(id.answers->resolved) << id.answers->text;
  // Both answers are compared as JSON texts, quotes included; the length below is taken after
  // parsing, so it counts the ID alone.
  EXPECT_EQ(id.answers->text, code.answers->text);
  EXPECT_EQ(nlohmann::json::parse(id.answers->text).get<std::string>().size(), 64u);
  // Written straight to the store under the key that device_name reads. The markup must come back
  // unescaped.
  ASSERT_TRUE(core::engine::set_setting("device_name", "<b>Desk</b>").has_value());
  auto name = call("device_name", "{}");
  EXPECT_EQ(name.answers->text, "\"<b>Desk</b>\"");
}

}  // namespace
}  // namespace bc::desktop::commands

namespace bc::desktop::commands {
namespace {

TEST_F(SettingsCommandsTest, InlineVaultAndContactCommandsAnswerThroughTheDispatcher) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // An ordinary text file under a voice note's extension: it is refused for its content, not for
  // being absent.
  std::ofstream(dir_ / "plain.m4a") << "not private";
  auto refused = testing::dispatch(dispatcher_, "open_private_payload",
                                   nlohmann::json{{"path", (dir_ / "plain.m4a").string()}});
  EXPECT_FALSE(refused.answers->resolved);
  EXPECT_EQ(refused.answers->text, "invalid private voice file");
  // Removing a contact that does not exist resolves with false rather than rejecting.
  auto removed = call("contact_remove", R"({"nameOrId":"nobody"})");
  EXPECT_TRUE(removed.answers->resolved) << removed.answers->text;
  EXPECT_EQ(removed.answers->text, "false");
}

// After `su`, or in a container, XDG_RUNTIME_DIR may name a missing folder: playback still gets a
// private folder (under the temporary folder) and reaches the voice file itself.
TEST_F(SettingsCommandsTest, PlaybackReachesTheVoiceFileWhenTheRuntimeFolderIsMissing) {
  core::engine::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", (dir_ / "no-such-runtime").string());
  // The temporary folder is moved into dir_, so the fallback folder lands where the test can list
  // it and the fixture's destructor removes it.
  env.set("TMPDIR", dir_.string());
  std::ofstream(dir_ / "plain.m4a") << "not private";
  auto refused = testing::dispatch(dispatcher_, "open_private_payload",
                                   nlohmann::json{{"path", (dir_ / "plain.m4a").string()}});
  EXPECT_FALSE(refused.answers->resolved);
  // The same text as with a working runtime folder, so the command got past making its private
  // folder and judged the file itself.
  EXPECT_EQ(refused.answers->text, "invalid private voice file");
  // In a folder of the user's with a name no one else can know, under the temporary folder.
  std::vector<std::filesystem::path> folders;
  // The fallback's name is not known in advance, so it is found by the "brindlecove-private"
  // folder inside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    if (std::filesystem::exists(entry.path() / "brindlecove-private"))
      folders.push_back(entry.path() / "brindlecove-private");
  // Exactly one match, which also makes front() below valid.
  ASSERT_EQ(folders.size(), 1u);
  const auto& folder = folders.front();
  // The parent's name carries the effective user ID, for example "brindlecove-1000-" and then the
  // part that varies.
  EXPECT_TRUE(folder.parent_path().filename().string().starts_with(
      "brindlecove-" + std::to_string(::geteuid()) + "-"));
  // Owner-only access, mode 0700. The mask keeps the whole mode, so a stray group, other or set-ID
  // bit would fail the comparison.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The parent is held to the same mode, since access to it decides who can reach or replace the
  // folder inside.
  EXPECT_EQ(
      std::filesystem::status(folder.parent_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  // The missing runtime folder must be left missing, not created on the user's behalf.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-runtime"));
}

}  // namespace
}  // namespace bc::desktop::commands
