/*
 * Answers the page's requests to list, copy, trash, zip, index and open local files: arguments are
 * taken by position, handed to the engine, and the outcome is written as text. Failures leave
 * through the two reject overloads, one for engine errors and one for ready-made texts. Success is
 * JSON text: flags and counts are written directly, single paths go through fm_json_text, and
 * lists and reports through the engine's own writers. Copy, move and trash share one loop,
 * each_path. No state is kept here between calls; the launcher and the picker are borrowed from
 * the context and may be null.
 */
#include "desktop/commands/fm_commands.hpp"

#include <sys/stat.h>

#include "core/engine/data_dir.hpp"
#include "core/engine/unicode.hpp"
#include "core/files/file_index.hpp"
#include "core/fm/category_scan.hpp"
#include "core/fm/fm_entry.hpp"
#include "core/fm/fm_ops.hpp"
#include "core/fm/zip_archive.hpp"
#include "core/health/health_scan.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;
using core::engine::fail;
using core::engine::Result;

namespace {

namespace fs = std::filesystem;
using core::engine::path_from_text;

std::unexpected<BodyError> reject(EngineError e) {
  return std::unexpected(BodyError(std::move(e)));
}
std::unexpected<BodyError> reject(std::string text) {
  return std::unexpected(BodyError(std::move(text)));
}

// System calls take C strings and end at the first NUL, so "/tm\0p" would act on "/tm", a
// different path from the one the page sent. The search covers the whole length of the view, not
// just the part before the NUL.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Linux file names can hold bytes that are not UTF-8, and the default handler of dump throws on
// them. With replace such bytes become U+FFFD, so the answer is still valid JSON, though that text
// no longer spells the name on disk.
std::string fm_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

enum class Each { move, copy, trash };

// dest may be null only for trash, since move and copy dereference it. Nothing is rolled back: if
// the second of three paths fails, the first stays done, the third is not tried, and the answer
// holds the error without the count. An empty list answers "0" without looking at dest.
BodyResult each_path(const std::vector<std::string>& paths, const std::string* dest, Each what) {
  std::uint32_t count = 0;
  for (const auto& text : paths) {
    Result<void> done{};
    if (has_nul(text) || (dest && has_nul(*dest))) {
      done = fail(core::fm::kNulInPath);
    } else if (what == Each::trash) {
      done = core::fm::move_to_trash(path_from_text(text));
    } else {
      // The engine returns the path of the new entry, which is dropped here because only the count
      // is reported.
      auto moved = what == Each::move
                       ? core::fm::move_entry(path_from_text(text), path_from_text(*dest))
                       : core::fm::copy_entry(path_from_text(text), path_from_text(*dest));
      if (!moved) done = fail(std::move(moved.error()));
    }
    if (!done) {
      // An error that names an entry inside this one already says where it stopped.
      std::string why = done.error().short_text();
      // For "/t/tree" an error starting "/t/tree/loop: " goes out unchanged instead of as
      // "/t/tree: /t/tree/loop: ". The slash in the comparison keeps a sibling such as "/t/tree2"
      // from matching.
      if (why.starts_with(text + "/")) return reject(std::move(why));
      return reject(text + ": " + why);
    }
    ++count;
  }
  return std::to_string(count);
}

}  // namespace

BodyResult fm_list(Context&, const Args& args) {
  if (has_nul(args.text(0))) return reject(EngineError::message(core::fm::kNulInPath));
  auto entries = core::fm::list_folder(path_from_text(args.text(0)), args.boolean(1));
  if (!entries) return reject(std::move(entries.error()));
  return core::fm::write_fm_entries(*entries);
}

// "recent" is not a kind of file and has its own scan; other category texts go to the engine as
// they are. The fourth argument may be left out and then counts as false. Both scans return plain
// entries, so a NUL in the root is the one rejection made here.
BodyResult fm_category(Context&, const Args& args) {
  const std::string& root = args.text(0);
  const std::string& category = args.text(1);
  const bool noise = args.optional_boolean(3).value_or(false);
  if (has_nul(root)) return reject(EngineError::message(core::fm::kNulInPath));
  const auto entries =
      category == "recent"
          ? core::fm::scan_recent_files(path_from_text(root), args.u32(2), noise)
          : core::fm::scan_category_files(path_from_text(root), category, args.u32(2), noise);
  return core::fm::write_fm_entries(entries);
}

BodyResult fm_copy(Context&, const Args& args) {
  return each_path(args.text_list(0), &args.text(1), Each::copy);
}
BodyResult fm_move(Context&, const Args& args) {
  return each_path(args.text_list(0), &args.text(1), Each::move);
}
BodyResult fm_trash(Context&, const Args& args) {
  return each_path(args.text_list(0), nullptr, Each::trash);
}

BodyResult fm_zip(Context&, const Args& args) {
  if (has_nul(args.text(1))) return reject(EngineError::message(core::fm::kNulInPath));
  auto archive =
      core::fm::write_zip_archive(args.text_list(0), path_from_text(args.text(1)), args.text(2));
  if (!archive) return reject(std::move(archive.error()));
  return fm_json_text(*archive);
}

// The answer is the folder that was really made. Its name can differ from the archive's when that
// one is taken, so the page must use the answer and not work the name out itself.
BodyResult fm_unzip(Context&, const Args& args) {
  auto folder =
      core::fm::extract_zip_archive(path_from_text(args.text(0)), path_from_text(args.text(1)));
  if (!folder) return reject(std::move(folder.error()));
  return fm_json_text(*folder);
}

BodyResult fm_mkdir(Context&, const Args& args) {
  auto made = core::fm::make_folder(path_from_text(args.text(0)), args.text(1));
  if (!made) return reject(std::move(made.error()));
  return fm_json_text(*made);
}

BodyResult fm_rename(Context&, const Args& args) {
  auto renamed = core::fm::rename_entry(path_from_text(args.text(0)), args.text(1));
  if (!renamed) return reject(std::move(renamed.error()));
  return fm_json_text(*renamed);
}

BodyResult fm_places(Context&, const Args&) {
  return core::fm::write_places(core::fm::fm_places());
}

BodyResult health_scan(Context&, const Args& args) {
  if (has_nul(args.text(0))) return reject(EngineError::message(core::fm::kNulInPath));
  return core::health::write_health_report(
      core::health::scan_health(args.text(0), args.u32(1), core::health::kHealthHashBudget));
}

BodyResult open_local_path(Context& context, const Args& args) {
  const std::string& text = args.text(0);
  if (has_nul(text)) return reject(EngineError::message(core::fm::kNulInPath));
  struct stat st {};
  // stat follows links, so a dangling link counts as missing, and so does a path that cannot be
  // examined for another reason. The check precedes the launcher check, so a missing file answers
  // "false" even where no program can be started.
  if (text.empty() || ::stat(text.c_str(), &st) != 0) return std::string("false");
  if (!context.launcher) return reject(std::string("no program can be started"));
  std::error_code ec;
  // A relative path is resolved against the process's current folder, so the started program does
  // not depend on its own.
  const fs::path absolute = fs::absolute(path_from_text(text), ec);
  if (ec) return reject(EngineError::from_error_code(ec));
  if (auto started = context.launcher->open_path(absolute.lexically_normal()); !started) {
    return reject(EngineError::from_error_code(started.error()));
  }
  return std::string("true");
}

BodyResult open_history_path(Context& context, const Args& args) {
  const std::string& text = args.text(0);
  // Comes before the stat because an empty text is an error here, while open_local_path answers
  // "false" for it.
  if (text.empty()) return reject(EngineError::message("cannot make an empty path absolute"));
  if (has_nul(text)) return reject(EngineError::message(core::fm::kNulInPath));
  std::error_code ec;
  // On failure absolute gives an empty path, which lexically_normal leaves empty, so checking ec
  // on the next line is early enough.
  const fs::path absolute = fs::absolute(path_from_text(text), ec).lexically_normal();
  if (ec) return reject(EngineError::from_error_code(ec));
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return std::string("false");
  if (!context.launcher) return reject(std::string("no program can be started"));
  struct stat own {};
  // stat above described the link's target, so only lstat can tell that the path itself is a link.
  // A link to a file is therefore opened like a folder and not revealed; if lstat fails the path
  // is treated as no link.
  const bool is_link = ::lstat(absolute.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  auto started = (S_ISDIR(st.st_mode) || is_link) ? context.launcher->open_path(absolute)
                                                  : context.launcher->reveal(absolute);
  // The system's text alone ("No such file or directory") reads as if the file were missing; it is
  // the file browser that could not be started.
  if (!started) {
    return reject("no file browser could be started (the system said: " +
                  EngineError::from_error_code(started.error()).full_text() + ")");
  }
  return std::string("true");
}

BodyResult index_folder(Context& context, const Args&) {
  if (!context.picker) return reject(std::string("the folder dialog cannot be shown here"));
  const auto chosen = wait_for_pick(*context.picker, PickMode::folder);
  // No value and an empty list both count as no choice. The answer is then null, not an error, and
  // the database is not touched. Of several chosen folders only the first is indexed.
  if (!chosen || chosen->empty()) return std::string("null");
  auto db = core::engine::history_db_path();
  if (!db) return reject(std::move(db.error()));
  auto summary = core::files::reindex_root(*db, fs::path(chosen->front()));
  if (!summary) return reject(std::move(summary.error()));
  return core::files::write_index_root_summary(*summary);
}

BodyResult search_files(Context&, const Args& args) {
  auto db = core::engine::history_db_path();
  if (!db) return reject(std::move(db.error()));
  auto hits = core::files::search_indexed_files(*db, args.text(0), args.u32(1));
  if (!hits) return reject(std::move(hits.error()));
  return core::files::write_indexed_files_json(*hits);
}

BodyResult files_roots(Context&, const Args&) {
  auto db = core::engine::history_db_path();
  if (!db) return reject(std::move(db.error()));
  auto roots = core::files::index_root_stats(*db);
  if (!roots) return reject(std::move(roots.error()));
  return core::files::write_index_root_summaries(*roots);
}

// The answer is the number the engine removed. An unknown root is not an error but "0", and so is
// a known one spelled with an extra slash at its end.
BodyResult files_forget(Context&, const Args& args) {
  auto db = core::engine::history_db_path();
  if (!db) return reject(std::move(db.error()));
  auto removed = core::files::delete_index_root(*db, args.text(0));
  if (!removed) return reject(std::move(removed.error()));
  return std::to_string(*removed);
}

}  // namespace bc::desktop::commands
