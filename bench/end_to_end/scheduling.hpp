// What the scheduler did with a process's threads over a stretch of time, read from
// /proc/<pid>/task/*: for the end-to-end bench's rounds, to tell a round that waited for a core
// (more runnable threads than cores, or another process on them) from one that waited for data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace bc::bench {

// What the scheduler did with one device's threads during a run, from /proc/<pid>/task/*: time on
// a core, time runnable but waiting for one (more runnable threads than cores), switches (a
// thread that gave its core up to wait, and one taken off it), moves between cores. Threads that
// ended during the run (an import's hashing workers) are not among them; their CPU time is in the
// process's.
struct Scheduling {
  double on_cpu = 0;
  double waiting = 0;
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
  std::uint64_t migrations = 0;
  std::size_t threads = 0;
  // Per thread name (threads of one name summed): on CPU, waiting, and the cores last run on.
  struct Named {
    double on_cpu = 0;
    double waiting = 0;
    std::size_t threads = 0;
    std::set<int> cores;
  };
  std::map<std::string, Named> named;
};

// One live thread as the kernel counts it.
struct ThreadSample {
  std::string name;
  std::uint64_t run_ns = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
  std::uint64_t migrations = 0;
  int core = -1;
};

// Each live thread of `pid` by id: its name, on-CPU and runqueue nanoseconds (schedstat), its
// switches and migrations (sched), and the core it last ran on (stat field 39).
std::map<long, ThreadSample> threads_of(pid_t pid);

// What the threads alive at the end did since `before` (threads born meanwhile count whole).
Scheduling scheduling_since(const std::map<long, ThreadSample>& before,
                            const std::map<long, ThreadSample>& after);

// One line for `side`; with `by_name`, a line per thread name below it.
void print_scheduling(const char* side, const Scheduling& s, bool by_name);

}  // namespace bc::bench
