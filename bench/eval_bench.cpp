// Per-node overhead of the CPU evaluator's walk.
//
// A chain of 10,000 scalar float64 operations (add, multiply, subtract and divide by
// constants, in turn) is compiled into a plan and run through execute_cpu; the reference
// is a hand-written loop doing the same operations on one double. Both must produce the
// same bits before anything is timed. The process pins itself to one core
// (bench_protocol.hpp); after a warm-up, each side runs 7 interleaved rounds, each round
// the mean over a batch of calls; the minimum and median per node (per operation for the
// loop) are printed with their ratios.
//
// No packages beyond the build itself. Run from the repository root:
//   cmake --build build/release --target eval_bench && ./build/release/bench/eval_bench
#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;

constexpr int kOps = 10000;
constexpr double kConstants[4] = {0.5, 1.0001, 0.25, 1.0002};

constexpr int kRounds = 7;

// Seconds per call of `fn`, the mean over a batch of `calls`.
template <class Fn>
double per_call(int calls, Fn&& fn) {
  return protocol::seconds([&] {
           for (int c = 0; c < calls; ++c) fn();
         }) /
         calls;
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
  const int core = protocol::pin_to_one_core();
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

  volatile double sink = 0;
  const auto ours_call = [&] { sink = morvex::execute_cpu(*plan, inputs)->storage.at(0); };
  const auto loop_call = [&] { sink = hand_loop(0.75, volatile_constants); };
  ours_call();
  loop_call();
  std::vector<double> ours_times, loop_times;
  for (int round = 0; round < kRounds; ++round) {
    ours_times.push_back(per_call(20, ours_call) / kOps);
    loop_times.push_back(per_call(400, loop_call) / kOps);
  }
  (void)sink;
  const protocol::Timing mine = protocol::timing(ours_times), loop = protocol::timing(loop_times);
  std::printf("eval_bench: %d-op scalar chain, %zu plan nodes, core %d; ", kOps, plan->nodes->size(), core);
  protocol::print_load();
  std::printf("  execute_cpu  %8.2f / %8.2f ns per node (min / median)\n", mine.min * 1e9, mine.median * 1e9);
  std::printf("  hand loop    %8.2f / %8.2f ns per op\n", loop.min * 1e9, loop.median * 1e9);
  std::printf("  ratio ours / hand loop: %.1f (min) %.1f (median)\n", mine.min / loop.min,
              mine.median / loop.median);
  return 0;
}
