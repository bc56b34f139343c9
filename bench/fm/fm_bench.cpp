// fm_bench [--dir D] [--mb N] [--files N] [--rounds N] [--only health|zip|list]
//
// Generates its trees under D (default: the system temporary folder), then prints one line per
// figure: the best of --rounds warm runs of our operation and of the common tool on the same data,
// and their ratio. The tools are started from argument vectors; a missing tool is reported and its
// figure skipped. Everything generated is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/fm/fm_entry.hpp"
#include "core/fm/zip_archive.hpp"
#include "core/health/health_scan.hpp"

// Handed to posix_spawnp so that the tools inherit this process's environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a tool quietly; false when it cannot be started or fails.
bool run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  // The pointers refer to the strings in argv, which outlive the spawn. The array must end in a
  // null pointer, and the cast is there because posix_spawnp takes non-const char pointers.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to /dev/null, so the tool's own printing neither mixes with the figures
  // nor spends time on a terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The folder change happens in the child; the bench's own working directory stays as it was.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A nonzero code means no child was started, so there is nothing to wait for.
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_tool(const std::string& name) {
  // "command -v" is built into the shell and exits with 0 when the name resolves, so the tool
  // itself is not run.
  return run_tool({"sh", "-c", "command -v " + name});  // fixed text, no outside input
}

// Keeps the shortest of the timed runs, the one least disturbed by other load. prepare runs before
// each round and outside the clock, so clearing folders does not count; a null prepare is skipped.
double best_of(int rounds, const std::function<void()>& prepare, const std::function<void()>& f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    if (prepare) prepare();
    best = std::min(best, seconds_of(f));
  }
  return best;
}

// The ratio is our time over the tool's, so below 1 means ours was faster: 1.5 s against 1.25 s
// prints 1.20. The flush shows the line before the next long measurement, even when stdout is a
// pipe.
void print_pair(const char* what, double ours, const char* tool, double theirs,
                const char* target) {
  std::printf("%-44s ours %8.3f s   %-10s %8.3f s   ratio %.2f  (%s)\n", what, ours, tool, theirs,
              ours / theirs, target);
  std::fflush(stdout);
}

void write_bytes(const fs::path& p, const std::string& data) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Text-like data (compresses about 3:1) or random bytes (does not compress).
std::string make_data(std::mt19937_64& rng, std::size_t size, bool compressible) {
  std::string out(size, '\0');
  if (compressible) {
    static const char* words[] = {"brindle ", "cove ",  "transfer ", "folder ", "archive ",
                                  "device ",  "photo ", "2026 ",     "\n",      "report "};
    // Both inner bounds check i, so the last word is cut off where the buffer ends. About one word
    // in seven is followed by a random letter, which breaks up the repetition.
    std::size_t i = 0;
    while (i < size) {
      const char* w = words[rng() % 10];
      for (const char* c = w; *c && i < size; ++c) out[i++] = *c;
      if (rng() % 7 == 0 && i < size) out[i++] = static_cast<char>('a' + rng() % 26);
    }
  } else {
    // Only whole groups of 8 bytes are filled; up to 7 bytes at the end keep their zeros. A size
    // of 1027 gets 1024 random bytes and 3 zeros.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, 8);
    }
  }
  return out;
}

// Builds a tree with known duplicates, then times our scan and jdupes over it. The fixed seed
// gives the same files on each run with the same count.
void health_figures(const fs::path& base, int files, int rounds) {
  const fs::path tree = base / "health-tree";
  fs::create_directories(tree);
  std::mt19937_64 rng(42);
  std::vector<std::string> originals;
  std::uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    // 200 and 7 share no factor, so the files spread over 1400 folders; file 1400 is the first to
    // land in d0/s0 again.
    const fs::path dir = tree / ("d" + std::to_string(i % 200)) / ("s" + std::to_string(i % 7));
    fs::create_directories(dir);
    std::string data;
    if (i % 10 == 9 && !originals.empty()) {
      data = originals[rng() % originals.size()];  // one file in ten repeats an earlier one
    } else {
      data = make_data(rng, 1024 + rng() % (60 * 1024), i % 2 == 0);
      // Keeping at most 500 originals bounds the memory held; later duplicates are drawn from
      // these.
      if (originals.size() < 500) originals.push_back(data);
    }
    bytes += data.size();
    write_bytes(dir / ("f" + std::to_string(i) + ".bin"), data);
  }
  std::printf("health tree: %d files, %.1f MiB\n", files, bytes / 1048576.0);
  bc::core::health::HealthReport report;
  const double ours = best_of(rounds, nullptr, [&] {
    // Each round overwrites the report, so the counts printed below come from the last scan.
    report = bc::core::health::scan_health(tree.string(), 8, bc::core::health::kHealthHashBudget);
  });
  std::printf("  health_scan found %zu duplicate groups, %.1f MiB wasted\n",
              report.duplicates.size(), report.dup_wasted / 1048576.0);
  if (!have_tool("jdupes")) {
    std::printf("health_scan %d files: ours %.3f s (jdupes not installed)\n", files, ours);
    return;
  }
  const double theirs = best_of(rounds, nullptr, [&] {
    run_tool({"jdupes", "-r", "-q", tree.string()});
  });
  print_pair(("health_scan of " + std::to_string(files) + " files").c_str(), ours, "jdupes -r",
             theirs, "target: no slower");
}

// Times packing and then unpacking of one generated folder, ours first and the common tool second.
// The steps depend on each other: the archive left by the last packing round is the input for both
// unpackers.
void zip_figures(const fs::path& base, std::uint64_t mb, int rounds) {
  const fs::path parent = base / "zip-src";
  const fs::path folder = parent / "mixed";
  fs::create_directories(folder / "small");
  std::mt19937_64 rng(7);
  // A mixed folder: a few large files (half text-like, half random) and many small ones.
  const std::uint64_t total = mb * 1048576ull;
  std::uint64_t written = 0;
  // Large files fill the first 80 percent. With 500 MiB asked for, the limit is 400 MiB, which ten
  // files of 40 MiB reach exactly.
  for (int i = 0; written < total * 8 / 10; ++i) {
    const std::size_t size = 40u << 20;
    write_bytes(folder / ("large" + std::to_string(i) + ".bin"), make_data(rng, size, i % 2 == 0));
    written += size;
  }
  // Small files of 4096 to 208895 bytes make up the rest, so the total may end slightly above the
  // request. Two in three are text-like .txt files and the third is a random .dat.
  for (int i = 0; written < total; ++i) {
    const std::size_t size = 4096 + rng() % (200 * 1024);
    write_bytes(folder / "small" / ("s" + std::to_string(i) + (i % 3 ? ".txt" : ".dat")),
                make_data(rng, size, i % 3 != 0));
    written += size;
  }
  std::printf("zip folder: %.1f MiB\n", written / 1048576.0);
  const fs::path out = base / "zip-out";
  // Empties the output folder before each round. Without it zip would update the archive of the
  // round before instead of writing a new one.
  const auto reset = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  const double ours = best_of(rounds, reset, [&] {
    auto r = bc::core::fm::write_zip_archive({folder.string()}, out, "mixed");
    if (!r) std::printf("fm_zip failed: %s\n", r.error().short_text().c_str());
  });
  // Read now, because the reset before the first zip round deletes our archive.
  const std::uint64_t our_size = fs::file_size(out / "mixed.zip");
  if (!have_tool("zip")) {
    std::printf("fm_zip: ours %.3f s (zip not installed)\n", ours);
  } else {
    const double theirs = best_of(rounds, reset, [&] {
      // Run from the parent folder with a relative name, so the entries begin with "mixed/" and
      // not with the whole temporary path.
      run_tool({"zip", "-r", "-6", "-q", (out / "mixed.zip").string(), "mixed"}, parent);
    });
    print_pair("fm_zip of the mixed folder", ours, "zip -r -6", theirs, "target: <= 1.20");
    std::printf("  archive sizes: ours %.1f MiB, zip %.1f MiB\n", our_size / 1048576.0,
                fs::file_size(out / "mixed.zip") / 1048576.0);
  }

  // Extraction of one archive (zip's own when it exists, else ours) by both.
  const fs::path archive = base / "mixed.zip";
  // Moves the archive out of the folder that reset clears, to a fixed place from which both
  // unpackers read.
  fs::rename(out / "mixed.zip", archive);
  const fs::path dest = base / "unzip-out";
  // Gives each extraction an empty target; the removal of the previous round's files stays outside
  // the clock.
  const auto reset_dest = [&] {
    fs::remove_all(dest);
    fs::create_directories(dest);
  };
  const double ours_x = best_of(rounds, reset_dest, [&] {
    auto r = bc::core::fm::extract_zip_archive(archive, dest);
    if (!r) std::printf("fm_unzip failed: %s\n", r.error().short_text().c_str());
  });
  if (!have_tool("unzip")) {
    std::printf("fm_unzip: ours %.3f s (unzip not installed)\n", ours_x);
  } else {
    const double theirs_x = best_of(rounds, reset_dest, [&] {
      // With -o unzip overwrites without asking, so it cannot stop at a prompt.
      run_tool({"unzip", "-q", "-o", archive.string(), "-d", dest.string()});
    });
    print_pair("fm_unzip of that archive", ours_x, "unzip", theirs_x, "target: <= 1.20");
  }
}

// Times listing one folder of 10000 entries and writing them as JSON. One entry in twenty is a
// folder, which makes 500 folders and 9500 files of 2049 to 12047 bytes.
void list_figures(const fs::path& base) {
  const fs::path folder = base / "list-10000";
  fs::create_directories(folder);
  for (int i = 0; i < 10000; ++i) {
    if (i % 20 == 0) {
      fs::create_directory(folder / ("Folder " + std::to_string(i)));
    } else {
      write_bytes(folder / ("File_" + std::to_string(i) + (i % 3 ? ".jpg" : ".pdf")),
                  std::string(2048 + i % 100000, 'x'));
    }
  }
  for (const bool hidden : {true, false}) {
    std::vector<double> times, cpu;
    std::size_t count = 0;
    // An odd number of runs leaves a true middle: after sorting, index 10 of 21.
    for (int i = 0; i < 21; ++i) {
      timespec c0{}, c1{};
      // Counts CPU time of the calling thread alone, so wall time well above it points to waiting
      // or to work done on other threads.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      times.push_back(seconds_of([&] {
        auto entries = bc::core::fm::list_folder(folder, hidden);
        // A failed listing shows as 0 listed, and an empty list is then written as JSON.
        count = entries ? entries->size() : 0;
        const std::string json = bc::core::fm::write_fm_entries(
            entries ? *entries : std::vector<bc::core::fm::FmEntry>{});
        (void)json;
      }));
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s is 1 -
      // 0.8 = 0.2 s.
      cpu.push_back((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "fm_list of 10000 entries (hidden=%s, %zu listed, with JSON): median %.2f ms, min %.2f "
        "ms, median CPU %.2f ms\n",
        hidden ? "true" : "false", count, times[times.size() / 2] * 1e3, times.front() * 1e3,
        cpu[cpu.size() / 2] * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path();
  std::uint64_t mb = 500;
  int files = 20000;
  int rounds = 3;
  std::string only;
  // Options come in pairs of key and value. An unknown key is skipped with its value, and a last
  // key without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--dir")
      dir = argv[i + 1];
    else if (key == "--mb")
      mb = std::stoull(argv[i + 1]);
    else if (key == "--files")
      files = std::stoi(argv[i + 1]);
    else if (key == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (key == "--only")
      only = argv[i + 1];
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and templ then
  // holds the real folder name. The folder given by --dir must already exist.
  std::string templ = (dir / "bc-fm-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = templ;
  // An empty choice runs all three groups; a word that matches none of them runs nothing.
  if (only.empty() || only == "list") list_figures(base);
  if (only.empty() || only == "health") health_figures(base, files, rounds);
  if (only.empty() || only == "zip") zip_figures(base, mb, rounds);
  // Removes just the fresh folder made above, so other contents of --dir stay.
  fs::remove_all(base);
  return 0;
}
