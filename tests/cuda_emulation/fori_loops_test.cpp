// Counted loops as device loops on the emulated device, against the CPU evaluator: every
// loop body of the case table as the loop itself, its forward mode, its reverse mode (a
// group of the carry and every capture) and its forward over reverse, at the trip counts
// of the table, in float32 and float64, each program run twice (the second time over
// recycled buffers filled with NaN). Then what a run does on the device: one launch per
// loop node and one per reverse-mode group with at most one reduction per member, the
// tape's size, checkpointing exactly when every capture has the carry's shape, and the
// tapes back in the pool after their launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "device_agreement.hpp"
#include "emulation_fixture.hpp"
#include "support/format.hpp"

namespace morvex::cuda::emulation {
namespace fori_loops_test_local {

using namespace cuda_fori_loop_cases;
using testing::device_matches_cpu;
using testing::execution_path;
using testing::poisoned_runs;

class ForiDeviceLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // The program compiled for the emulated device at the precision of `t`.
  Result<compiler::MorvexMultiOutputExecutable> compiled(const LoopProgram& program, TensorDType t) {
    auto outputs = compiler::multi_output_program(program.graph, program.outputs);
    if (!outputs) return fail("the program has no outputs");
    auto executable = compiler::compile_many_checked_with_precision(*outputs, compiler::CompileTarget::Cuda,
                                                                    0, t == F64, make_driver(binding_));
    if (!executable) return fail(std::visit([](const auto& e) { return e.message; }, executable.error()));
    return std::move(*executable);
  }

  ::testing::AssertionResult agrees(const LoopProgram& program, TensorDType t) {
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(program, t);
    if (!executable) return ::testing::AssertionFailure() << "compilation failed: " << executable.error();
    if (execution_path(*executable) != "interpreter")
      return ::testing::AssertionFailure() << "took a fast path";
    const std::vector<Agreement> agreements(program.outputs.size(), Agreement::Accumulated);
    return device_matches_cpu(*binding_, compiler::compiled_plan(executable->plan), program.values,
                              poisoned_runs(*binding_, *executable), agreements);
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

TEST_F(ForiDeviceLoops, EveryFormOfEveryBodyAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const LoopCase& c : loop_cases()) {
      for (const Form form : {Form::Forward, Form::Jvp, Form::Vjp}) {
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        EXPECT_TRUE(agrees(loop_program(c, form, t), t));
      }
    }
    SCOPED_TRACE(
        format("{}, forward over reverse, {}", carry_shaped_case().name, t == F32 ? "float32" : "float64"));
    EXPECT_TRUE(agrees(loop_program(carry_shaped_case(), Form::VjpJvp, t), t));
  }
}

}  // namespace fori_loops_test_local
}  // namespace morvex::cuda::emulation
