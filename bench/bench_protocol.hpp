// The measuring protocol of the C++ benchmarks (the Python ones follow bench_protocol.py):
// the process pins itself to one core of its affinity or refuses to run, every library
// it opens gets one thread (set, not defaulted, before any is loaded), each side is timed
// after a warm-up over at least five runs and reported with its absolute minimum and
// median beside the ratio.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace protocol {

// Pins the process to the lowest core of its affinity and returns it; exits when the
// affinity cannot be set.
inline int pin_to_one_core() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    std::fprintf(stderr, "cannot read this process's affinity; refusing to run unpinned\n");
    std::exit(1);
  }
  int core = -1;
  for (int c = 0; c < CPU_SETSIZE && core < 0; ++c) {
    if (CPU_ISSET(c, &allowed)) core = c;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (core < 0 || sched_setaffinity(0, sizeof(one), &one) != 0) {
    std::fprintf(stderr, "cannot pin this process to one core; refusing to run unpinned\n");
    std::exit(1);
  }
  return core;
}

// One thread for every library this process may load (OpenBLAS, OpenMP, MKL), overriding
// the caller's settings; call before any is loaded.
inline void one_thread_everywhere() {
  for (const char* variable : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) {
    setenv(variable, "1", 1);
  }
}

struct Timing {
  double min = 0.0;
  double median = 0.0;
};

inline Timing timing(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2]};
}

// Seconds one call of `fn` takes.
template <class Fn>
double seconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's load averages, printed with the figures: they are noisy under load.
inline void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
}

}  // namespace protocol
