/*
 * Exercises the settings store against a real database in a temporary data directory, and the
 * number and key rules through tables of cases. Tests of the store go through the public functions
 * and open the database directly only to plant or inspect rows those functions would not write.
 * They fix which failures are reported, which read as no value, and that concurrent additions from
 * threads and another process all count.
 */
#include "core/engine/settings.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/engine/data_dir.hpp"
#include "core/engine/db.hpp"
#include "core/engine/test_support.hpp"

namespace bc::core::engine {
namespace {

// GoogleTest builds a new fixture for each test, so data_ gives each one its own data directory.
class SettingsTest : public ::testing::Test {
 protected:
  // Direct access for setting up rows the store itself never writes.
  Database raw() {
    auto path = history_db_path();
    if (!path) std::abort();
    auto db = Database::open(*path);
    if (!db || !db->exec(kCreateSettingsTable)) std::abort();
    return std::move(*db);
  }
  testing::TempDataDir data_;
};

TEST_F(SettingsTest, GetAndSet) {
  EXPECT_EQ(get_setting("never").value(), std::nullopt);
  ASSERT_TRUE(set_setting("empty", ""));
  // An empty value is stored and is distinct from a missing key, which gives nullopt.
  EXPECT_EQ(get_setting("empty").value(), std::optional<std::string>(""));
  ASSERT_TRUE(set_setting("k", "one"));
  // The second write replaces the first, as key is the primary key and the statement is INSERT OR
  // REPLACE.
  ASSERT_TRUE(set_setting("k", "two"));
  EXPECT_EQ(get_setting("k").value(), "two");
  // Keys compare byte for byte.
  EXPECT_EQ(get_setting("K").value(), std::nullopt);
  // Values are stored as given, quotes and all.
  ASSERT_TRUE(set_setting("q", "it's \"x\"; DROP TABLE settings;"));
  EXPECT_EQ(get_setting("q").value(), "it's \"x\"; DROP TABLE settings;");
  EXPECT_TRUE(std::filesystem::exists(data_.data_dir() / "history.db"));
}

TEST_F(SettingsTest, FailuresToOpenAreReportedQueryFailuresAreNot) {
  {
    // A value of another type in the table reads as no value.
    auto db = raw();
    // The blob holds the bytes of "12", so it would pass as a number if it were read as text. What
    // makes it unreadable is its type.
    ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES (?1, x'3132')", "blob"));
  }
  EXPECT_EQ(get_setting("blob").value(), std::nullopt);

  // With both variables unset no data directory can be found, so get_setting and set_setting
  // report it, the typed readers fall back to 0 and none, and the counter returns without a word.
  testing::ScopedEnv env;
  env.unset("APPDATA");
  env.unset("HOME");
  auto missing = get_setting("k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_text(), "cannot determine a data directory");
  auto write = set_setting("k", "v");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().full_text(), "cannot determine a data directory");
  EXPECT_EQ(setting_u64("k"), 0u);
  EXPECT_EQ(setting_i64("k"), std::nullopt);
  add_to_setting_counter("k", 5);  // silently does nothing
}

TEST(SettingTextTest, UnsignedRules) {
  // Refused texts appear here as 0 because the check uses value_or(0). The pair
  // 18446744073709551615 and 18446744073709551616 marks the limit: the first is UINT64_MAX, the
  // second is one too many.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5x", 0},
      {"0x10", 0},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"18446744073709551615", UINT64_MAX},
      {"+7", 7},
      {"++7", 0},
      {"007", 7},
      {"0", 0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_setting_u64(text).value_or(0), value);
  }
}

TEST(SettingTextTest, SignedRules) {
  // Both ends of the range are tried with their neighbours: -9223372036854775808 is accepted and
  // one lower is refused, while the same magnitude without the minus is already too large.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"+123", 123},
      {"-42", -42},
      {"0", 0},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_setting_i64(text), value);
  }
}

TEST_F(SettingsTest, TypedReadsGoThroughTheStore) {
  EXPECT_EQ(setting_u64("warp_total_bytes"), 0u);
  EXPECT_EQ(setting_i64("features_fetched_at"), std::nullopt);
  ASSERT_TRUE(set_setting("warp_total_bytes", "18446744073709551615"));
  ASSERT_TRUE(set_setting("features_fetched_at", "-9223372036854775808"));
  // Digits at the front are not enough: the whole text must be a number, so this reads as 0
  // unsigned and as none signed.
  ASSERT_TRUE(set_setting("bad", "12abc"));
  EXPECT_EQ(setting_u64("warp_total_bytes"), UINT64_MAX);
  EXPECT_EQ(setting_i64("features_fetched_at"), INT64_MIN);
  EXPECT_EQ(setting_u64("bad"), 0u);
  EXPECT_EQ(setting_i64("bad"), std::nullopt);
}

TEST_F(SettingsTest, CounterAddition) {
  add_to_setting_counter("c", 5);
  EXPECT_EQ(get_setting("c").value(), "5");
  // Adding 0 rewrites the row with the same number.
  add_to_setting_counter("c", 0);
  EXPECT_EQ(get_setting("c").value(), "5");
  add_to_setting_counter("c", 10);
  EXPECT_EQ(get_setting("c").value(), "15");
  // A value that is not a number counts as 0.
  ASSERT_TRUE(set_setting("text", "lots"));
  add_to_setting_counter("text", 9);
  EXPECT_EQ(get_setting("text").value(), "9");
  // Arithmetic wraps at 2^64.
  ASSERT_TRUE(set_setting("big", "18446744073709551615"));
  // UINT64_MAX + 2 is 2^64 + 1, which wraps to 1.
  add_to_setting_counter("big", 2);
  EXPECT_EQ(get_setting("big").value(), "1");
  // Adding 0 to a missing counter still creates the row, with the text "0".
  add_to_setting_counter("zero", 0);
  EXPECT_EQ(get_setting("zero").value(), "0");
}

// Complements the case of malformed text, which counts as 0 and is overwritten: a blob makes the
// read itself fail, and the row must survive.
TEST_F(SettingsTest, CounterThatCannotBeReadIsLeftAlone) {
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES (?1, x'3132')", "c"));
  }
  add_to_setting_counter("c", 5);
  auto db = raw();
  // Asks for the type and the bytes, since get_setting would return no value whether the row was
  // kept or lost.
  auto stmt =
      db.prepare_bound("SELECT typeof(value), hex(value) FROM settings WHERE key = ?1", "c");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value(), "blob");
  EXPECT_EQ(stmt->column_text(1).value(), "3132");
}

TEST_F(SettingsTest, ConcurrentAdditionsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kAddsPerWorker = 25;
  // Creates the table and the row before the fork, so the workers compete only over the additions.
  ASSERT_TRUE(set_setting("warp_known_bytes", "0"));
  // One forked process adds alongside the threads of this one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kAddsPerWorker; ++i) add_to_setting_counter("warp_known_bytes", 1000);
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  // Thread t adds t + 1 each time, so the threads contribute different amounts and a lost addition
  // shows in the total.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kAddsPerWorker; ++i) {
        add_to_setting_counter("warp_known_bytes", static_cast<std::uint64_t>(t + 1));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int status = 0;
  // The child must have finished before the total is read; its exit status also shows whether it
  // crashed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 25 * 10 from the threads and 25 * 1000 from the child make 25250.
  const std::uint64_t expected = kAddsPerWorker * (1 + 2 + 3 + 4) + kAddsPerWorker * 1000;
  EXPECT_EQ(setting_u64("warp_known_bytes"), expected);
}

TEST(PreferenceKeyTest, Cases) {
  // The prefix takes 3 bytes, so 97 more reach the limit of 100 and 98 pass it.
  const std::string key100 = "ui." + std::string(97, 'a');
  const std::string key101 = "ui." + std::string(98, 'a');
  // nullopt means the key is accepted. The prefix and length are checked before the characters,
  // which decides the message. The accented letter is refused because its UTF-8 bytes lie outside
  // the allowed ASCII set.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ui.", std::nullopt},
      {"ui.download_dir", std::nullopt},
      {"ui.max-auto.accept_MB9", std::nullopt},
      {key100, std::nullopt},
      {"ui", "'ui' is not a user preference"},
      {"", "'' is not a user preference"},
      {"device_name", "'device_name' is not a user preference"},
      {"UI.theme", "'UI.theme' is not a user preference"},
      {"uix.theme", "'uix.theme' is not a user preference"},
      {key101, "'" + key101 + "' is not a user preference"},
      {"ui.the me", "that preference name is not allowed"},
      {"ui.th\u00e9me", "that preference name is not allowed"},
      {"ui.a/b", "that preference name is not allowed"},
      {"ui.%", "that preference name is not allowed"},
  };
  for (const auto& [key, error] : cases) {
    SCOPED_TRACE(key);
    auto checked = check_preference_key(key);
    if (error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().full_text(), *error);
    } else {
      EXPECT_TRUE(checked) << checked.error().full_text();
    }
  }
}

TEST_F(SettingsTest, ListPreferences) {
  EXPECT_TRUE(list_preferences().value().empty());
  ASSERT_TRUE(set_setting("device_name", "Laptop"));
  ASSERT_TRUE(set_setting("ui.zeta", "z"));
  ASSERT_TRUE(set_setting("ui.alpha", "a"));
  ASSERT_TRUE(set_setting("uix", "not a preference"));  // '.' is not a wildcard
  ASSERT_TRUE(set_setting("UI.upper", "case-blind LIKE"));
  const auto listed = list_preferences();
  ASSERT_TRUE(listed) << listed.error().full_text();
  // SQLite's LIKE ignores ASCII case, so "UI." keys are listed too, sorted by their bytes first.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"UI.upper", "case-blind LIKE"}, {"ui.alpha", "a"}, {"ui.zeta", "z"}};
  EXPECT_EQ(*listed, expected);
}

// One bad row fails the whole listing, so the good "ui.a" is not returned on its own.
TEST_F(SettingsTest, ListPreferencesReportsAnUnreadableRow) {
  ASSERT_TRUE(set_setting("ui.a", "a"));
  {
    auto db = raw();
    ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES (?1, x'00')", "ui.b"));
  }
  auto listed = list_preferences();
  ASSERT_FALSE(listed);
  // Columns count from 0, so column 1 is the value and the key is column 0.
  EXPECT_EQ(listed.error().full_text(), "column 1 (value) holds a blob, expected text");
}

}  // namespace
}  // namespace bc::core::engine
