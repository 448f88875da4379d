// Compile latency of a CUDA plan over the emulated device, split into its parts: the
// program text, NVRTC, the module load, and the rest (the plan checks, the library probes,
// the context, the library handles and the pool budget), for element-wise plans of about
// 10, 100 and 1,000 nodes. Such a plan gets the whole-plan kernel and one fusion-region
// kernel of the same chain, so NVRTC compiles the expression twice.
//
// Ours: `cuda::backend::compile_in_context<float>` as the facade calls it. NVRTC and the load are timed
// inside the emulated binding; the text is timed on its own, generated as the compilation
// generates it; the rest is what remains of the whole. NVRTC is the reference: text and
// the rest are printed as fractions of it (goal: under 5% each). The emulated load
// compiles the program as host code once per text; every timed run finds it in the cache
// (filled by the warm-up), so the load column is the emulation's cache hit and dlopen, not
// a driver's JIT. Before anything is timed each plan is run on the emulated device and
// checked against the CPU evaluator.
//
// The process pins itself to one core; figures are the minimum and median of five runs
// after a warm-up. Run from the repository root:
//   cmake --build build/release --target cuda_compile_bench && ./build/release/bench/cuda_compile_bench
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/text/fusion_regions.hpp"
#include "cuda/text/preamble.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace {

using namespace morvex;

constexpr int kRuns = 5;

// A chain of about `count` nodes: products with y, sums with constants (each its own, so
// the plan compiler merges none) and tanh in turn.
TensorExecutionPlan chain_plan(std::size_t count) {
  TensorIr g;
  const NodeId x = g.input_typed("x", {1000}, TensorDType::F32).value();
  const NodeId y = g.input_typed("y", {1000}, TensorDType::F32).value();
  NodeId last = x;
  for (std::size_t step = 0;; ++step) {
    switch (step % 3) {
      case 0: last = g.mul(last, y).value(); break;
      case 1: last = g.add(last, g.scalar_constant(0.25 + 1e-3 * static_cast<double>(step))).value(); break;
      default: last = g.tanh(last).value(); break;
    }
    // The plan compiler folds and merges: count the plan's nodes, not the graph's.
    if (g.node_count() >= count) {
      TensorExecutionPlan plan = compile_cpu(g, last).value();
      if (plan.nodes->size() >= count) return plan;
    }
  }
}

// The text the compilation builds for such a plan.
std::string program_text(const TensorExecutionPlan& plan) {
  std::string text = cuda::text::fused_elementwise_source(plan).value();
  text += cuda::text::optimizer_source();
  for (const cuda::text::TensorFusionRegion& region : cuda::text::fusion_regions(plan))
    text += cuda::text::fusion_region_source(plan, region).value();
  return text;
}

TensorInputs inputs_of() {
  std::vector<double> x(1000), y(1000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = std::sin(static_cast<double>(i));
    y[i] = 0.5 + 0.25 * std::cos(static_cast<double>(i));
  }
  return {{"x", DynamicTensor::from_storage({1000}, HostTensorStorage::from_f64(x, TensorDType::F32)).value()},
          {"y", DynamicTensor::from_storage({1000}, HostTensorStorage::from_f64(y, TensorDType::F32)).value()}};
}

// The device's output within a few float32 ulp of the CPU's.
bool agrees(const cuda::backend::ExecutionPlan<float>& compiled, const TensorInputs& in) {
  const std::vector<double> cpu = execute_cpu(compiled.plan, in).value().storage.to_vec();
  const Result<DynamicTensor> device = execute(compiled, in);
  if (!device) return false;
  const std::vector<double> got = device->storage.to_vec();
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    if (std::abs(got[i] - cpu[i]) > 1e-5 * std::max(1.0, std::abs(cpu[i]))) return false;
  }
  return true;
}

struct Sample {
  double total, nvrtc, load, text;
};

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  auto binding = std::make_shared<cuda::emulation::EmulatedBinding>();
  if (Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("NVRTC is not available here: %s\n", nvrtc.error().c_str());
    return 0;
  }
  std::printf("compile(\"cuda\") over the emulated device, float32, pinned to core %d\n", core);
  protocol::print_load();
  std::printf("%6s %7s | %-19s | %-19s | %-19s | %-19s | %-19s | %8s %8s\n", "nodes", "text", "total s min / med",
              "NVRTC s min / med", "load s min / med", "text s min / med", "rest s min / med", "text/NV",
              "rest/NV");
  const cuda::backend::Backend backend{0, binding};
  const TensorInputs in = inputs_of();
  for (const std::size_t nodes : {10u, 100u, 1000u}) {
    const TensorExecutionPlan plan = chain_plan(nodes);
    // Warm-up, which also fills the emulation's cache of host programs, and the check.
    Result<cuda::backend::ExecutionPlan<float>> warm =
        cuda::backend::compile_in_context<float>(backend, plan, nullptr);
    if (!warm || !warm->fused_elementwise || !agrees(*warm, in)) {
      std::printf("%zu nodes: the compiled plan does not agree with the CPU evaluator%s%s\n", nodes,
                  warm ? "" : ": ", warm ? "" : warm.error().c_str());
      return 1;
    }
    warm = fail("dropped");
    std::vector<Sample> samples;
    std::size_t text_bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
      binding->reset_counters();
      Result<cuda::backend::ExecutionPlan<float>> compiled = fail("not yet");
      const double total = protocol::seconds(
          [&] { compiled = cuda::backend::compile_in_context<float>(backend, plan, nullptr); });
      const cuda::emulation::EmulationCounters counters = binding->counters();
      const double text = protocol::seconds([&] { text_bytes = program_text(plan).size(); });
      samples.push_back({total, counters.compile_nanoseconds * 1e-9, counters.load_nanoseconds * 1e-9, text});
    }
    std::vector<double> total, nvrtc, load, text, rest, text_share, rest_share;
    for (const Sample& sample : samples) {
      total.push_back(sample.total);
      nvrtc.push_back(sample.nvrtc);
      load.push_back(sample.load);
      text.push_back(sample.text);
      rest.push_back(sample.total - sample.nvrtc - sample.load - sample.text);
      text_share.push_back(sample.text / sample.nvrtc);
      rest_share.push_back((sample.total - sample.nvrtc - sample.load - sample.text) / sample.nvrtc);
    }
    const auto cell = [](std::vector<double> v) {
      const protocol::Timing spread = protocol::timing(std::move(v));
      char text[64];
      std::snprintf(text, sizeof(text), "%.5f / %.5f", spread.min, spread.median);
      return std::string(text);
    };
    std::printf("%6zu %6zuK | %-19s | %-19s | %-19s | %-19s | %-19s | %7.3f%% %7.3f%%\n", plan.nodes->size(),
                text_bytes / 1024, cell(total).c_str(), cell(nvrtc).c_str(), cell(load).c_str(), cell(text).c_str(),
                cell(rest).c_str(), 100 * protocol::timing(text_share).median,
                100 * protocol::timing(rest_share).median);
  }
  std::printf("(text/NV and rest/NV: medians of the per-run fractions)\n");
  return 0;
}
