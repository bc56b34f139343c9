// The file manager's commands through the dispatcher, on real temporary trees.
#include "desktop/commands/fm_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/engine/test_support.hpp"
#include "core/fm/fm_ops.hpp"
#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::engine::testing::ScopedEnv;
using core::engine::testing::TempDir;
using testing::dispatch;
using testing::RecordingLauncher;
using testing::ThreadSpawner;

// The shell's folder dialog as a test answers it; the index must ask for a folder.
struct FolderAnswer : Picker {
  // Replies before pick returns, on the caller's own thread, so the waiting side must cope with an
  // answer that is there before it starts to wait.
  void pick(PickMode mode,
            std::function<void(std::optional<std::vector<std::string>>)> reply) override {
    EXPECT_EQ(mode, PickMode::folder);
    reply(answer);
  }
  // Left empty it stands for a dialog closed without a choice.
  std::optional<std::vector<std::string>> answer;
};

// The dispatcher is declared last so that it is destroyed before the context, launcher and spawner
// it works with. The context's picker is not set here, so index_folder is rejected until a test
// provides one.
struct Fixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  ThreadSpawner spawner;
  RecordingLauncher launcher;
  Context context;
  std::unique_ptr<Dispatcher> dispatcher;

  // XDG_DATA_HOME moves the trash below the temporary folder, so no test puts files into the real
  // one.
  void SetUp() override {
    env.set("APPDATA", (tmp.path() / "appdata").string());
    env.set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    context.spawner = &spawner;
    context.launcher = &launcher;
    dispatcher = std::make_unique<Dispatcher>(context, standard_bodies());
  }
  // Returns whether the command resolved together with its text, so that one comparison covers
  // both. The count check catches a command that answers twice or not at all.
  std::pair<bool, std::string> call(const std::string& name, nlohmann::json args) {
    auto d = dispatch(*dispatcher, name, Payload(std::move(args)));
    EXPECT_TRUE(d.routed);
    EXPECT_EQ(d.answers->count, 1);
    return {d.answers->resolved, d.answers->text};
  }
  fs::path file(const std::string& rel, const std::string& content = "data") {
    const fs::path p = tmp.path() / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk when the path is returned.
    std::ofstream(p) << content;
    return p;
  }
};

using FmCommands = Fixture;

TEST_F(FmCommands, NoCommandOfTheFileManagerIsMissing) {
  for (const char* name :
       {"fm_list", "fm_category", "fm_copy", "fm_move", "fm_trash", "fm_zip", "fm_unzip",
        "fm_mkdir", "fm_rename", "fm_places", "health_scan", "open_local_path", "open_history_path",
        "index_folder", "search_files", "files_roots", "files_forget"}) {
    // A command can be known to the table and still have a null body, so the slot in
    // standard_bodies is checked as well as the name.
    EXPECT_NE(standard_bodies()[command_index(*find_command(name))], nullptr) << name;
  }
}

TEST_F(FmCommands, ListAndItsArgumentErrors) {
  file("d/report.pdf", std::string(20000, 'r'));
  auto [ok, text] = call("fm_list", {{"dir", (tmp.path() / "d").string()}, {"hidden", false}});
  ASSERT_TRUE(ok) << text;
  // The time cannot be known beforehand, so it is taken from the answer itself. The rest can then
  // be compared as exact text, which also fixes the order of the keys.
  const std::string mtime = nlohmann::json::parse(text)[0]["modified_at"].dump();
  EXPECT_EQ(text, R"([{"name":"report.pdf","path":")" + (tmp.path() / "d/report.pdf").string() +
                      R"(","is_dir":false,"size":20000,"modified_at":)" + mtime +
                      R"(,"kind":"document"}])");
  EXPECT_EQ(call("fm_list", {{"dir", (tmp.path() / "x").string()}, {"hidden", true}}),
            std::make_pair(false, "cannot open " + (tmp.path() / "x").string()));
  EXPECT_EQ(call("fm_list", {{"dir", "/"}}),
            std::make_pair(false, std::string("invalid args `hidden` for command `fm_list`: "
                                              "command fm_list missing required key hidden")));
  // Only the start is compared here, because the words after it describe the type mismatch and are
  // not fixed by this test.
  auto typed = call("fm_list", {{"dir", "/"}, {"hidden", "yes"}});
  EXPECT_FALSE(typed.first);
  EXPECT_EQ(typed.second.rfind("invalid args `hidden` for command `fm_list`: ", 0), 0u);
  // The explicit length 5 keeps the NUL and the "p" after it; without it the string would end at
  // "/tm".
  EXPECT_EQ(call("fm_list", {{"dir", std::string("/tm\0p", 5)}, {"hidden", true}}),
            std::make_pair(false, std::string("a path or name holds a NUL character")));
}

TEST_F(FmCommands, CopyMoveTrashLoopStopsAtTheFirstFailure) {
  const fs::path a = file("src/a.txt"), c = file("src/c.txt");
  fs::create_directories(tmp.path() / "dst");
  const std::string missing = (tmp.path() / "src/missing.txt").string();
  const std::string dst = (tmp.path() / "dst").string();
  // No paths is a success with count 0, not an error.
  EXPECT_EQ(call("fm_copy", {{"paths", nlohmann::json::array()}, {"dest", dst}}),
            std::make_pair(true, std::string("0")));
  // The missing path stands in the middle on purpose: a.txt before it must have been copied and
  // c.txt after it must not have been tried. Later steps rely on both.
  auto [ok, text] = call("fm_copy", {{"paths", {a.string(), missing, c.string()}}, {"dest", dst}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, missing + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(tmp.path() / "dst/a.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst/c.txt"));
  // A folder whose copy stops at an entry inside it: the entry is named, once.
  const fs::path folder = tmp.path() / "tree";
  fs::create_directories(folder);
  // The link points at the folder that holds it, so a copy that follows links would never end. The
  // error starts with the link's path, and the folder's path must not be put in front of it again.
  fs::create_directory_symlink(folder, folder / "loop");
  EXPECT_EQ(call("fm_copy", {{"paths", {folder.string()}}, {"dest", dst}}),
            std::make_pair(false, (folder / "loop").string() +
                                      ": a link leads back into the folder being copied" +
                                      std::string(core::fm::kCopyStoppedEmpty)));
  // The destination is a.txt itself, a file, so the move is refused and a.txt stays in place for
  // the next step.
  EXPECT_EQ(call("fm_move", {{"paths", {a.string()}}, {"dest", a.string()}}),
            std::make_pair(false, a.string() + ": destination is not a folder"));
  // The earlier copy left an a.txt in dst, so the moved one becomes "a (2).txt" instead of
  // replacing it. c.txt had not been copied, so it keeps its name and can be trashed under it
  // below.
  EXPECT_EQ(call("fm_move", {{"paths", {a.string(), c.string()}}, {"dest", dst}}),
            std::make_pair(true, std::string("2")));
  EXPECT_TRUE(fs::exists(tmp.path() / "dst/a (2).txt"));
  EXPECT_EQ(call("fm_trash", {{"paths", {(tmp.path() / "dst/c.txt").string()}}}),
            std::make_pair(true, std::string("1")));
  EXPECT_TRUE(fs::exists(tmp.path() / "xdg/Trash/files/c.txt"));
  auto gone = call("fm_trash", {{"paths", {missing}}});
  EXPECT_FALSE(gone.first);
  EXPECT_EQ(gone.second.rfind(missing + ": could not move to trash: ", 0), 0u) << gone.second;
}

// One chain in which each step uses the path the step before it created, so the order cannot be
// changed.
TEST_F(FmCommands, MkdirRenameZipUnzipAndScan) {
  const std::string d = (tmp.path() / "work").string();
  fs::create_directories(d);
  EXPECT_EQ(call("fm_mkdir", {{"dir", d}, {"name", "New folder"}}),
            std::make_pair(true, nlohmann::json(d + "/New folder").dump()));
  EXPECT_EQ(call("fm_mkdir", {{"dir", d}, {"name", "New folder"}}),
            std::make_pair(false, std::string("'New folder' already exists here")));
  EXPECT_EQ(call("fm_rename", {{"path", d + "/New folder"}, {"newName", "Docs"}}),
            std::make_pair(true, nlohmann::json(d + "/Docs").dump()));
  // Equal contents make the two files one duplicate group, which is why the scan below reports 2
  // files but 1 entry under duplicates.
  file("work/Docs/a.txt", "same");
  file("work/Docs/b.txt", "same");
  EXPECT_EQ(call("fm_zip", {{"paths", {d + "/Docs"}}, {"destDir", d}, {"name", "Docs"}}),
            std::make_pair(true, nlohmann::json(d + "/Docs.zip").dump()));
  // "Docs" still exists beside the archive, so the new folder is "Docs (2)". The archive keeps its
  // own top folder, hence "Docs (2)/Docs/b.txt".
  EXPECT_EQ(call("fm_unzip", {{"archive", d + "/Docs.zip"}, {"destDir", d}}),
            std::make_pair(true, nlohmann::json(d + "/Docs (2)").dump()));
  EXPECT_TRUE(fs::exists(d + "/Docs (2)/Docs/b.txt"));
  auto [ok, report] = call("health_scan", {{"root", d + "/Docs"}, {"top", 8}});
  ASSERT_TRUE(ok);
  const auto j = nlohmann::json::parse(report);
  EXPECT_EQ(j["total_files"], 2);
  EXPECT_EQ(j["duplicates"].size(), 1u);
  // The optional noise argument is left out, so this also runs the path where the body falls back
  // to false.
  auto [cat_ok, cats] = call("fm_category", {{"root", d}, {"category", "archive"}, {"limit", 5}});
  ASSERT_TRUE(cat_ok);
  for (const auto& e : nlohmann::json::parse(cats)) EXPECT_EQ(e["kind"], "archive");
}

// The launcher's record is compared once at the end. Five of the seven calls resolve or fail by
// their text alone, but only three may reach the launcher, so a start for the missing or empty
// paths would show up as an extra entry.
TEST_F(FmCommands, OpeningPathsPassesOneAbsolutePath) {
  const fs::path f = file("open/me.txt");
  EXPECT_EQ(call("open_local_path", {{"path", (tmp.path() / "none").string()}}),
            std::make_pair(true, std::string("false")));
  EXPECT_EQ(call("open_local_path", {{"path", ""}}), std::make_pair(true, std::string("false")));
  EXPECT_EQ(call("open_local_path", {{"path", f.string()}}),
            std::make_pair(true, std::string("true")));
  EXPECT_EQ(call("open_history_path", {{"path", ""}}),
            std::make_pair(false, std::string("cannot make an empty path absolute")));
  EXPECT_EQ(call("open_history_path", {{"path", f.string()}}),
            std::make_pair(true, std::string("true")));
  EXPECT_EQ(call("open_history_path", {{"path", f.parent_path().string()}}),
            std::make_pair(true, std::string("true")));
  EXPECT_EQ(call("open_history_path", {{"path", (tmp.path() / "gone").string()}}),
            std::make_pair(true, std::string("false")));
  // The same file is opened by open_local_path but revealed by open_history_path, while a folder
  // is opened by both.
  EXPECT_EQ(launcher.calls, (std::vector<std::string>{"open " + f.string(), "reveal " + f.string(),
                                                      "open " + f.parent_path().string()}));
}

// Showing a file waits for the file manager's answer over D-Bus, so it runs off the window's
// thread; a file browser that cannot be started is a rejection, told apart from a missing file.
struct RevealLauncher : RecordingLauncher {
  // The thread is recorded before the failure is decided, so a failing call is counted too. The
  // inner block releases the lock before the base class is called.
  std::expected<void, std::error_code> reveal(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex);
      reveal_threads.push_back(std::this_thread::get_id());
    }
    // ENOENT is the misleading case: its text alone reads as if the photo or file were missing.
    if (fails) return std::unexpected(std::error_code(ENOENT, std::system_category()));
    return RecordingLauncher::reveal(path);
  }
  std::mutex mutex;
  std::vector<std::thread::id> reveal_threads;
  bool fails = false;
};

TEST_F(FmCommands, ShowingAFileRunsOffTheWindowsThreadAndToldApartFromAMissingOne) {
  RevealLauncher reveal;
  // The body reads the launcher from the context on each call, so it can be swapped after the
  // dispatcher was built.
  context.launcher = &reveal;
  const fs::path f = file("show/me.txt");
  const int spawned_before = spawner.spawned;
  EXPECT_EQ(call("open_history_path", {{"path", f.string()}}),
            std::make_pair(true, std::string("true")));
  EXPECT_GT(spawner.spawned, spawned_before);
  // Has to be an ASSERT, because the next line indexes the first element.
  ASSERT_EQ(reveal.reveal_threads.size(), 1u);
  EXPECT_NE(reveal.reveal_threads[0], std::this_thread::get_id());

  // The file still exists, so the rejection below can only come from the launcher.
  reveal.fails = true;
  EXPECT_EQ(call("open_history_path", {{"path", f.string()}}),
            std::make_pair(false, std::string("no file browser could be started (the system said: No such file or directory (os error 2))")));
  // fails is still set, yet a missing path answers "false": existence is checked before the
  // launcher is used.
  EXPECT_EQ(call("open_history_path", {{"path", (tmp.path() / "gone").string()}}),
            std::make_pair(true, std::string("false")));
  EXPECT_EQ(call("open_history_path", {{"path", ""}}),
            std::make_pair(false, std::string("cannot make an empty path absolute")));
  // reveal is local to this test while the context lives in the fixture, so the pointer is put
  // back before it would dangle.
  context.launcher = &launcher;
}

TEST_F(FmCommands, IndexCommands) {
  file("idx/100%_done.txt", std::string(5000, 'x'));
  file("idx/1000 done.txt", std::string(5000, 'x'));
  // No picker is set yet, so this is a rejection. The next call has a picker that was closed
  // without a choice, which resolves with null.
  EXPECT_EQ(call("index_folder", nlohmann::json::object()).first, false);
  FolderAnswer picker;
  context.picker = &picker;
  EXPECT_EQ(call("index_folder", nlohmann::json::object()),
            std::make_pair(true, std::string("null")));
  picker.answer = std::vector<std::string>{(tmp.path() / "idx").string()};
  auto [ok, summary] = call("index_folder", nlohmann::json::object());
  // Cleared before the ASSERT, which may leave the test early while the context still points at
  // the local picker.
  context.picker = nullptr;
  ASSERT_TRUE(ok) << summary;
  EXPECT_EQ(nlohmann::json::parse(summary)["files"], 2);
  auto [rok, roots] = call("files_roots", nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(roots).size(), 1u);
  // In an SQL LIKE pattern % and _ are wildcards, and unescaped "0%_" would match both files.
  // Taken literally it occurs only in "100%_done.txt", so exactly one hit is right.
  auto [sok, hits] = call("search_files", {{"query", "0%_"}, {"limit", 40}});
  ASSERT_TRUE(sok);
  ASSERT_EQ(nlohmann::json::parse(hits).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(hits)[0]["name"], "100%_done.txt");
  const std::string root = nlohmann::json::parse(roots)[0]["root"];
  // The root is compared as exact text: the extra slash matches nothing and removes 0, and the
  // stored spelling then removes both files.
  EXPECT_EQ(call("files_forget", {{"root", root + "/"}}), std::make_pair(true, std::string("0")));
  EXPECT_EQ(call("files_forget", {{"root", root}}), std::make_pair(true, std::string("2")));
}

}  // namespace
}  // namespace bc::desktop::commands
