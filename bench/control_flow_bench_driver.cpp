// The hand-written reference loops of control_flow_bench.py, reached through ctypes: the
// two loop bodies of the benchmark over an array of doubles, written as a C++ programmer
// would, calling the same C library function (tanh) the evaluator calls. Compiled like the
// rest of the build (no contraction into fused multiply-adds, no fast math).
#include <cmath>
#include <cstddef>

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

}  // extern "C"
