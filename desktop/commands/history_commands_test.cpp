// The history commands through the dispatcher on a real history.db, and the waiter of an
// accepted push as cancel_transfer and list_history see it.
#include "desktop/commands/history_commands.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/engine/data_dir.hpp"
#include "core/history/transfers.hpp"
#include "core/transfer/receive_test_support.hpp"
#include "core/transfer/send_progress.hpp"
#include "core/transfer/transfer_events.hpp"
#include "desktop/commands/push_commands.hpp"
#include "desktop/commands/test_support.hpp"
#include "core/engine/test_support.hpp"
#include "tests/skip.hpp"
#include "desktop/commands/transfer_state.hpp"

namespace bc::desktop::commands {
namespace {

namespace fs = std::filesystem;
using core::engine::testing::read_file;
using core::engine::testing::write_file;
using testing::RecordingLauncher;

// Stands in for the page's event channel: it drops the payload and counts one event name, which
// lets the tests tell whether a push waiter spoke or kept quiet. Answering true reports each event
// as delivered.
class CountingEmitter : public Emitter {
 public:
  bool emit_event(std::string_view event, std::string) override {
    if (event == "history-updated") ++history_updated;
    return true;
  }
  // Atomic because a waiter may emit while the test thread is still running. The tests read it
  // after is_finished, when the waiter has nothing more to add.
  std::atomic<int> history_updated{0};
};

// Each test gets its own data folder, history database and dispatcher, so row ids and listings do
// not carry over. Commands go through the dispatcher by name with JSON arguments, which puts
// argument reading and answer encoding under test together with the bodies.
class HistoryCommands : public ::testing::Test {
 protected:
  HistoryCommands() {
    // Port 0 lets the system choose a free port, so test processes running side by side do not
    // collide, and the loopback address keeps the traffic on this machine.
    data_.env().set("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0");
    context_.spawner = &spawner_;
    context_.emitter = &emitter_;
    context_.launcher = &launcher_;
  }
  fs::path db() { return *core::engine::history_db_path(); }
  // Dispatches and expects success. The expectation does not stop the test, so a rejection's text
  // is still parsed; with exceptions switched off, text that is no JSON becomes a discarded value
  // and fails the caller's comparison instead of throwing.
  nlohmann::json resolved(std::string name, nlohmann::json args) {
    auto result = testing::dispatch(dispatcher_, name, std::move(args));
    EXPECT_TRUE(result.answers->resolved) << name << ": " << result.answers->text;
    return nlohmann::json::parse(result.answers->text, nullptr, false);
  }
  // The counterpart of resolved: the text comes back as it is, without parsing, because a
  // rejection carries a plain message and not JSON.
  std::string rejected(std::string name, nlohmann::json args) {
    auto result = testing::dispatch(dispatcher_, name, std::move(args));
    EXPECT_FALSE(result.answers->resolved) << name << ": " << result.answers->text;
    return result.answers->text;
  }
  // A finished receive of `path`.
  std::int64_t received_row(const fs::path& path) {
    // Goes straight to the database, in two steps because a row starts out active and has to be
    // finished before it counts as done. The size of 3 is fixed and fits the three-byte "abc"
    // files; no file is looked at here, so the caller creates it.
    auto id = core::history::insert_transfer(db(), "receive", path.filename().string(),
                                             path.string(), "h", 3);
    EXPECT_TRUE(id);
    EXPECT_TRUE(core::history::finish_transfer(db(), *id, "done", std::nullopt, 3));
    return *id;
  }
  // Reads the status through list_history, so each call also prunes finished waiters from the
  // running sends. Tests that cancel twice depend on this side effect.
  std::string status_of(std::int64_t id) {
    auto rows = resolved("list_history", {{"limit", 100}});
    for (auto& row : rows)
      if (row["id"] == id) return row["status"];
    // Reached when the row is not in the listing, for example because it was archived; the result
    // then matches none of the statuses the tests expect.
    return "";
  }

  // Declared first because sender_ builds its store path from data_.root(). Members are destroyed
  // in reverse order, so the folder also outlasts everything that uses it.
  core::engine::testing::TempDataDir data_;
  core::transfer::testing::LoopbackSender sender_{data_.root() / "sender-store"};
  testing::ThreadSpawner spawner_;
  CountingEmitter emitter_;
  RecordingLauncher launcher_;
  Context context_;
  Dispatcher dispatcher_{context_, standard_bodies()};
};

TEST_F(HistoryCommands, MoveTakesAFreeNameAndRecordsTheNewPlace) {
  const fs::path file = data_.root() / "in" / "a.txt";
  write_file(file, "abc");
  const auto id = received_row(file);
  const fs::path dest = data_.root() / "elsewhere";
  // Does two jobs: it makes the destination folder exist with the wanted name already taken, and
  // it supplies a path that is a file, for the refusal below.
  write_file(dest / "a.txt", "taken");

  EXPECT_EQ(rejected("move_history", {{"id", id}, {"destDir", (dest / "a.txt").string()}}),
            "destination is not a folder");
  const auto moved = resolved("move_history", {{"id", id}, {"destDir", dest.string()}});
  // With "a.txt" taken, the number goes before the extension and starts at 2, giving "a (2).txt".
  EXPECT_EQ(moved, (dest / "a (2).txt").string());
  EXPECT_EQ(read_file(dest / "a (2).txt"), "abc");
  EXPECT_EQ(read_file(dest / "a.txt"), "taken");
  // Reads the place back from the row: the answer of move_history alone would not prove that the
  // new path was stored.
  const auto items = resolved("history_payloads", {{"id", id}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], moved);
  EXPECT_EQ(items[0]["role"], "file");

  // Deleting the file behind the row's back leaves a stored path that leads nowhere, which is the
  // case kTransferGone reports.
  fs::remove(dest / "a (2).txt");
  EXPECT_EQ(rejected("move_history", {{"id", id}, {"destDir", dest.string()}}), kTransferGone);
  EXPECT_FALSE(rejected("history_payloads", {{"id", 999999}}).empty());
}

// A row whose path is a link moves the link itself, the way the file manager moves one; what it
// leads to stays where it is.
TEST_F(HistoryCommands, MovingALinkMovesTheLinkNotWhatItLeadsTo) {
  const fs::path target = data_.root() / "store" / "real.txt";
  write_file(target, "abc");
  const fs::path link = data_.root() / "in" / "a.txt";
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  const auto id = received_row(link);
  const fs::path dest = data_.root() / "elsewhere";
  fs::create_directories(dest);

  const auto moved = resolved("move_history", {{"id", id}, {"destDir", dest.string()}});
  EXPECT_EQ(moved, (dest / "a.txt").string());
  ASSERT_TRUE(fs::is_symlink(dest / "a.txt"));
  EXPECT_EQ(fs::read_symlink(dest / "a.txt"), target);
  EXPECT_EQ(read_file(target), "abc");
  // symlink_status looks at the link itself. A plain exists(link) would follow it, and so would
  // miss a link left behind whose target was gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// Another mount of the same file system (same device number, so only the rename can tell):
// the rename fails with EXDEV and the move copies, then deletes, as fm_move does.
TEST_F(HistoryCommands, MovingIntoAnotherMountOfTheSameFileSystemCopies) {
  // The bind mount shows this folder's contents at the mount path, so whatever is moved into the
  // mount can be read back here by a second route.
  const fs::path backing = data_.root() / "backing";
  const fs::path mount = data_.root() / "mounted";
  fs::create_directories(backing);
  fs::create_directories(mount);
  // The test thread's own mount namespace: the body's thread, started from here, sees the bind
  // mount; the machine does not.
  if (auto why = core::engine::testing::enter_private_mount_namespace())
    BC_SKIP_UNLESS_CI() << "no mount namespace of our own: " << *why;
  if (::mount(backing.c_str(), mount.c_str(), nullptr, MS_BIND, nullptr) != 0)
    BC_SKIP_UNLESS_CI() << "no bind mount: " << std::strerror(errno);
  if (auto why = core::engine::testing::kept_to_this_namespace(fs::canonical(mount)))
    BC_SKIP_UNLESS_CI() << *why;
  // Made once the mount has succeeded, so it also runs when a failed assertion returns early. It
  // has to run before data_ is destroyed, or clearing the data folder would meet a live mount;
  // MNT_DETACH lets the unmount succeed even while something still holds it busy.
  struct Unmount {
    fs::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{mount};
  write_file(data_.root() / "probe", "p");
  // Proves the premise first: if a plain rename worked here, the moves below would pass without
  // ever reaching the copy path.
  ASSERT_NE(std::rename((data_.root() / "probe").c_str(), (mount / "probe").c_str()), 0);
  ASSERT_EQ(errno, EXDEV);

  // A nested folder, so the copy has to descend into subfolders and not merely take the top level.
  write_file(data_.root() / "in" / "pkg" / "one.txt", "1");
  write_file(data_.root() / "in" / "pkg" / "sub" / "two.txt", "22");
  write_file(data_.root() / "in" / "b.txt", "bb");
  const auto folder = received_row(data_.root() / "in" / "pkg");
  const auto file = received_row(data_.root() / "in" / "b.txt");

  const auto moved_folder = resolved("move_history", {{"id", folder}, {"destDir", mount.string()}});
  EXPECT_EQ(moved_folder, (mount / "pkg").string());
  EXPECT_EQ(read_file(backing / "pkg" / "sub" / "two.txt"), "22");
  // The delete half of copy-then-delete: the source must be gone once the copy is in place.
  EXPECT_FALSE(fs::exists(data_.root() / "in" / "pkg"));
  const auto moved_file = resolved("move_history", {{"id", file}, {"destDir", mount.string()}});
  EXPECT_EQ(moved_file, (mount / "b.txt").string());
  EXPECT_EQ(read_file(backing / "b.txt"), "bb");
  EXPECT_FALSE(fs::exists(data_.root() / "in" / "b.txt"));
  EXPECT_EQ(resolved("history_payloads", {{"id", file}})[0]["path"], moved_file);
}

TEST_F(HistoryCommands, OpeningPathsShowsFilesInTheirFolderAndOpensFolders) {
  const fs::path file = data_.root() / "shown" / "a.txt";
  write_file(file, "abc");
  // An unusable path is a rejection, while a path that merely does not exist resolves to false.
  EXPECT_EQ(rejected("open_history_path", {{"path", ""}}), "cannot make an empty path absolute");
  EXPECT_EQ(resolved("open_history_path", {{"path", (data_.root() / "gone").string()}}), false);
  // The "." in the middle must be gone by the time the launcher is called: the recorded call below
  // has the plain file path.
  EXPECT_EQ(
      resolved("open_history_path", {{"path", (file.parent_path() / "." / "a.txt").string()}}),
      true);
  EXPECT_EQ(resolved("open_history_path", {{"path", file.parent_path().string()}}), true);
  // The same file is opened here, whereas open_history_path reveals it in its folder.
  EXPECT_EQ(resolved("open_local_path", {{"path", file.string()}}), true);
  EXPECT_EQ(resolved("open_local_path", {{"path", (data_.root() / "gone").string()}}), false);
  // Comparing the whole list also shows that the rejected path and the two missing ones never
  // reached the launcher.
  EXPECT_EQ(launcher_.calls, (std::vector<std::string>{"reveal " + file.string(),
                                                       "open " + file.parent_path().string(),
                                                       "open " + file.string()}));
}

TEST_F(HistoryCommands, ArchiveAndRestoreMoveFinishedRowsOnly) {
  write_file(data_.root() / "f.txt", "abc");
  const auto done = received_row(data_.root() / "f.txt");
  // Inserted but never finished, so it stays active and archive_history has to refuse it.
  auto active = core::history::insert_transfer(db(), "send", "g", "/g", "h2", 1);
  ASSERT_TRUE(active);

  EXPECT_EQ(resolved("archive_history", {{"id", *active}}), false);
  EXPECT_EQ(resolved("archive_history", {{"id", done}}), true);
  EXPECT_EQ(resolved("archive_history", {{"id", done}}), false);
  const auto archived = resolved("list_archived_history", {{"limit", 200}});
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["id"], done);
  // The active row is still in the main list at this point, so the empty array comes from the
  // limit: 0 means no rows, not unlimited.
  EXPECT_EQ(resolved("list_history", {{"limit", 0}}), nlohmann::json::array());
  EXPECT_EQ(resolved("restore_history", {{"id", done}}), true);
  EXPECT_EQ(resolved("restore_history", {{"id", done}}), false);
  EXPECT_EQ(resolved("list_history", {{"limit", 100}}).size(), 2u);
}

TEST_F(HistoryCommands, CancellingARunningPushStopsItsWaiterBeforeItSpeaks) {
  write_file(data_.root() / "p.txt", "payload");
  auto send = sender_.share_file(data_.root() / "p.txt");
  // Copied out first, because send is moved into the waiter on the next line.
  const auto id = send.history_id;
  WaiterHandle handle = start_push_waiter(std::move(send), &emitter_);
  // Starting a waiter does not register it; cancel_transfer finds it by this id, so without this
  // step the waiter would go on after the cancel.
  register_running_send(id, handle);

  EXPECT_EQ(resolved("cancel_transfer", {{"id", id}}), true);
  while (!handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(emitter_.history_updated.load(), 0);
  EXPECT_EQ(status_of(id), "stopped");
  // The waiter's release came after the cancel and wrote the row once more, without error text.
  for (auto& row : resolved("list_history", {{"limit", 100}})) {
    if (row["id"] == id) {
      EXPECT_TRUE(row["error"].is_null()) << row;
    }
  }
  // The listings above pruned the finished waiter and the row is no longer active, so nothing is
  // left to stop. An unknown id gets the same false, not a rejection.
  EXPECT_EQ(resolved("cancel_transfer", {{"id", id}}), false);
  EXPECT_EQ(resolved("cancel_transfer", {{"id", 987654}}), false);
}

TEST_F(HistoryCommands, ACancelWinsOverACompletionThatArrivesInTheSameWait) {
  write_file(data_.root() / "c.txt", "payload");
  auto send = sender_.share_file(data_.root() / "c.txt");
  const auto id = send.history_id;
  const std::string hash = send.hash;
  // Taken before the waiter starts, so the loop below notices this waiter joining whatever the
  // count was before.
  const std::size_t waiting_before = core::transfer::transfer_events().waiting_count();
  WaiterHandle handle = start_push_waiter(std::move(send), &emitter_);
  register_running_send(id, handle);
  // The waiter is inside one of its waits: it looks at the cancel only when that wait ends.
  while (core::transfer::transfer_events().waiting_count() <= waiting_before)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The order matters: the cancel is set while the waiter sleeps, and the completion then wakes it
  // with both in hand. It must honour the cancel, so the row ends "stopped" and no event goes out.
  EXPECT_EQ(resolved("cancel_transfer", {{"id", id}}), true);
  // 7 is the length of "payload", so the event reports the whole file as taken.
  core::transfer::transfer_events().send(core::transfer::TransferEvent{hash, 7});
  while (!handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(emitter_.history_updated.load(), 0);
  EXPECT_EQ(status_of(id), "stopped");
}

TEST_F(HistoryCommands, AFinishedPushStaysDoneWhenCancelledBeforeItIsPruned) {
  write_file(data_.root() / "q.txt", "payload");
  auto send = sender_.share_file(data_.root() / "q.txt");
  const auto id = send.history_id;
  const std::string hash = send.hash;
  WaiterHandle handle = start_push_waiter(std::move(send), &emitter_);
  register_running_send(id, handle);
  // Sent without waiting for the waiter to settle into a wait, so the test relies on an event
  // arriving right after start_push_waiter not being lost.
  core::transfer::transfer_events().send(core::transfer::TransferEvent{hash, 7});
  while (!handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(emitter_.history_updated.load(), 1);

  EXPECT_EQ(resolved("cancel_transfer", {{"id", id}}), true);  // not yet pruned
  EXPECT_EQ(status_of(id), "done");                            // this listing prunes it
  // The listing just before pruned the waiter, so this second cancel finds neither a waiter nor an
  // active row.
  EXPECT_EQ(resolved("cancel_transfer", {{"id", id}}), false);
  EXPECT_EQ(status_of(id), "done");
}

TEST_F(HistoryCommands, AWaiterThatSeesNothingStopsTheSendWhenItsTimeIsUp) {
  write_file(data_.root() / "r.txt", "payload");
  auto send = sender_.share_file(data_.root() / "r.txt");
  const auto id = send.history_id;
  // The third argument shortens the wait limit to 300 ms. The waiter is not registered, since it
  // has to end by itself.
  WaiterHandle handle =
      start_push_waiter(std::move(send), &emitter_, std::chrono::milliseconds(300));
  while (!handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Unlike a cancelled waiter, one that runs out of time does tell the page, once.
  EXPECT_EQ(emitter_.history_updated.load(), 1);
  EXPECT_EQ(status_of(id), "stopped");
}

// A receiver that is gone, as the provider reports it: a fetch of the send that started and
// ended unfinished, with no other begun within the grace; or one that moved nothing for the stall
// limit. A fetch asked for again within the grace goes on to its completion.
TEST_F(HistoryCommands, AWaiterEndsTheSendFailedWhenItsReceiverIsGone) {
  using Kind = core::transfer::TransferEvent::Kind;
  struct Case {
    const char* what;
    std::vector<core::transfer::TransferEvent::Kind> fetches;  // of one request each, in turn
    // The 30 s used by the first two cases outlasts the 20 s the test waits, so a stall cannot be
    // what ends them. The stalled case has 1 s and no aborted fetch, so the grace period plays no
    // part there.
    std::chrono::milliseconds stall;
    const char* status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"went offline",
       {Kind::started, Kind::aborted},
       std::chrono::seconds(30),
       "failed",
       "Bee went offline at 2.0 KB"},
      {"asked again, then completed",
       {Kind::started, Kind::aborted, Kind::started, Kind::completed},
       std::chrono::seconds(30),
       "done",
       ""},
      {"stalled",
       {Kind::started},
       std::chrono::seconds(1),
       "failed",
       "the transfer stalled: Bee took nothing for 1 s at 2.0 KB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = data_.root() / ("g" + std::to_string(n++) + ".bin");
    write_file(file, std::string(4096, 'x'));
    auto send = sender_.share_file(file);
    const auto id = send.history_id;
    const std::string hash = send.hash;
    // The emitter is shared by all cases, so each one compares against the count at its own start.
    const int updates = emitter_.history_updated.load();
    const std::size_t waiting_before = core::transfer::transfer_events().waiting_count();
    WaiterHandle handle = start_push_waiter(
        std::move(send), &emitter_, kPushWaitLimit, std::nullopt,
        ReceiverWatch{
            .name = "Bee", .gone_grace = std::chrono::milliseconds(300), .stall = c.stall});
    while (core::transfer::transfer_events().waiting_count() <= waiting_before)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Rises with each started event, so an ending carries the number of the fetch it ends. The
    // second case sends started 1, aborted 1, started 2, completed 2; the new request within the
    // 300 ms grace keeps the send alive.
    std::uint64_t request = 0;
    for (Kind kind : c.fetches) {
      if (kind == Kind::started) {
        ++request;
        core::transfer::progress_advance(hash, 2048);
      }
      // An unfinished fetch reports 2048 bytes, the "2.0 KB" of the expected messages; a completed
      // one reports the full 4096 bytes of the file.
      core::transfer::transfer_events().send(core::transfer::TransferEvent{
          hash, kind == Kind::completed ? 4096u : 2048u, kind, request});
    }
    // A deadline, so that a waiter which never notices its receiver is gone fails the test instead
    // of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!handle.is_finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Fatal on purpose: the row of a waiter that is still running has no final status to check.
    ASSERT_TRUE(handle.is_finished());
    EXPECT_EQ(emitter_.history_updated.load(), updates + 1);
    EXPECT_EQ(status_of(id), c.status);
    for (auto& row : resolved("list_history", {{"limit", 100}})) {
      if (row["id"] != id) continue;
      if (*c.error) {
        EXPECT_EQ(row["error"], c.error);
      } else {
        EXPECT_TRUE(row["error"].is_null()) << row;
      }
    }
  }
}

}  // namespace
}  // namespace bc::desktop::commands
