// Receive figures, one line each, in one process (the sender is a second endpoint and store of
// this process, so the fetch runs over real loopback QUIC):
//   (a) one large file (default 1024 MiB): share time (import, i.e. hashing), receive time from
//       the ticket to the exported file, cp of the same file, the ratio of cp's time to the
//       receive's (the receive's throughput as a fraction of cp's) and the growth of the peak
//       resident set during the receive;
//       and the same receive again once the content is in the store (the export alone);
//   (b) a folder of many small files (default 10,000 of 4 KiB): the same figures against cp -r.
// Usage: receive_bench [large MiB] [small file count] [work folder]. Work folder: a fresh one under
// the temp directory, removed at the end. Everything binds to 127.0.0.1; the service origin is a
// closed loopback port.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/provider.hpp"
#include "blobs/store.hpp"
#include "core/engine/runtime.hpp"
#include "core/transfer/outgoing_transfer.hpp"
#include "core/transfer/receive_transfer.hpp"
#include "core/transfer/transfer_events.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bc;
using namespace bc::core;
using bc::core::engine::Result;

namespace {

void line(const std::string& name, double value, const std::string& unit) {
  std::printf("%-48s %12.3f %s\n", name.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process's peak resident set in KiB (VmHWM), after resetting it when `reset`.
long peak_rss_kib(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

void write_random(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : block) v = gen();
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

struct Sender {
  std::shared_ptr<blobs::Store> store;
  std::optional<p2p::Endpoint> endpoint;
  std::shared_ptr<p2p::Router> router;
  std::shared_ptr<blobs::Provider> provider;

  explicit Sender(const fs::path& dir) {
    store = blobs::Store::open(dir).value();
    p2p::EndpointOptions options(p2p::SecretKey::generate());
    options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
    options.relay_urls.clear();
    endpoint.emplace(
        p2p::Endpoint::bind(engine::Runtime::instance().io_context().get_executor(), options)
            .value());
    router = std::make_shared<p2p::Router>(*endpoint);
    provider = std::make_shared<blobs::Provider>(store, transfer::spawn_provider_event_loop());
    router->accept(std::string(blobs::kTransferProtocolName), [p = provider](p2p::Connection c) {
      return blobs::serve_p2p_connection(p, std::move(c));
    });
    router->start();
    transfer::set_router_starter(
        [r = router]() -> asio::awaitable<Result<transfer::ServingRouter>> {
          co_return transfer::ServingRouter{r, [r] { return r->endpoint().address(); }};
        });
  }

  transfer::OutgoingTransfer start(blobs::TempTag tag, blobs::BlobHash hash,
                                   blobs::BlobFormat format, std::uint64_t size,
                                   std::uint32_t count) {
    auto send = engine::block_on(transfer::start_send(std::move(tag), hash, format,
                                                      format == blobs::BlobFormat::hash_seq, size,
                                                      count, "bench", "/bench"));
    if (!send) {
      std::fprintf(stderr, "start_send: %s\n", send.error().full_text().c_str());
      std::exit(1);
    }
    return std::move(*send);
  }
};

bool receive(const std::string& ticket, const fs::path& destination) {
  auto received = engine::block_on(
      transfer::receive_transfer(ticket, destination, std::nullopt, std::nullopt, {}, {}));
  if (!received) std::fprintf(stderr, "receive: %s\n", received.error().full_text().c_str());
  return received.has_value();
}

void figures(const std::string& label, double share, double receive_s, double cp,
             std::uint64_t bytes, long rss_growth_kib) {
  line(label + " share", share, "s");
  line(label + " receive (ticket to exported)", receive_s, "s");
  line(label + " receive throughput", bytes / receive_s / 1e6, "MB/s");
  line(label + " cp", cp, "s");
  line(label + " receive throughput / cp throughput", cp / receive_s, "x");
  line(label + " peak resident growth during receive", rss_growth_kib / 1024.0, "MiB");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t large_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t small_count = argc > 2 ? std::stoull(argv[2]) : 10'000;
  fs::path work;
  if (argc > 3) {
    work = argv[3];
  } else {
    std::string templ = (fs::temp_directory_path() / "bc-receive-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    work = templ;
  }
  ::setenv("APPDATA", work.c_str(), 1);
  ::setenv("BRINDLECOVE_BIND_ADDRESSES", "127.0.0.1:0", 1);
  if (!std::getenv("BRINDLECOVE_SERVER")) ::setenv("BRINDLECOVE_SERVER", "http://127.0.0.1:9", 1);
  Sender sender(work / "sender-store");

  // (a) one large file.
  {
    const fs::path source = work / "large.bin";
    write_random(source, large_mib << 20, 1);
    auto t0 = Clock::now();
    auto blob = sender.store->import_file(source).value();
    auto tag = sender.store->temp_tag(blob.hash, blobs::BlobFormat::raw).value();
    auto send = sender.start(std::move(tag), blob.hash, blobs::BlobFormat::raw, blob.size, 1);
    const double share = seconds_since(t0);
    fs::create_directories(work / "in");
    const long before = peak_rss_kib(true);
    t0 = Clock::now();
    if (!receive(send.ticket, work / "in" / "large.bin")) return 1;
    const double received = seconds_since(t0);
    const long growth = peak_rss_kib() - before;
    // The same ticket again: nothing travels, so this is the export (and the request) alone.
    t0 = Clock::now();
    if (!receive(send.ticket, work / "in" / "large-again.bin")) return 1;
    const double again = seconds_since(t0);
    fs::remove(work / "in" / "large-again.bin");
    t0 = Clock::now();
    run({"cp", source.string(), (work / "large-cp.bin").string()});
    const double cp = seconds_since(t0);
    figures("large file " + std::to_string(large_mib) + " MiB", share, received, cp, blob.size,
            growth);
    line("large file " + std::to_string(large_mib) + " MiB receive, already in the store", again,
         "s");
    fs::remove(work / "in" / "large.bin");
    fs::remove(work / "large-cp.bin");
    fs::remove(source);
  }

  // (b) many small files.
  {
    const fs::path folder = work / "small";
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    for (std::uint64_t i = 0; i < small_count; ++i) {
      paths.push_back(folder / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i)));
      fs::create_directories(paths.back().parent_path());
      write_random(paths.back(), 4096, i + 7);
    }
    auto t0 = Clock::now();
    auto blobs_in = sender.store->import_files(paths).value();
    std::vector<blobs::CollectionEntry> entries;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      entries.push_back({paths[i].lexically_relative(folder).generic_string(), blobs_in[i].hash});
    }
    auto root = sender.store->create_collection(entries).value();
    auto tag = sender.store->temp_tag(root, blobs::BlobFormat::hash_seq).value();
    auto send = sender.start(std::move(tag), root, blobs::BlobFormat::hash_seq, small_count * 4096,
                             static_cast<std::uint32_t>(small_count));
    const double share = seconds_since(t0);
    const long before = peak_rss_kib(true);
    t0 = Clock::now();
    if (!receive(send.ticket, work / "in" / "small")) return 1;
    const double received = seconds_since(t0);
    const long growth = peak_rss_kib() - before;
    t0 = Clock::now();
    run({"cp", "-r", folder.string(), (work / "small-cp").string()});
    const double cp = seconds_since(t0);
    figures(std::to_string(small_count) + " files of 4 KiB", share, received, cp,
            small_count * 4096, growth);
  }
  transfer::set_router_starter({});
  engine::block_on(sender.endpoint->close());
  if (argc <= 3) fs::remove_all(work);
  std::fflush(stdout);
  std::_Exit(0);
}
