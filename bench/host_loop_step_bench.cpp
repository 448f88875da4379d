// The host side of a loop run from the host: what one step costs around launches that cost
// nothing (the step's bindings, the region run or its graph relaunch, the pool), for a
// counted loop whose body has three inputs (the carry, the index and one capture) and a
// reduction, so that it cannot be one device kernel, at 100, 1,000 and 10,000 steps. Goal:
// under 10 microseconds per step, and linear in the step count.
//
// The loops run over the emulated device with its programs stubbed (no NVRTC, no host
// compile, every launch counted and skipped), so only the host side is timed; the emulated
// driver's own calls (launches, copies, graph relaunches) are in the figures in place of a
// real driver's. Before anything is timed, the 100-step loop runs on the full emulation
// against the CPU evaluator.
//
// The process pins itself to one core; figures are per step, the minimum and median of
// nine runs after two warm-up runs. Run from the repository root:
//   cmake --build build/release --target host_loop_step_bench &&
//   ./build/release/bench/host_loop_step_bench
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

using namespace morvex;
using cuda::emulation::EmulatedBinding;
using cuda::emulation::EmulationOptions;

constexpr int kRuns = 9;

// A counted loop of `steps` steps over c [64]: c * 0.5 + sum(c * w) / 1000 + i / 1000.
TensorExecutionPlan loop_plan(std::size_t steps) {
  TensorIr body;
  const NodeId c = body.input_typed("c", {64}, TensorDType::F32).value();
  const NodeId w = body.input_typed("w", {64}, TensorDType::F32).value();
  const NodeId i = body.input_typed("i", {}, TensorDType::F64).value();
  const NodeId dot = body.mul(body.sum(body.mul(c, w).value()).value(), body.scalar_constant(0.001)).value();
  const NodeId index = body.cast(body.mul(i, body.scalar_constant(0.001)).value(), TensorDType::F32).value();
  const NodeId next = body.add(body.add(body.mul(c, body.scalar_constant(0.5)).value(), dot).value(), index).value();
  const TensorForiExecutionPlan loop =
      TensorForiExecutionPlan::make(0, steps, compile_region(body, next).value(), "c", "i").value();
  TensorIr g;
  const NodeId x = g.input_typed("x", {64}, TensorDType::F32).value();
  const NodeId weights = g.input_typed("w", {64}, TensorDType::F32).value();
  const NodeId looped = regions::fori(g, x, loop, {{"w", weights}}).value();
  const NodeId outputs[] = {looped};
  return compile_plan(g, outputs, false).value().plan;
}

TensorInputs inputs_of() {
  std::vector<double> x(64);
  std::vector<double> w(64);
  for (std::size_t k = 0; k < 64; ++k) {
    x[k] = std::sin(0.3 * static_cast<double>(k));
    w[k] = std::cos(0.7 * static_cast<double>(k));
  }
  TensorInputs in;
  const auto tensor = [](const std::vector<double>& values) {
    return DynamicTensor::from_storage({64}, HostTensorStorage::from_f64(values, TensorDType::F32)).value();
  };
  in.insert_or_assign("x", tensor(x));
  in.insert_or_assign("w", tensor(w));
  return in;
}

bool agrees(const TensorExecutionPlan& plan, const TensorInputs& in) {
  auto binding = std::make_shared<EmulatedBinding>();
  Result<cuda::backend::ExecutionPlan<float>> compiled =
      cuda::backend::compile_in_context<float>(cuda::backend::Backend{0, binding}, plan, nullptr);
  if (!compiled) return false;
  const Result<DynamicTensor> device = execute(*compiled, in);
  const Result<DynamicTensor> cpu = execute_cpu(plan, in);
  if (!device || !cpu) return false;
  const std::vector<double> got = device->storage.to_vec();
  const std::vector<double> want = cpu->storage.to_vec();
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::abs(got[k] - want[k]) > 1e-4 * std::max(1.0, std::abs(want[k]))) return false;
  }
  return true;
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
  const TensorInputs in = inputs_of();
  if (!agrees(loop_plan(100), in)) {
    std::printf("the 100-step loop does not agree with the CPU evaluator on the full emulation\n");
    return 1;
  }
  std::printf("one host-driven counted loop over the emulated device with stubbed kernels, float32, core %d\n",
              core);
  protocol::print_load();
  std::printf("%7s | %-23s | %10s\n", "steps", "us per step min / med", "med / 10us");
  for (const std::size_t steps : {100u, 1000u, 10000u}) {
    Result<cuda::backend::ExecutionPlan<float>> compiled =
        cuda::backend::compile_in_context<float>(cuda::backend::Backend{0, stubbed}, loop_plan(steps), nullptr);
    if (!compiled || compiled->host_loops.size() != 1) {
      std::printf("%zu steps: the loop does not compile to one host-driven loop\n", steps);
      return 1;
    }
    for (int warm = 0; warm < 2; ++warm) {
      if (!execute(*compiled, in)) {
        std::printf("%zu steps: the stubbed run failed\n", steps);
        return 1;
      }
    }
    std::vector<double> per_step;
    for (int run = 0; run < kRuns; ++run) {
      const double seconds = protocol::seconds([&] { (void)execute(*compiled, in); });
      per_step.push_back(seconds * 1e6 / static_cast<double>(steps));
    }
    const protocol::Timing measured = protocol::timing(per_step);
    std::printf("%7zu | %9.3f / %9.3f     | %9.2fx\n", steps, measured.min, measured.median,
                measured.median / 10.0);
  }
  return 0;
}
