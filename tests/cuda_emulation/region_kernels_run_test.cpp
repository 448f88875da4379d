// The fusion-region kernels of element-wise float32 chains run on the emulated device and
// agree with the CPU evaluator: every region of the plan, its inputs passed in ascending
// order, then the output and the count, one thread per element.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "cuda/text/fusion_regions.hpp"
#include "cuda_text_checks.hpp"
#include "device_agreement.hpp"
#include "emulation_fixture.hpp"
#include "support/format.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::emulation {
namespace region_kernels_run_test_local {

using testing::Agreement;
using testing::EmulationTest;
using testing::values_agree;

constexpr TensorDType F32 = TensorDType::F32;

class EmulatedRegionKernels : public EmulationTest {
 protected:
  // Runs every region kernel of the graph's plan over the CPU values of its inputs and
  // compares its root with the CPU evaluator's; the number of regions run.
  std::size_t expect_regions_agree(const TensorIr& g, const TensorInputs& inputs, Agreement agreement) {
    const TensorExecutionPlan plan = cuda_text_test::plan_of_graph(g);
    std::size_t run = 0;
    for (const text::TensorFusionRegion& region : text::fusion_regions(plan)) {
      const Result<std::string> text = text::fusion_region_source(plan, region);
      EXPECT_TRUE(text.has_value()) << text.error();
      if (!text) continue;
      std::shared_ptr<const driver::Module> module = load(std::string(text::kPowiFunction) + *text);
      if (module == nullptr) continue;
      std::vector<driver::DeviceBuffer<float>> buffers;
      for (const NodeId input : region.inputs) {
        buffers.push_back(upload(evaluate(g, input, inputs).value().storage.to_f32().into_vec()));
      }
      const TensorNode& root = g.nodes()[region.root];
      const std::size_t count = element_count(root.shape).value();
      driver::DeviceBuffer<float> out =
          upload(std::vector<float>(count, std::numeric_limits<float>::quiet_NaN()));
      driver::KernelArgs args;
      for (const driver::DeviceBuffer<float>& buffer : buffers) args.pointer(buffer.address());
      args.pointer(out.address()).u64(count);
      const std::string name = format("morvex_fused_region_{}", region.root);
      Result<driver::Function> function = module->function(name);
      EXPECT_TRUE(function.has_value()) << function.error();
      if (!function) continue;
      const auto blocks = static_cast<std::uint32_t>((count + 255) / 256);
      EXPECT_TRUE(
          function->launch(driver::LaunchConfig{blocks, 1, 1, 256, 1, 1, 0}, *stream_, args).has_value())
          << name;
      const DynamicTensor device =
          DynamicTensor::from_storage(root.shape, HostTensorStorage::of(read(out))).value();
      EXPECT_TRUE(values_agree(evaluate(g, region.root, inputs).value(), device, agreement)) << name << "\n"
                                                                                             << *text;
      ++run;
    }
    return run;
  }
};

// Multiples of 1/4 in [-4, 4]: sums and products of a few of them are exact in float.
DynamicTensor small_values(std::mt19937_64& rng, const Shape& shape) {
  std::vector<double> values(element_count(shape).value());
  for (double& v : values) v = static_cast<double>(static_cast<int>(rng() % 33) - 16) / 4.0;
  return DynamicTensor::from_storage(shape, HostTensorStorage::from_f64(values, F32)).value();
}

TEST_F(EmulatedRegionKernels, BroadcastChainsAgreeWithTheCpuEvaluator) {
  std::mt19937_64 rng(46);
  TensorIr g;
  TensorInputs inputs;
  const auto input = [&](std::string name, Shape shape) {
    inputs.insert_or_assign(name, small_values(rng, shape));
    return g.input_typed(std::move(name), std::move(shape), F32).value();
  };
  const NodeId x = input("x", {3, 257});
  const NodeId y = input("y", {257});
  const NodeId z = input("z", {3, 1});
  // Exact arithmetic: products and sums of quarters, a comparison and a selection.
  const NodeId sum = g.add(g.mul(x, y).value(), z).value();
  const NodeId cube = g.powi(sum, 3).value();
  const NodeId chosen = g.where_select(g.compare(cube, z, TensorComparison::Less).value(), cube, y).value();
  const NodeId exact = g.sub(chosen, g.mul(x, g.scalar_constant(0.25)).value()).value();
  EXPECT_GE(expect_regions_agree(g, inputs, Agreement::Exact), 1u);
  (void)exact;
}

TEST_F(EmulatedRegionKernels, DeviceMathChainsAgreeWithinTheTolerance) {
  std::mt19937_64 rng(47);
  TensorIr g;
  TensorInputs inputs;
  inputs.insert_or_assign("x", small_values(rng, {5, 300}));
  inputs.insert_or_assign("w", small_values(rng, {300}));
  const NodeId x = g.input_typed("x", {5, 300}, F32).value();
  const NodeId w = g.input_typed("w", {300}, F32).value();
  const NodeId t = g.tanh(g.add(g.mul(x, w).value(), g.scalar_constant(0.5)).value()).value();
  // Kept away from zero, where one ulp of tanh would be a large relative difference.
  const NodeId out = g.add(g.mul(t, g.scalar_constant(0.5)).value(), g.scalar_constant(2.0)).value();
  EXPECT_GE(expect_regions_agree(g, inputs, Agreement::DeviceMath), 1u);
  (void)out;
}

// morvex_powi gives 1 for the exponent 0 whatever the base, NaN included, as the CPU does.
TEST_F(EmulatedRegionKernels, PowiOfNaNToTheZeroIsOne) {
  TensorIr g;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TensorInputs inputs{
      {"x",
       DynamicTensor::from_storage({4}, HostTensorStorage::from_f64({nan, -nan, 0.0, 2.5}, F32)).value()}};
  const NodeId x = g.input_typed("x", {4}, F32).value();
  const NodeId doubled = g.mul(g.powi(x, 0).value(), g.scalar_constant(2.0)).value();
  EXPECT_EQ(expect_regions_agree(g, inputs, Agreement::Exact), 1u);
  EXPECT_EQ(evaluate(g, doubled, inputs).value().storage.to_vec(), (std::vector<double>{2.0, 2.0, 2.0, 2.0}));
}

}  // namespace region_kernels_run_test_local
}  // namespace morvex::cuda::emulation
