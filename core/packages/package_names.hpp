// A package's identifier and the names derived for what it holds.
//
// new_package_id: BLAKE3 of "{device id}:{clock in ns since 1970, 0 before}:{counter}", the
// first 16 bytes as 32 lower-case hex digits. The counter is process-wide, starts at 1 and is
// advanced atomically by every call, so two calls in the same nanosecond still differ. Fails only
// with this_device_id's failure, unchanged (the counter has then been advanced all the same).
//
// received_package_folder_name: "Voice message" for a package holding only a voice item; else
// the title without a final " + voice", sanitized, and with its last extension dropped.
//
// unique_name_among: `entry` itself when no name in `used` equals it ignoring letter case; else
// "{parent}/{stem} ({n}){ext}" for the first free n in 2 … 9999 ('\' written as '/'); `entry`
// unchanged when all are taken. `used` holds lower-case forms and gains the name given out.
//
// voice_item_name: the voice file's last component, sanitized; default_voice_name when the path
// has none.
//
// Thread: new_package_id may run on many threads at once; the rest are pure, and a used-name
// set belongs to one caller at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/engine/error.hpp"
#include "core/packages/package_records.hpp"

namespace bc::core::packages {

using engine::Result;

inline constexpr std::string_view kDefaultVoiceName = "voice-note";

Result<std::string> new_package_id();
// Whether `text` has the form of a package id: exactly 32 characters of "0123456789abcdef".
bool is_package_id(std::string_view text);
// A clock reading in nanoseconds as the id spells it: a 128-bit unsigned integer (a compiler
// extension, which __extension__ tells -Wpedantic is meant).
__extension__ typedef unsigned __int128 ClockNanos;
// The id for a given device, clock reading and counter value (the deterministic part).
std::string package_id_of(std::string_view device_id, ClockNanos nanos, std::uint64_t counter);

std::string received_package_folder_name(const PackageSummary& summary);

// The lower-case form used to compare names (Unicode simple lower-casing).
std::string lower_case_name(std::string_view name);
std::string unique_name_among(std::string_view entry, std::unordered_set<std::string>& used);

std::string default_voice_name();
std::string voice_item_name(const std::filesystem::path& voice_file);

}  // namespace bc::core::packages
