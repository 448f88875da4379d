// Per-node overhead of the CPU evaluator's walk.
//
// A chain of 10,000 scalar float64 operations (add, multiply, subtract and divide by
// constants, in turn) is compiled into a plan and run through execute_cpu; the reference
// is a hand-written loop doing the same operations on one double. Both must produce the
// same bits before the ratio is printed. Each time is the fastest of several
// interleaved batches; the figure per node divides by the number of operations.
//
// No packages beyond the build itself. Run from the repository root:
//   cmake --build build/release --target eval_bench && ./build/release/bench/eval_bench
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tensor_ir/eval/evaluator.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 10000;
constexpr double kConstants[4] = {0.5, 1.0001, 0.25, 1.0002};

template <class Fn>
double fastest_per_call(int calls, int batches, Fn&& fn) {
  double best = 1e300;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int c = 0; c < calls; ++c) fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

double hand_loop(double x, const volatile double* constants) {
  const double c0 = constants[0], c1 = constants[1], c2 = constants[2], c3 = constants[3];
  double y = x;
  for (int k = 0; k < kOps; k += 4) {
    y = y + c0;
    y = y * c1;
    y = y - c2;
    y = y / c3;
  }
  return y;
}

}  // namespace

int main() {
  TensorIr graph;
  NodeId y = *graph.input_typed("x", {}, morvex::TensorDType::F64);
  NodeId constants[4];
  for (int k = 0; k < 4; ++k) constants[k] = graph.scalar_constant(kConstants[k]);
  for (int k = 0; k < kOps; ++k) {
    switch (k % 4) {
      case 0: y = *graph.add(y, constants[0]); break;
      case 1: y = *graph.mul(y, constants[1]); break;
      case 2: y = *graph.sub(y, constants[2]); break;
      case 3: y = *graph.div(y, constants[3]); break;
    }
  }
  const auto plan = compile_cpu(graph, y);
  if (!plan) {
    std::fprintf(stderr, "compile failed: %s\n", plan.error().c_str());
    return 1;
  }
  morvex::TensorInputs inputs;
  inputs.emplace("x", *DynamicTensor::make({}, {0.75}));

  static volatile double volatile_constants[4] = {kConstants[0], kConstants[1], kConstants[2], kConstants[3]};
  const auto ours = morvex::execute_cpu(*plan, inputs);
  if (!ours) {
    std::fprintf(stderr, "execute_cpu failed: %s\n", ours.error().c_str());
    return 1;
  }
  const double reference = hand_loop(0.75, volatile_constants);
  if (std::bit_cast<std::uint64_t>(ours->storage.at(0)) != std::bit_cast<std::uint64_t>(reference)) {
    std::fprintf(stderr, "results differ: %.17g vs %.17g\n", ours->storage.at(0), reference);
    return 1;
  }

  double ours_time = 1e300, loop_time = 1e300;
  volatile double sink = 0;
  for (int round = 0; round < 5; ++round) {
    ours_time = std::min(ours_time, fastest_per_call(20, 3, [&] { sink = morvex::execute_cpu(*plan, inputs)->storage.at(0); }));
    loop_time = std::min(loop_time, fastest_per_call(400, 3, [&] { sink = hand_loop(0.75, volatile_constants); }));
  }
  (void)sink;
  const std::size_t nodes = plan->nodes->size();
  std::printf("eval_bench: %d-op scalar chain, %zu plan nodes\n", kOps, nodes);
  std::printf("  execute_cpu  %8.1f ns per node\n", ours_time / kOps * 1e9);
  std::printf("  hand loop    %8.2f ns per op\n", loop_time / kOps * 1e9);
  std::printf("  ratio ours / hand loop: %.0f\n", ours_time / loop_time);
  return 0;
}
