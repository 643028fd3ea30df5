// CPU time a thread of this process has used, read through its CPU clock:
// the engine benchmarks compare one thread's time with another's in the
// same run.
#pragma once

#include <pthread.h>
#include <time.h>

namespace bench {

// Seconds of CPU `thread` has used so far; 0 when its clock cannot be read.
inline double thread_cpu_seconds(pthread_t thread) {
  clockid_t id{};
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
