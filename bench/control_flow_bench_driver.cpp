// The hand-written reference loops of control_flow_bench.py, reached through ctypes: the
// two loop bodies of the benchmark over an array of doubles, written as a C++ programmer
// would, calling the same C library function (tanh) the evaluator calls. Compiled like the
// rest of the build (no contraction into fused multiply-adds, no fast math).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

extern "C" {

// `steps` iterations of the body `kind` (0: (c * 1.0001 + 0.5) - c * 0.5, 1: the same
// with tanh around the first term) on `n` elements of `carry`, in place.
__attribute__((visibility("default"))) void control_flow_bench_hand_loop(int kind, double* carry, std::size_t n,
                                                                         std::size_t steps) {
  for (std::size_t step = 0; step < steps; ++step) {
    if (kind == 0) {
      for (std::size_t k = 0; k < n; ++k) carry[k] = (carry[k] * 1.0001 + 0.5) - carry[k] * 0.5;
    } else {
      for (std::size_t k = 0; k < n; ++k) carry[k] = std::tanh(carry[k] * 1.0001 + 0.5) - carry[k] * 0.5;
    }
  }
}

// The least time in nanoseconds of `std::tanh` over `n` values spread over [-2, 2], of
// `rounds` passes: the exact C library tanh that the evaluator's kernels reproduce, for the
// benchmarks that report it beside their totals.
__attribute__((visibility("default"))) double control_flow_bench_tanh_ns(std::size_t n, int rounds) {
  std::vector<double> values(n), out(n);
  for (std::size_t k = 0; k < n; ++k) values[k] = -2.0 + 4.0 * static_cast<double>(k) / static_cast<double>(n);
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < n; ++k) out[k] = std::tanh(values[k]);
    const auto stop = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(out.data()) : "memory");
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count());
  }
  return best;
}

}  // extern "C"
