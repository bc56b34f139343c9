#include "core/fm/fm_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/engine/test_support.hpp"
#include "core/fm/fm_entry.hpp"
#include "platform/no_replace_testing.hpp"
#include "tests/skip.hpp"

namespace bc::core::fm {
namespace {

namespace fs = std::filesystem;
using engine::testing::ScopedEnv;
using engine::testing::TempDir;

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// What a folder copy that stopped below its top adds to the error: how many files it had copied
// to `copy` (which the folder's listing order decides), or that it copied nothing.
std::string stopped_at(const fs::path& copy) {
  if (!fs::exists(fs::symlink_status(copy))) return std::string(kCopyStoppedEmpty);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(copy))
    if (entry.is_regular_file()) ++files;
  return " — the copy stopped there, with " + std::to_string(files) +
         (files == 1 ? " file" : " files") + " of the folder copied to " + copy.string();
}

std::vector<std::string> listed(const std::vector<FmEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(FmList, CleanViewHidesNoiseAndSortsFoldersFirst) {
  TempDir t;
  const fs::path d = t.path();
  for (const char* f : {".git", "node_modules", "Photos"}) fs::create_directory(d / f);
  write_file(d / "a.txt", 0);
  write_file(d / "report.pdf", 10 * 1024);
  write_file(d / "Thumbs.db", 100);
  write_file(d / "icon.png", 2 * 1024);
  write_file(d / "photo.jpg", 2 * 1024 * 1024);
  auto clean = list_folder(d, false);
  ASSERT_TRUE(clean);
  EXPECT_EQ(listed(*clean), (std::vector<std::string>{"Photos", "photo.jpg", "report.pdf"}));
  auto all = list_folder(d, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(listed(*all),
            (std::vector<std::string>{".git", "node_modules", "Photos", "a.txt", "icon.png",
                                      "photo.jpg", "report.pdf", "Thumbs.db"}));
  const FmEntry& photos = (*all)[2];
  EXPECT_TRUE(photos.is_dir);
  EXPECT_EQ(photos.kind, "folder");
  EXPECT_EQ(photos.size, 0u);
  EXPECT_EQ(photos.path, (d / "Photos").string());
  EXPECT_EQ(
      write_fm_entries({(*all)[5]}).substr(0, 40).rfind("[{\"name\":\"photo.jpg\",\"path\":", 0),
      0u);
}

TEST(FmList, NamesSortByUnicodeLowerCaseAndLinksAreNoFolders) {
  TempDir t;
  const fs::path d = t.path();
  for (const char* f : {"B.txt", "a.txt", "C.txt", "ä.txt", "z.txt"}) write_file(d / f, 5);
  fs::create_directory(d / "target");
  fs::create_directory_symlink(d / "target", d / "link.png");
  auto all = list_folder(d, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(listed(*all), (std::vector<std::string>{"target", "a.txt", "B.txt", "C.txt", "link.png",
                                                   "z.txt", "ä.txt"}));
  const FmEntry& link = (*all)[4];
  EXPECT_FALSE(link.is_dir);
  EXPECT_EQ(link.kind, "image");
  EXPECT_EQ(link.size, (d / "target").string().size());
  EXPECT_EQ(write_fm_entries({}), "[]");
}

TEST(FmList, AMissingFolderCannotBeOpened) {
  TempDir t;
  auto missing = list_folder(t.path() / "nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "cannot open " + (t.path() / "nope").string());
  auto empty = list_folder(t.path(), true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FmNames, MakeFolderAndRenameRefuseBadAndTakenNames) {
  TempDir t;
  const fs::path d = t.path();
  auto made = make_folder(d, "New folder");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (d / "New folder").string());
  EXPECT_EQ(make_folder(d, "New folder").error().short_text(), "'New folder' already exists here");
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "a\\b", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_EQ(make_folder(d, bad).error().short_text(), "that name is not allowed") << bad;
    EXPECT_EQ(rename_entry(d / "New folder", bad).error().short_text(), "that name is not allowed");
  }
  write_file(d / "a.txt", 1);
  write_file(d / "b.txt", 1);
  EXPECT_EQ(rename_entry(d / "a.txt", "b.txt").error().short_text(), "'b.txt' already exists here");
  EXPECT_EQ(read_file(d / "b.txt"), "x");
  auto renamed = rename_entry(d / "a.txt", "A.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (d / "A.txt").string());
  EXPECT_EQ(rename_entry("/", "x").error().short_text(), "cannot rename the root");
  // A dangling link holds its name too: nothing is replaced.
  fs::create_symlink(d / "gone", d / "dangling");
  EXPECT_EQ(make_folder(d, "dangling").error().short_text(), "'dangling' already exists here");
}

TEST(FmCopy, TakesTheNextFreeName) {
  TempDir t;
  const fs::path src = t.path() / "src", dst = t.path() / "dst";
  write_file(src / "report.pdf", 3, 'n');
  write_file(dst / "report.pdf", 1, 'o');
  write_file(dst / "report (2).pdf", 1, 'o');
  fs::create_directories(src / ".config");
  write_file(src / ".config/inner", 2);
  fs::create_directories(dst / ".config");
  write_file(src / ".config.json", 1);
  write_file(dst / ".config.json", 1);
  write_file(src / "archive.tar.gz", 1);
  write_file(dst / "archive.tar.gz", 1);
  write_file(src / "notes.", 1);
  write_file(dst / "notes.", 1);
  EXPECT_EQ(*copy_entry(src / "report.pdf", dst), (dst / "report (3).pdf").string());
  EXPECT_EQ(read_file(dst / "report (3).pdf"), "nnn");
  EXPECT_EQ(read_file(dst / "report.pdf"), "o");
  EXPECT_EQ(*copy_entry(src / ".config", dst), (dst / ".config (2)").string());
  EXPECT_EQ(read_file(dst / ".config (2)/inner"), "xx");
  EXPECT_EQ(*copy_entry(src / ".config.json", dst), (dst / ".config (2).json").string());
  EXPECT_EQ(*copy_entry(src / "archive.tar.gz", dst), (dst / "archive.tar (2).gz").string());
  EXPECT_EQ(*copy_entry(src / "notes.", dst), (dst / "notes (2).").string());
}

TEST(FmCopy, RefusalsComeBeforeAnyChange) {
  TempDir t;
  const fs::path a = t.path() / "a";
  write_file(a / "b/f.txt", 1);
  fs::create_directories(t.path() / "ab");
  write_file(t.path() / "file.txt", 1);
  EXPECT_EQ(copy_entry(a, a).error().short_text(), "cannot copy a folder into itself");
  EXPECT_EQ(copy_entry(a, a / "b").error().short_text(), "cannot copy a folder into itself");
  EXPECT_EQ(move_entry(a, a / "b").error().short_text(), "cannot move a folder into itself");
  EXPECT_TRUE(copy_entry(a, t.path() / "ab"));
  EXPECT_EQ(copy_entry(t.path() / "file.txt", t.path() / "file.txt").error().short_text(),
            "destination is not a folder");
  EXPECT_EQ(copy_entry("/", t.path() / "ab").error().short_text(), "bad source");
  EXPECT_EQ(move_entry(t.path() / "..", t.path() / "ab").error().short_text(), "bad source");
  EXPECT_FALSE(fs::exists(a / "b/a"));
}

TEST(FmCopy, ALinkBackIntoTheTreeEndsTheCopy) {
  TempDir t;
  const fs::path a = t.path() / "a";
  write_file(a / "f.txt", 1);
  fs::create_directory_symlink(a, a / "loop");
  fs::create_directories(t.path() / "out");
  auto copied = copy_entry(a, t.path() / "out");
  ASSERT_FALSE(copied);
  // The link is named: the person sees which entry of the folder ended the copy.
  EXPECT_EQ(copied.error().short_text(), (a / "loop").string() +
                                             ": a link leads back into the folder being copied" +
                                             stopped_at(t.path() / "out" / "a"));
}

// A followed link to the destination, or to a folder above it, would lead the walk into the copy
// it is writing, so it ends the copy like any other link back into the tree.
TEST(FmCopy, ALinkToTheDestinationOrAboveEndsTheCopy) {
  TempDir t;
  const fs::path above = t.path() / "above";
  const fs::path dest = above / "dest";
  fs::create_directories(dest);
  struct Case {
    std::string label;
    fs::path link_target;
  };
  const std::vector<Case> cases = {{"to-destination", dest}, {"to-folder-above", above}};
  for (const auto& c : cases) {
    const fs::path src = t.path() / c.label / "a";
    write_file(src / "f.txt", 1);
    fs::create_directory_symlink(c.link_target, src / "up");
    auto copied = copy_entry(src, dest);
    ASSERT_FALSE(copied) << c.label;
    EXPECT_EQ(copied.error().short_text(), (src / "up").string() +
                                               ": a link leads back into the folder being copied" +
                                               stopped_at(dest / "a"))
        << c.label;
    EXPECT_TRUE(fs::is_directory(dest / "a")) << c.label;  // what was copied before stays
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "a/up"))) << c.label;
    fs::remove_all(dest / "a");
  }
  // A link beside the destination, not above it, is still followed.
  const fs::path other = above / "other";
  write_file(other / "o.txt", 2);
  const fs::path src = t.path() / "beside/a";
  write_file(src / "f.txt", 1);
  fs::create_directory_symlink(other, src / "side");
  ASSERT_TRUE(copy_entry(src, dest));
  EXPECT_EQ(read_file(dest / "a/side/o.txt"), "xx");
}

// A source that cannot be copied leaves no empty file (or folder) of its name behind. The test
// runs as root in CI, so "unreadable" is a dangling link, a link loop or a file used as a folder.
TEST(FmCopy, ASourceThatCannotBeCopiedLeavesNothing) {
  TempDir t;
  const fs::path d = t.path();
  const fs::path dest = d / "dest";
  fs::create_directories(dest);
  write_file(d / "plain.txt", 1);
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink(d / "gone", d / "dangling");
  fs::create_symlink(d / "loop1", d / "loop2");
  fs::create_symlink(d / "loop2", d / "loop1");
  struct Case {
    fs::path source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {d / "missing.txt", "No such file or directory (os error 2)"},
      {d / "dangling", "No such file or directory (os error 2)"},
      {d / "loop1", "Too many levels of symbolic links (os error 40)"},
      {d / "plain.txt/inner", "Not a directory (os error 20)"},
      {d / "pipe", "'pipe' is neither a file nor a folder"},
  };
  for (const auto& c : cases) {
    auto copied = copy_entry(c.source, dest);
    ASSERT_FALSE(copied) << c.source;
    EXPECT_EQ(copied.error().short_text(), c.error) << c.source;
    EXPECT_TRUE(fs::is_empty(dest)) << c.source;
  }
}

// Runs `body` as a user without root's right to pass any permission: in place when the tests
// run as such a user, else in a child that drops to nobody (65534). Answers what `body` answered
// (a text starting with '!' says why it could not run), or nullopt with `why` set when no such
// user can be had.
std::optional<std::string> as_unprivileged(const std::function<std::string()>& body,
                                           std::string& why) {
  std::string answer;
  if (::geteuid() != 0) {
    answer = body();
  } else {
    int fds[2];
    if (::pipe(fds) != 0) {
      why = "no pipe to the child";
      return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      why = "no child process";
      return std::nullopt;
    }
    if (pid == 0) {
      ::close(fds[0]);
      const std::string said = ::setgroups(0, nullptr) != 0 ||
                                       ::setresgid(65534, 65534, 65534) != 0 ||
                                       ::setresuid(65534, 65534, 65534) != 0
                                   ? "!cannot drop to uid 65534"
                                   : body();
      for (std::size_t done = 0; done < said.size();) {
        const ssize_t w = ::write(fds[1], said.data() + done, said.size() - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
      return "the unprivileged child died (status " + std::to_string(status) + ")";
  }
  if (answer.starts_with('!')) {
    why = answer.substr(1);
    return std::nullopt;
  }
  return answer;
}

// An entry below a folder with read but no search permission cannot even be looked at: the copy
// must fail with that error (keeping what it copied), not pass over it and look complete. Links
// that lead nowhere and pipes are still left out without a word.
TEST(FmCopy, AnEntryThatCannotBeReadEndsTheCopy) {
  TempDir t;
  const fs::path d = t.path();
  const fs::path src = d / "src", dest = d / "dest", plain = d / "plain";
  write_file(src / "a.txt", 1);
  write_file(src / "locked/inner.txt", 2);
  ::chmod((src / "locked").c_str(), 0644);  // listable, but nothing in it can be looked up
  write_file(plain / "b.txt", 3);
  fs::create_symlink(d / "gone", plain / "dangling");
  ASSERT_EQ(::mkfifo((plain / "pipe").c_str(), 0644), 0);
  fs::create_directories(dest);
  ::chmod(d.c_str(), 0755);
  ::chmod(dest.c_str(), 0777);

  std::string why;
  auto answer = as_unprivileged(
      [&]() -> std::string {
        if (::access((src / "a.txt").c_str(), R_OK) != 0) return "!the test folder is unreachable";
        if (::access((src / "locked/inner.txt").c_str(), F_OK) == 0)
          return "!search permission is not enforced here";
        auto locked = copy_entry(src, dest);
        auto kept = copy_entry(plain, dest);
        return (locked ? "copied" : locked.error().short_text()) + "|" +
               (kept ? "copied" : kept.error().short_text());
      },
      why);
  ::chmod((src / "locked").c_str(), 0755);
  if (!answer) BC_SKIP_UNLESS_CI() << "needs a user without root's rights: " << why;
  // The entry that could not be read is named, not the readable folder the copy began at.
  EXPECT_EQ(*answer, (src / "locked/inner.txt").string() + ": Permission denied (os error 13)" +
                         stopped_at(dest / "src") + "|copied");
  EXPECT_TRUE(fs::is_directory(dest / "src/locked"));  // what was copied before stays
  EXPECT_FALSE(fs::exists(dest / "src/locked/inner.txt"));
  EXPECT_EQ(read_file(dest / "plain/b.txt"), "xxx");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "plain/dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "plain/pipe")));
}

// Removes everything inside the open folder `dir`, without ever using a whole path.
void remove_inside(int dir) {
  DIR* listing = ::fdopendir(::dup(dir));
  if (!listing) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    remove_inside(inner);
    ::close(inner);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// An entry deep enough that its path is longer than the system takes cannot be looked at, even
// by root: the copy ends there, names that entry once (not each folder above it), and keeps the
// folders it made on the way.
TEST(FmCopy, AnEntryWhosePathIsTooLongEndsTheCopyAndIsNamed) {
  TempDir t;
  const fs::path src = t.path() / "src";
  const fs::path dest = t.path() / "d";
  fs::create_directories(dest);
  fs::create_directories(src);
  // Made one folder at a time from inside the one before, as no single path can reach the end.
  const std::string long_name(200, 'n');
  int dir = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  fs::path deepest = src;
  while (deepest.native().size() < PATH_MAX) {
    ASSERT_EQ(::mkdirat(dir, long_name.c_str(), 0755), 0);
    const int next = ::openat(dir, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    deepest /= long_name;
  }
  ::close(dir);
  auto copied = copy_entry(src, dest);
  ASSERT_FALSE(copied);
  // Only folders were made before it: no file had been copied.
  EXPECT_EQ(copied.error().short_text(),
            deepest.string() + ": File name too long (os error 36)" +
                " — the copy stopped there, with 0 files of the folder copied to " +
                (dest / "src").string());
  EXPECT_TRUE(fs::is_directory(dest / "src" / long_name / long_name));
  // No single path reaches the deepest folder, so the tree is removed through folder handles.
  const int top = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  remove_inside(top);
  ::close(top);
}

TEST(FmMove, IntoItsOwnFolderRenamesAndAcrossFallsBackSafely) {
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "photo.jpg", 1);
  EXPECT_EQ(*move_entry(d / "photo.jpg", d), (d / "photo (2).jpg").string());

  // The fallback copy keeps links as links and never deletes through one.
  const fs::path outside = d / "outside";
  write_file(outside / "keep.txt", 4);
  const fs::path src = d / "src";
  write_file(src / "a/b.txt", 2);
  fs::create_directory_symlink(outside, src / "a/link");
  ASSERT_TRUE(move_by_copy(src, d / "moved"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(d / "moved/a/b.txt"), "xx");
  EXPECT_TRUE(fs::is_symlink(d / "moved/a/link"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "xxxx");

  // A source entry the copy cannot take (a pipe) keeps the whole source.
  const fs::path src2 = d / "src2";
  write_file(src2 / "data.txt", 1);
  ASSERT_EQ(::mkfifo((src2 / "pipe").c_str(), 0600), 0);
  auto partial = move_by_copy(src2, d / "moved2");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().short_text(), kIncompleteCopy);
  EXPECT_TRUE(fs::exists(src2 / "data.txt"));
  EXPECT_TRUE(fs::exists(d / "moved2/data.txt"));

  // The fallback never replaces: a taken target fails and the source stays.
  write_file(d / "taken", 1, 't');
  write_file(d / "new", 1, 'n');
  EXPECT_FALSE(move_by_copy(d / "new", d / "taken"));
  EXPECT_EQ(read_file(d / "taken"), "t");
  EXPECT_TRUE(fs::exists(d / "new"));
}

TEST(FmTrash, GoesToTheHomeTrashAndRefusesWhatIsMissing) {
  TempDir t;
  ScopedEnv env("XDG_DATA_HOME", (t.path() / "data").string());
  write_file(t.path() / "x.txt", 1);
  ASSERT_TRUE(move_to_trash(t.path() / "x.txt"));
  EXPECT_TRUE(fs::exists(t.path() / "data/Trash/files/x.txt"));
  EXPECT_TRUE(fs::exists(t.path() / "data/Trash/info/x.txt.trashinfo"));
  auto missing = move_to_trash(t.path() / "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text().rfind("could not move to trash: ", 0), 0u);
  EXPECT_EQ(move_to_trash("/").error().short_text().rfind("could not move to trash: ", 0), 0u);
}

// Where the file system lacks RENAME_NOREPLACE (a network home folder), renaming, moving within
// the file system and trashing work as elsewhere, and a taken name is still never replaced.
TEST(FmNoReplaceFlag, RenameMoveAndTrashWorkWithoutIt) {
  platform::no_replace_testing::ScopedFlagError flag(EINVAL);
  const auto refused_before = platform::no_replace_testing::refused_count();
  TempDir t;
  ScopedEnv env("XDG_DATA_HOME", (t.path() / "data").string());
  const fs::path d = t.path();
  write_file(d / "a.txt", 1, 'a');
  write_file(d / "b.txt", 1, 'b');
  write_file(d / "Folder" / "inside.txt", 2, 'i');
  auto renamed = rename_entry(d / "a.txt", "c.txt");
  ASSERT_TRUE(renamed) << renamed.error().full_text();
  EXPECT_EQ(read_file(d / "c.txt"), "a");
  auto folder = rename_entry(d / "Folder", "Renamed");
  ASSERT_TRUE(folder) << folder.error().full_text();
  EXPECT_EQ(read_file(d / "Renamed" / "inside.txt"), "ii");
  EXPECT_EQ(rename_entry(d / "c.txt", "b.txt").error().short_text(), "'b.txt' already exists here");
  EXPECT_EQ(read_file(d / "b.txt"), "b");
  auto moved = move_entry(d / "c.txt", d / "Renamed");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(read_file(d / "Renamed" / "c.txt"), "a");
  ASSERT_TRUE(move_to_trash(d / "b.txt"));
  EXPECT_EQ(read_file(d / "data/Trash/files/b.txt"), "b");
  EXPECT_GE(platform::no_replace_testing::refused_count() - refused_before, 4u);
}

}  // namespace
}  // namespace bc::core::fm
