// Blob store figures, one line each:
//   (a) import of a 1 GiB file against b3sum of the same file (target: at most 1.5x);
//   (b) fetch of that file between two processes on loopback against cp of it;
//   (c) a collection of 10,000 files of 4 KiB against one 40 MiB file, import and fetch
//       (target: at most 3x).
// (b) also over the peer-to-peer endpoint (QUIC).
// Usage: bc_blobs_bench [work folder] [figures, e.g. "abc" (default) or "c"]; the folder defaults
// to a fresh one under the temp directory.
// Everything binds to 127.0.0.1. Each timing is the best of three runs on a warm page cache.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blobs/store.hpp"
#include "blobs/test_util.hpp"

using namespace bc::blobs;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void line(const std::string& name, double value, const std::string& unit = "s") {
  std::printf("%-44s %10.3f %s\n", name.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

double best_of(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    auto t0 = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

int run(const std::vector<std::string>& args, bool quiet = true) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void make_file(const fs::path& p, uint64_t size, uint32_t seed) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  const size_t piece = 1 << 20;
  auto block = test_bytes(piece, seed);
  for (uint64_t done = 0; done < size; done += piece) {
    block[0] = static_cast<uint8_t>(done >> 20);  // no two pieces alike
    block[1] = static_cast<uint8_t>(done >> 28);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(piece, size - done)));
  }
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Fetches what a peer process serves into a fresh store (and exports it), in a process of its own.
double fetch_seconds(const fs::path& work, const fs::path& what, bool export_too) {
  Child peer({BC_BLOBS_PEER, "serve", (work / "peer-store").string(), "-1", "-1", what.string()});
  auto shared = peer.read_line();
  must(shared.has_value(), "peer did not start");
  std::istringstream in(*shared);
  std::string port, format, hash;
  in >> port >> format >> hash;
  double t = best_of(
      3,
      [&] {
        fs::remove_all(work / "fetch-store");
        fs::remove_all(work / "fetched");
      },
      [&] {
        must(run({BC_BLOBS_PEER, "fetch", (work / "fetch-store").string(), port, format, hash,
                  export_too ? (work / "fetched").string() : std::string("-")}) == 0,
             "fetch");
      });
  peer.close_stdin();
  peer.wait();
  return t;
}

// The same over the peer-to-peer endpoint (QUIC on 127.0.0.1), fetch only.
double fetch_p2p_seconds(const fs::path& work, const fs::path& what) {
  Child peer({BC_BLOBS_PEER, "serve-p2p", (work / "peer-store").string(), "-1", what.string()});
  auto shared = peer.read_line();
  must(shared.has_value(), "peer did not start");
  std::istringstream in(*shared);
  std::string format, hash, word;
  in >> format >> hash;
  std::vector<std::string> args{BC_BLOBS_PEER, "fetch-p2p", (work / "fetch-store").string(),
                                format,        hash,        "-"};
  while (in >> word) args.push_back(word);
  double t = best_of(
      3, [&] { fs::remove_all(work / "fetch-store"); },
      [&] { must(run(args) == 0, "fetch over p2p"); });
  peer.close_stdin();
  peer.wait();
  return t;
}

constexpr uint64_t kGiB = 1ull << 30;

// (a) import of 1 GiB against b3sum.
void figure_a(const fs::path& work, const fs::path& big) {
  run({"b3sum", big.string()});  // warm the page cache
  double b3 = best_of(3, nullptr, [&] { must(run({"b3sum", big.string()}) == 0, "b3sum"); });
  double import_big = best_of(
      3, [&] { fs::remove_all(work / "import-store"); },
      [&] {
        auto store = Store::open(work / "import-store");
        must(store.has_value(), "open");
        must((*store)->import_file(big).has_value(), "import");
      });
  fs::remove_all(work / "import-store");
  line("(a) b3sum 1 GiB", b3);
  line("(a) import 1 GiB", import_big);
  line("(a) import / b3sum (target <= 1.5)", import_big / b3, "x");
}

// (b) fetch of 1 GiB between two processes against cp.
void figure_b(const fs::path& work, const fs::path& big) {
  double cp = best_of(
      3, [&] { fs::remove(work / "cp-copy"); },
      [&] {
        must(run({"cp", big.string(), (work / "cp-copy").string()}) == 0, "cp");
      });
  fs::remove(work / "cp-copy");
  double fetch_only = fetch_seconds(work, big, false);
  fs::remove_all(work / "peer-store");
  double fetch_big = fetch_seconds(work, big, true);
  line("(b) cp 1 GiB", cp);
  line("(b) fetch 1 GiB into the store, two processes", fetch_only);
  line("(b) fetch / cp", fetch_only / cp, "x");
  line("(b) fetch + export 1 GiB, two processes", fetch_big);
  line("(b) fetch + export / cp", fetch_big / cp, "x");
  fs::remove_all(work / "peer-store");
  double fetch_quic = fetch_p2p_seconds(work, big);
  line("(b) fetch 1 GiB into the store over QUIC", fetch_quic);
  line("(b) fetch over QUIC / cp", fetch_quic / cp, "x");
  for (const char* d : {"peer-store", "fetch-store", "fetched"}) fs::remove_all(work / d);
}

// (c) 10,000 files of 4 KiB against one 40 MiB file.
void figure_c(const fs::path& work) {
  fs::path folder = work / "small-files";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < 10000; ++i) {
    files.push_back(folder / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i)));
    fs::create_directories(files.back().parent_path());
    write_file(files.back(), test_bytes(4096, static_cast<uint32_t>(i)));
  }
  // The names are the caller's input, like the paths: made once, outside the timing.
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.lexically_relative(folder).generic_string());
  fs::path forty = work / "forty-mib";
  make_file(forty, 40ull << 20, 2);
  double import_many = best_of(
      3, [&] { fs::remove_all(work / "import-store"); },
      [&] {
        auto store = Store::open(work / "import-store");
        must(store.has_value(), "open");
        auto imported = (*store)->import_files(files);
        must(imported.has_value(), "import files");
        std::vector<CollectionEntry> entries;
        entries.reserve(files.size());
        for (size_t i = 0; i < files.size(); ++i)
          entries.push_back({names[i], (*imported)[i].hash});
        must((*store)->create_collection(entries).has_value(), "collection");
      });
  double import_one = best_of(
      3, [&] { fs::remove_all(work / "import-store"); },
      [&] {
        auto store = Store::open(work / "import-store");
        must(store.has_value(), "open");
        must((*store)->import_file(forty).has_value(), "import");
      });
  fs::remove_all(work / "import-store");
  line("(c) import 10,000 x 4 KiB as a collection", import_many);
  line("(c) import one 40 MiB file", import_one);
  line("(c) import ratio (target <= 3)", import_many / import_one, "x");
  double fetch_many = fetch_seconds(work, folder, false);
  fs::remove_all(work / "peer-store");
  double fetch_one = fetch_seconds(work, forty, false);
  fs::remove_all(work / "peer-store");
  line("(c) fetch 10,000 x 4 KiB, two processes", fetch_many);
  line("(c) fetch one 40 MiB file, two processes", fetch_one);
  line("(c) fetch ratio (target <= 3)", fetch_many / fetch_one, "x");
  double export_many = fetch_seconds(work, folder, true);
  fs::remove_all(work / "peer-store");
  double export_one = fetch_seconds(work, forty, true);
  line("(c) fetch + export 10,000 x 4 KiB", export_many);
  line("(c) fetch + export one 40 MiB file", export_one);
  line("(c) fetch + export ratio", export_many / export_one, "x");
  for (const char* d : {"peer-store", "fetch-store", "fetched", "small-files"})
    fs::remove_all(work / d);
  fs::remove(forty);
}

}  // namespace

int main(int argc, char** argv) {
  TempDir temp;
  fs::path work = argc > 1 ? fs::path(argv[1]) : temp.path();
  fs::create_directories(work);
  std::string figures = argc > 2 ? argv[2] : "abc";
  auto want = [&](char c) { return figures.find(c) != std::string::npos; };
  if (want('a') || want('b')) {
    fs::path big = work / "one-gib";
    make_file(big, kGiB, 1);
    if (want('a')) figure_a(work, big);
    if (want('b')) figure_b(work, big);
    fs::remove(big);
  }
  if (want('c')) figure_c(work);

  struct rusage self, kids;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  line("peak memory, this process", static_cast<double>(self.ru_maxrss) / 1024, "MiB");
  line("peak memory, largest child (b3sum maps the whole file)",
       static_cast<double>(kids.ru_maxrss) / 1024, "MiB");
  return 0;
}
