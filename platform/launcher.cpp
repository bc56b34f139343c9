/*
 * Starts other programs by fork and exec with argument vectors. The xdg-open calls go through
 * `launch_detached`, which forks twice and learns of an exec failure through a pipe. Showing a
 * file in its folder instead runs dbus-send as a direct child, because its exit status decides
 * whether the folder must be opened as a fallback. Paths that must travel as URIs pass through
 * `file_uri` first.
 */
#include "platform/launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bc::platform {
namespace {

// The system category lets callers compare the result with std::errc values.
std::error_code sys_error(int err) { return {err, std::system_category()}; }

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xC3 splits into 12 and 3 and
  // becomes %C3.
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::expected<void, std::error_code> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(sys_error(EINVAL));
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execvp takes non-const pointers but does not write through them; they stay valid because
  // `argv` outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec turns this pipe into the success signal: a successful exec closes the last write
  // end and the parent reads end of file, while a failure sends the errno as one int. The parent
  // must close its own write end before reading, or the read would never end.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(sys_error(err));
  }
  if (middle == 0) {
    // The middle child starts the program and leaves at once, so the program is reparented and
    // nobody has to reap it.
    ::setsid();
    const pid_t program = ::fork();
    if (program < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (program == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // If a standard descriptor was closed on entry, open may return 0, 1 or 2; closing that
        // number would undo the redirection.
        if (null_fd > 2) ::close(null_fd);
      }
      ::execvp(args[0], args.data());
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle child, which exits right after its fork, so this wait is short and no zombie
  // stays behind.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int is an errno from the second fork or from exec; 0 bytes mean that the program
  // started.
  if (n == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(sys_error(child_error));
  return {};
}

std::expected<void, std::error_code> open_with_default(const std::string& target) {
  // Success means only that xdg-open was started; whether it then finds a handler is not reported.
  return launch_detached({"xdg-open", target});
}

std::expected<void, std::error_code> open_path_with_default(const std::filesystem::path& path) {
  return launch_detached({"xdg-open", file_uri(path)});
}

std::expected<void, std::error_code> reveal_in_folder(const std::filesystem::path& path) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) {
    // dbus-send exits non-zero when no file manager owns the name; that is waited for (it is
    // short) so the folder can be opened instead.
    const std::string uri = file_uri(path);
    // `--print-reply` makes dbus-send wait for the answer, at most 2000 ms, so its exit status
    // tells whether the call worked. dbus-send splits array values at commas; `file_uri` writes a
    // comma as %2C, so one path stays one element.
    std::vector<std::string> argv = {"dbus-send",
                                     "--session",
                                     "--print-reply",
                                     "--reply-timeout=2000",
                                     "--dest=org.freedesktop.FileManager1",
                                     "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1.ShowItems",
                                     "array:string:" + uri,
                                     "string:"};
    // Points into the strings of `argv`, which must not change from here on.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t sender = ::fork();
    if (sender == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (sender > 0) {
      int status = 0;
      while (::waitpid(sender, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    }
  }
  // Reached without a bus address, after a failed fork, or when dbus-send is missing (127) or
  // reports an error.
  return open_with_default(path.parent_path().empty() ? path.string()
                                                      : path.parent_path().string());
}

}  // namespace bc::platform
