// Per-iteration cost of counted loops run on the CPU.
//
// 1. Loop run: a Fori plan whose body is one scalar float64 add (carry + 1) runs for
//    100,000 iterations through the loop run of the evaluator (`evaluate` of a
//    `TensorForiExecutionPlan`: per iteration the inputs map, the index value and one
//    `execute_cpu` of the body); the reference is a hand-written C++ loop doing the same
//    adds on one double.
// 2. Region node: a graph whose output is a Fori node over a float64 carry of 16
//    elements, with a body of five element-wise operations ((c * w + 0.25) * 0.5 -
//    c * 0.125, w a captured vector), run for 2,000 iterations through `execute_cpu` of
//    the graph's plan; the references are the same computation unrolled into one
//    straight-line graph of 10,000 operations (also through `execute_cpu`) and a
//    hand-written loop over 16 doubles.
// All results must be equal bit for bit before anything is timed. After a warm-up, each
// side runs in 7 interleaved rounds; the minimum and the median per iteration are
// printed, with the ratios ours / reference of each. (That the loop's memory does not
// grow with the trip count is held by the evaluator's memory tests.)
//
// No packages beyond the build itself; the process pins itself to one core
// (bench_protocol.hpp). Run from the repository root:
//   cmake --build build/release --target region_bench && ./build/release/bench/region_bench
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/region_loops.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;

constexpr std::size_t kIterations = 100000;
constexpr int kRounds = 7;

double hand_loop(double carry, const volatile double* one) {
  const double step = *one;
  for (std::size_t i = 0; i < kIterations; ++i) carry = carry + step;
  return carry;
}

using protocol::seconds;
using protocol::timing;
using protocol::Timing;

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

int scalar_loop() {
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
  const Timing mine = timing(ours_times), loop = timing(loop_times);
  std::printf("region_bench: fori loop of %zu iterations, body one scalar float64 add (%zu plan nodes)\n",
              kIterations, plan->body.plan.nodes->size());
  std::printf("  fori evaluate  min %8.1f ns/iteration   median %8.1f\n", mine.min * 1e9, mine.median * 1e9);
  std::printf("  hand loop      min %8.2f ns/iteration   median %8.2f\n", loop.min * 1e9, loop.median * 1e9);
  std::printf("  ratio ours / hand loop: min %.0f, median %.0f\n", mine.min / loop.min,
              mine.median / loop.median);
  return 0;
}

// ---- a Fori node through execute_cpu ---------------------------------------------------

constexpr std::size_t kWidth = 16;
constexpr std::size_t kNodeIterations = 2000;

// (c * w + 0.25) * 0.5 - c * 0.125 in `g`.
NodeId body_step(TensorIr& g, NodeId c, NodeId w) {
  const NodeId scaled = *g.mul(*g.add(*g.mul(c, w), g.scalar_constant(0.25)), g.scalar_constant(0.5));
  return *g.sub(scaled, *g.mul(c, g.scalar_constant(0.125)));
}

void hand_steps(std::vector<double>& c, const std::vector<double>& w) {
  for (std::size_t i = 0; i < kNodeIterations; ++i) {
    for (std::size_t k = 0; k < kWidth; ++k) {
      const double x = c[k];
      const double scaled = (x * w[k] + 0.25) * 0.5;
      c[k] = scaled - x * 0.125;
    }
  }
}

bool same_values(const DynamicTensor& a, const std::vector<double>& b) {
  const std::vector<double> values = a.storage.to_vec();
  if (values.size() != b.size()) return false;
  for (std::size_t k = 0; k < b.size(); ++k) {
    if (!same_bits(values[k], b[k])) return false;
  }
  return true;
}

int region_node_loop() {
  std::vector<double> start(kWidth), weights(kWidth);
  for (std::size_t k = 0; k < kWidth; ++k) {
    start[k] = 0.1 * static_cast<double>(k) - 0.7;
    weights[k] = 0.5 + 0.03125 * static_cast<double>(k);
  }
  morvex::TensorInputs inputs;
  inputs.insert_or_assign("x", *DynamicTensor::make({kWidth}, start));
  inputs.insert_or_assign("w", *DynamicTensor::make({kWidth}, weights));

  // The graph with one Fori node.
  TensorIr body;
  const NodeId body_out = body_step(body, *body.input_typed("c", {kWidth}, morvex::TensorDType::F64),
                                    *body.input_typed("w", {kWidth}, morvex::TensorDType::F64));
  auto loop_plan = morvex::TensorForiExecutionPlan::make(0, kNodeIterations,
                                                         *morvex::compile_region(body, body_out), "c", "i");
  if (!loop_plan) {
    std::fprintf(stderr, "plan failed: %s\n", loop_plan.error().c_str());
    return 1;
  }
  TensorIr looped;
  const NodeId x = *looped.input_typed("x", {kWidth}, morvex::TensorDType::F64);
  const NodeId w = *looped.input_typed("w", {kWidth}, morvex::TensorDType::F64);
  const auto loop = morvex::regions::fori(looped, x, std::move(*loop_plan), {{"w", w}});
  if (!loop) {
    std::fprintf(stderr, "fori failed: %s\n", loop.error().c_str());
    return 1;
  }
  const auto looped_plan = morvex::compile_cpu(looped, *loop);

  // The same steps written out.
  TensorIr unrolled;
  NodeId carry = *unrolled.input_typed("x", {kWidth}, morvex::TensorDType::F64);
  const NodeId uw = *unrolled.input_typed("w", {kWidth}, morvex::TensorDType::F64);
  for (std::size_t i = 0; i < kNodeIterations; ++i) carry = body_step(unrolled, carry, uw);
  const auto unrolled_plan = morvex::compile_cpu(unrolled, carry);
  if (!looped_plan || !unrolled_plan) {
    std::fprintf(stderr, "compile failed\n");
    return 1;
  }

  const auto run_loop = [&] { return morvex::execute_cpu(*looped_plan, inputs); };
  const auto run_unrolled = [&] { return morvex::execute_cpu(*unrolled_plan, inputs); };
  std::vector<double> reference = start;
  hand_steps(reference, weights);
  const auto ours = run_loop();
  const auto straight = run_unrolled();
  if (!ours || !straight) {
    std::fprintf(stderr, "evaluation failed: %s\n", (ours ? straight.error() : ours.error()).c_str());
    return 1;
  }
  if (!same_values(*ours, reference) || !same_values(*straight, reference)) {
    std::fprintf(stderr, "results differ from the hand-written loop\n");
    return 1;
  }

  std::vector<double> loop_times, unrolled_times, hand_times;
  volatile double sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    loop_times.push_back(seconds([&] { sink = run_loop()->storage.at(0); }) / kNodeIterations);
    unrolled_times.push_back(seconds([&] { sink = run_unrolled()->storage.at(0); }) / kNodeIterations);
    hand_times.push_back(seconds([&] {
                           std::vector<double> c = start;
                           hand_steps(c, weights);
                           sink = c[0];
                         }) /
                         kNodeIterations);
  }
  (void)sink;
  const Timing fori = timing(loop_times), straight_line = timing(unrolled_times), hand = timing(hand_times);
  std::printf(
      "region_bench: Fori node through execute_cpu, %zu iterations over %zu float64 elements, body of 5 "
      "element-wise operations (unrolled plan: %zu nodes)\n",
      kNodeIterations, kWidth, unrolled_plan->nodes->size());
  std::printf("  fori node       min %8.1f ns/iteration   median %8.1f\n", fori.min * 1e9, fori.median * 1e9);
  std::printf("  unrolled graph  min %8.1f ns/iteration   median %8.1f\n", straight_line.min * 1e9,
              straight_line.median * 1e9);
  std::printf("  hand loop       min %8.2f ns/iteration   median %8.2f\n", hand.min * 1e9, hand.median * 1e9);
  std::printf("  ratio fori node / unrolled graph: min %.2f, median %.2f\n", fori.min / straight_line.min,
              fori.median / straight_line.median);
  std::printf("  ratio fori node / hand loop: min %.0f, median %.0f\n", fori.min / hand.min,
              fori.median / hand.median);
  return 0;
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  std::printf("region_bench: core %d, ", core);
  protocol::print_load();
  if (const int status = scalar_loop(); status != 0) return status;
  return region_node_loop();
}
