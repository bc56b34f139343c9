#include "platform/cores.hpp"

#include <sched.h>

#include <thread>

namespace bc::platform {

unsigned usable_cores() {
  // Room for 1024 CPUs, more than the kernel's default limit; a larger machine is asked again with
  // a set the size of its own count.
  for (unsigned cpus = 1024; cpus <= (1u << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    CPU_FREE(set);
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace bc::platform
