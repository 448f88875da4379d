// Lowering and compile latency of a host-driven loop over the emulated device: a counted
// loop whose body holds about 50 nodes (matrix products, tanh, sums and constants), and its
// derivative nodes of every kind (forward mode, reverse mode, forward over reverse). For
// each node: the time of its host-driven lowering (the region programs derived from the
// body), then, per region program, the time of its compilation inside the parent's
// context split into the program text, NVRTC, the module load and the rest. NVRTC is the
// reference: lowering and text are printed as fractions of it. The emulated load compiles a
// program as host code once per text; every timed run finds it in the cache (filled by the
// warm-up), so the load column is the emulation's cache hit, not a driver's JIT.
//
// Before anything is timed every region program is compiled, run on the emulated device
// on the same inputs as the CPU evaluator, and the two outputs compared. The process pins
// itself to one core; figures are the minimum and median of five runs after a warm-up.
// Run from the repository root:
//   cmake --build build/release --target host_loop_compile_bench &&
//   ./build/release/bench/host_loop_compile_bench
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/lowering.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda/text/node_kernels.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/region_builders.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace {

using namespace morvex;

constexpr int kRuns = 5;
constexpr std::size_t kBodyNodes = 50;

// The body: about 50 nodes over the carry c [8, 8], W [8, 8] and the index i, in steps of
// c @ W, tanh, a constant added and a mean subtracted, each constant its own.
TensorExecutionPlan body_plan() {
  TensorIr g;
  const NodeId c = g.input_typed("c", {8, 8}, TensorDType::F32).value();
  const NodeId w = g.input_typed("W", {8, 8}, TensorDType::F32).value();
  const NodeId i = g.input_typed("i", {}, TensorDType::F32).value();
  NodeId last = g.add(c, g.mul(i, g.scalar_constant(0.01)).value()).value();
  for (std::size_t step = 0;; ++step) {
    switch (step % 4) {
      case 0: last = g.matmul(last, w).value(); break;
      case 1: last = g.tanh(last).value(); break;
      case 2: last = g.add(last, g.scalar_constant(0.1 + 1e-3 * static_cast<double>(step))).value(); break;
      default: last = g.sub(last, g.mul(g.mean(last).value(), g.scalar_constant(0.5)).value()).value(); break;
    }
    TensorExecutionPlan plan = compile_region(g, last).value();
    if (plan.nodes->size() >= kBodyNodes) return plan;
  }
}

// A loss through the loop, its gradients, the loss's tangent and the gradients' tangents:
// graphs holding a Fori, ForiJvp, ForiVjp and ForiVjpJvp node.
struct LoopGraphs {
  std::vector<std::pair<TensorIr, std::vector<NodeId>>> programs;
};
LoopGraphs loop_graphs() {
  TensorIr g;
  const NodeId x = g.input_typed("x", {8, 8}, TensorDType::F32).value();
  const NodeId w = g.input_typed("W", {8, 8}, TensorDType::F32).value();
  const TensorForiExecutionPlan loop = TensorForiExecutionPlan::make(0, 4, body_plan(), "c", "i").value();
  const NodeId loss = g.sum(regions::fori(g, x, loop, {{"W", w}}).value()).value();
  const autodiff::TangentInputs tangents{{"W", "tW"}, {"x", "tx"}};
  const NodeId losses[] = {loss};
  autodiff::SymbolicJvpMany jvp =
      autodiff::symbolic_jvp_many_with_tangent_inputs(g, losses, tangents).value();
  const autodiff::VjpRequest requests[] = {{loss, autodiff::SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = autodiff::symbolic_vjp_many(g, requests).value();
  const std::vector<NodeId> gradients{vjp.gradients.at("x"), vjp.gradients.at("W")};
  autodiff::SymbolicJvpMany hvp =
      autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients, tangents).value();
  LoopGraphs out;
  out.programs.push_back({g, {loss}});
  out.programs.push_back({std::move(jvp.graph), jvp.tangents});
  out.programs.push_back({std::move(vjp.graph), gradients});
  out.programs.push_back({std::move(hvp.graph), hvp.tangents});
  return out;
}

// The first node of each loop kind over the compiled programs.
std::vector<TensorNode> loop_nodes(const LoopGraphs& graphs) {
  std::vector<TensorNode> nodes;
  std::vector<RegionKindCode> seen;
  for (const auto& [graph, outputs] : graphs.programs) {
    const TensorExecutionPlan plan = compile_plan(graph, outputs, false).value().plan;
    for (const TensorNode& node : *plan.nodes) {
      const auto* region = std::get_if<ops::Region>(&node.op);
      if (region == nullptr || std::ranges::find(seen, region->node->code()) != seen.end()) continue;
      seen.push_back(region->node->code());
      nodes.push_back(node);
    }
  }
  return nodes;
}

// Values in [-0.5, 0.5) for every input of `plan`.
TensorInputs inputs_of(const TensorExecutionPlan& plan) {
  TensorInputs values;
  std::size_t seed = 1;
  for (const auto& [name, id] : *plan.input_nodes) {
    const Shape& shape = (*plan.nodes)[id].shape;
    std::vector<double> x(element_count(shape).value());
    for (double& v : x) v = std::sin(static_cast<double>(seed++)) * 0.5;
    values.emplace(
        name, DynamicTensor::from_storage(shape, HostTensorStorage::from_f64(x, TensorDType::F32)).value());
  }
  return values;
}

// A region program compiled and run on the emulated device gives what the CPU evaluator
// gives, within float32 rounding of the device's math functions.
bool agrees(const cuda::backend::ExecutionPlan<float>& compiled) {
  const TensorInputs in = inputs_of(compiled.plan);
  const Result<std::vector<DynamicTensor>> cpu = evaluate_many(compiled.plan, in);
  const Result<std::vector<DynamicTensor>> device = cuda::backend::execute_many(compiled, in);
  if (!cpu || !device) return false;
  for (std::size_t k = 0; k < cpu->size(); ++k) {
    const std::vector<double> want = (*cpu)[k].storage.to_vec(), got = (*device)[k].storage.to_vec();
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::abs(got[i] - want[i]) > 1e-4 * std::max(1.0, std::abs(want[i]))) return false;
    }
  }
  return true;
}

std::string cell(std::vector<double> v) {
  const protocol::Timing spread = protocol::timing(std::move(v));
  char text[64];
  std::snprintf(text, sizeof(text), "%.5f / %.5f", spread.min, spread.median);
  return std::string(text);
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  auto binding = std::make_shared<cuda::emulation::EmulatedBinding>();
  if (Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("NVRTC is not available here: %s\n", nvrtc.error().c_str());
    return 0;
  }
  const cuda::backend::Backend backend{0, binding};
  const std::shared_ptr<const cuda::driver::Context> context =
      cuda::driver::Context::create(binding, 0).value();
  const std::vector<TensorNode> nodes = loop_nodes(loop_graphs());
  std::printf("host-driven loops of a %zu-node body over the emulated device, float32, pinned to core %d\n",
              body_plan().nodes->size(), core);
  protocol::print_load();
  std::printf("%-13s %6s %5s | %-20s | %-19s | %-19s | %-19s | %-19s | %8s\n", "loop", "region", "nodes",
              "lowering s min / med", "text s min / med", "NVRTC s min / med", "load s min / med",
              "rest s min / med", "text/NV");
  for (const TensorNode& node : nodes) {
    const std::string_view kind = region_kind_display_name(std::get<ops::Region>(node.op).node->code());
    // Warm-up, which fills the emulation's cache of host programs, and the check.
    const cuda::backend::host_loops::HostLoopIr ir = cuda::backend::host_loops::host_loop_ir(node.op).value();
    for (const TensorExecutionPlan& region : ir.regions) {
      Result<cuda::backend::ExecutionPlan<float>> warm =
          cuda::backend::compile_in_context<float>(backend, region, context);
      if (!warm || !agrees(*warm)) {
        std::printf("%s: a region program does not agree with the CPU evaluator%s%s\n",
                    std::string(kind).c_str(), warm ? "" : ": ", warm ? "" : warm.error().c_str());
        return 1;
      }
    }
    std::vector<double> lowering;
    for (int run = 0; run < kRuns; ++run) {
      lowering.push_back(
          protocol::seconds([&] { (void)cuda::backend::host_loops::host_loop_ir(node.op).value(); }));
    }
    std::vector<double> all_nvrtc(kRuns, 0.0);
    for (std::size_t k = 0; k < ir.regions.size(); ++k) {
      const TensorExecutionPlan& region = ir.regions[k];
      const std::set<NodeId> host_driven = cuda::backend::host_loops::host_driven_nodes(region);
      std::vector<double> text, nvrtc, load, rest, text_share;
      for (int run = 0; run < kRuns; ++run) {
        binding->reset_counters();
        const double total = protocol::seconds(
            [&] { (void)cuda::backend::compile_in_context<float>(backend, region, context).value(); });
        const cuda::emulation::EmulationCounters counters = binding->counters();
        text.push_back(
            protocol::seconds([&] { (void)cuda::text::program_source(region, host_driven).value(); }));
        nvrtc.push_back(counters.compile_nanoseconds * 1e-9);
        load.push_back(counters.load_nanoseconds * 1e-9);
        rest.push_back(total - nvrtc.back() - load.back() - text.back());
        text_share.push_back(text.back() / nvrtc.back());
        all_nvrtc[run] += nvrtc.back();
      }
      const std::string lowering_cell = k == 0 ? cell(lowering) : "";
      std::printf("%-13s %3zu/%-2zu %5zu | %-20s | %-19s | %-19s | %-19s | %-19s | %7.3f%%\n",
                  k == 0 ? std::string(kind).c_str() : "", k + 1, ir.regions.size(), region.nodes->size(),
                  lowering_cell.c_str(), cell(text).c_str(), cell(nvrtc).c_str(), cell(load).c_str(),
                  cell(rest).c_str(), 100 * protocol::timing(text_share).median);
    }
    std::vector<double> lowering_share;
    for (int run = 0; run < kRuns; ++run) lowering_share.push_back(lowering[run] / all_nvrtc[run]);
    std::printf("%-13s lowering / NVRTC of all its region programs: %.3f%%\n", "",
                100 * protocol::timing(lowering_share).median);
  }
  std::printf("(fractions of NVRTC: medians of the per-run fractions)\n");
  return 0;
}
