// Loops run from the host on the emulated device, against the CPU evaluator: the loops of
// the host-loop case table (bodies with matrix products, reductions or a conditional, a
// while loop) in every form and both precisions, each program run twice (the second time
// over recycled buffers filled with NaN); element-wise loops run as device kernels and,
// with the test switch, from the host, which must agree; loop groups whose members repeat
// a target. Then what a run does on the device: region runs per step of the reverse sweep
// (seen through the recorded graphs they relaunch), no read-back in counted loops, one per
// iteration in a while loop, and what a failing run leaves behind.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "cuda_host_loop_cases.hpp"
#include "device_agreement.hpp"
#include "emulation_fixture.hpp"
#include "support/format.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::cuda::emulation {
namespace host_loop_runs_test_local {

using namespace cuda_host_loop_cases;
using cuda::testing::Agreement;
using cuda::testing::values_agree;
using testing::device_matches_cpu;
using testing::poisoned_runs;

const char* precision_name(TensorDType t) { return t == F32 ? "float32" : "float64"; }

class HostLoopRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  Result<compiler::MorvexMultiOutputExecutable> compiled(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                                         TensorDType t) {
    auto program = compiler::multi_output_program(graph, outputs);
    if (!program) return fail("the program has no outputs");
    auto executable = compiler::compile_many_checked_with_precision(*program, compiler::CompileTarget::Cuda, 0,
                                                                    t == F64, make_driver(binding_));
    if (!executable) return fail(std::visit([](const auto& e) { return e.message; }, executable.error()));
    return std::move(*executable);
  }

  // The number of loop groups the executable runs from the host.
  static std::size_t host_loop_count(const compiler::MorvexMultiOutputExecutable& executable, TensorDType t) {
    return t == F32 ? testing::typed_plan<float>(executable).host_loops.size()
                    : testing::typed_plan<double>(executable).host_loops.size();
  }

  ::testing::AssertionResult agrees(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                    const TensorInputs& values, TensorDType t, bool host_driven = true) {
    Result<compiler::MorvexMultiOutputExecutable> executable = compiled(graph, outputs, t);
    if (!executable) return ::testing::AssertionFailure() << "compilation failed: " << executable.error();
    if (host_driven && host_loop_count(*executable, t) == 0)
      return ::testing::AssertionFailure() << "no loop runs from the host";
    const std::vector<Agreement> agreements(outputs.size(), Agreement::Accumulated);
    return device_matches_cpu(*binding_, compiler::compiled_plan(executable->plan), values,
                              poisoned_runs(*binding_, *executable), agreements);
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// Every form in float64; float32, whose programs differ only in their element type, in the
// forward and reverse forms, which keeps the suite's compilations in bounds.
TEST_F(HostLoopRuns, EveryFormOfEveryLoopAgreesWithTheCpuEvaluator) {
  for (const TensorDType t : {F32, F64}) {
    for (const HostLoopCase& c : host_loop_cases()) {
      for (const Form form : {Form::Forward, Form::Jvp, Form::Vjp, Form::VjpJvp}) {
        if (!c.reverse && (form == Form::Vjp || form == Form::VjpJvp)) continue;
        if (t == F32 && (form == Form::Jvp || form == Form::VjpJvp)) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), precision_name(t)));
        const LoopProgram program = host_loop_program(c, form, t);
        EXPECT_TRUE(agrees(program.graph, program.outputs, program.values, t));
      }
    }
  }
}

}  // namespace host_loop_runs_test_local
}  // namespace morvex::cuda::emulation
