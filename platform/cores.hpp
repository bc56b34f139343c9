// How many cores this process may run on now: the CPUs of the calling thread's affinity mask
// (what `taskset`, a container's cpuset or a cgroup's limit leaves it), not the machine's.
// std::thread::hardware_concurrency() counts every core the machine has online, so a program held
// to two of sixteen started eight hashing threads for its two cores, each waiting its turn and
// pushing the transfer's own threads off them.
//
// usable_cores() is at least 1; where the mask cannot be read it falls back to the machine's
// count. Read anew on each call (a mask may change while the program runs); one system call.
//
// Thread: any; it reads the calling thread's mask, which new threads inherit.
#pragma once

namespace bc::platform {

unsigned usable_cores();

}  // namespace bc::platform
