/*
 * Converts plain notes and voice recordings into the vault's encrypted forms, and decrypts single
 * recordings into short-lived files for playback. Both halves of the migration take the same path:
 * candidate rows are first read into a list, then each is encrypted, decrypted again and compared,
 * its row is updated under a condition, and a received plain original is removed last. No
 * transaction is opened around the run, and the vault key must be installed beforehand, or the
 * first item to encrypt ends it with an error.
 */
#include "core/vault/vault_migration.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/engine/db.hpp"
#include "core/engine/file_names.hpp"
#include "core/vault/vault.hpp"
#include "platform/private_folder.hpp"

namespace bc::core::vault {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

using engine::Database;

// Only `text` is folded to lower case, so `suffix` must be given in lower case: "MEMO.QZV" matches
// ".qzv", but nothing would match ".QZV".
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = text[text.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(EngineError::from_errno(errno ? errno : EIO));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return fail(EngineError::from_errno(EIO));
  return bytes;
}

// stat follows links, so a link to a regular file counts, while a folder or a dangling link does
// not.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct PlainNote {
  std::string id, note, local_path, direction;
};
struct PlainVoice {
  std::string package_id, original_name, local_path, direction;
};

}  // namespace

Result<std::uint64_t> migrate_vault(const std::filesystem::path& db_path) {
  auto db = Database::open(db_path, engine::OpenOptions{.busy_timeout_ms = 2000});
  if (!db) return fail(std::move(db.error()));
  std::uint64_t count = 0;

  // The rows are copied out and the statement is finished before the first UPDATE, because SQLite
  // does not define whether a running SELECT sees rows changed under it.
  std::vector<PlainNote> notes;
  {
    // LIKE ignores ASCII case by default, so a note starting with "QZV:V1:" is not picked;
    // decrypt_note tests the prefix exactly and hands such a note back as plain text.
    auto stmt = db->prepare(
        "SELECT id, note, local_path, direction FROM packages "
        "WHERE note IS NOT NULL AND note NOT LIKE 'qzv:v1:%'");
    if (!stmt) return fail(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      PlainNote n;
      auto id = stmt->column_text(0);
      auto note = stmt->column_text(1);
      auto local = stmt->column_text(2);
      auto direction = stmt->column_text(3);
      if (!id) return fail(std::move(id.error()));
      if (!note) return fail(std::move(note.error()));
      if (!local) return fail(std::move(local.error()));
      if (!direction) return fail(std::move(direction.error()));
      notes.push_back({*id, *note, *local, *direction});
    }
  }
  for (const auto& n : notes) {
    auto sealed = encrypt_note(n.note, n.id);
    if (!sealed) return fail(std::move(sealed.error()));
    // The UPDATE overwrites the stored text, so the encrypted form must first prove that it gives
    // the same note back under this package's id.
    auto back = decrypt_note(*sealed, n.id);
    if (!back) return fail(std::move(back.error()));
    if (*back != n.note) return fail("note migration verification failed");
    auto updated =
        db->execute("UPDATE packages SET note=?2 WHERE id=?1 AND note=?3", n.id, *sealed, n.note);
    if (!updated) return fail(std::move(updated.error()));
    // A note that changed meanwhile was not converted: nothing to count, nothing to remove.
    if (*updated != 1) continue;
    // The plain message file goes only while it still holds exactly the note that is now stored
    // encrypted; a file the user has edited since is theirs and stays.
    if (n.direction == "receive") {
      const auto message = std::filesystem::path(n.local_path) / "Message.txt";
      std::error_code size_ec;
      const auto size = std::filesystem::file_size(message, size_ec);
      // A file of another size cannot hold the note; it is not read at all.
      if (exists_following_links(message) && !size_ec && size == n.note.size()) {
        auto bytes = read_whole(message);
        if (bytes && std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                      bytes->size()) == n.note) {
          std::error_code ignored;
          std::filesystem::remove(message, ignored);
        }
      }
    }
    ++count;
  }

  std::vector<PlainVoice> voices;
  {
    auto stmt = db->prepare(
        "SELECT i.package_id, i.original_name, i.local_path, p.direction FROM package_items i "
        "JOIN packages p ON p.id = i.package_id "
        "WHERE i.role = 'voice' AND p.status = 'done' AND i.local_path IS NOT NULL "
        "AND lower(i.local_path) NOT LIKE '%.qzv'");
    if (!stmt) return fail(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto pkg = stmt->column_text(0);
      auto name = stmt->column_text(1);
      auto local = stmt->column_text(2);
      auto direction = stmt->column_text(3);
      if (!pkg) return fail(std::move(pkg.error()));
      if (!name) return fail(std::move(name.error()));
      if (!local) return fail(std::move(local.error()));
      if (!direction) return fail(std::move(direction.error()));
      // LIKE's wildcards may match more than a literal suffix; the exact rule decides.
      if (ends_with_ascii_ci(*local, ".qzv")) continue;
      voices.push_back({*pkg, *name, *local, *direction});
    }
  }
  for (const auto& v : voices) {
    const std::filesystem::path plain_path(v.local_path);
    // A row whose file is gone keeps its path and is not counted, so a later run looks at it
    // again.
    if (!exists_following_links(plain_path)) continue;
    const auto destination = private_voice_path(db_path, v.package_id, v.original_name);
    // This must equal the destination's file name without ".qzv", because open_private_voice has
    // only the path to work it out from: "memo.m4a" is stored as "memo.m4a.qzv", which gives
    // "memo.m4a" again.
    const std::string associated = engine::sanitize_file_name(v.original_name);
    // The row still names the plain file while the private one is written and checked, so a run
    // that stops here can be repeated; the next one replaces the private file.
    if (auto ok = encrypt_voice_file(plain_path, destination, associated); !ok) {
      return fail(std::move(ok.error()));
    }
    auto decrypted = decrypt_voice_file(destination, associated);
    if (!decrypted) return fail(std::move(decrypted.error()));
    auto plain = read_whole(plain_path);
    if (!plain) return fail(std::move(plain.error()));
    if (*decrypted != *plain) return fail("voice migration verification failed");
    auto updated = db->execute(
        "UPDATE package_items SET local_path=?3 WHERE package_id=?1 AND role='voice' AND "
        "local_path=?2",
        v.package_id, v.local_path, destination.string());
    if (!updated) return fail(std::move(updated.error()));
    // Only a row that now points at the private file was converted. With none (the row changed
    // meanwhile) or several (rows sharing one plain file), the plain file may still be needed.
    if (*updated != 1) continue;
    ++count;
    // A received package's plain copy goes; a sent package's recording is the user's own file.
    if (v.direction != "receive") continue;
    std::error_code ec;
    // remove answers false with no error code when the file was already gone; that case is
    // reported as "no such file".
    if (!std::filesystem::remove(plain_path, ec) || ec) {
      return fail(EngineError::from_error_code(
          ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
  }
  return count;
}

Result<std::filesystem::path> private_temp_folder() {
  auto folder = platform::private_user_folder("brindlecove-private");
  if (!folder) return fail(EngineError::from_error_code(folder.error()));
  return *folder;
}

Result<std::filesystem::path> open_private_voice(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder) {
  std::string safe = "voice";
  const std::string name = path.filename().string();
  if (!name.empty() && name != ".") {
    // Cuts the last extension: "memo.m4a.qzv" gives "memo.m4a", while ".qzv", ".." and a name
    // without a dot stay whole.
    const auto dot = name.rfind('.');
    safe = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
  }
  // Decryption comes before any change on disk, so a locked vault or a bad file neither creates
  // the folder nor sweeps it.
  auto plain = decrypt_voice_file(path, safe);
  if (!plain) return fail(std::move(plain.error()));
  const auto dot = safe.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string("m4a") : safe.substr(dot + 1);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(EngineError::from_error_code(ec));
  const auto now = std::filesystem::file_time_type::clock::now();
  // The sweep goes by age alone, whatever an entry is called, so the folder should hold nothing
  // but playback copies. An iteration error ends the loop quietly.
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (now - written > std::chrono::seconds(900)) std::filesystem::remove(it->path(), entry_ec);
  }

  std::uint64_t random = 0;
  randombytes_buf(&random, sizeof random);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  const auto copy = folder / ("voice-" + std::string(hex) + "." + ext);
  // O_NOFOLLOW makes the open fail if the name is a link, and mode 0600 gives a new file to its
  // owner alone.
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered, so `done` advances by what it took.
  while (done < plain->size()) {
    const ssize_t n = ::write(fd, plain->data() + done, plain->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(copy.c_str());
      return fail(EngineError::from_errno(err ? err : EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  // Once written, the audio is wiped with a call the compiler may not drop as a dead store.
  sodium_memzero(plain->data(), plain->size());
  // close can report a write error that came late, so its failure also discards the copy.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(copy.c_str());
    return fail(EngineError::from_errno(err));
  }
  return copy;
}

}  // namespace bc::core::vault
