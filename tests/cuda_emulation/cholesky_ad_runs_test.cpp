// Cholesky derivative nodes on the emulated device, beyond the case table's agreement
// with the CPU jet evaluator: the scalar case by hand, the upper triangles of every
// operand ignored, a mixed term without second directions, a matrix that is not positive
// definite, the kernel's fixed block of 256 threads checked under its name, and its
// scratch handed to the pool after the launch and taken again by the next run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda_linalg_cases.hpp"
#include "emulated_binding.hpp"

namespace morvex::cuda::emulation {
namespace cholesky_ad_runs_test_local {

using namespace cuda_linalg_cases;
using testing::compile_for_emulation;
using testing::typed_plan;

class CholeskyAdRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // One node of each kind over the matrix and the directions of `operands` (four).
  static std::vector<NodeId> every_kind(TensorIr& graph, const std::vector<NodeId>& operands) {
    std::vector<NodeId> outputs;
    for (const CholeskyAdKind kind : all_kinds<CholeskyAdKind>()) {
      const auto end = operands.begin() + static_cast<std::ptrdiff_t>(cholesky_ad_arity(kind));
      outputs.push_back(*graph.cholesky_ad(std::vector<NodeId>(operands.begin(), end), kind));
    }
    return outputs;
  }

  // Inputs "a", "t", "u", "w" of one shape, and a node of each kind over them.
  static std::vector<NodeId> every_kind(TensorIr& graph, const Shape& shape, TensorDType dtype) {
    std::vector<NodeId> operands;
    for (const char* name : {"a", "t", "u", "w"}) operands.push_back(input(graph, name, shape, dtype));
    return every_kind(graph, operands);
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
};

// A = 4 and the operands t = 2, u = 3, w = 1, in both precisions: Jvp t / (2 sqrt a) =
// 0.5; Vjp (cotangent t) t / (2 sqrt a) = 0.5; Mixed w / (2 sqrt a) - t u / (4 a^(3/2)) =
// 0.0625; VjpJvp (tangent t, cotangent u and its tangent w), the tangent of the
// cotangent u / (2 sqrt a): w / (2 sqrt a) - u t / (4 a^(3/2)) = 0.0625.
TEST_F(CholeskyAdRuns, TheScalarCaseIsTheSquareRootsDerivatives) {
  for (const TensorDType dtype : {F32, F64}) {
    TensorIr graph;
    const std::vector<NodeId> outputs = every_kind(graph, {1, 1}, dtype);
    const auto executable = compile_for_emulation(binding_, graph, outputs, dtype == F64);
    const TensorInputs values = inputs({{"a", value({1, 1}, {4}, dtype)},
                                        {"t", value({1, 1}, {2}, dtype)},
                                        {"u", value({1, 1}, {3}, dtype)},
                                        {"w", value({1, 1}, {1}, dtype)}});
    const auto device = compiler::execute(executable, values);
    ASSERT_TRUE(device.has_value()) << device.error();
    const double expected[] = {0.5, 0.5, 0.0625, 0.0625};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*device)[i].storage.at(0), expected[i]) << i;
  }
}

// NaN above the diagonal of every operand changes nothing; the outputs are 0 there.
TEST_F(CholeskyAdRuns, EntriesAboveTheDiagonalNeverMatter) {
  Inputs in(F32);
  const std::size_t n = 4;
  std::vector<NodeId> operands{positive_definite(in, "a", 2, n)};
  for (const char* name : {"t", "u", "w"}) operands.push_back(drawn(in, name, {2, n, n}));
  const std::vector<NodeId> outputs = every_kind(in.graph, operands);
  const auto executable = compile_for_emulation(binding_, in.graph, outputs, false);
  const auto clean = compiler::execute(executable, in.values);
  ASSERT_TRUE(clean.has_value()) << clean.error();
  TensorInputs noisy;
  for (const auto& [name, tensor] : in.values) {
    std::vector<double> values = tensor.storage.to_vec();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i % n > (i / n) % n) values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    noisy.insert_or_assign(name, value(tensor.shape, values, F32));
  }
  const auto device = compiler::execute(executable, noisy);
  ASSERT_TRUE(device.has_value()) << device.error();
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    EXPECT_TRUE(cuda::testing::values_agree((*clean)[k], (*device)[k], Agreement::Exact)) << "output " << k;
    const std::vector<double> got = (*device)[k].storage.to_vec();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i % n > (i / n) % n) {
        EXPECT_EQ(got[i], 0.0) << "output " << k << ", element " << i;
      }
    }
  }
}

// The mixed term of the factor along T and U is the second derivative; with U and W zero
// it vanishes.
TEST_F(CholeskyAdRuns, AMixedTermWithoutSecondDirectionsIsZero) {
  Inputs in(F64);
  const NodeId mixed = *in.graph.cholesky_ad({positive_definite(in, "a", 1, 5), drawn(in, "t", {1, 5, 5}),
                                              given(in, "u", {1, 5, 5}, std::vector<double>(25, 0.0)),
                                              given(in, "w", {1, 5, 5}, std::vector<double>(25, 0.0))},
                                             CholeskyAdKind::Mixed);
  const auto executable = compile_for_emulation(binding_, in.graph, {mixed}, true);
  const auto device = compiler::execute(executable, in.values);
  ASSERT_TRUE(device.has_value()) << device.error();
  for (const double v : (*device)[0].storage.to_vec()) EXPECT_EQ(v, 0.0);
}

// A negative leading entry: every entry on and below the diagonal NaN. A zero one does
// not trap either.
TEST_F(CholeskyAdRuns, AMatrixThatIsNotPositiveDefiniteGivesNaN) {
  TensorIr graph;
  const std::vector<NodeId> outputs = every_kind(graph, {2, 2, 2}, F32);
  const auto executable = compile_for_emulation(binding_, graph, outputs, false);
  const DynamicTensor ones = value({2, 2, 2}, std::vector<double>(8, 1.0), F32);
  const auto device = compiler::execute(
      executable,
      inputs(
          {{"a", value({2, 2, 2}, {-1, 0, 0, 1, 0, 0, 0, 1}, F32)}, {"t", ones}, {"u", ones}, {"w", ones}}));
  ASSERT_TRUE(device.has_value()) << device.error();
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::vector<double> got = (*device)[k].storage.to_vec();
    for (const std::size_t i : {0, 2, 3})
      EXPECT_TRUE(std::isnan(got[i])) << "output " << k << ", element " << i;
  }
}

// One block of 256 threads per matrix: a device limit below that is reported under the
// kernel's name before anything runs.
TEST_F(CholeskyAdRuns, TheFixedBlockIsCheckedUnderItsName) {
  Inputs in(F32);
  const NodeId jvp = *in.graph.cholesky_ad({positive_definite(in, "a", 3, 3), drawn(in, "t", {3, 3, 3})},
                                           CholeskyAdKind::Jvp);
  const auto executable = compile_for_emulation(binding_, in.graph, {jvp}, false);
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  const std::string kernel = format("morvex_node_{}", first_node_of<ops::CholeskyAd>(plan.plan));
  binding_->set_function_limits(kernel, FunctionLimits{255, 40});
  binding_->reset_counters();
  const auto refused = compiler::execute(executable, in.values);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "CUDA Cholesky derivative kernel needs 256 threads per block, but this device can launch it with at "
      "most 255 (CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses 40 registers per thread)");
  EXPECT_EQ(binding_->counters().launches_of(kernel), 0u);
  binding_->set_function_limits(kernel, FunctionLimits{256, 40});
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  const auto device = compiler::execute(executable, in.values);
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0}));
}

// The scratch of a node (two floats per element for Jvp) goes back to the pool after the
// launch, and the next run of the plan takes it from there instead of allocating; the
// pool fills it with NaN in between, which the kernel clears before reading.
TEST_F(CholeskyAdRuns, TheScratchIsPooledAfterTheLaunchAndTakenAgainByTheNextRun) {
  Inputs in(F64);
  const NodeId jvp = *in.graph.cholesky_ad({positive_definite(in, "a", 2, 3), drawn(in, "t", {2, 3, 3})},
                                           CholeskyAdKind::Jvp);
  const auto executable = compile_for_emulation(binding_, in.graph, {jvp}, true);
  const backend::ExecutionPlan<double>& plan = typed_plan<double>(executable);
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), in.values);
  // The address of the pooled scratch after a run.
  const auto pooled_scratch = [&] {
    driver::DevicePtr address = 0;
    EXPECT_TRUE(plan.state->with([&](backend::ExecutionState<double>& state) {
      const auto found = state.pool.free.find(36);
      ASSERT_NE(found, state.pool.free.end());
      ASSERT_EQ(found->second.size(), 1u);
      address = found->second.front().address();
    }));
    return address;
  };
  ASSERT_TRUE(compiler::execute(executable, in.values).has_value());
  const driver::DevicePtr first = pooled_scratch();
  binding_->set_poison_reused_memory(true);
  const auto device = compiler::execute(executable, in.values);
  binding_->set_poison_reused_memory(false);
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_TRUE(linalg_agrees((*cpu)[0], (*device)[0], {0}));
  EXPECT_EQ(pooled_scratch(), first);
}

}  // namespace cholesky_ad_runs_test_local
}  // namespace morvex::cuda::emulation
