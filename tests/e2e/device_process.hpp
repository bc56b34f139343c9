// Test devices as real processes: each DeviceProcess is one bc_test_device with a data directory
// of its own, bound to loopback only, driven by JSON lines (tests/e2e/device/command_registry.hpp
// has the protocol and the commands).
//
// DeviceProcess::start spawns the device with this environment (on top of the test's own):
//   APPDATA and HOME = the device's root folder (so its data directory is <root>/brindlecove and
//   its default receive folder <root>/Downloads), XDG_DATA_HOME = <root>/.local/share (the vault's
//   key file stays inside) and XDG_CONFIG_HOME = <root>/.config, BRINDLECOVE_BIND_ADDRESSES = "127.0.0.1:0" (nothing else bound or
//   advertised), BRINDLECOVE_SERVER = a closed loopback port, BRINDLECOVE_DEVICE_NAME = the
//   device's name; BRINDLECOVE_RELAYS, DBUS_SESSION_BUS_ADDRESS and HOSTNAME removed. Options add
//   or override variables. The device runs in <root>; its stderr goes to <root>/device.stderr. The device dies with the thread
//   that started it (PR_SET_PDEATHSIG), so a crashed test leaves no process behind.
//
// Every wait is bounded: call/wait_reply/wait_event give up after their time-out. A reply that
// does not come in time is reported as {"ok": false, "error": "no reply to <cmd> within <n> ms"}.
// Events are kept in arrival order until a wait_event takes them; each is taken once.
//
// stop() closes the device's stdin (the device exits at end of input), waits up to the time-out
// and then kills it; the destructor stops. Thread: one test thread drives a device; the reader
// thread inside only fills the queues.
//
// DeviceTest is the GoogleTest fixture: start_device() spawns devices under one temporary folder,
// TearDown stops them all and, when the test failed, prints each device's stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bc::tests::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

struct DeviceOptions {
  std::string name = "device";
  std::filesystem::path root;                            // created when missing
  std::vector<std::pair<std::string, std::string>> env;  // added or overriding
  std::filesystem::path executable;                      // empty: the built bc_test_device
  // Wait for the "ready" event before start() returns (it is then taken from the queue).
  std::chrono::milliseconds ready_timeout = 30s;
  // An address family (AF_INET or AF_INET6) whose sockets the kernel refuses the device with
  // EAFNOSUPPORT, as on a host without it (a seccomp filter set between fork and exec); 0: none.
  // start() fails where the kernel takes no such filter (refused_family_supported()).
  int refused_family = 0;
  // A network namespace to run the device in (a path such as /proc/<pid>/ns/net, see
  // p2p/testing/netns.hpp); empty: the test's own. start() fails where it cannot be entered.
  std::string network_namespace;
};

// Whether this machine can start a device with DeviceOptions::refused_family.
bool refused_family_supported();

class DeviceProcess {
 public:
  // nullptr (with `error` set) when the process cannot be started or never gets ready.
  static std::unique_ptr<DeviceProcess> start(DeviceOptions options, std::string* error = nullptr);
  ~DeviceProcess();
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;

  // Sends one command; returns its id.
  std::int64_t send(std::string_view command, const json& args = json::object());
  // The reply to `id`, or nullopt when none came within `timeout` (or the device's output ended).
  std::optional<json> wait_reply(std::int64_t id, std::chrono::milliseconds timeout);
  // send + wait_reply; a missing reply becomes a failed reply (see above).
  json call(std::string_view command, const json& args = json::object(),
            std::chrono::milliseconds timeout = 60s);
  // The "data" of the first event of that name not yet taken, waiting up to `timeout`.
  std::optional<json> wait_event(std::string_view name, std::chrono::milliseconds timeout);

  // Closes stdin and waits for the exit; kills after `timeout`. Returns the wait status (or -1).
  int stop(std::chrono::milliseconds timeout = 5s);
  // SIGKILL now and reap: a device that vanishes without a word.
  void kill();
  bool running();

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "brindlecove"; }
  std::filesystem::path history_db() const { return data_dir() / "history.db"; }
  std::string stderr_text() const;
  // VmHWM of the running process from /proc (the peak resident set so far), in bytes; 0 when
  // unreadable.
  std::uint64_t peak_rss_bytes() const;
  // User plus system CPU time the running process has used so far (all threads), in seconds; 0
  // when unreadable.
  double cpu_seconds() const;

 private:
  DeviceProcess() = default;
  void read_output();
  void reap(int status);

  std::string name_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::int64_t next_id_ = 1;
  std::thread reader_;
  int exit_status_ = -1;
  bool reaped_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, json> replies_;  // guarded by mutex_
  std::deque<json> events_;               // guarded by mutex_: {"event", "data"} objects
  std::vector<std::string> stray_lines_;  // guarded by mutex_: lines that were neither
  bool output_ended_ = false;             // guarded by mutex_
};

// The result of a successful reply; a failed reply adds a test failure naming the command and
// its error and returns null.
json ok_result(const json& reply, std::string_view what = "");
// The short error text of a failed reply; a successful one adds a test failure and returns "".
std::string error_text(const json& reply, std::string_view what = "");

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest();
  ~DeviceTest() override;
  void TearDown() override;

  // A device named `name` under root()/name. A device that cannot be started ends the test: the
  // failure is thrown, and GoogleTest reports it as the test's failure.
  DeviceProcess& start_device(const std::string& name,
                              std::vector<std::pair<std::string, std::string>> env = {});
  // The same with every option given (root and name as the caller chose them).
  DeviceProcess& start_device(DeviceOptions options);
  // The folder every device of this test lives under.
  const std::filesystem::path& root() const { return root_; }

  std::vector<std::unique_ptr<DeviceProcess>> devices_;

 private:
  std::filesystem::path root_;
};

constexpr std::uint64_t kMiB = 1 << 20;

// Test data: `size` bytes of a deterministic pattern that differs with `seed` (fast enough for
// gigabytes; not compressible, so Warp and the store see it as it is).
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed);
std::string read_whole_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view text);
// True when both files exist and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);
// Every regular file below `folder`, as '/'-separated paths relative to it, sorted.
std::vector<std::string> files_below(const std::filesystem::path& folder);
// Everything below `folder` (folders and files, hidden ones included), relative, sorted.
std::set<std::string> entries_below(const std::filesystem::path& folder);
// Everything in the store's partial/ folders of a device.
std::vector<std::string> partial_files(DeviceProcess& device);

// The rows of a query on a database file (opened read-only, so a running device keeps writing),
// each as an object of column name to value (integer, real, text, null; blobs as text). A failure
// adds a test failure and returns an empty array.
json query_rows(const std::filesystem::path& db, std::string_view sql);

}  // namespace bc::tests::e2e
