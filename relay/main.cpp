// brindlecove-relay: forwards endpoints' encrypted datagrams between them by id. See README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "p2p/address.hpp"
#include "relay/probe_responder.hpp"
#include "relay/relay_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: brindlecove-relay [--listen IP:PORT] [--key-file PATH] [--max-rate BYTES_PER_S]\n"
    "                         [--max-queued BYTES]\n";

int usage_error(const std::string& what) {
  std::fprintf(stderr, "brindlecove-relay: %s\n%s", what.c_str(), kUsage);
  return 2;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The relay's key, kept in a file (created, readable by its owner only) so that its URL stays
// the same across restarts.
bc::p2p::Result<bc::p2p::SecretKey> load_key(const std::string& path) {
  using bc::p2p::ErrorCode;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::array<std::uint8_t, 33> buf;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n != 32) return bc::p2p::fail(ErrorCode::invalid_argument, path + " does not hold a 32-byte key");
    return bc::p2p::SecretKey::from_seed(std::span(buf.data(), 32));
  }
  if (errno != ENOENT) return bc::p2p::fail(ErrorCode::io, "cannot read " + path + ": " + std::strerror(errno));
  auto key = bc::p2p::SecretKey::generate();
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return bc::p2p::fail(ErrorCode::io, "cannot create " + path + ": " + std::strerror(errno));
  bool ok = ::write(fd, key.seed().data(), key.seed().size()) == 32;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return bc::p2p::fail(ErrorCode::io, "cannot write " + path);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string key_file;
  std::uint64_t max_rate = 16ull << 20, max_queued = 4ull << 20;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bc::relay::RelayServerOptions options(*key);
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
  auto probes = bc::relay::ProbeResponder::start(asio::ip::udp::endpoint(local.address(), local.port()));
  if (!probes)
    std::fprintf(stderr, "brindlecove-relay: not answering address probes: %s\n", probes.error().message.c_str());
  // The first line of output is the URL endpoints use; scripts and tests read it.
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (probes) (*probes)->stop();
  (*server)->stop();
  auto st = (*server)->stats();
  std::fprintf(stderr,
               "brindlecove-relay: stopped (%llu clients authenticated, %llu refused, %llu datagrams "
               "forwarded, %llu dropped, %llu address records kept, %llu refused, %llu lookups)\n",
               static_cast<unsigned long long>(st.authenticated),
               static_cast<unsigned long long>(st.refused),
               static_cast<unsigned long long>(st.forwarded),
               static_cast<unsigned long long>(st.dropped),
               static_cast<unsigned long long>(st.records_published),
               static_cast<unsigned long long>(st.records_refused),
               static_cast<unsigned long long>(st.lookups));
  return 0;
}
