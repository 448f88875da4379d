// Build time and size of reverse-mode derivative graphs as the program grows.
//
// The program is a chain of N element-wise nodes over two float64 inputs x and w of 8
// elements, repeating v = tanh(sin(v * w) + x) and summed at the end, so both inputs feed
// every step and their cotangents accumulate N/4 contributions each. For N = 10^3, 10^4 and
// 10^5 `autodiff::symbolic_vjp` builds the derivative graph; the benchmark prints the node
// count of the source and of the derivative graph and the build time per source node
// (minimum and median of 7 rounds after a warm-up). Linear behaviour shows as a constant
// node ratio and a per-node time that does not grow with N; the last line gives the
// per-node time at 10^5 over that at 10^3.
//
// Before timing, the gradient of the smallest program is checked against float64 central
// differences, and every round must build a graph of the same node count. No reference
// library: the property measured is the transform's own scaling.
//
// The process pins itself to one core (bench_protocol.hpp). Run from the repository root:
//   cmake --build build/release --target vjp_bench && ./build/release/bench/vjp_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::size_t kWidth = 8;

struct Program {
  TensorIr graph;
  NodeId output = 0;
};

// About `nodes` nodes: two inputs, four per step, and the final sum.
Program chain(std::size_t nodes) {
  Program p;
  const NodeId x = *p.graph.input_typed("x", {kWidth}, morvex::TensorDType::F64);
  const NodeId w = *p.graph.input_typed("w", {kWidth}, morvex::TensorDType::F64);
  NodeId v = x;
  for (std::size_t step = 0; step < (nodes - 3) / 4; ++step) {
    const NodeId scaled = *p.graph.mul(v, w);
    const NodeId wave = *p.graph.sin(scaled);
    const NodeId shifted = *p.graph.add(wave, x);
    v = *p.graph.tanh(shifted);
  }
  p.output = *p.graph.sum(v);
  return p;
}

morvex::TensorInputs values(double x_shift) {
  std::vector<double> x(kWidth), w(kWidth);
  for (std::size_t i = 0; i < kWidth; ++i) {
    x[i] = 0.1 * static_cast<double>(i) - 0.3 + x_shift * (i == 3 ? 1.0 : 0.0);
    w[i] = 0.9 - 0.05 * static_cast<double>(i);
  }
  return {{"x", *DynamicTensor::make({kWidth}, x)}, {"w", *DynamicTensor::make({kWidth}, w)}};
}

// The gradient with respect to x[3] against a central difference.
bool gradient_checks(const Program& p) {
  auto vjp = morvex::autodiff::symbolic_vjp(p.graph, p.output, "ct");
  if (!vjp) return false;
  const auto plan = morvex::compile_cpu(vjp->graph, vjp->gradients.at("x"));
  const auto forward = morvex::compile_cpu(p.graph, p.output);
  if (!plan || !forward) return false;
  morvex::TensorInputs inputs = values(0.0);
  inputs.insert_or_assign("ct", *DynamicTensor::make({}, {1.0}));
  const auto gradient = morvex::execute_cpu(*plan, inputs);
  const double h = 1e-6;
  const auto above = morvex::execute_cpu(*forward, values(h));
  const auto below = morvex::execute_cpu(*forward, values(-h));
  if (!gradient || !above || !below) return false;
  const double difference = (above->storage.at(0) - below->storage.at(0)) / (2 * h);
  const double got = gradient->storage.at(3);
  std::printf("gradient check at N = %zu: %.12f against the central difference %.12f\n", p.graph.node_count(), got,
              difference);
  return std::fabs(got - difference) <= 1e-6 * (1.0 + std::fabs(difference));
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  std::printf("vjp_bench: core %d, ", core);
  protocol::print_load();
  if (!gradient_checks(chain(1000))) {
    std::fprintf(stderr, "the derivative graph does not match the central difference\n");
    return 1;
  }
  std::printf("%8s %10s %12s %7s %14s %14s\n", "N", "nodes", "vjp nodes", "ratio", "min ns/node", "median ns/node");
  double first_per_node = 0.0;
  double last_per_node = 0.0;
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    const Program p = chain(n);
    std::size_t built_nodes = 0;
    std::vector<double> seconds;
    for (int round = -1; round < kRounds; ++round) {
      const auto start = Clock::now();
      auto vjp = morvex::autodiff::symbolic_vjp(p.graph, p.output, "ct");
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (!vjp) {
        std::fprintf(stderr, "symbolic_vjp failed: %s\n", vjp.error().c_str());
        return 1;
      }
      if (round < 0) {
        built_nodes = vjp->graph.node_count();  // the warm-up fixes the expected size
        continue;
      }
      if (vjp->graph.node_count() != built_nodes) {
        std::fprintf(stderr, "rounds built graphs of different sizes\n");
        return 1;
      }
      seconds.push_back(elapsed);
    }
    const double nodes = static_cast<double>(p.graph.node_count());
    const protocol::Timing per_round = protocol::timing(seconds);
    const double min_per_node = per_round.min / nodes * 1e9;
    const double median_per_node = per_round.median / nodes * 1e9;
    if (first_per_node == 0.0) first_per_node = median_per_node;
    last_per_node = median_per_node;
    std::printf("%8zu %10zu %12zu %7.2f %14.1f %14.1f\n", n, p.graph.node_count(), built_nodes,
                static_cast<double>(built_nodes) / nodes, min_per_node, median_per_node);
  }
  std::printf("median time per node at 10^5 / at 10^3: %.2f\n", last_per_node / first_per_node);
  return 0;
}
