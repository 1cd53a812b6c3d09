#pragma once
// The cores this process may run on: those of its affinity mask (taskset, a container's
// cpuset), not every core of the machine, so that what is sized by the cores (the
// server's workers, the database's read connections) fits where the process runs.
#include <sched.h>

#include <algorithm>
#include <thread>

namespace tamrel {

inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

}  // namespace tamrel
