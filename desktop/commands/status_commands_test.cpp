#include "desktop/commands/status_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/cloud/feature_cache.hpp"
#include "core/engine/settings.hpp"
#include "core/vault/vault.hpp"
#include "desktop/commands/test_support.hpp"
#include "platform/key_protection.hpp"

namespace bc::desktop::commands {
namespace {

class StatusCommandsTest : public ::testing::Test {
 protected:
  StatusCommandsTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-status-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("BRINDLECOVE_SERVER", "http://127.0.0.1:9", 1);
  }
  ~StatusCommandsTest() override { std::filesystem::remove_all(dir_); }
  std::string call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    auto result = testing::dispatch(dispatcher_, std::move(name), std::move(args));
    EXPECT_TRUE(result.answers->resolved) << result.answers->text;
    return result.answers->text;
  }
  void cache(const char* text) {
    ASSERT_TRUE(core::engine::set_setting(core::cloud::kFeaturesCacheKey, text).has_value());
  }
  std::filesystem::path dir_;
  Context context_;
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(StatusCommandsTest, AboutStatusReadsTheCachedDocumentAndTheToken) {
  const std::string prefix = R"({"account_ready":false,"build":"release",)";
  const std::string middle =
      R"("platform":"linux","server":"http://127.0.0.1:9","vault_key":"none","version":"2.2.0",)";
  EXPECT_EQ(call("about_status"), prefix + R"("latest_server_version":null,)" + middle +
                                      R"("wake_announced":false,"wake_enabled":false})");
  struct Case {
    const char* cache;
    const char* latest;
    const char* wake;
  };
  const Case cases[] = {
      {R"({"wake_delivery":false})", "null", R"("wake_announced":true,"wake_enabled":false)"},
      {R"({"wake_delivery":"yes"})", "null", R"("wake_announced":true,"wake_enabled":false)"},
      {R"({"wake_delivery":true,"latest_version":"9.1.0"})", "\"9.1.0\"",
       R"("wake_announced":true,"wake_enabled":true)"},
      {R"({"latest_version":3})", "null", R"("wake_announced":false,"wake_enabled":false)"},
      {R"(["wake_delivery"])", "null", R"("wake_announced":false,"wake_enabled":false)"},
      {"not json", "null", R"("wake_announced":false,"wake_enabled":false)"},
  };
  for (const auto& c : cases) {
    cache(c.cache);
    EXPECT_EQ(call("about_status"),
              prefix + "\"latest_server_version\":" + c.latest + "," + middle + c.wake + "}")
        << c.cache;
  }
  ASSERT_TRUE(core::engine::set_setting("cloud_token", "").has_value());
  EXPECT_TRUE(nlohmann::json::parse(call("about_status"))["account_ready"].get<bool>());
}

// The store About names is the one the key file's header records. The file store is used for
// real (no keyring answers in tests); the keyring's blob differs from it only in the store byte,
// which is all About reads, so that byte stands in for a keyring that answered.
TEST_F(StatusCommandsTest, AboutStatusNamesTheStoreThatHoldsTheVaultKey) {
  const auto data = dir_ / "brindlecove";
  const auto key_file = data / core::vault::kVaultKeyFileName;
  auto protection = platform::make_key_protection({dir_ / "keys", /*try_secret_service=*/false});
  auto blob = protection->protect(platform::Bytes(32, 9));
  ASSERT_TRUE(blob.has_value()) << blob.error();
  auto keyring = *blob;
  keyring[5] = 'S';
  auto other_store = *blob;
  other_store[5] = 'X';

  const auto vault_key = [&] {
    return nlohmann::json::parse(call("about_status"))["vault_key"].get<std::string>();
  };
  EXPECT_EQ(vault_key(), "none");  // no key in the data directory yet
  std::filesystem::create_directories(data);
  struct Case {
    const char* name;
    platform::Bytes bytes;
    const char* store;
  };
  const Case cases[] = {
      {"key file store", *blob, "file"},
      {"keyring store", keyring, "keyring"},
      {"unknown store byte", other_store, "unknown"},
      {"header cut short", platform::Bytes(blob->begin(), blob->begin() + 21), "unknown"},
      {"empty file", {}, "unknown"},
      {"foreign bytes", platform::Bytes(80, 'S'), "unknown"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(key_file);
    std::ofstream(key_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()),
               static_cast<std::streamsize>(c.bytes.size()));
    EXPECT_EQ(vault_key(), c.store) << c.name;
  }
  // Telling the store never needs the key: with the key file gone the blob still names it.
  std::filesystem::remove(key_file);
  std::ofstream(key_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(blob->data()),
             static_cast<std::streamsize>(blob->size()));
  std::filesystem::remove_all(dir_ / "keys");
  EXPECT_EQ(vault_key(), "file");

  std::filesystem::remove(key_file);
  std::filesystem::create_directory(key_file);
  EXPECT_EQ(vault_key(), "unknown");  // a folder in its place
  std::filesystem::remove(key_file);
  std::filesystem::create_symlink(dir_ / "elsewhere", key_file);
  EXPECT_EQ(vault_key(), "unknown");  // a link is never followed
}

TEST_F(StatusCommandsTest, UpdateCheckAnswersOnlyANewerCachedVersion) {
  EXPECT_EQ(call("update_check", {{"current", "2.2.0"}}), "null");  // nothing cached
  // The version the page passes in is the program's own: a service that publishes it offers
  // nothing, one that publishes the next patch offers that.
  cache(R"({"latest_version":"2.2.0"})");
  EXPECT_EQ(call("update_check", {{"current", BRINDLECOVE_VERSION}}), "null");
  cache(R"({"latest_version":"2.2.1"})");
  EXPECT_EQ(call("update_check", {{"current", BRINDLECOVE_VERSION}}), "\"2.2.1\"");
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"2.2.1", "2.2.0", true}, {"2.10.0", "2.2.0", true},   {"2.2.0", "2.2.0", false},
      {"2.2", "2.2.0", false},  {"2.2.0.9", "2.2.0", false}, {"2.1.9", "2.2.0", false},
      {"3.x", "2.2.0", true},   {"2.2.0", "2.2", false},     {"2.2.1", "2.2", true},
  };
  for (const auto& c : cases) {
    cache(nlohmann::json{{"latest_version", c.latest}}.dump().c_str());
    const std::string expected = c.newer ? nlohmann::json(c.latest).dump() : "null";
    EXPECT_EQ(call("update_check", {{"current", c.current}}), expected)
        << c.latest << " vs " << c.current;
  }
}

}  // namespace
}  // namespace bc::desktop::commands
