// Programs compiled through the compiler facade for an emulated device, and what the
// suites read or change of them: the typed plan inside an executable, the way its runs
// go (a fast path or the interpreter), and its device state filled with NaN bytes, so that a run which reads
// a recycled buffer before writing it gives different values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/device_access.hpp"
#include "device_agreement.hpp"
#include "emulated_binding.hpp"

namespace morvex::cuda::emulation::testing {

// The program of `outputs` compiled for the emulated device behind `binding`, at the
// default precision, or at precision "float64" when `float64` is set.
inline compiler::MorvexMultiOutputExecutable compile_for_emulation(
    const std::shared_ptr<EmulatedBinding>& binding, const TensorIr& graph, std::vector<NodeId> outputs,
    bool float64) {
  auto program = compiler::multi_output_program(graph, std::move(outputs));
  EXPECT_TRUE(program.has_value());
  auto executable = compiler::compile_many_checked_with_precision(*program, compiler::CompileTarget::Cuda, 0,
                                                                  float64, make_driver(binding));
  EXPECT_TRUE(executable.has_value());
  return std::move(*executable);
}

// The typed plan inside an executable compiled at the precision of T.
template <class T>
const backend::ExecutionPlan<T>& typed_plan(const compiler::MorvexMultiOutputExecutable& executable) {
  const backend::ExecutionPlan<T>* plan =
      execution_plan<T>(*std::get<compiler::executable::Cuda>(executable.plan).compiled);
  MORVEX_ASSERT(plan != nullptr, "the executable was compiled at another precision");
  return *plan;
}

// How a run of the executable goes: "epilogue" or "fused" (the two fast paths), or
// "interpreter".
inline std::string execution_path(const compiler::MorvexMultiOutputExecutable& executable) {
  const Executable& opaque = *std::get<compiler::executable::Cuda>(executable.plan).compiled;
  const auto of = [](const auto* plan) -> std::string {
    return plan->epilogue ? "epilogue" : plan->fused_elementwise ? "fused" : "interpreter";
  };
  if (const auto* plan = execution_plan<float>(opaque)) return of(plan);
  return of(execution_plan<double>(opaque));
}

// Fills every buffer of the plan's pool and every slot's buffer but those of Input and
// Constant nodes (values a run keeps) with NaN bytes.
template <class T>
::testing::AssertionResult poison_state(EmulatedBinding& binding, const backend::ExecutionPlan<T>& plan) {
  const driver::RawContext context = plan.context->raw();
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  std::string failure;
  const auto poison = [&](const driver::DeviceBuffer<T>& buffer) {
    Result<void> done =
        binding.memset_bytes(context, stream->raw(), buffer.address(), 0xFF, buffer.len() * sizeof(T));
    if (!done && failure.empty()) failure = done.error();
  };
  Result<void> locked = plan.state->with([&](backend::ExecutionState<T>& state) {
    for (const auto& [len, stack] : state.pool.free)
      for (const driver::DeviceBuffer<T>& buffer : stack) poison(buffer);
    for (NodeId id = 0; id < state.slots.size(); ++id) {
      const TensorOp& op = (*plan.plan.nodes)[id].op;
      if (state.slots[id] && !std::holds_alternative<ops::Input>(op) &&
          !std::holds_alternative<ops::Constant>(op))
        poison(*state.slots[id]);
    }
  });
  if (!locked) return ::testing::AssertionFailure() << locked.error();
  if (!failure.empty()) return ::testing::AssertionFailure() << failure;
  return ::testing::AssertionSuccess();
}

// Runs of an executable, each over a device state poisoned first: the first run finds
// nothing to poison, every later one only NaN in the buffers it is handed back.
inline DeviceRun poisoned_runs(EmulatedBinding& binding,
                               const compiler::MorvexMultiOutputExecutable& executable) {
  return [&binding, &executable](const TensorExecutionPlan&,
                                 const TensorInputs& in) -> Result<std::vector<DynamicTensor>> {
    const Executable& opaque = *std::get<compiler::executable::Cuda>(executable.plan).compiled;
    ::testing::AssertionResult poisoned = ::testing::AssertionSuccess();
    if (const auto* plan = execution_plan<float>(opaque)) {
      poisoned = poison_state(binding, *plan);
    } else {
      poisoned = poison_state(binding, *execution_plan<double>(opaque));
    }
    if (!poisoned) return fail(std::string("poisoning the device state failed: ") + poisoned.message());
    return compiler::execute(executable, in);
  };
}

}  // namespace morvex::cuda::emulation::testing
