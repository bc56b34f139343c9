/*
 * Runs a device executable as a child process and drives it with one JSON object per line:
 * commands go to its stdin, replies and events come back on its stdout. A reader thread files each
 * output line under mutex_ as a reply by id, an event or a stray line, and signals changed_; the
 * waiting calls take what they need from there. Stopping closes stdin, reaps the process and then
 * joins the reader, in that order. The test fixture owns the devices and their temporary folder,
 * and free functions make, compare and list files and read database rows.
 */
#include "tests/e2e/device_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "p2p/testing/refuse_family.hpp"

extern char** environ;

namespace bc::tests::e2e {

namespace fs = std::filesystem;

namespace {

// Between fork and exec: from here on socket(family, ...) fails with EAFNOSUPPORT, in this
// process and what it executes.
bool refuse_family(int family) { return bc::p2p::testing::refuse_family_in_the_kernel(family); }

// Later steps win: the inherited environment, then the removals, then the fixed values, and last
// options.env, which can therefore override a fixed value or bring back a removed one.
std::vector<std::string> device_environment(const DeviceOptions& options, const fs::path& root) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* gone : {"BRINDLECOVE_RELAYS", "DBUS_SESSION_BUS_ADDRESS", "HOSTNAME",
                           "COMPUTERNAME", "XDG_DOWNLOAD_DIR"}) {
    vars.erase(gone);
  }
  vars["APPDATA"] = root.string();
  vars["HOME"] = root.string();
  vars["XDG_DATA_HOME"] = (root / ".local" / "share").string();
  vars["XDG_CONFIG_HOME"] = (root / ".config").string();
  // Binding to port 0 lets the kernel pick a free port, so devices running side by side do not
  // collide.
  vars["BRINDLECOVE_BIND_ADDRESSES"] = "127.0.0.1:0";
  vars["BRINDLECOVE_SERVER"] = "http://127.0.0.1:9";
  vars["BRINDLECOVE_DEVICE_NAME"] = options.name;
  for (const auto& [key, value] : options.env) vars[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// Polls instead of blocking so that the timeout holds. False means the time ran out; true means
// there is nothing left to wait for, with status -1 when waitpid itself failed, for example
// because the child was already reaped.
bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

// The refusal cannot be undone in a process, so it is tried in a child and the test keeps its own
// IPv6 sockets. The child leaves through _exit, which skips the exit handlers and buffered output
// it shares with the parent.
bool refused_family_supported() {
  // A child tries the filter on itself and reports whether a socket is then refused.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (!refuse_family(AF_INET6)) ::_exit(1);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ::_exit(fd < 0 && errno == EAFNOSUPPORT ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns null on failure, with the reason in error unless that is null. A ready_timeout of zero
// or less returns the device without waiting for its "ready" event.
std::unique_ptr<DeviceProcess> DeviceProcess::start(DeviceOptions options, std::string* error) {
  auto set_error = [error](std::string text) {
    if (error) *error = std::move(text);
  };
  std::error_code ec;
  fs::create_directories(options.root, ec);
  if (ec) {
    set_error("cannot create " + options.root.string() + ": " + ec.message());
    return nullptr;
  }
  const fs::path executable =
      options.executable.empty() ? fs::path(BC_TEST_DEVICE_EXE) : options.executable;
  const fs::path stderr_path = options.root / "device.stderr";

  // Everything the child needs is made before fork: between fork and exec only system calls.
  const std::vector<std::string> env_strings = device_environment(options, options.root);
  // These pointers borrow from env_strings, which must stay alive and unchanged until the fork.
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  const std::string exe = executable.string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  const std::string err_file = stderr_path.string();

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of devices started later. If one of them inherited the
  // write end of this stdin, closing it here would no longer give this device an end of file. The
  // dup2 copies made in the child do not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    set_error(std::string("pipe: ") + std::strerror(errno));
    return nullptr;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    set_error(std::string("pipe: ") + std::strerror(errno));
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return nullptr;
  }
  int net_fd = -1;
  if (!options.network_namespace.empty()) {
    // Opened before the fork so that a bad path is reported as text instead of as a bare exit
    // code.
    net_fd = ::open(options.network_namespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (net_fd < 0) {
      set_error("cannot open " + options.network_namespace + ": " + std::strerror(errno));
      for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
      return nullptr;
    }
  }
  // A failed open is tolerated: the device then writes to the test's own stderr. Truncating means
  // the file holds the output of the latest start under this root.
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would not come, so the changed
    // parent pid is the sign to leave. Linux ties that signal to the forking thread: a device
    // started from a short-lived thread is killed when the thread ends.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
    ::chdir(options.root.c_str());
    // The exit codes tell the failed steps apart: 126 for the family refusal, 125 for the
    // namespace, 127 for a lost parent or a failed exec. stop() returns the raw wait status, so
    // 126 shows up there as 126 * 256 = 32256.
    if (options.refused_family != 0 && !refuse_family(options.refused_family)) ::_exit(126);
    if (net_fd >= 0 && ::setns(net_fd, CLONE_NEWNET) != 0) ::_exit(125);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // The parent must drop the child's ends. With the write end of stdout still open here, the
  // reader would not see end of file when the device exits.
  if (net_fd >= 0) ::close(net_fd);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (pid < 0) {
    set_error(std::string("fork: ") + std::strerror(errno));
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return nullptr;
  }
  // A device that has gone must not take the test down with SIGPIPE when we write to it.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DeviceProcess> device(new DeviceProcess());
  device->name_ = options.name;
  device->root_ = options.root;
  device->pid_ = pid;
  device->stdin_fd_ = in_pipe[1];
  device->stdout_fd_ = out_pipe[0];
  // Started after stdout_fd_ is set, because the thread reads it at once. The raw pointer stays
  // valid because stop(), which the destructor calls, joins the thread.
  device->reader_ = std::thread([raw = device.get()] { raw->read_output(); });
  if (options.ready_timeout.count() > 0 && !device->wait_event("ready", options.ready_timeout)) {
    set_error("device " + options.name + " did not get ready; its stderr:\n" +
              device->stderr_text());
    device->kill();
    return nullptr;
  }
  return device;
}

// Destroying a thread that is still joinable would terminate the test program, so the reader has
// to be joined here at the latest.
DeviceProcess::~DeviceProcess() { stop(); }

// Reads may end in the middle of a line, so the unfinished tail waits in pending. After a read of
// {"id":1} newline {"ev the first line is filed and {"ev is kept for the next read to complete.
void DeviceProcess::read_output() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      // With exceptions off, a line that is not JSON parses to a discarded value, which is no
      // object and so ends up among the stray lines.
      json parsed = json::parse(line, nullptr, false);
      std::lock_guard lock(mutex_);
      if (parsed.is_object() && parsed.contains("event")) {
        events_.push_back(std::move(parsed));
      } else if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer()) {
        const auto id = parsed["id"].get<std::int64_t>();
        replies_[id] = std::move(parsed);
      } else {
        stray_lines_.push_back(std::move(line));
      }
      // Wakes all waiters, since each may be waiting for a different id or event name.
      changed_.notify_all();
    }
    pending.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  // Lets waiters give up as soon as the device's output ends instead of sitting out their timeout.
  output_ended_ = true;
  changed_.notify_all();
}

// Returns the id even when nothing could be written. The dump stays on one line, as the protocol
// needs, and replaces invalid UTF-8, which would otherwise throw.
std::int64_t DeviceProcess::send(std::string_view command, const json& args) {
  const std::int64_t id = next_id_++;
  std::string line = json{{"id", id}, {"cmd", command}, {"args", args}}.dump(
                         -1, ' ', false, json::error_handler_t::replace) +
                     "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0 && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the device is gone; the wait for the reply reports it
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return id;
}

// A reply may arrive before this call, since it is kept by id until taken. It is handed out once:
// a second wait for the same id finds nothing. Replies filed before the output ended can still be
// taken.
std::optional<json> DeviceProcess::wait_reply(std::int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const bool found =
      changed_.wait_for(lock, timeout, [&] { return replies_.contains(id) || output_ended_; });
  auto it = replies_.find(id);
  if (!found || it == replies_.end()) return std::nullopt;
  json reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

json DeviceProcess::call(std::string_view command, const json& args,
                         std::chrono::milliseconds timeout) {
  const auto id = send(command, args);
  if (auto reply = wait_reply(id, timeout)) return *reply;
  const std::string text =
      "no reply to " + std::string(command) + " within " + std::to_string(timeout.count()) + " ms";
  // Has the shape of a failed reply, so ok_result and error_text handle silence like a refusal.
  return json{{"id", id}, {"ok", false}, {"error", text}, {"error_full", text}};
}

// Takes the oldest event of that name and leaves the others queued. An event without data gives a
// JSON null, which differs from the empty optional of a timeout or ended output.
std::optional<json> DeviceProcess::wait_event(std::string_view name,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<json> taken;
  // The predicate removes the event itself. It runs under the lock and before the first sleep, so
  // an event already queued is returned at once.
  auto take = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if ((*it)["event"] == name) {
        taken = it->contains("data") ? (*it)["data"] : json(nullptr);
        events_.erase(it);
        return true;
      }
    }
    return output_ended_;
  };
  changed_.wait_for(lock, timeout, take);
  return taken;
}

// After this the pid must not be signalled or waited for again, as the kernel may give the number
// to another process; reaped_ guards that.
void DeviceProcess::reap(int status) {
  reaped_ = true;
  exit_status_ = status;
}

// Closing stdin is the polite request to end; SIGKILL follows if the timeout passes. Further calls
// find everything closed and return the same status, which is in waitpid's raw form: exit code 3
// reads as 768.
int DeviceProcess::stop(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0 && !reaped_) {
    int status = -1;
    if (!wait_exit(pid_, timeout, status)) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, 10s, status);
    }
    reap(status);
  }
  // Joined after the process is gone, since its exit ends the read, and before stdout_fd_ is
  // closed, since the reader still uses that descriptor.
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  return exit_status_;
}

// Gives the device no chance to shut down, as in a crash. The stop() at the end then skips its own
// wait and just closes the pipes and joins the reader.
void DeviceProcess::kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = -1;
    wait_exit(pid_, 10s, status);
    reap(status);
  }
  stop();
}

// Not const, because noticing an exit also reaps the process; the status is kept for a later
// stop().
bool DeviceProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return true;
}

std::string DeviceProcess::stderr_text() const { return read_whole_file(root_ / "device.stderr"); }

// Meant for a live device: once the process has exited the line is gone and the result is 0.
// "VmHWM:" is 6 characters long, so a value of 2048 gives 2097152 bytes.
std::uint64_t DeviceProcess::peak_rss_bytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;  // the kernel writes kB
    }
  }
  return 0;
}

// User plus system time: 150 and 50 ticks at 100 ticks a second give 2.0. A reaped process gives
// 0.
double DeviceProcess::cpu_seconds() const {
  const std::string stat = read_whole_file("/proc/" + std::to_string(pid_) + "/stat");
  // The command name (field 2) may hold blanks; the fields after its closing parenthesis are
  // plain numbers: state is field 3, utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  // The last parenthesis is searched for because the name may contain one too; adding 2 skips it
  // and the blank after it.
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A failure is recorded without ending the test, and the null returned lets the caller go on. A
// reply without "ok" counts as failed.
json ok_result(const json& reply, std::string_view what) {
  if (reply.value("ok", false)) return reply.contains("result") ? reply["result"] : json(nullptr);
  ADD_FAILURE() << (what.empty() ? "device command" : what)
                << " failed: " << reply.value("error_full", reply.dump());
  return nullptr;
}

// The mirror of ok_result for commands that must fail: here success is what fails the test.
std::string error_text(const json& reply, std::string_view what) {
  if (!reply.value("ok", false)) return reply.value("error", std::string());
  ADD_FAILURE() << (what.empty() ? "device command" : what)
                << " succeeded where it should fail: " << reply.dump();
  return "";
}

DeviceTest::DeviceTest() {
  // mkdtemp writes the unique name over the X's in this very string, which is why it is read back
  // afterwards.
  std::string templ = (fs::temp_directory_path() / "bc-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
}

DeviceTest::~DeviceTest() {
  // Devices are stopped before their folders are deleted under them. The removal takes an error
  // code so that the destructor does not throw.
  devices_.clear();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void DeviceTest::TearDown() {
  const bool failed = HasFailure();
  for (auto& device : devices_) {
    // Stopped before its stderr is printed, so that the output of the shutdown is included.
    device->stop();
    if (failed) {
      std::cerr << "---- stderr of device " << device->name() << " ----\n"
                << device->stderr_text() << "---- end ----\n";
    }
  }
}

DeviceProcess& DeviceTest::start_device(const std::string& name,
                                        std::vector<std::pair<std::string, std::string>> env) {
  DeviceOptions options;
  options.name = name;
  // The name is also the folder, and start() does not empty it: a device stopped and started again
  // under the same name finds its earlier files.
  options.root = root_ / name;
  options.env = std::move(env);
  return start_device(std::move(options));
}

// The reference stays valid while more devices are added, because devices_ holds pointers and its
// growth does not move the devices themselves.
DeviceProcess& DeviceTest::start_device(DeviceOptions options) {
  const std::string name = options.name;
  std::string error;
  auto device = DeviceProcess::start(std::move(options), &error);
  if (!device) throw std::runtime_error("device " + name + " did not start: " + error);
  devices_.push_back(std::move(device));
  return *devices_.back();
}

// The same seed and size give the same bytes, so a test can recreate a file instead of keeping a
// copy. Whole blocks are drawn even for a short rest, so a shorter file is a prefix of a longer
// one with the same seed.
void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  while (size > 0) {
    for (auto& word : block) word = random();
    const auto n = std::min<std::uint64_t>(size, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// Reads to the end instead of asking for the size, which /proc files report as 0. A missing file
// reads as empty.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  const std::uintmax_t size = fs::file_size(a, ec);
  if (size != fs::file_size(b, ec)) return false;
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  // No larger than the file: the bench compares thousands of small files, and a fresh megabyte
  // for each made the comparing take minutes.
  const auto chunk = static_cast<std::size_t>(std::clamp<std::uintmax_t>(size, 1, 1 << 20));
  std::vector<char> bx(chunk);
  std::vector<char> by(chunk);
  // A 3-byte file takes two rounds: the first reads all 3 bytes, the second reads none and sets
  // the end-of-file flags that the result rests on.
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

// Sorted paths relative to the folder, with forward slashes, so two trees can be compared
// directly. A missing folder gives an empty list. Symlinks are left out explicitly, because
// is_regular_file follows them.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      out.push_back(it->path().lexically_relative(folder).generic_string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike files_below, this lists directories and symlinks too.
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(folder).generic_string());
  }
  return out;
}

std::vector<std::string> partial_files(DeviceProcess& device) {
  std::vector<std::string> out;
  for (const auto& file : files_below(device.data_dir() / "stores")) {
    // The paths are relative and have no leading slash, so "a/partial/b" matches while "partial/b"
    // directly below stores does not.
    if (file.find("/partial/") != std::string::npos) out.push_back(file);
  }
  return out;
}

// Each row becomes an object keyed by column name, so columns of the same name need aliases or the
// last one wins. Errors fail the test but still return the rows read so far.
json query_rows(const fs::path& db, std::string_view sql) {
  json rows = json::array();
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(handle);
    // SQLite can hand out a handle even when opening fails; it carries the message and still has
    // to be closed.
    sqlite3_close(handle);
    return rows;
  }
  // Waits up to 5 seconds for a lock, since a running device may be writing to the same database.
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    json row = json::object();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const std::string name = sqlite3_column_name(stmt, i);
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          row[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt, i);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default:
          // Text and blobs both land here. The byte count is asked for after the text, whose
          // conversion may change it, and keeps embedded zero bytes.
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop also ends on an error, which is told from the normal end here, while the handle still
  // has the message.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

}  // namespace bc::tests::e2e
