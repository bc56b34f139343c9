// records_bench [files]: builds a tree of `files` small documents (100,000 by default) in a
// temporary folder, then prints one line per figure:
//   - a plain recursive directory walk of the tree (std::filesystem, best of 3);
//   - the index walk alone (best of 3) and its ratio to the plain walk;
//   - the whole re-index (walk plus the replacing transaction);
//   - search latency at that many rows for a few substring queries with the page's limit (40):
//     median and 95th percentile over 50 runs.
// Everything stays in the temporary folder, which is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files/file_index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void build_tree(const fs::path& root, int files) {
  const char* kinds[] = {"report", "invoice", "notes", "draft", "summary"};
  const char* exts[] = {".pdf", ".txt", ".docx", ".md"};
  constexpr int kPerFolder = 100;
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("area" + std::to_string(i / (kPerFolder * 10))) /
                            ("box" + std::to_string(i / kPerFolder));
    if (i % kPerFolder == 0) fs::create_directories(folder);
    std::ofstream out(folder / (std::string(kinds[i % 5]) + "_" + std::to_string(i) + exts[i % 4]));
    out << "content " << i;
  }
}

std::size_t plain_walk(const fs::path& root) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) ++files;
  }
  return files;
}

// The same walk reading each file's metadata (size and modification time), which the index needs.
std::size_t plain_walk_with_metadata(const fs::path& root) {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      ++files;
      bytes += entry.file_size();
      (void)entry.last_write_time();
    }
  }
  return bytes > 0 ? files : 0;
}

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  std::string templ = (fs::temp_directory_path() / "bc-records-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  const fs::path root = dir / "tree";
  const fs::path db = dir / "history.db";

  auto start = Clock::now();
  build_tree(root, files);
  std::printf("tree_build_ms %.1f (%d files)\n", ms_since(start), files);

  const fs::path canonical = fs::canonical(root);
  std::size_t plain_count = 0;
  std::size_t index_count = 0;
  plain_walk(canonical);  // warm the caches for both
  const double plain_ms = best_of(3, [&] { plain_count = plain_walk(canonical); });
  std::size_t stat_count = 0;
  const double stat_ms = best_of(3, [&] { stat_count = plain_walk_with_metadata(canonical); });
  const double walk_ms =
      best_of(3, [&] { index_count = bc::core::files::walk_index_root(canonical).size(); });
  std::printf("plain_walk_ms %.1f (%zu files)\n", plain_ms, plain_count);
  std::printf("plain_walk_with_metadata_ms %.1f (%zu files)\n", stat_ms, stat_count);
  std::printf("index_walk_ms %.1f (%zu files)\n", walk_ms, index_count);
  std::printf("index_walk_vs_plain_walk %.2fx (target <= 2x)\n", walk_ms / plain_ms);
  std::printf("index_walk_vs_plain_walk_with_metadata %.2fx\n", walk_ms / stat_ms);

  start = Clock::now();
  auto summary = bc::core::files::reindex_root(db, root);
  if (!summary) {
    std::fprintf(stderr, "reindex failed: %s\n", summary.error().full_text().c_str());
    return 1;
  }
  std::printf("reindex_root_ms %.1f (%llu rows)\n", ms_since(start),
              static_cast<unsigned long long>(summary->files));
  start = Clock::now();
  (void)bc::core::files::reindex_root(db, root);
  std::printf("reindex_root_again_ms %.1f\n", ms_since(start));

  for (const char* query : {"report", "_4242", "nomatch", ""}) {
    std::vector<double> times;
    std::size_t hits = 0;
    for (int i = 0; i < 50; ++i) {
      const auto t = Clock::now();
      auto found = bc::core::files::search_indexed_files(db, query, 40);
      times.push_back(ms_since(t));
      hits = found ? found->size() : 0;
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "search_ms query=\"%s\" limit=40 rows=%llu median %.2f p95 %.2f (%zu hits; target "
        "median < 20)\n",
        query, static_cast<unsigned long long>(summary->files), times[times.size() / 2],
        times[times.size() * 95 / 100], hits);
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
