/*
 * Takes two snapshots of a process's threads and turns their difference into scheduling figures.
 * threads_of reads the files under /proc/<pid>/task into samples keyed by thread id.
 * scheduling_since subtracts an earlier map from a later one and sums the result per process and
 * per thread name, and print_scheduling writes that out. The counters are running totals, so the
 * earlier snapshot has to be passed first.
 */
#include "bench/end_to_end/scheduling.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bc::bench {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The leading newline ties the match to the start of a line. strtoull skips the padding after the
// colon, so "se.nr_migrations   :   12" gives 12. A name that is not found gives 0.
std::uint64_t sched_field(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name);
  if (at == std::string::npos) return 0;
  const auto colon = text.find(':', at);
  return colon == std::string::npos ? 0 : std::strtoull(text.c_str() + colon + 1, nullptr, 10);
}

}  // namespace

std::map<long, ThreadSample> threads_of(pid_t pid) {
  std::map<long, ThreadSample> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  // A process that has already gone gives an empty map.
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    // Thread folders are named by number; this skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string task = base + "/" + e->d_name;
    ThreadSample t;
    t.name = read_text(task + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream schedstat(read_text(task + "/schedstat"));
    schedstat >> t.run_ns >> t.wait_ns;
    const std::string sched = read_text(task + "/sched");
    t.voluntary = sched_field(sched, "nr_voluntary_switches");
    t.involuntary = sched_field(sched, "nr_involuntary_switches");
    t.migrations = sched_field(sched, "se.nr_migrations");
    const std::string stat = read_text(task + "/stat");
    // The thread name stands in parentheses and may itself hold spaces or ")", so counting starts
    // after the last ")". Skipping two characters lands on field 3, the state.
    if (const auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      for (int index = 3; index <= 39 && fields >> field; ++index)
        if (index == 39) t.core = std::atoi(field.c_str());
    }
    out[std::strtol(e->d_name, nullptr, 10)] = t;
  }
  ::closedir(dir);
  return out;
}

Scheduling scheduling_since(const std::map<long, ThreadSample>& before,
                            const std::map<long, ThreadSample>& after) {
  Scheduling s;
  for (const auto& [tid, t] : after) {
    ThreadSample base;
    // A thread missing from the first snapshot keeps a zero base, so its whole count is taken.
    if (auto it = before.find(tid); it != before.end()) base = it->second;
    const double on = (t.run_ns - base.run_ns) / 1e9;
    const double wait = (t.wait_ns - base.wait_ns) / 1e9;
    s.on_cpu += on;
    s.waiting += wait;
    s.voluntary += t.voluntary - base.voluntary;
    s.involuntary += t.involuntary - base.involuntary;
    s.migrations += t.migrations - base.migrations;
    ++s.threads;
    auto& n = s.named[t.name];
    n.on_cpu += on;
    n.waiting += wait;
    ++n.threads;
    // Core stays -1 when stat could not be parsed, and is then left out.
    if (t.core >= 0) n.cores.insert(t.core);
  }
  return s;
}

void print_scheduling(const char* side, const Scheduling& s, bool by_name) {
  std::printf(
      "         %-8s threads %zu: on a core %.3f s, waiting for one %.3f s; switches %llu "
      "waiting, %llu taken off; %llu moves between cores\n",
      side, s.threads, s.on_cpu, s.waiting, static_cast<unsigned long long>(s.voluntary),
      static_cast<unsigned long long>(s.involuntary),
      static_cast<unsigned long long>(s.migrations));
  if (!by_name) return;
  for (const auto& [name, n] : s.named) {
    // Names under 5 ms both on a core and waiting are dropped; 4 ms and 6 ms still prints.
    if (n.on_cpu < 0.005 && n.waiting < 0.005) continue;
    std::string cores;
    for (int c : n.cores) cores += (cores.empty() ? "" : ",") + std::to_string(c);
    std::printf("           %-16s x%-2zu on a core %.3f s, waiting %.3f s, last on core %s\n",
                name.c_str(), n.threads, n.on_cpu, n.waiting, cores.c_str());
  }
}

}  // namespace bc::bench
