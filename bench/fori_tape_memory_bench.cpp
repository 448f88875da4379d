// The device memory of a counted loop's reverse mode on the GPU: the gradient of a
// 1,000-step loop over a float64 carry of 10^6 elements (one ForiVjp group of the carry and
// one capture), measured with the driver's memory info around its first run. With captures
// of the carry's shape the tape keeps ceil(n / b) + b = 32 + 32 carries (b = 32, square-root
// checkpoints); with a capture broadcast into the carry it keeps every one of the n + 1.
// Printed per case: the device memory the run holds afterwards (every buffer it took goes
// back to a pool allowed to keep all of it), the tape's own size from the loop plan, and
// that size in carries against the goal. A GPU figure; this machine class has no device.
//
// Skipped with a message where no CUDA device can be used. Run from the repository root:
//   cmake --build build/release --target fori_tape_memory_bench && ./build/release/bench/fori_tape_memory_bench
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "compiler/compiler.hpp"
#include "cuda/backend/device_loops/fori_launch.hpp"
#include "cuda/device_access.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

using namespace morvex;

constexpr std::size_t kSteps = 1000;
constexpr std::size_t kCarry = 1'000'000;

struct Program {
  TensorIr graph;
  std::vector<NodeId> outputs;
  TensorInputs values;
  TensorForiExecutionPlan loop;
};

// The gradient of <g, loop(x, w)> with respect to x and w, w of shape `w_shape`.
Program gradient_program(const Shape& w_shape) {
  TensorIr body;
  const NodeId c = body.input_typed("c", {kCarry}, TensorDType::F64).value();
  const NodeId w = body.input_typed("w", w_shape, TensorDType::F64).value();
  const NodeId next = body.add(body.mul(c, body.scalar_constant(0.5)).value(), body.mul(w, body.sin(c).value()).value())
                          .value();
  Program program{{}, {}, {}, TensorForiExecutionPlan::make(0, kSteps, compile_region(body, next).value(), "c", "i").value()};
  TensorIr& g = program.graph;
  const NodeId x = g.input_typed("x", {kCarry}, TensorDType::F64).value();
  const NodeId captured = g.input_typed("w", w_shape, TensorDType::F64).value();
  const NodeId loop = regions::fori(g, x, program.loop, {{"w", captured}}).value();
  const autodiff::VjpRequest requests[] = {{loop, autodiff::SymbolicCotangent::named("g")}};
  autodiff::SymbolicVjpMany vjp = autodiff::symbolic_vjp_many(g, requests).value();
  program.graph = std::move(vjp.graph);
  program.outputs = {vjp.gradients.at("x"), vjp.gradients.at("w")};
  const auto filled = [](const Shape& shape, double v) {
    return DynamicTensor::from_storage(
               shape, HostTensorStorage::from_f64(std::vector<double>(element_count(shape).value(), v),
                                                  TensorDType::F64))
        .value();
  };
  program.values = {{"x", filled({kCarry}, 0.25)}, {"w", filled(w_shape, 0.5)}, {"g", filled({kCarry}, 1.0)}};
  return program;
}

}  // namespace

int main() {
  protocol::pin_to_one_core();
  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  if (Result<void> driver = binding->ensure_driver_available(); !driver) {
    std::printf("no CUDA device can be used here: fori_tape_memory_bench skipped (%s)\n", driver.error().c_str());
    return 0;
  }
  std::printf("reverse mode of a %zu-step loop over %zu float64 carry elements on the GPU\n", kSteps, kCarry);
  for (const auto& [name, w_shape] : {std::pair<const char*, Shape>{"capture of the carry's shape", {kCarry}},
                                      std::pair<const char*, Shape>{"scalar capture", {}}}) {
    const Program program = gradient_program(w_shape);
    auto outputs = compiler::multi_output_program(program.graph, program.outputs).value();
    auto compiled = compiler::compile_many_checked_with_precision(outputs, compiler::CompileTarget::Cuda, 0, true);
    if (!compiled) {
      std::printf("%s: compilation failed: %s\n", name,
                  std::visit([](const auto& e) { return e.message; }, compiled.error()).c_str());
      return 1;
    }
    const auto* plan =
        cuda::execution_plan<double>(*std::get<compiler::executable::Cuda>(compiled->plan).compiled);
    (void)plan->state->with([](cuda::backend::ExecutionState<double>& state) {
      state.pool.budget = std::numeric_limits<std::uint64_t>::max();
    });
    const auto before = binding->memory_info(plan->context->raw());
    if (!compiler::execute(*compiled, program.values)) {
      std::printf("%s: the run failed\n", name);
      return 1;
    }
    const auto after = binding->memory_info(plan->context->raw());
    const std::size_t tape = cuda::backend::fori_tape_elements(program.loop, "tape size overflowed").value();
    const double held_mb = before && after ? static_cast<double>(before->free - after->free) / 1e6 : -1.0;
    std::printf("  %-30s device memory held after the run %9.1f MB; tape %9.1f MB = %zu carries\n", name, held_mb,
                static_cast<double>(tape * sizeof(double)) / 1e6, tape / kCarry);
  }
  std::printf("  goal: ceil(n / b) + b = 64 carries with checkpoints (b = 32), n + 1 = 1001 without\n");
  return 0;
}
