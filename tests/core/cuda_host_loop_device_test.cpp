// Loops run from the host on a real GPU: the host-loop case table in every form and both
// precisions against the CPU evaluator. Every test skips where the driver cannot be loaded
// or reports no device; the same table runs on the emulated device in
// cuda_emulation/host_loop_runs_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/compiler.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_host_loop_cases.hpp"
#include "support/format.hpp"

namespace morvex::cuda {
namespace cuda_host_loop_device_test_local {

using namespace cuda_host_loop_cases;
using cuda::testing::Agreement;

TEST(CudaHostLoopDevice, EveryFormOfEveryLoopAgreesWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const TensorDType t : {F32, F64}) {
    for (const HostLoopCase& c : host_loop_cases()) {
      for (const Form form : {Form::Forward, Form::Jvp, Form::Vjp, Form::VjpJvp}) {
        if (!c.reverse && (form == Form::Vjp || form == Form::VjpJvp)) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        const LoopProgram program = host_loop_program(c, form, t);
        const compiler::MorvexMultiOutputExecutable executable =
            cuda::testing::compile_on_device(program.graph, program.outputs, t == F64);
        EXPECT_TRUE(cuda::testing::runs_agree_with_cpu(
            executable, program.values, std::vector<Agreement>(program.outputs.size(), Agreement::Accumulated)));
      }
    }
  }
}

}  // namespace cuda_host_loop_device_test_local
}  // namespace morvex::cuda
