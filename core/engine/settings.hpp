// The settings store: small named text values in the table `settings` of history.db, and the
// user preferences (keys beginning with "ui.") that the interface may list and set.
//
// Every call locates history.db (creating the data directory), opens its own standard connection,
// runs "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);", does its
// work and closes the connection. Nothing is cached.
//
// get_setting reports only failures to locate, open or create the table; a failure of the query
// itself reads as "no value". set_setting reports every failure. setting_u64 and setting_i64 never
// fail (0 / none for anything that is not a well-formed number). add_to_setting_counter never
// reports a failure; it reads and writes the counter inside one BEGIN IMMEDIATE transaction, so
// concurrent additions to one key never lose an amount, and a counter it cannot read is left
// untouched rather than reset.
//
// Thread: any thread; each call has its own connection and SQLite's locking (busy timeout 5000 ms)
// orders writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::engine {

Result<std::optional<std::string>> get_setting(std::string_view key);
Result<void> set_setting(std::string_view key, std::string_view value);

// The value as an unsigned decimal (digits, optionally one leading '+'), else 0.
std::uint64_t setting_u64(std::string_view key);
// The value as a signed decimal (one optional sign, at least one digit), else none.
std::optional<std::int64_t> setting_i64(std::string_view key);
// Adds `amount` to the unsigned counter under `key` (wrapping at 2^64; a missing or malformed
// counter counts as 0).
void add_to_setting_counter(std::string_view key, std::uint64_t amount);

// The text rules behind setting_u64 / setting_i64.
std::optional<std::uint64_t> parse_setting_u64(std::string_view text);
std::optional<std::int64_t> parse_setting_i64(std::string_view text);

// Accepts "ui." keys of 3..100 bytes made of ASCII letters, digits, '-', '.', '_'. Fails with
// "'{key}' is not a user preference" or "that preference name is not allowed".
Result<void> check_preference_key(std::string_view key);
// Every "ui." setting as (key, value), keys in ascending byte order.
Result<std::vector<std::pair<std::string, std::string>>> list_preferences();

inline constexpr std::string_view kCreateSettingsTable =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

}  // namespace bc::core::engine
