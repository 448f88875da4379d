// A fixture for the loop suites over the emulated device: programs of several outputs
// compiled through the compiler facade at either precision, and their runs held to the
// CPU evaluator.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <variant>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "device_agreement.hpp"
#include "emulation_fixture.hpp"

namespace morvex::cuda::emulation::testing {

class LoopRunsTest : public EmulationTest {
 protected:
  // The program of `outputs` compiled for the emulated device, at precision "float64"
  // when `t` is float64.
  Result<compiler::MorvexMultiOutputExecutable> compiled(const TensorIr& graph,
                                                         const std::vector<NodeId>& outputs, TensorDType t) {
    auto program = compiler::multi_output_program(graph, outputs);
    if (!program) return fail("the program has no outputs");
    auto executable = compiler::compile_many_checked_with_precision(
        *program, compiler::CompileTarget::Cuda, 0, t == TensorDType::F64, make_driver(binding_));
    if (!executable) return fail(std::visit([](const auto& e) { return e.message; }, executable.error()));
    return std::move(*executable);
  }

  Result<compiler::MorvexMultiOutputExecutable> compiled(const cuda_fori_loop_cases::LoopProgram& program,
                                                         TensorDType t) {
    return compiled(program.graph, program.outputs, t);
  }

  // Two runs of the executable (the second over recycled buffers filled with NaN) against
  // the CPU evaluator, every output within the tolerance of accumulated rounding.
  ::testing::AssertionResult matches_cpu(const compiler::MorvexMultiOutputExecutable& executable,
                                         const TensorInputs& values) {
    const TensorExecutionPlan& plan = compiler::compiled_plan(executable.plan);
    const std::vector<Agreement> agreements(plan.output_node_ids.size(), Agreement::Accumulated);
    return device_matches_cpu(*binding_, plan, values, poisoned_runs(*binding_, executable), agreements);
  }
};

}  // namespace morvex::cuda::emulation::testing
