// brindlecove-relay: forwards endpoints' encrypted datagrams between them by id. See README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "p2p/address.hpp"
#include "relay/probe_responder.hpp"
#include "relay/relay_server.hpp"

namespace {

// Starts a relay server and a UDP probe responder on the server's address, then waits for a signal
// to stop them. Options are parsed into strings and a scratch options object, and the listen
// address is checked before a key file is read or created. Signals are blocked before either
// service starts, and the real options are then filled in with the loaded key. Standard output
// carries the server's URL (or the usage text on request), while errors and the closing counts go
// to standard error.
constexpr const char* kUsage =
    "usage: brindlecove-relay [--listen IP:PORT] [--key-file PATH] [--max-rate BYTES_PER_S]\n"
    "                         [--max-queued BYTES] [--max-clients N] [--max-per-address N]\n"
    "                         [--new-per-second RATE] [--new-burst N]\n"
    "                         [--handshake-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                         [--max-records N] [--records-per-address N]\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "brindlecove-relay: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// from_chars stops at the first character that is no digit, so the end check is what refuses
// "12x"; a sign or a value beyond 64 bits fails in from_chars itself. After "12x" `out` already
// holds 12, so callers must not use it on false.
bool parse_number(std::string_view s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A rate or a number of seconds, written plainly ("2", "0.5"): no sign, exponent, infinity or NaN.
bool parse_decimal(std::string_view s, double& out) {
  // The character filter turns away "-1", "1e3" and "inf" before parsing. "1.2.3" passes it, but
  // parsing ends at the second dot and the end check refuses it.
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed);
  return ec == std::errc() && end == s.data() + s.size();
}

// The relay's key, kept in a file (created, readable by its owner only) so that its URL stays
// the same across restarts.
bc::p2p::Result<bc::p2p::SecretKey> load_key(const std::string& path) {
  using bc::p2p::ErrorCode;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte more than a key, so that a longer file reads as 33 and is refused instead of being
    // cut to its first 32 bytes.
    std::array<std::uint8_t, 33> buf;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n != 32) return bc::p2p::fail(ErrorCode::invalid_argument, path + " does not hold a 32-byte key");
    return bc::p2p::SecretKey::from_seed(std::span(buf.data(), 32));
  }
  // Only a missing file leads to a new key. Any other failure, such as denied permission, is
  // reported, so a key that exists but can't be opened isn't replaced.
  if (errno != ENOENT) return bc::p2p::fail(ErrorCode::io, "cannot read " + path + ": " + std::strerror(errno));
  auto key = bc::p2p::SecretKey::generate();
  // O_EXCL makes this fail if the file has appeared since the first open, so another process's key
  // is not overwritten.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return bc::p2p::fail(ErrorCode::io, "cannot create " + path + ": " + std::strerror(errno));
  bool ok = ::write(fd, key.seed().data(), key.seed().size()) == 32;
  // close comes first in the expression so that it runs even after a failed write; its own error
  // counts as a failure too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return bc::p2p::fail(ErrorCode::io, "cannot write " + path);
  return key;
}

}  // namespace

// Exits with 2 for a usage error, 1 if the key or the server fails, and 0 after --help or a stop
// by signal.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string key_file;
  std::uint64_t max_rate = 16ull << 20, max_queued = 4ull << 20;
  // The limits as they are parsed, from the server's defaults on; its key is never used.
  bc::relay::RelayServerOptions limits(bc::p2p::SecretKey::generate());
  // A count of at least 1, into a size_t option.
  auto count = [](std::string_view v, std::size_t& out) {
    std::uint64_t n = 0;
    // Accepts 1 to 4294967296; on refusal the option keeps its former value.
    if (!parse_number(v, n) || n < 1 || n > (1ull << 32)) return false;
    out = static_cast<std::size_t>(n);
    return true;
  };
  // Seconds, to the millisecond; more than none and at most a day.
  auto seconds = [](std::string_view v, std::chrono::milliseconds& out) {
    double s = 0;
    if (!parse_decimal(v, s) || s < 0.001 || s > 86400) return false;
    // The cast drops what is below a millisecond: "0.5" gives 500 and "1.2345" gives 1234. The
    // lower bound above keeps the result from being zero.
    out = std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Tested before the check for a value, since help is the one option that takes none.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage_error("missing value for " + std::string(a));
    std::string_view v = argv[++i];
    if (a == "--listen") listen = v;
    else if (a == "--key-file") key_file = v;
    else if (a == "--max-rate") {
      if (!parse_number(v, max_rate)) return usage_error("not a number: " + std::string(v));
    } else if (a == "--max-queued") {
      if (!parse_number(v, max_queued) || max_queued < 4096)
        return usage_error("--max-queued takes a number of bytes, at least 4096");
    } else if (a == "--max-clients") {
      if (!count(v, limits.max_clients))
        return usage_error("--max-clients takes a number, at least 1");
    } else if (a == "--max-per-address") {
      if (!count(v, limits.max_per_address))
        return usage_error("--max-per-address takes a number, at least 1");
    } else if (a == "--new-per-second") {
      // Zero is let through here, unlike in the counts, because it means no limit.
      if (!parse_decimal(v, limits.new_per_second))
        return usage_error("--new-per-second takes a rate such as 2 or 0.5 (0 for no limit)");
    } else if (a == "--new-burst") {
      if (!count(v, limits.new_burst)) return usage_error("--new-burst takes a number, at least 1");
    } else if (a == "--handshake-timeout") {
      if (!seconds(v, limits.handshake_timeout))
        return usage_error("--handshake-timeout takes seconds, such as 10 or 0.5");
    } else if (a == "--idle-timeout") {
      if (!seconds(v, limits.idle_timeout))
        return usage_error("--idle-timeout takes seconds, such as 900 or 0.5");
    } else if (a == "--max-records") {
      if (!count(v, limits.max_records))
        return usage_error("--max-records takes a number, at least 1");
    } else if (a == "--records-per-address") {
      if (!count(v, limits.records_per_address))
        return usage_error("--records-per-address takes a number, at least 1");
    } else return usage_error("unknown option " + std::string(a));
  }
  auto addr = bc::p2p::parse_socket_address(listen);
  if (!addr) return usage_error(addr.error().message);
  auto key = key_file.empty() ? bc::p2p::Result<bc::p2p::SecretKey>(bc::p2p::SecretKey::generate())
                              : load_key(key_file);
  if (!key) {
    std::fprintf(stderr, "brindlecove-relay: %s\n", key.error().message.c_str());
    return 1;
  }

  // Signals are taken synchronously by this thread only; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must come before the services start their threads. A signal that arrives during startup stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // `limits` carries a throwaway key, so its fields are copied one by one; a new limit must be
  // added here too or its parsed value is lost.
  bc::relay::RelayServerOptions options(*key);
  options.max_clients = limits.max_clients;
  options.max_per_address = limits.max_per_address;
  options.new_per_second = limits.new_per_second;
  options.new_burst = limits.new_burst;
  options.handshake_timeout = limits.handshake_timeout;
  options.idle_timeout = limits.idle_timeout;
  options.max_records = limits.max_records;
  options.records_per_address = limits.records_per_address;
  options.listen = asio::ip::tcp::endpoint(addr->address(), addr->port());
  options.max_rate = max_rate;
  options.max_queued = static_cast<std::size_t>(max_queued);
  auto server = bc::relay::RelayServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "brindlecove-relay: %s\n", server.error().message.c_str());
    return 1;
  }
  // Endpoints behind NAT learn their outside address here; a relay without it still relays.
  auto local = (*server)->local();
  // Its answers are signed with the relay's key, so another program holding the port (the
  // reason for a failure here) cannot tell devices where they are.
  auto probes = bc::relay::ProbeResponder::start(
      asio::ip::udp::endpoint(local.address(), local.port()), &*key);
  // Not fatal: the relay goes on without probes, and shutdown checks `probes` again before
  // stopping it.
  if (!probes)
    std::fprintf(stderr, "brindlecove-relay: not answering address probes: %s\n", probes.error().message.c_str());
  // The first line of output is the URL endpoints use; scripts and tests read it.
  std::printf("%s\n", (*server)->url().c_str());
  // Output to a pipe is buffered, and this thread is about to block; without the flush a reader
  // would not see the URL.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (probes) (*probes)->stop();
  (*server)->stop();
  auto st = (*server)->stats();
  std::fprintf(
      stderr,
      "brindlecove-relay: stopped (%llu clients authenticated, %llu refused, %llu datagrams "
      "forwarded, %llu dropped, %llu address records kept, %llu refused, %llu evicted, "
      "%llu lookups, %llu connections turned away, %llu shed to make room)\n",
      static_cast<unsigned long long>(st.authenticated),
      static_cast<unsigned long long>(st.refused), static_cast<unsigned long long>(st.forwarded),
      static_cast<unsigned long long>(st.dropped),
      static_cast<unsigned long long>(st.records_published),
      static_cast<unsigned long long>(st.records_refused),
      static_cast<unsigned long long>(st.records_evicted),
      static_cast<unsigned long long>(st.lookups), static_cast<unsigned long long>(st.turned_away),
      static_cast<unsigned long long>(st.shed));
  return 0;
}
