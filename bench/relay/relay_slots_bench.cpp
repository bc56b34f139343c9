// The relay with its slots held, as an attacker would hold them: connections of freshly made
// keys, each proven and then silent.
//   relay_slots_bench [--attempts N] [--machines M]   (defaults 1024 and 40)
// against a brindlecove-relay process with its shipped limits, it prints
//   - the time for a device to come online through an idle relay,
//   - the same with one machine (127.0.0.2) having tried N such connections and holding what it
//     was let keep,
//   - the same with M machines (127.0.0.2 and up) each holding its whole share, which can add up
//     to every slot the relay has,
//   - how long a TCP connection that sends nothing keeps its slot.
// The devices connect from 127.0.0.1; everything stays on loopback.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"
#include "relay/testing/raw_client.hpp"

using namespace bc::p2p;
using bc::relay::testing::RawClient;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

struct Relay {
  pid_t pid = -1;
  std::string url;
  RelayUrl parsed;
  Relay() {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{BC_RELAY_BINARY, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') url.push_back(c);
    close(out[0]);
    auto p = parse_relay_url(url);
    if (!p) {
      std::fprintf(stderr, "the relay did not start\n");
      std::exit(1);
    }
    parsed = *p;
  }
  ~Relay() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

std::unique_ptr<RawClient> proven(const RelayUrl& url, const char* from) {
  try {
    auto c = std::make_unique<RawClient>(url, from);
    if (!c->prove(SecretKey::generate())) return nullptr;
    return c;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// Milliseconds from binding a device to its being online through the relay; nullopt after 15 s.
std::optional<double> time_online(const std::string& url) {
  bc::p2p::testing::Runtime rt;
  EndpointOptions o(SecretKey::generate());
  o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  o.relay_urls = {url};
  auto start = Clock::now();
  auto ep = Endpoint::bind(rt.executor(), std::move(o));
  if (!ep) return std::nullopt;
  std::optional<double> took;
  if (rt.run(ep->wait_online(std::chrono::seconds(15))))
    took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  rt.run(ep->close());
  return took;
}

std::string said(std::optional<double> ms) {
  if (!ms) return "not online within 15 s";
  char b[64];
  std::snprintf(b, sizeof(b), "online in %.0f ms", *ms);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int attempts = 1024, machines = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--attempts") == 0) attempts = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--machines") == 0) machines = std::stoi(argv[i + 1]);
  }
  // Every held connection is a descriptor here.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  {
    Relay relay;
    std::printf("a device through an idle relay: %s\n", said(time_online(relay.url)).c_str());
  }
  {
    Relay relay;
    std::vector<std::unique_ptr<RawClient>> held;
    auto start = Clock::now();
    for (int i = 0; i < attempts; ++i)
      if (auto c = proven(relay.parsed, "127.0.0.2")) held.push_back(std::move(c));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "one machine tried %d proven idle connections in %.1f s and holds %zu; a device: %s\n",
        attempts, took, held.size(), said(time_online(relay.url)).c_str());
  }
  {
    Relay relay;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int m = 0; m < machines; ++m) {
      std::string from = "127.0.0." + std::to_string(2 + m);
      for (int i = 0; i < attempts; ++i) {
        auto c = proven(relay.parsed, from.c_str());
        if (!c) break;
        held.push_back(std::move(c));
      }
    }
    std::printf("%d machines hold %zu proven idle connections; a device: %s\n", machines,
                held.size(), said(time_online(relay.url)).c_str());
  }
  {
    Relay relay;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, relay.parsed.address.data(),
                  static_cast<socklen_t>(relay.parsed.address.size())) != 0)
      return 1;
    auto start = Clock::now();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 60'000);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (r == 1)
      std::printf("a TCP connection that sends nothing is closed after %.1f s\n", took);
    else
      std::printf("a TCP connection that sends nothing is still open after %.1f s\n", took);
    ::close(fd);
  }
  return 0;
}
