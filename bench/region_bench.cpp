// Per-iteration cost of a counted loop run on the CPU.
//
// A Fori plan whose body is one scalar float64 add (carry + 1) runs for 100,000
// iterations through the loop run of the evaluator (`evaluate` of a
// `TensorForiExecutionPlan`: per iteration the inputs map, the index value and one
// `execute_cpu` of the body); the reference is a hand-written C++ loop doing the same
// adds on one double. Both results must be equal bit for bit before anything is timed.
// After a warm-up, each side runs in 7 interleaved rounds; the minimum and the median per
// iteration are printed, with the ratio ours / hand loop of each.
//
// No packages beyond the build itself. Run from the repository root, pinned to one core:
//   cmake --build build/release --target region_bench && taskset -c 2 ./build/release/bench/region_bench
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tensor_ir/eval/region_loops.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIterations = 100000;
constexpr int kRounds = 7;

double hand_loop(double carry, const volatile double* one) {
  const double step = *one;
  for (std::size_t i = 0; i < kIterations; ++i) carry = carry + step;
  return carry;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

int main() {
  TensorIr body;
  const NodeId carry = *body.input_typed("c", {}, morvex::TensorDType::F64);
  const NodeId next = *body.add(carry, body.scalar_constant(1.0));
  auto compiled = morvex::compile_region(body, next);
  if (!compiled) {
    std::fprintf(stderr, "compile failed: %s\n", compiled.error().c_str());
    return 1;
  }
  const auto plan = morvex::TensorForiExecutionPlan::make(0, kIterations, std::move(*compiled), "c", "i");
  if (!plan) {
    std::fprintf(stderr, "plan failed: %s\n", plan.error().c_str());
    return 1;
  }
  const DynamicTensor start = *DynamicTensor::make({}, {0.25});
  const morvex::TensorInputs externals;
  static volatile double one = 1.0;

  const auto run_ours = [&] { return morvex::evaluate(*plan, start, externals); };
  const auto ours = run_ours();
  if (!ours) {
    std::fprintf(stderr, "loop failed: %s\n", ours.error().c_str());
    return 1;
  }
  const double reference = hand_loop(0.25, &one);
  if (!same_bits(ours->storage.at(0), reference)) {
    std::fprintf(stderr, "results differ: %.17g vs %.17g\n", ours->storage.at(0), reference);
    return 1;
  }

  std::vector<double> ours_times, loop_times;
  volatile double sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    ours_times.push_back(seconds([&] { sink = run_ours()->storage.at(0); }) / kIterations);
    loop_times.push_back(seconds([&] { sink = hand_loop(0.25, &one); }) / kIterations);
  }
  (void)sink;
  const double ours_min = *std::min_element(ours_times.begin(), ours_times.end());
  const double loop_min = *std::min_element(loop_times.begin(), loop_times.end());
  const double ours_median = median(ours_times), loop_median = median(loop_times);
  std::printf("region_bench: fori loop of %zu iterations, body one scalar float64 add (%zu plan nodes)\n",
              kIterations, plan->body.plan.nodes->size());
  std::printf("  fori evaluate  min %8.1f ns/iteration   median %8.1f\n", ours_min * 1e9, ours_median * 1e9);
  std::printf("  hand loop      min %8.2f ns/iteration   median %8.2f\n", loop_min * 1e9, loop_median * 1e9);
  std::printf("  ratio ours / hand loop: min %.0f, median %.0f\n", ours_min / loop_min,
              ours_median / loop_median);
  return 0;
}
