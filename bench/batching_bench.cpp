// Time of the batching transform itself as the program grows.
//
// The program is a chain of N element-wise nodes over two float64 inputs x and w of 8
// elements, repeating v = tanh(sin(v * w) + x), so every step reads the mapped x and the
// unmapped w. For N = 10^3, 10^4 and 10^5, `batching::inline_batched` splices the chain
// into a fresh target graph with x mapped over a batch of 16 and w shared; the benchmark
// prints the node counts and the time per callee node (minimum and median of 7 rounds
// after a warm-up). Linear behaviour shows as a per-node time that does not grow with N;
// the last line gives the median per-node time at 10^5 over that at 10^3 (goal: within 2).
//
// Before timing, the batched program of the smallest chain is evaluated on stacked inputs
// and checked, member by member and bit for bit, against the chain evaluated on each
// member's inputs; every round must append the same number of nodes. No reference library:
// the property measured is the transform's own scaling.
//
// The benchmark pins itself to one core of its affinity. Run from the repository root:
//   cmake --build build/release --target batching_bench && ./build/release/bench/batching_bench
#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr std::size_t kWidth = 8;
constexpr std::size_t kBatch = 16;

struct Program {
  TensorIr graph;
  NodeId output = 0;
};

// About `nodes` nodes: two inputs and four per step.
Program chain(std::size_t nodes) {
  Program p;
  const NodeId x = *p.graph.input_typed("x", {kWidth}, morvex::TensorDType::F64);
  const NodeId w = *p.graph.input_typed("w", {kWidth}, morvex::TensorDType::F64);
  NodeId v = x;
  for (std::size_t step = 0; step < (nodes - 2) / 4; ++step) {
    v = *p.graph.tanh(*p.graph.add(*p.graph.sin(*p.graph.mul(v, w)), x));
  }
  p.output = v;
  return p;
}

struct Batched {
  TensorIr target;
  NodeId output = 0;
};

morvex::Result<Batched, morvex::batching::BatchingError> batch(const Program& p) {
  Batched b;
  const NodeId x = *b.target.input_typed("xs", {kBatch, kWidth}, morvex::TensorDType::F64);
  const NodeId w = *b.target.input_typed("w", {kWidth}, morvex::TensorDType::F64);
  const morvex::batching::BatchedBindings bindings{{"x", {x, true}}, {"w", {w, false}}};
  const std::vector<NodeId> outputs{p.output};
  b.output =
      MORVEX_TRY(morvex::batching::inline_batched(b.target, p.graph, bindings, kBatch, outputs))[0].node;
  return b;
}

double x_value(std::size_t member, std::size_t i) {
  return 0.1 * static_cast<double>(i) - 0.3 + 0.01 * static_cast<double>(member);
}
double w_value(std::size_t i) { return 0.9 - 0.05 * static_cast<double>(i); }

// The batched program of `p` against the program run per member, bit for bit.
bool batched_values_check(const Program& p) {
  auto batched = batch(p);
  if (!batched) return false;
  std::vector<double> xs, w;
  for (std::size_t m = 0; m < kBatch; ++m) {
    for (std::size_t i = 0; i < kWidth; ++i) xs.push_back(x_value(m, i));
  }
  for (std::size_t i = 0; i < kWidth; ++i) w.push_back(w_value(i));
  const morvex::TensorInputs stacked{{"xs", *DynamicTensor::make({kBatch, kWidth}, xs)},
                                     {"w", *DynamicTensor::make({kWidth}, w)}};
  const auto all = morvex::evaluate(batched->target, batched->output, stacked);
  if (!all) return false;
  for (std::size_t m = 0; m < kBatch; ++m) {
    const std::vector<double> x(xs.begin() + m * kWidth, xs.begin() + (m + 1) * kWidth);
    const morvex::TensorInputs member{{"x", *DynamicTensor::make({kWidth}, x)},
                                      {"w", *DynamicTensor::make({kWidth}, w)}};
    const auto one = morvex::evaluate(p.graph, p.output, member);
    if (!one) return false;
    for (std::size_t i = 0; i < kWidth; ++i) {
      if (std::bit_cast<std::uint64_t>(all->storage.at(m * kWidth + i)) !=
          std::bit_cast<std::uint64_t>(one->storage.at(i)))
        return false;
    }
  }
  std::printf("batched chain of %zu nodes equals %zu member runs bit for bit\n", p.graph.node_count(),
              kBatch);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pins the process to the highest core of its affinity.
bool pin_to_one_core() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  int last = -1;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) last = core;
  }
  if (last < 0) return false;
  CPU_ZERO(&set);
  CPU_SET(last, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) return false;
  std::printf("pinned to core %d\n", last);
  return true;
}

}  // namespace

int main() {
  if (!pin_to_one_core()) {
    std::fprintf(stderr, "cannot pin the benchmark to one core; not running unpinned\n");
    return 1;
  }
  if (!batched_values_check(chain(1000))) {
    std::fprintf(stderr, "the batched program does not match the per-member runs\n");
    return 1;
  }
  std::printf("%8s %10s %14s %14s %16s\n", "N", "nodes", "appended", "min ns/node", "median ns/node");
  double first_per_node = 0.0;
  double last_per_node = 0.0;
  for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    const Program p = chain(n);
    std::size_t appended = 0;
    std::vector<double> seconds;
    for (int round = -1; round < kRounds; ++round) {
      const auto start = Clock::now();
      auto batched = batch(p);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (!batched) {
        std::fprintf(stderr, "batching failed: %s\n", morvex::batching::error_text(batched.error()).c_str());
        return 1;
      }
      if (round < 0) {
        appended = batched->target.node_count();  // the warm-up fixes the expected size
        continue;
      }
      if (batched->target.node_count() != appended) {
        std::fprintf(stderr, "rounds appended different numbers of nodes\n");
        return 1;
      }
      seconds.push_back(elapsed);
    }
    const double nodes = static_cast<double>(p.graph.node_count());
    const double min_ns = *std::min_element(seconds.begin(), seconds.end()) * 1e9 / nodes;
    const double median_ns = median(seconds) * 1e9 / nodes;
    std::printf("%8zu %10zu %14zu %14.1f %16.1f\n", n, p.graph.node_count(), appended, min_ns, median_ns);
    if (n == 1000) first_per_node = median_ns;
    last_per_node = median_ns;
  }
  std::printf("median ns per node at 10^5 / at 10^3: %.2f (goal: at most 2)\n",
              last_per_node / first_per_node);
  return 0;
}
