/*
 * Runs one table of moves against the real file system, once with the rename flag as the system
 * has it and once for each error that stands for a missing flag. The expected result and the state
 * afterwards are the same in every run, which holds the fallbacks to the guarantee of the flag.
 * Each table entry gets a fresh folder: `before` fills it, the move runs, `after` inspects it. A
 * second test repeats the essentials with names relative to open folders.
 */
#include "platform/no_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/no_replace_testing.hpp"

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

// Made anew for each table entry, so nothing left by one case can occupy a name in the next.
struct NoReplaceDir {
  NoReplaceDir() {
    std::string t = (fs::temp_directory_path() / "bc-no-replace-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~NoReplaceDir() { fs::remove_all(path); }
  fs::path path;
};

// Creates missing parents, so a case builds a whole folder just by writing a file inside it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One move and what must hold afterwards, under the flag as the system has it and under each
// answer of a file system without it.
struct Case {
  // Shown in failure traces, but the test loop also compares it to pick the target of "a folder
  // into itself"; rewording that entry must be done in both places.
  const char* what;
  std::function<void(const fs::path& dir)> before;  // makes "from" (and maybe "to") in dir
  int expected;                                     // 0 or the errno
  std::function<void(const fs::path& dir)> after;   // checks dir
};

const Case kCases[] = {
    {"a file to a free name",
     [](const fs::path& d) { write(d / "from", "incoming"); },
     0,
     [](const fs::path& d) {
       // symlink_status looks at the entry itself, so even a dangling link left at the old name
       // would be noticed.
       EXPECT_FALSE(fs::exists(fs::symlink_status(d / "from")));
       EXPECT_EQ(read(d / "to"), "incoming");
     }},
    {"a file over a file",
     [](const fs::path& d) {
       write(d / "from", "incoming");
       write(d / "to", "mine");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from"), "incoming");
       EXPECT_EQ(read(d / "to"), "mine");
     }},
    {"a file over an empty file",
     [](const fs::path& d) {
       write(d / "from", "incoming");
       write(d / "to", "");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from"), "incoming");
       // Checks the size because `read` could not tell an empty file from one that is gone.
       EXPECT_EQ(fs::file_size(d / "to"), 0u);
     }},
    {"a file over a dangling link",
     [](const fs::path& d) {
       write(d / "from", "incoming");
       // A check that follows links would call this name free, yet the entry exists and must count
       // as taken.
       fs::create_symlink(d / "nowhere", d / "to");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from"), "incoming");
       EXPECT_TRUE(fs::is_symlink(d / "to"));
       // Had the move written through the link, its target would exist now.
       EXPECT_FALSE(fs::exists(d / "nowhere"));
     }},
    {"a link is moved as the link",
     [](const fs::path& d) {
       write(d / "target", "t");
       fs::create_symlink(d / "target", d / "from");
     },
     0,
     [](const fs::path& d) {
       EXPECT_TRUE(fs::is_symlink(d / "to"));
       // The fallback keeps this true because linkat with flags 0 links the symlink itself, not
       // the file it points to.
       EXPECT_EQ(fs::read_symlink(d / "to"), d / "target");
       EXPECT_FALSE(fs::exists(fs::symlink_status(d / "from")));
     }},
    {"a folder to a free name",
     [](const fs::path& d) {
       write(d / "from" / "a.txt", "a");
       write(d / "from" / "sub" / "b.txt", "b");
     },
     0,
     [](const fs::path& d) {
       EXPECT_FALSE(fs::exists(d / "from"));
       EXPECT_EQ(read(d / "to" / "a.txt"), "a");
       EXPECT_EQ(read(d / "to" / "sub" / "b.txt"), "b");
     }},
    {"a folder over an empty folder",
     [](const fs::path& d) {
       write(d / "from" / "a.txt", "a");
       // A plain rename would silently replace an empty folder; in the fallback, only the
       // exclusive mkdir before it makes this EEXIST.
       fs::create_directories(d / "to");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from" / "a.txt"), "a");
       EXPECT_TRUE(fs::is_directory(d / "to"));
       EXPECT_TRUE(fs::is_empty(d / "to"));
     }},
    {"a folder over a folder",
     [](const fs::path& d) {
       write(d / "from" / "a.txt", "a");
       write(d / "to" / "mine.txt", "mine");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from" / "a.txt"), "a");
       EXPECT_EQ(read(d / "to" / "mine.txt"), "mine");
       EXPECT_FALSE(fs::exists(d / "to" / "a.txt"));
     }},
    {"a folder over a file",
     [](const fs::path& d) {
       write(d / "from" / "a.txt", "a");
       write(d / "to", "mine");
     },
     EEXIST,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from" / "a.txt"), "a");
       EXPECT_EQ(read(d / "to"), "mine");
     }},
    {"a missing source",
     [](const fs::path&) {},
     ENOENT,
     [](const fs::path& d) { EXPECT_FALSE(fs::exists(fs::symlink_status(d / "to"))); }},
    {"a folder into itself",
     [](const fs::path& d) { write(d / "from" / "a.txt", "a"); },
     EINVAL,
     [](const fs::path& d) {
       EXPECT_EQ(read(d / "from" / "a.txt"), "a");
       // Even with the real flag this case reaches the fallback, since the kernel's EINVAL looks
       // like an unknown flag. There mkdir claims "inside", the rename fails with EINVAL again,
       // and the claim must be taken back.
       EXPECT_FALSE(fs::exists(d / "from" / "inside"));
     }},
};

// The parameter is the errno the flagged rename is made to give; 0 leaves the call alone.
class MoveNoReplace : public ::testing::TestWithParam<int> {};

TEST_P(MoveNoReplace, MovesOnlyToAFreeNameAndLeavesEverythingAsItWasOtherwise) {
  no_replace_testing::ScopedFlagError flag(GetParam());
  const auto refused_before = no_replace_testing::refused_count();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    NoReplaceDir tmp;
    c.before(tmp.path);
    const bool into_itself = std::string(c.what) == "a folder into itself";
    const fs::path to = into_itself ? tmp.path / "from" / "inside" : tmp.path / "to";
    EXPECT_EQ(move_no_replace(tmp.path / "from", to), c.expected);
    c.after(tmp.path);
  }
  if (GetParam() != 0) {
    // Each case tries the flag first, so at least one refusal per case proves that the fallbacks
    // were really exercised.
    EXPECT_GE(no_replace_testing::refused_count() - refused_before, std::size(kCases));
  }
}

// Relative to open folders, as the receive and the export call it.
TEST_P(MoveNoReplace, WorksBetweenFoldersOpenAsDescriptors) {
  no_replace_testing::ScopedFlagError flag(GetParam());
  NoReplaceDir tmp;
  write(tmp.path / "a" / "from", "x");
  fs::create_directories(tmp.path / "b");
  // O_PATH is enough for a descriptor that only serves as the starting folder of the calls.
  const int a = ::open((tmp.path / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int b = ::open((tmp.path / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(move_no_replace(a, "from", b, "to"), 0);
  // A second source under the same name now meets the "to" from the first move; the final reads
  // show that "x" was kept and "y" stayed behind.
  write(tmp.path / "a" / "from", "y");
  EXPECT_EQ(move_no_replace(a, "from", b, "to"), EEXIST);
  ::close(a);
  ::close(b);
  EXPECT_EQ(read(tmp.path / "b" / "to"), "x");
  EXPECT_EQ(read(tmp.path / "a" / "from"), "y");
}

// The names become part of the test names, which googletest requires to be unique and free of
// punctuation.
std::string flag_name(const ::testing::TestParamInfo<int>& param) {
  switch (param.param) {
    case EINVAL: return "WithoutTheFlagEINVAL";
    case ENOSYS: return "WithoutTheFlagENOSYS";
    case EOPNOTSUPP: return "WithoutTheFlagEOPNOTSUPP";
    default: return "WithTheFlag";
  }
}

// 0: the flag as this machine has it; then the three answers of a file system without it.
INSTANTIATE_TEST_SUITE_P(Flag, MoveNoReplace, ::testing::Values(0, EINVAL, ENOSYS, EOPNOTSUPP),
                         flag_name);

}  // namespace
}  // namespace bc::platform
