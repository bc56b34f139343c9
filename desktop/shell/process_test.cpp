// The real program as a process: what it does with no display for its start-up dialogs, that it
// takes nothing from its command line, and, on an X server of its own (Xvfb, no network), how
// closing the window and the tray meet: without a tray closing quits, a tray that appears later
// gets the icon, and with a tray closing only hides the window; and that the program as shipped
// opens no debugging port, whatever asks it to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "tests/skip.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(path / "run");
    std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads everything a descriptor offers until `until` is in it, it ends, or the time is up.
bool read_until(int fd, std::string& seen, const std::string& until, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (seen.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

class Program {
 public:
  // `env`: a value sets the variable, no value removes it; on top of a private data directory.
  // `app`: the program's binary, the test build unless a test names another.
  Program(const std::filesystem::path& root, std::map<std::string, std::optional<std::string>> env,
          std::vector<std::string> args = {}, std::string app = BC_APP_PATH) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::map<std::string, std::optional<std::string>> all = {
        {"APPDATA", (root / "appdata").string()},
        {"HOME", (root / "home").string()},
        {"XDG_DATA_HOME", (root / "xdg").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        {"BRINDLECOVE_BENCH_FIRST_PAINT", "1"},
        {"BRINDLECOVE_SERVER", "http://127.0.0.1:9"},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"QTWEBENGINE_REMOTE_DEBUGGING", std::nullopt},
        {"QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> argv = {app};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const auto& [k, v] : all) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(app.c_str(), raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  bool started() const { return pid_ > 0; }
  bool wait_output(const std::string& line, Clock::duration limit = 30s) {
    return read_until(out_, out_seen_, line, limit);
  }
  // The exit code (128 + signal for a signal), or nothing when it still runs after `limit`.
  std::optional<int> wait_exit(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
  }
  std::string error_text() {
    read_until(err_, err_seen_, "\x01never", 200ms);
    return err_seen_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_seen_;
  std::string err_seen_;
  std::optional<int> exit_code_;
};

TEST(StartDialogs, WithNoDisplayTheTitleAndTextGoToStandardErrorAndTheProgramEndsWithZero) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> display;
  };
  const Case cases[] = {
      {"no display at all", {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}}},
      {"offscreen", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt}}},
  };
  for (const auto& c : cases) {
    TempDir root;
    // A vault key file that exists but cannot be read: the private-storage dialog.
    const auto data = root.path / "appdata" / "brindlecove";
    std::filesystem::create_directories(data / "vault.key.dpapi");
    Program program(root.path, c.display);
    ASSERT_TRUE(program.started());
    const auto code = program.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << c.name << ": still running, waiting for a dialog nobody sees";
    EXPECT_EQ(*code, 0) << c.name << "\n" << program.error_text();
    EXPECT_NE(
        program.error_text().find("Brindlecove private storage could not open: Your files were "
                                  "not changed. Brindlecove cannot open safely: "),
        std::string::npos)
        << c.name << "\n"
        << program.error_text();
    EXPECT_TRUE(std::filesystem::is_directory(data / "vault.key.dpapi")) << c.name;
  }

  // The start failure the same way: the data directory's parent is a file.
  TempDir root;
  std::filesystem::create_directories(root.path / "home");
  { std::ofstream(root.path / "appdata") << "not a folder"; }
  Program program(root.path, {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}});
  const auto code = program.wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << program.error_text();
  EXPECT_NE(program.error_text().find(
                "Brindlecove could not start: Could not protect the transfer store: "),
            std::string::npos)
      << program.error_text();
}

// A loopback TCP port that nothing listens on right now.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool something_listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(CommandLine, TheProgramTakesNoArgumentsNotEvenQtOrWebEngineSwitches) {
  TempDir root;
  const int port = unused_port();
  // Each switch would be taken by Qt or its web engine if it got the command line: a debugging
  // port open to every local program, and a display platform there is none of.
  Program program(root.path, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt}},
                  {"--remote-debugging-port=" + std::to_string(port), "-platform", "xcb"});
  ASSERT_TRUE(program.wait_output("first-paint ok")) << program.error_text();
  EXPECT_FALSE(something_listens(port));
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// An X server of the test's own, reached over a local socket only.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::dup2(fds[1], 3);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    read_until(fds[0], number, "\n", 20s);
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A client of that server: finds the program's window, asks it to close, and can become the
// system tray (the freedesktop system tray protocol: own _NET_SYSTEM_TRAY_S0, announce MANAGER
// on the root window, receive dock requests).
class XClient {
 public:
  explicit XClient(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~XClient() { xcb_disconnect(conn_); }
  bool ok() const { return screen_ != nullptr; }

  xcb_atom_t atom(const char* name) {
    auto reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }

  // The program's top-level window titled "Brindlecove" that is mapped (viewable), if any.
  std::optional<xcb_window_t> main_window() {
    auto tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, screen_->root), nullptr);
    if (!tree) return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
      auto attrs = xcb_get_window_attributes_reply(
          conn_, xcb_get_window_attributes(conn_, children[i]), nullptr);
      const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (!viewable) continue;
      auto name = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
          nullptr);
      if (name) {
        const std::string title(static_cast<const char*>(xcb_get_property_value(name)),
                                static_cast<std::size_t>(xcb_get_property_value_length(name)));
        if (title == "Brindlecove") found = children[i];
      }
      std::free(name);
    }
    std::free(tree);
    return found;
  }

  std::optional<xcb_window_t> wait_main_window(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto w = main_window()) return w;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // What the window manager sends when the user clicks the close button.
  void ask_to_close(xcb_window_t window) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }

  // Whether the window shows more than one colour: the page inside it has painted.
  bool painted(xcb_window_t window) {
    auto geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
    if (!geometry) return false;
    // Read from the screen (no window manager: the window's place is on the root), within it.
    const int x = std::max<int>(geometry->x, 0), y = std::max<int>(geometry->y, 0);
    const int width = std::min<int>(geometry->x + geometry->width, screen_->width_in_pixels) - x;
    const int height = std::min<int>(geometry->y + geometry->height, screen_->height_in_pixels) - y;
    std::free(geometry);
    if (width <= 0 || height <= 0) return false;
    auto image = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (!image) return false;
    const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
    const int count = xcb_get_image_data_length(image) / 4;
    bool mixed = false;
    for (int i = 1; i < count && !mixed; ++i) mixed = (pixels[i] & 0xffffff) != (pixels[0] & 0xffffff);
    std::free(image);
    return mixed;
  }

  void become_tray() {
    tray_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, tray_, screen_->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(conn_, tray_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = screen_->root;
    ev.type = atom("MANAGER");
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = selection;
    ev.data.data32[2] = tray_;
    xcb_send_event(conn_, 0, screen_->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }

  // Waits for an icon's request to dock in the tray.
  bool wait_dock_request(Clock::duration limit) {
    const xcb_atom_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        bool docked = false;
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
          auto* msg = reinterpret_cast<xcb_client_message_event_t*>(event);
          docked = msg->type == opcode && msg->data.data32[1] == 0;  // SYSTEM_TRAY_REQUEST_DOCK
        }
        std::free(event);
        if (docked) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t tray_ = 0;
};

class TrayAndWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) BC_SKIP_UNLESS_CI() << "Xvfb is not installed";
    ASSERT_FALSE(xvfb_.display().empty());
  }
  std::map<std::string, std::optional<std::string>> on_x() const {
    return {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", xvfb_.display()}};
  }
  Xvfb xvfb_;
  TempDir root_;
};

TEST_F(TrayAndWindow, WithoutATrayClosingTheWindowQuits) {
  XClient x(xvfb_.display());
  ASSERT_TRUE(x.ok());
  Program program(root_.path, on_x());
  ASSERT_TRUE(program.wait_output("first-paint ok")) << program.error_text();
  const auto window = x.wait_main_window(10s);
  ASSERT_TRUE(window.has_value());
  x.ask_to_close(*window);
  const auto code = program.wait_exit(20s);
  ASSERT_TRUE(code.has_value()) << "closed without a tray, the program ran on with no way to quit";
  EXPECT_EQ(*code, 0);
}

TEST_F(TrayAndWindow, ATrayThatAppearsLaterGetsTheIconAndThenClosingOnlyHides) {
  XClient x(xvfb_.display());
  ASSERT_TRUE(x.ok());
  Program program(root_.path, on_x());
  ASSERT_TRUE(program.wait_output("first-paint ok")) << program.error_text();
  ASSERT_TRUE(x.wait_main_window(10s).has_value());

  x.become_tray();
  ASSERT_TRUE(x.wait_dock_request(15s)) << "the icon never asked the new tray to dock it";

  const auto window = x.main_window();
  ASSERT_TRUE(window.has_value());
  x.ask_to_close(*window);
  // Hidden, and the program still runs.
  const auto deadline = Clock::now() + 10s;
  while (x.main_window() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(x.main_window().has_value());
  EXPECT_FALSE(program.wait_exit(1s).has_value());
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// The program as shipped (no test seams) opens no debugging port, however one is asked for: Qt's
// web engine would take one from its variables or, given the command line, from a switch, and any
// local program reaching it could drive the page. Watched from the start until the page has
// painted, long after the web engine opened any port it was asked for.
#ifdef BC_PRODUCT_APP_PATH
class ShippedProgram : public TrayAndWindow {};

TEST_F(ShippedProgram, OpensNoDebuggingPortWhateverAsksForOne) {
  struct Case {
    const char* what;
    const char* variable;  // set to the value with the port, or none
    std::string value;
    std::vector<std::string> args;
  };
  const int port = unused_port();
  const std::string at = std::to_string(port);
  const std::vector<Case> cases = {
      {"the web engine's debugging variable", "QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + at, {}},
      {"a Chromium switch in the web engine's flags", "QTWEBENGINE_CHROMIUM_FLAGS",
       "--remote-debugging-port=" + at, {}},
      {"a switch on the command line", nullptr, "", {"--remote-debugging-port=" + at}},
  };
  // One client for all the cases: Xvfb resets when its last client leaves, and a connection made
  // while it does is refused.
  XClient x(xvfb_.display());
  ASSERT_TRUE(x.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = on_x();
    if (c.variable) env[c.variable] = c.value;
    TempDir root;
    Program program(root.path, env, c.args, BC_PRODUCT_APP_PATH);
    ASSERT_TRUE(program.started());
    bool listened = false, painted = false;
    const auto deadline = Clock::now() + 60s;
    while (!painted && Clock::now() < deadline && !program.wait_exit(0s)) {
      listened = listened || something_listens(port);
      const auto window = x.main_window();
      painted = window && x.painted(*window);
      if (!painted) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(painted) << "the program's window never painted: " << program.error_text();
    EXPECT_FALSE(listened || something_listens(port)) << "a debugging port answered on " << at;
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0);
  }
}

#endif

}  // namespace
