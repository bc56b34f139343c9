// The relay with its slots held, as an attacker would hold them: connections of freshly made
// keys, each proven and then silent; a household behind one address; a flood of address probes.
//   relay_slots_bench [--attempts N] [--machines M] [--relay PATH]
// (defaults 1024, 40 and the relay of this build; another build's, to compare)
// against a brindlecove-relay process with its shipped limits, it prints
//   - the time for a device to come online through an idle relay,
//   - the same with one machine (127.0.0.2) having tried N such connections and holding what it
//     was let keep,
//   - the same with 33 machines (127.0.1.1 and up), then M, each holding what it is let keep,
//     which adds up to every slot the relay has, and whether the device is still online after
//     they all try again,
//   - how long a TCP connection that sends nothing keeps its slot,
//   - forty devices behind one address (127.0.0.1): the time until all are online, and how many
//     of them another client finds by id,
//   - a device's probes (one every 20 ms) answered while three networks (127.0.1.0/24,
//     127.0.2.0/24, 127.0.3.0/24) flood the relay's UDP port with probes as fast as they can;
//     of the unsigned form older endpoints send, then of the signed form.
// The devices connect from 127.0.0.1; everything stays on loopback.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/detail/reflexive.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"
#include "relay/testing/raw_client.hpp"

using namespace bc::p2p;
using bc::relay::testing::RawClient;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

const char* relay_binary = BC_RELAY_BINARY;

struct Relay {
  pid_t pid = -1;
  std::string url;
  RelayUrl parsed;
  explicit Relay(std::vector<std::string> extra = {}) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{relay_binary, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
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

// Machines 127.0.1.1 and up, each opening proven idle connections until turned away.
std::vector<std::unique_ptr<RawClient>> hold_from(const RelayUrl& url, int machines, int attempts) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int m = 0; m < machines; ++m) {
    std::string from = "127.0.1." + std::to_string(1 + m);
    for (int i = 0; i < attempts; ++i) {
      auto c = proven(url, from.c_str());
      if (!c) break;
      held.push_back(std::move(c));
    }
  }
  return held;
}

// Whether the relay has a record for `id`.
bool findable(RawClient& c, const EndpointId& id) {
  std::array<std::uint8_t, 4> n{0, 0, 0, 1};
  if (!c.tls->write_frame(RelayFrame::lookup, n, id.bytes())) return false;
  auto f = c.tls->read_frame();
  return f && f->type == RelayFrame::record && f->payload.size() > 4;
}

// How many of `held` the relay still keeps open (it shuts down those it shed to make room).
std::size_t still_open(const std::vector<std::unique_ptr<RawClient>>& held) {
  std::size_t n = 0;
  for (const auto& c : held) {
    pollfd p{c->tls->fd(), POLLIN, 0};
    std::uint8_t b;
    bool closed = ::poll(&p, 1, 0) == 1 && (::recv(p.fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0 ||
                                            (p.revents & (POLLHUP | POLLERR)));
    n += !closed;
  }
  return n;
}

struct Udp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  explicit Udp(const char* at) {
    asio::ip::udp::endpoint ep(asio::ip::make_address(at), 0);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) std::exit(1);
  }
  ~Udp() { ::close(fd); }
};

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
    if (std::strcmp(argv[i], "--relay") == 0) relay_binary = argv[i + 1];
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
  for (int m : {33, machines}) {
    Relay relay;
    auto held = hold_from(relay.parsed, m, attempts);
    bc::p2p::testing::Runtime rt;
    EndpointOptions o(SecretKey::generate());
    o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    o.relay_urls = {relay.url};
    auto start = Clock::now();
    auto ep = *Endpoint::bind(rt.executor(), std::move(o));
    std::optional<double> took;
    if (rt.run(ep.wait_online(std::chrono::seconds(15))))
      took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto again = hold_from(relay.parsed, m, attempts);
    held.insert(held.end(), std::make_move_iterator(again.begin()),
                std::make_move_iterator(again.end()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shed ones see their end
    std::printf(
        "%d machines were let open %zu proven idle connections and hold %zu; a device: %s, %s "
        "after they all tried again\n",
        m, held.size(), still_open(held), said(took).c_str(),
        ep.online() ? "still online" : "offline");
    rt.run(ep.close());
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
  {
    Relay relay;
    bc::p2p::testing::Runtime rt;
    std::vector<Endpoint> devices;
    auto start = Clock::now();
    for (int i = 0; i < 40; ++i) {
      EndpointOptions o(SecretKey::generate());
      o.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
      o.relay_urls = {relay.url};
      devices.push_back(*Endpoint::bind(rt.executor(), std::move(o)));
    }
    auto until = start + std::chrono::seconds(30);
    int online = 0;
    for (auto& d : devices) {
      auto left = std::max<Clock::duration>(Clock::duration::zero(), until - Clock::now());
      online += rt.run(d.wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    auto asker = proven(relay.parsed, "127.0.0.2");
    int found = 0;
    for (auto& d : devices) {
      bool f = false;
      for (auto t = Clock::now() + std::chrono::seconds(5); asker && !f && Clock::now() < t;
           std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        f = findable(*asker, d.id());
      found += f;
    }
    std::printf("40 devices behind one address: %d online in %.1f s, %d found by id\n", online,
                took, found);
    for (auto& d : devices) rt.run(d.close());
  }
  for (bool signed_form : {false, true}) {
    Relay relay;
    asio::ip::udp::endpoint port(relay.parsed.address.address(), relay.parsed.address.port());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> flooded{0}, flooded_bytes{0};
    std::vector<std::thread> floods;
    for (const char* from : {"127.0.1.1", "127.0.2.1", "127.0.3.1"})
      floods.emplace_back([&, from] {
        Udp s(from);
        auto signed_probe = detail::make_signed_probe({});
        auto plain_probe = detail::make_reflexive_probe({});
        std::span<const std::uint8_t> probe = signed_form ? std::span<const std::uint8_t>(signed_probe)
                                                          : std::span<const std::uint8_t>(plain_probe);
        std::uint64_t n = 0, bytes = 0;
        while (!stop) {
          if (::sendto(s.fd, probe.data(), probe.size(), 0, port.data(),
                       static_cast<socklen_t>(port.size())) > 0) {
            ++n;
            bytes += probe.size();
          }
        }
        flooded += n;
        flooded_bytes += bytes;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Udp device("127.0.0.1");
    constexpr int kProbes = 100;
    // Answered at all, however late: a loaded machine runs the relay's thread late, which is no
    // answer lost.
    std::vector<bool> answered_to(kProbes);
    auto nonce_of = [](int i) {
      detail::ReflexiveNonce nonce{};
      nonce[0] = static_cast<std::uint8_t>(i);
      nonce[1] = 0x5a;
      return nonce;
    };
    auto read_answers = [&](Clock::time_point until) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{device.fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        std::array<std::uint8_t, 256> buf;
        auto got = ::recv(device.fd, buf.data(), buf.size(), 0);
        if (got <= 0) continue;
        auto n = static_cast<std::size_t>(got);
        auto a = signed_form ? detail::read_signed_answer(buf.data(), n, relay.parsed.key)
                             : detail::read_reflexive_answer(buf.data(), n);
        if (a && a->nonce[1] == 0x5a && a->nonce[0] < kProbes) answered_to[a->nonce[0]] = true;
      }
    };
    auto start = Clock::now();
    for (int i = 0; i < kProbes; ++i) {
      auto signed_probe = detail::make_signed_probe(nonce_of(i));
      auto plain_probe = detail::make_reflexive_probe(nonce_of(i));
      if (signed_form)
        ::sendto(device.fd, signed_probe.data(), signed_probe.size(), 0, port.data(),
                 static_cast<socklen_t>(port.size()));
      else
        ::sendto(device.fd, plain_probe.data(), plain_probe.size(), 0, port.data(),
                 static_cast<socklen_t>(port.size()));
      read_answers(start + std::chrono::milliseconds(20 * (i + 1)));
    }
    read_answers(Clock::now() + std::chrono::milliseconds(500));
    int answered = static_cast<int>(std::count(answered_to.begin(), answered_to.end(), true));
    double secs = std::chrono::duration<double>(Clock::now() - start).count() + 0.3;
    stop = true;
    for (auto& t : floods) t.join();
    std::printf(
        "a device's %s probes under a flood of them from three networks (%.0f probes/s, %.0f "
        "MB/s): %d of %d answered\n",
        signed_form ? "signed" : "unsigned", static_cast<double>(flooded.load()) / secs,
        static_cast<double>(flooded_bytes.load()) / secs / 1e6, answered, kProbes);
  }
  return 0;
}
