// Counted loops and scans as device loops on a real GPU: the loop and scan case tables in
// every form and both precisions against the CPU evaluator, and a body heavy enough in
// registers that its kernels cannot run 1024 threads per block, launched within the
// kernel's own limit. Every test skips where the driver cannot be loaded or reports no
// device; the same tables run on the emulated device in cuda_emulation/fori_loops_test.cpp
// and scan_loops_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda_device_checks.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "cuda_scan_loop_cases.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "support/format.hpp"

namespace morvex::cuda {
namespace cuda_fori_loop_device_test_local {

using namespace cuda_fori_loop_cases;
using cuda::testing::values_agree;

// Compiles `program` for device 0 and holds two runs (the second over the buffers the first
// handed back) to the CPU evaluator.
void expect_program_agrees(const LoopProgram& program, TensorDType t) {
  auto outputs = compiler::multi_output_program(program.graph, program.outputs);
  ASSERT_TRUE(outputs.has_value());
  auto executable =
      compiler::compile_many_checked_with_precision(*outputs, compiler::CompileTarget::Cuda, 0, t == F64);
  ASSERT_TRUE(executable.has_value())
      << std::visit([](const auto& e) { return e.message; }, executable.error());
  const auto cpu = evaluate_many(compiler::compiled_plan(executable->plan), program.values);
  ASSERT_TRUE(cpu.has_value()) << cpu.error();
  for (int run = 0; run < 2; ++run) {
    const auto device = compiler::execute(*executable, program.values);
    ASSERT_TRUE(device.has_value()) << device.error();
    for (std::size_t i = 0; i < cpu->size(); ++i) {
      EXPECT_TRUE(values_agree((*cpu)[i], (*device)[i], Agreement::Accumulated))
          << "run " << run << ", output " << i;
    }
  }
}

TEST(CudaForiLoopDevice, EveryFormOfEveryBodyAgreesWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const TensorDType t : {F32, F64}) {
    for (const LoopCase& c : loop_cases()) {
      for (const Form form : differential_forms(c)) {
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        expect_program_agrees(loop_program(c, form, t), t);
      }
    }
  }
}

// The register-heavy body's kernels (cuda_fori_loop_nvrtc_test.cpp shows that their PTX
// needs more registers than 1024 threads of a block can share) launch in blocks of the
// size the kernel allows and agree with the CPU evaluator.
TEST(CudaForiLoopDevice, ARegisterHeavyBodyLaunchesWithinItsKernelsThreadLimit) {
  MORVEX_REQUIRE_DEVICE(context);
  for (const Form form : {Form::Forward, Form::Vjp}) {
    SCOPED_TRACE(form_name(form));
    expect_program_agrees(loop_program(register_heavy_case(), form, F32), F32);
  }
}

TEST(CudaScanLoopDevice, EveryFormOfEveryScanAgreesWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  using namespace cuda_scan_loop_cases;
  for (const TensorDType t : {F32, F64}) {
    for (const ScanCase& c : scan_cases()) {
      for (const Form form : {Form::Forward, Form::Vjp, Form::VjpJvp}) {
        if (form != Form::Forward && text::scan_uses_packed_halves(scan_plan(c, 1, t))) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        expect_program_agrees(scan_program(c, form, t), t);
      }
    }
  }
}

// The reverse mode of a recurrent cell over 100,000 lanes and 100 steps: one group launch
// whose tape is checkpointed (20 carries a lane).
TEST(CudaScanLoopDevice, AWideRecurrentScansGradientAgreesWithTheCpuEvaluator) {
  MORVEX_REQUIRE_DEVICE(context);
  using namespace cuda_scan_loop_cases;
  const Shape lanes{100000};
  const ScanCase wide{"wide recurrent cell",
                      lanes,
                      {{"W", lanes}, {"U", lanes}, {"b", lanes}},
                      [&](TensorIr& g, TensorDType t) {
                        const NodeId h = body_input(g, "c", lanes, t);
                        const NodeId x =
                            *g.cast(*g.sin(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.3))), t);
                        const NodeId next = *g.tanh(*g.add(*g.add(*g.mul(body_input(g, "W", lanes, t), x),
                                                                  *g.mul(body_input(g, "U", lanes, t), h)),
                                                           body_input(g, "b", lanes, t)));
                        return std::pair{next, next};
                      },
                      {100}};
  expect_program_agrees(scan_program(wide, Form::Vjp, F32), F32);
}

}  // namespace cuda_fori_loop_device_test_local
}  // namespace morvex::cuda
