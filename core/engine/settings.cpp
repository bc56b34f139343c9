/*
 * Keeps named text values in one SQLite table and reads some of them as numbers. Each operation on
 * the store opens its own connection through open_settings_db, which also creates the table, so no
 * call depends on an earlier one. The typed readers pass the text from get_setting to the parsers,
 * while the counter does its own read and write inside a transaction. Preferences are the rows
 * under one key prefix; check_preference_key tests a key without touching the store, and
 * set_setting does not call it.
 */
#include "core/engine/settings.hpp"

#include "core/engine/data_dir.hpp"
#include "core/engine/db.hpp"

namespace bc::core::engine {

namespace {

constexpr std::string_view kPreferencePrefix = "ui.";

// Locate, open, create the table; each failure converted plainly.
Result<Database> open_settings_db() {
  auto path = history_db_path();
  if (!path) return std::unexpected(std::move(path.error()));
  auto db = Database::open(*path);
  if (!db) return db;
  if (auto created = db->exec(kCreateSettingsTable); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return db;
}

// Accepts digits alone: a sign, a space or an empty text gives none. Leading zeros are fine, so
// "007" is 7.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since the unsigned product would wrap unnoticed. With
    // value 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// LIKE pattern matching every key that begins with `prefix`.
std::string like_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  for (const char c : prefix) {
    // Escapes LIKE's wildcards and the escape character itself, so "a_b" becomes "a\_b%". The
    // query must name the same character in its ESCAPE clause.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

bool is_preference_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

Result<std::optional<std::string>> get_setting(std::string_view key) {
  auto db = open_settings_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // Past this point a failure reads as "no value".
  auto stmt = db->prepare_bound("SELECT value FROM settings WHERE key = ?1", key);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // A failed step and a missing row give the same answer here.
  if (!row || !*row) return std::nullopt;
  auto value = stmt->column_text(0);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

Result<void> set_setting(std::string_view key, std::string_view value) {
  auto db = open_settings_db();
  if (!db) return std::unexpected(std::move(db.error()));
  auto done =
      db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::optional<std::uint64_t> parse_setting_u64(std::string_view text) {
  // Removes one plus at most; "++7" still has a sign left and is refused by parse_digits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::int64_t> parse_setting_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive: 2^63 is allowed here but not
    // below. Negating while still unsigned avoids signed overflow, and 0 - 2^63 converts to
    // INT64_MIN.
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::uint64_t setting_u64(std::string_view key) {
  auto value = get_setting(key);
  if (!value || !*value) return 0;
  return parse_setting_u64(**value).value_or(0);
}

std::optional<std::int64_t> setting_i64(std::string_view key) {
  auto value = get_setting(key);
  if (!value || !*value) return std::nullopt;
  return parse_setting_i64(**value);
}

void add_to_setting_counter(std::string_view key, std::uint64_t amount) {
  // Read and write under one write lock so that concurrent additions serialise instead of both
  // reading the same old value. A counter that cannot be read is left alone: resetting it to the
  // amount would lose everything counted so far.
  auto db = open_settings_db();
  if (!db) return;
  auto transaction = db->begin_immediate();
  if (!transaction) return;
  std::uint64_t current = 0;
  {
    auto stmt = db->prepare_bound("SELECT value FROM settings WHERE key = ?1", key);
    if (!stmt) return;
    auto row = stmt->step();
    if (!row) return;
    if (*row) {
      auto text = stmt->column_text(0);
      // A value that is not text, such as a blob, stops the addition before anything is written.
      if (!text) return;
      current = parse_setting_u64(*text).value_or(0);  // a malformed counter counts as 0
    }
  }
  const std::uint64_t next = current + amount;  // wraps at 2^64 by definition
  if (!db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key,
                   std::to_string(next))) {
    return;
  }
  (void)transaction->commit();
}

Result<void> check_preference_key(std::string_view key) {
  // The size is in bytes and includes the prefix, so "ui." alone is accepted.
  if (key.size() < 3 || key.size() > 100 || !key.starts_with(kPreferencePrefix)) {
    return fail(EngineError::formatted("'{}' is not a user preference", {key}));
  }
  for (const char c : key) {
    if (!is_preference_character(c)) return fail("that preference name is not allowed");
  }
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> list_preferences() {
  auto db = open_settings_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // The pattern is "ui.%". SQLite's LIKE ignores ASCII case, so keys beginning with "UI." are
  // returned as well.
  auto stmt = db->prepare_bound(
      "SELECT key, value FROM settings WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key",
      like_prefix_pattern(kPreferencePrefix));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::string>> pairs;
  // The loop ends both after the last row and on a bad row; only `failure` tells them apart, so it
  // must be checked before the pairs are returned.
  std::optional<EngineError> failure;
  while (auto pair = next_text_pair_row(*stmt, failure)) pairs.push_back(std::move(*pair));
  if (failure) return std::unexpected(std::move(*failure));
  return pairs;
}

}  // namespace bc::core::engine
