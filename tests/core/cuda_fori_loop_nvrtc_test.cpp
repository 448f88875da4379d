// The device-loop programs through NVRTC, as float32 text and after the float64 rewrite:
// each compiles (and assembles for real devices where ptxas is installed), declares for
// every counted-loop node exactly the kernel its launcher binds, with as many parameters
// as the launcher passes, and one three-parameter reduction per capture gradient smaller
// than the carry; a float64 program computes nothing in single precision.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cuda/backend/real.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "cuda_ptx.hpp"
#include "support/overloaded.hpp"

namespace morvex::cuda::text {
namespace cuda_fori_loop_nvrtc_test_local {

using namespace cuda_fori_loop_cases;

// Kernel name -> the parameter count its launch binds, for every loop node of `plan`.
std::map<std::string, std::size_t> launched_kernels(const TensorExecutionPlan& plan) {
  std::map<std::string, std::size_t> kernels;
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    const RegionNode& node = *region->node;
    const std::size_t n = node.captures.size();
    const std::size_t m = node.tangent_captures.size();
    const auto params = [&](ForiKernel kind, std::size_t members = 1) {
      kernels[node_kernel_name(id)] = fori_kernel_parameters(kind, n, m, members).size();
    };
    std::visit(Overloaded{
                   [&](const region::Fori&) { params(ForiKernel::Forward); },
                   [&](const region::ForiJvp&) { params(ForiKernel::Jvp); },
                   [&](const region::ForiVjpJvp&) { params(ForiKernel::VjpJvp); },
                   [&](const region::ForiVjp& o) {
                     const std::vector<GroupMember> members = fori_vjp_group(nodes, o.group).value();
                     if (members.front().id != id) return;
                     params(members.size() == 1 ? ForiKernel::Vjp : ForiKernel::VjpGroup, members.size());
                     const Shape carry = held(o.loop_plan).carry_shape().value();
                     for (std::size_t j = 0; j < members.size(); ++j) {
                       if (element_count(nodes[members[j].id].shape) != element_count(carry)) {
                         kernels[capture_reduction_kernel_name(node_kernel_name(id), j)] = 3;
                       }
                     }
                   },
                   [](const auto&) {},
               },
               node.kind);
  }
  return kernels;
}

void expect_program_compiles(const std::string& source, const std::map<std::string, std::size_t>& kernels,
                             bool float64) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program, source);
  const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
  for (const auto& [name, params] : kernels) {
    const cuda::testing::PtxEntry* entry = ptx.entry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->params.size(), params) << name;
  }
  if (float64) {
    EXPECT_EQ(cuda::testing::functions_computing_in_f32(program.ptx), std::set<std::string>{});
  }
}

TEST(CudaForiLoopNvrtc, EveryFormCompilesInBothPrecisionsWithTheLaunchersParameterCounts) {
  const LoopCase& chain = loop_cases()[0];
  for (const TensorDType t : {F32, F64}) {
    for (const auto& [c, form] :
         std::initializer_list<std::pair<const LoopCase*, Form>>{{&chain, Form::Forward},
                                                                 {&chain, Form::Jvp},
                                                                 {&chain, Form::Vjp},
                                                                 {&carry_shaped_case(), Form::VjpJvp}}) {
      SCOPED_TRACE(format("{}, {}", form_name(form), t == F32 ? "float32" : "float64"));
      const LoopProgram program = loop_program(*c, form, t);
      const TensorExecutionPlan plan = compile_plan(program.graph, program.outputs, false).value().plan;
      const std::map<std::string, std::size_t> kernels = launched_kernels(plan);
      ASSERT_FALSE(kernels.empty());
      std::string source = program_source(plan, {}).value();
      if (t == F64) source = backend::Real<double>::program_source(std::move(source)).value();
      expect_program_compiles(source, kernels, t == F64);
      if (::testing::Test::IsSkipped()) return;
    }
  }
}

// The register-heavy body that the GPU-only suite launches against the kernels' thread
// limit is heavy indeed: ptxas gives its reverse-mode kernel more than 64 registers a
// thread, so a block of 1024 threads would need more than the 65,536 of a multiprocessor.
TEST(CudaForiLoopNvrtc, TheRegisterHeavyBodyNeedsMoreRegistersThanFullBlocksHave) {
  const LoopProgram program = loop_program(register_heavy_case(), Form::Vjp, F32);
  const TensorExecutionPlan plan = compile_plan(program.graph, program.outputs, false).value().plan;
  MORVEX_COMPILE_CUDA_OR_SKIP(compiled, program_source(plan, {}).value());
  const std::optional<Result<std::vector<cuda::testing::PtxasFunction>>> report =
      cuda::testing::run_ptxas(compiled.ptx);
  if (!report) GTEST_SKIP() << "ptxas is not installed here";
  ASSERT_TRUE(report->has_value()) << report->error();
  const std::map<std::string, std::size_t> kernels = launched_kernels(plan);
  std::size_t heavy = 0;
  for (const cuda::testing::PtxasFunction& function : **report) {
    if (kernels.contains(function.name) && function.registers > 64) ++heavy;
  }
  EXPECT_GT(heavy, 0u);
}

}  // namespace cuda_fori_loop_nvrtc_test_local
}  // namespace morvex::cuda::text
