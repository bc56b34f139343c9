// The notices kept for the next window start, and the texts of the salvage's.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/damaged_databases_internal.hpp"
#include "core/engine/data_dir.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::engine {

namespace damaged {

// Replaces one occurrence of each mark, in list order, and passes over a mark the text lacks. Each
// search runs on the text as already filled, so the order of the list matters.
std::string with_marks(std::string_view tmpl,
                       std::initializer_list<std::pair<std::string_view, std::string>> marks) {
  std::string out(tmpl);
  for (const auto& [mark, text] : marks) {
    if (const auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), text);
  }
  return out;
}

// A size as the notices give it: whole KiB below a MiB, else MiB with one decimal.
std::string shown_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  // Rounded up, so that a single byte shows as 1 KiB and 1025 bytes as 2 KiB; only 0 bytes show as
  // 0 KiB.
  if (bytes < kMiB) return std::to_string((bytes + kKiB - 1) / kKiB) + " KiB";
  // Whole tenths of a MiB, rounded to the nearest by adding half a MiB before the division:
  // 1572864 bytes give 15, shown as 1.5 MiB.
  const std::uint64_t tenths = (bytes * 10 + kMiB / 2) / kMiB;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace damaged

namespace {

using damaged::shown_table_name;
using damaged::with_marks;

constexpr const char* kNoticesFile = "startup-notices";

std::string row_count(std::uint64_t rows) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

// What of one table the notice names as lost; empty when nothing was.
std::string lost_of(const SalvagedTable& table) {
  constexpr std::string_view kTooLong = "the rebuild took too long";
  const std::string name = shown_table_name(table.name);
  // No row came out and none was refused, so the table is lost as a whole. Running out of time is
  // told first; a row count is given only when it is known and above zero.
  if (!table.whole && table.rows == 0 && table.refused == 0) {
    if (table.cut_short) return "all of " + name + " (not read: " + std::string(kTooLong) + ")";
    return table.unread && *table.unread > 0
               ? "all of " + name + " (" + row_count(*table.unread) + ")"
               : "all of " + name;
  }
  std::vector<std::string> parts;
  // Being cut short has its own part below, so an incomplete table counts as unreadable here only
  // when time was not the reason or damage was met as well. A count known to be zero adds no part.
  if (table.damaged_stretches > 0 || (!table.whole && !table.cut_short)) {
    if (!table.unread) {
      parts.push_back("some rows unreadable");
    } else if (*table.unread > 0) {
      parts.push_back(row_count(*table.unread) + " unreadable");
    }
  }
  if (table.cut_short) parts.push_back("the rest not read: " + std::string(kTooLong));
  if (table.refused > 0) {
    parts.push_back(table.refused == 1
                        ? "1 duplicate or invalid row"
                        : std::to_string(table.refused) + " duplicate or invalid rows");
  }
  // No parts means no loss to tell, and the caller then leaves the table out. With 3 unread rows
  // and 1 refused, the result is the name followed by "(3 rows unreadable, 1 duplicate or invalid
  // row)".
  if (parts.empty()) return {};
  std::string out = name + " (";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
  return out + ")";
}

}  // namespace

std::string salvage_notice(const std::vector<SalvagedTable>& tables,
                           const std::filesystem::path& kept_at) {
  std::string kept, lost, remade;
  for (const auto& table : tables) {
    // One refused row is enough for this note. The table is still listed with the others below.
    if (table.name == "indexed_files" && !(table.whole && table.refused == 0)) {
      remade = std::string(kFileIndexRemadeNote);
    }
    if (!kept.empty()) kept += ", ";
    kept += shown_table_name(table.name) + " (" + row_count(table.rows) + ")";
    const std::string gone = lost_of(table);
    if (gone.empty()) continue;
    if (!lost.empty()) lost += ", ";
    lost += gone;
  }
  // The remade text stays empty unless the note was set, so its mark then simply vanishes from the
  // notice.
  return with_marks(kHistorySalvagedNotice,
                    {{"{kept}", kept},
                     {"{lost}", lost.empty() ? std::string("nothing") : lost},
                     {"{remade}", remade},
                     {"{}", kept_at.string()}});
}

std::string notice_text(std::string_view tmpl, const std::filesystem::path& kept_at) {
  std::string out(tmpl);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, kept_at.string());
  return out;
}

// Best effort: without a data directory, or when the file cannot be opened, the notice is dropped
// and the caller is not told.
void add_startup_notice(std::string_view text) {
  auto dir = ensure_data_dir();
  if (!dir) return;
  std::string line(text);
  // A line is one notice to take_startup_notices, so a line break inside the text would split it
  // in two.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  const auto path = *dir / kNoticesFile;
  // O_APPEND puts the write at the end of what other processes added, and O_NOFOLLOW refuses a
  // symbolic link under this name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write per line: appends of a line each never interleave.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Claims the file by renaming it before reading, so that two processes starting together do not
// both show the same notices. A notice added after the rename goes to a new file.
std::vector<std::string> take_startup_notices() {
  std::vector<std::string> out;
  auto dir = data_dir();
  if (!dir) return out;
  // Together with the process id this gives each call its own name, such as
  // startup-notices.shown-1234-0.
  static std::atomic<unsigned> taken{0};
  const auto from = *dir / kNoticesFile;
  // Built up in steps: GCC 12 takes the one expression of concatenations here for a write out
  // of bounds (its -Warray-bounds false positive on std::string).
  std::string name(kNoticesFile);
  name += ".shown-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(taken.fetch_add(1));
  const auto claimed = *dir / name;
  // Also the ordinary case of no notices waiting: there is no file to move, and the result is
  // empty.
  if (platform::move_no_replace(from, claimed) != 0) return out;
  std::ifstream in(claimed);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  in.close();
  std::error_code ec;
  // A failed removal is ignored, as the notices are already read and should still be returned.
  std::filesystem::remove(claimed, ec);
  return out;
}

}  // namespace bc::core::engine
