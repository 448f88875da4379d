// The host side of a node-by-node CUDA run: what the device interpreter does per node
// (tables, slots, the pool, kernel lookups, argument lists, launch sizing, releases)
// around launches that cost nothing, for plans of about 100 and 10,000 nodes. Goal: under
// 2 microseconds per node, and linear in the node count.
//
// The plans repeat one block over a [16, 16] value: a fused region tanh(v * w + b), a
// transpose and a cumulative sum, every fifth block also a reshape to 256 elements, a
// cumulative sum there and a reshape back; the output is the sum of the last value. They run over the
// emulated device with its programs stubbed (no NVRTC, no host compile, every launch counted and skipped), so
// only the host side is timed; the emulated driver's own calls (kernel lookup, launch, copies) are in the
// figures in place of a real driver's. Before anything is timed, the 100-node plan runs on the full emulation
// against the CPU evaluator, and for both sizes the stubbed run launches exactly the kernels a full run
// launches (the regions, the node kernels and the sum).
//
// The process pins itself to one core; figures are per node, the minimum and median of
// nine runs after two warm-up runs. Run from the repository root:
//   cmake --build build/release --target cuda_interpreter_bench &&
//   ./build/release/bench/cuda_interpreter_bench
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace {

using namespace morvex;
using cuda::emulation::EmulatedBinding;
using cuda::emulation::EmulationOptions;

constexpr int kRuns = 9;

struct Chain {
  TensorExecutionPlan plan;
  std::size_t launches = 0;  // kernels a run launches
};

// Blocks of tanh(v * w + b), transpose and cumsum (every fifth block also a flat cumsum
// between two reshapes) until the plan has at least `count` nodes.
Chain chain_plan(std::size_t count) {
  TensorIr g;
  const NodeId x = g.input_typed("x", {16, 16}, TensorDType::F32).value();
  const NodeId w = g.input_typed("w", {16, 16}, TensorDType::F32).value();
  const NodeId b = g.input_typed("b", {16}, TensorDType::F32).value();
  NodeId v = x;
  std::size_t blocks = 0;
  std::size_t launches = 1;  // the sum, over 256 elements: one stage
  while (g.node_count() + 2 < count) {
    v = g.tanh(g.add(g.mul(v, w).value(), b).value()).value();
    v = g.cumsum(g.transpose(v, std::nullopt).value(), 1, false).value();
    launches += 3;  // the region, the transpose, the cumsum
    if (++blocks % 5 == 0) {
      v = g.reshape(g.cumsum(g.reshape(v, {256}).value(), 0, true).value(), {16, 16}).value();
      launches += 1;
    }
  }
  return Chain{compile_cpu(g, g.sum(v).value()).value(), launches};
}

TensorInputs inputs_of() {
  std::vector<double> x(256), w(256), b(16);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(static_cast<double>(i));
    w[i] = 0.25 * std::cos(static_cast<double>(i));
  }
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.125 * static_cast<double>(i % 3);
  const auto tensor = [](Shape shape, const std::vector<double>& values) {
    return DynamicTensor::from_storage(std::move(shape),
                                       HostTensorStorage::from_f64(values, TensorDType::F32))
        .value();
  };
  return {{"x", tensor({16, 16}, x)}, {"w", tensor({16, 16}, w)}, {"b", tensor({16}, b)}};
}

std::size_t kernel_launches(const EmulatedBinding& binding) {
  std::size_t launches = 0;
  for (const auto& [name, count] : binding.counters().launches) launches += count;
  return launches;
}

// The full emulation's run against the CPU evaluator, and its launches.
bool agrees(const Chain& chain, const TensorInputs& in, std::size_t& launches) {
  auto binding = std::make_shared<EmulatedBinding>();
  Result<cuda::backend::ExecutionPlan<float>> compiled =
      cuda::backend::compile_in_context<float>(cuda::backend::Backend{0, binding}, chain.plan, nullptr);
  if (!compiled) return false;
  binding->reset_counters();
  const Result<DynamicTensor> device = execute(*compiled, in);
  launches = kernel_launches(*binding);
  if (!device) return false;
  const double cpu = execute_cpu(chain.plan, in).value().storage.to_vec()[0];
  const double got = device->storage.to_vec()[0];
  return std::abs(got - cpu) <= 1e-4 * std::max(1.0, std::abs(cpu));
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  auto stubbed = std::make_shared<EmulatedBinding>(EmulationOptions{.stub_programs = true});
  if (Result<void> nvrtc = stubbed->ensure_nvrtc_available(); !nvrtc) {
    std::printf("NVRTC is not available here: %s\n", nvrtc.error().c_str());
    return 0;
  }
  std::printf(
      "one node-by-node run over the emulated device with stubbed kernels, float32, pinned to core %d\n",
      core);
  protocol::print_load();
  std::printf("%7s %9s | %-23s | %10s\n", "nodes", "launches", "us per node min / med", "med / 2us");
  const TensorInputs in = inputs_of();
  double first_median = 0;
  for (const std::size_t nodes : {100u, 10000u}) {
    const Chain chain = chain_plan(nodes);
    if (nodes == 100) {
      std::size_t launches = 0;
      if (!agrees(chain, in, launches) || launches != chain.launches) {
        std::printf("the 100-node plan does not agree with the CPU evaluator on the full emulation\n");
        return 1;
      }
    }
    Result<cuda::backend::ExecutionPlan<float>> compiled =
        cuda::backend::compile_in_context<float>(cuda::backend::Backend{0, stubbed}, chain.plan, nullptr);
    if (!compiled) {
      std::printf("compilation failed: %s\n", compiled.error().c_str());
      return 1;
    }
    for (int warm = 0; warm < 2; ++warm) {
      stubbed->reset_counters();
      if (!execute(*compiled, in) || kernel_launches(*stubbed) != chain.launches) {
        std::printf("%zu nodes: the stubbed run does not launch the plan's kernels\n", nodes);
        return 1;
      }
    }
    std::vector<double> per_node;
    for (int run = 0; run < kRuns; ++run) {
      const double seconds = protocol::seconds([&] { (void)execute(*compiled, in); });
      per_node.push_back(seconds * 1e6 / static_cast<double>(chain.plan.nodes->size()));
    }
    const protocol::Timing measured = protocol::timing(per_node);
    if (nodes == 100) first_median = measured.median;
    std::printf("%7zu %9zu | %9.3f / %9.3f     | %9.2fx\n", chain.plan.nodes->size(), chain.launches,
                measured.min, measured.median, measured.median / 2.0);
    if (nodes != 100)
      std::printf("per-node median at this size / at 100 nodes: %.2f\n", measured.median / first_median);
  }
  return 0;
}
