// The generated node kernels run on the emulated device through a test-only launcher
// (the launch shapes the kernels are written for) and agree with the CPU evaluator; the
// preamble's determinant, eigenvector, QR and SVD sign kernels against hand-computed
// cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "cuda/backend/real.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda_text_checks.hpp"
#include "device_agreement.hpp"
#include "emulation_fixture.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::emulation {
namespace node_kernels_run_test_local {

using testing::Agreement;
using testing::EmulationTest;
using testing::values_agree;

constexpr TensorDType F32 = TensorDType::F32;

std::uint32_t blocks_of(std::size_t count, std::size_t per_block) {
  return static_cast<std::uint32_t>((count + per_block - 1) / per_block);
}

class EmulatedNodeKernels : public EmulationTest {
 protected:
  // Runs node `id`'s kernel of `module` over the CPU values of its operands and returns
  // its output as a float32 tensor of the node's shape.
  DynamicTensor run_node(const driver::Module& module, const TensorIr& g, NodeId id,
                         const TensorInputs& inputs) {
    const TensorNode& node = g.nodes()[id];
    const std::string name = format("morvex_node_{}", id);
    const std::size_t count = element_count(node.shape).value();
    std::vector<NodeId> operands;
    for_each_operand(node.op, [&](NodeId operand) { operands.push_back(operand); });
    std::vector<driver::DeviceBuffer<float>> buffers;
    for (const NodeId operand : operands) {
      buffers.push_back(upload(evaluate(g, operand, inputs).value().storage.to_f32().into_vec()));
    }
    driver::DeviceBuffer<float> out =
        upload(std::vector<float>(count, std::numeric_limits<float>::quiet_NaN()));
    driver::KernelArgs args;
    for (const driver::DeviceBuffer<float>& buffer : buffers) args.pointer(buffer.address());
    args.pointer(out.address());
    driver::LaunchConfig config{blocks_of(count, 256), 1, 1, 256, 1, 1, 0};
    std::optional<std::size_t> second_stage;
    std::visit(
        Overloaded{
            [&](const ops::Matmul& o) {
              const Shape& lhs = g.nodes()[o.lhs].shape;
              const std::size_t rows = node.shape[node.shape.size() - 2];
              const std::size_t cols = node.shape.back();
              args.u64(rows).u64(lhs.back()).u64(cols);
              if (node.shape.size() == 2 && lhs.size() == 2 && rows >= 32 && lhs.back() >= 32 && cols >= 32) {
                config = driver::LaunchConfig{blocks_of(cols, 32), blocks_of(rows, 32), 1, 16, 16, 1, 0};
              }
            },
            [&]<OneOf<ops::Sum, ops::Mean> R>(const R& o) {
              const std::size_t n = element_count(g.nodes()[o.input].shape).value();
              args.u64(n);
              config.grid_x = blocks_of(n, 256);
              if (n > 256) second_stage = n;
            },
            [&]<OneOf<ops::SumAxis, ops::MeanAxis, ops::ExtremumAxis> R>(const R& o) {
              args.u64(count);
              if (g.nodes()[o.input].shape[o.axis] >= 256) config.grid_x = static_cast<std::uint32_t>(count);
            },
            [&](const ops::Cholesky&) {
              args.u64(count);
              const std::size_t n = node.shape.back();
              config.grid_x = static_cast<std::uint32_t>(count / (n * n));
            },
            [&](const auto&) { args.u64(count); },
        },
        node.op);
    Result<driver::Function> function = module.function(name);
    EXPECT_TRUE(function.has_value()) << function.error();
    EXPECT_TRUE(function->launch(config, *stream_, args).has_value()) << name;
    if (second_stage) {
      Result<driver::Function> blocks = module.function(name + "_blocks");
      EXPECT_TRUE(blocks.has_value()) << blocks.error();
      EXPECT_TRUE(blocks
                      ->launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_,
                               driver::KernelArgs().pointer(out.address()).u64(1))
                      .has_value());
    }
    return DynamicTensor::from_storage(node.shape, HostTensorStorage::of(read(out))).value();
  }
};

std::vector<double> small_values(std::mt19937_64& rng, std::size_t count) {
  // Multiples of 1/4 in [-8, 8]: every sum of a few thousand of them is exact in float,
  // so reductions agree whatever their order of addition.
  std::vector<double> values(count);
  for (double& v : values) v = static_cast<double>(static_cast<int>(rng() % 65) - 32) / 4.0;
  return values;
}

TEST_F(EmulatedNodeKernels, EveryTemplateAgreesWithTheCpuEvaluator) {
  std::mt19937_64 rng(99);
  TensorIr g;
  TensorInputs inputs;
  const auto input = [&](std::string name, Shape shape) {
    const std::size_t n = element_count(shape).value();
    inputs.insert_or_assign(
        name,
        DynamicTensor::from_storage(shape, HostTensorStorage::from_f64(small_values(rng, n), F32)).value());
    return g.input_typed(std::move(name), std::move(shape), F32).value();
  };
  const NodeId a = input("a", {3, 257});
  const NodeId b = input("b", {257});
  const NodeId c = input("c", {3, 1});
  const auto list = [](std::vector<std::size_t> v) {
    return std::make_shared<const IndexSequence>(v);
  };
  std::vector<std::pair<NodeId, Agreement>> checked;
  const auto check = [&](Result<NodeId> id, Agreement agreement = Agreement::Exact) {
    checked.emplace_back(id.value(), agreement);
    return id.value();
  };
  const NodeId sum = check(g.add(a, b));
  check(g.mul(sum, c));
  check(g.where_select(g.compare(sum, c, TensorComparison::Less).value(), sum, b));
  check(g.exp(g.mul(sum, g.scalar_constant(0.125)).value()), Agreement::DeviceMath);
  check(g.powi(c, 3));
  check(g.broadcast_to(c, {3, 257}));
  check(g.sum(a));
  check(g.mean(c));
  check(g.sum_axis(a, 1));
  check(g.mean_axis(a, 0));
  check(g.extremum_axis(a, 1, TensorExtremum::Max));
  check(g.extremum_axis(a, 0, TensorExtremum::Min));
  check(g.cumsum(a, 1, true));
  check(g.cumsum(a, 0, false));
  check(g.transpose(a, std::nullopt));
  check(g.slice(a, 1, 5, 200));
  check(g.pad_slice(g.slice(a, 1, 5, 200).value(), {3, 257}, 1, 5));
  check(g.concat(std::vector<NodeId>{a, sum}, 0));
  check(g.gather(a, list({2, 0, 2}), 0));
  const NodeId updates = input("u", {4, 257});
  check(g.scatter_add(a, updates, list({2, 0, 2, 1}), 0));
  const NodeId l = input("l", {33, 40});
  const NodeId r = input("r", {40, 35});
  check(g.matmul(l, r));
  const NodeId bl = input("bl", {1, 2, 3, 4});
  const NodeId br = input("br", {3, 1, 4, 2});
  check(g.matmul(bl, br));
  const NodeId spd_root = input("m", {2, 3, 3});
  const NodeId spd =
      g.add(g.matmul(spd_root, g.transpose(spd_root, std::vector<std::int64_t>{0, 2, 1}).value()).value(),
            g.scalar_constant(4.0))
          .value();
  check(g.cholesky(spd), Agreement::DeviceMath);
  check(g.triangular(spd_root, false));

  const Result<std::string> source = text::program_source(cuda_text_test::plan_of_graph(g), {});
  ASSERT_TRUE(source.has_value()) << source.error();
  std::shared_ptr<const driver::Module> module = load(*source);
  ASSERT_NE(module, nullptr);
  for (const auto& [id, agreement] : checked) {
    const DynamicTensor device = run_node(*module, g, id, inputs);
    const DynamicTensor cpu = evaluate(g, id, inputs).value();
    EXPECT_TRUE(values_agree(cpu, device, agreement)) << "node " << id << " " << debug_string(g.nodes()[id]);
  }
}

TEST_F(EmulatedNodeKernels, ExtremaLetNaNWinAndOrderSignedZeros) {
  TensorIr g;
  const NodeId x = g.input_typed("x", {4, 300}, F32).value();
  std::vector<double> values(4 * 300, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  values[5] = nan;                                                           // row 0: NaN wins both ways
  for (std::size_t k = 300; k < 600; ++k) values[k] = (k % 2) ? 0.0 : -0.0;  // row 1: signed zeros
  values[900 + 299] = nan;                                                   // row 3: NaN in the last lane
  const TensorInputs inputs{
      {"x", DynamicTensor::from_storage({4, 300}, HostTensorStorage::from_f64(values, F32)).value()}};
  const NodeId max = g.extremum_axis(x, 1, TensorExtremum::Max).value();
  const NodeId min = g.extremum_axis(x, 1, TensorExtremum::Min).value();
  std::shared_ptr<const driver::Module> module =
      load(text::program_source(cuda_text_test::plan_of_graph(g), {}).value());
  ASSERT_NE(module, nullptr);
  const DynamicTensor device_max = run_node(*module, g, max, inputs);
  const DynamicTensor device_min = run_node(*module, g, min, inputs);
  EXPECT_TRUE(values_agree(evaluate(g, max, inputs).value(), device_max, Agreement::Exact));
  EXPECT_TRUE(values_agree(evaluate(g, min, inputs).value(), device_min, Agreement::Exact));
  EXPECT_FALSE(std::signbit(device_max.storage.at(1)));
  EXPECT_TRUE(std::signbit(device_min.storage.at(1)));
}

// A wide axis sum adds in double unless an element is so large that the float sum may
// overflow: then the line is summed serially in float. Row 0 overflows on the way
// (3e38 + 3e38 is inf in float, and stays inf), although its double sum is 63, which is
// what the CPU evaluator (accumulating in double) gives; row 1 is ordinary and agrees.
TEST_F(EmulatedNodeKernels, WideAxisSumsFallBackToTheSerialFloatSumNearOverflow) {
  TensorIr g;
  const NodeId x = g.input_typed("x", {2, 256}, F32).value();
  std::vector<double> values(2 * 256, 0.25);
  values[0] = values[1] = 3e38;
  values[2] = values[3] = -3e38;
  const TensorInputs inputs{
      {"x", DynamicTensor::from_storage({2, 256}, HostTensorStorage::from_f64(values, F32)).value()}};
  const NodeId sum = g.sum_axis(x, 1).value();
  const NodeId mean = g.mean_axis(x, 1).value();
  std::shared_ptr<const driver::Module> module =
      load(text::program_source(cuda_text_test::plan_of_graph(g), {}).value());
  ASSERT_NE(module, nullptr);
  for (const NodeId id : {sum, mean}) {
    const DynamicTensor device = run_node(*module, g, id, inputs);
    const DynamicTensor cpu = evaluate(g, id, inputs).value();
    EXPECT_EQ(device.storage.at(0), std::numeric_limits<double>::infinity()) << id;
    EXPECT_EQ(device.storage.at(1), cpu.storage.at(1)) << id;
  }
}

TEST_F(EmulatedNodeKernels, LuDeterminantSignsAndLogsByHand) {
  std::shared_ptr<const driver::Module> module = load(text::preamble());
  ASSERT_NE(module, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Six 2x2 factors: identity; identity with one row swap; a zero pivot; a NaN diagonal;
  // a zero pivot before a NaN (the NaN wins); a negative pivot and a row swap, whose two
  // sign flips cancel, with |det| = 6.
  const std::vector<float> factor{1, 0, 0, 1, 1, 0, 0, 1, 2, 5, 0, 0, 1, 0, 0, nan, 0, 1, 1, nan, -2, 7, 1, 3};
  const std::vector<int> pivots{1, 2, 2, 2, 1, 2, 1, 2, 1, 2, 2, 2};
  driver::DeviceBuffer<float> f = upload(factor);
  driver::DeviceBuffer<int> p = upload(pivots);
  Result<driver::Function> function = module->function("morvex_lu_slogdet");
  ASSERT_TRUE(function.has_value()) << function.error();
  for (const int want_sign : {1, 0}) {
    driver::DeviceBuffer<float> out = zeros<float>(6);
    ASSERT_TRUE(function
                    ->launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_,
                             driver::KernelArgs()
                                 .pointer(f.address())
                                 .pointer(p.address())
                                 .pointer(out.address())
                                 .u64(6)
                                 .u64(2)
                                 .i32(want_sign))
                    .has_value());
    const std::vector<float> got = read(out);
    if (want_sign) {
      EXPECT_EQ(got[0], 1.0f);
      EXPECT_EQ(got[1], -1.0f);
      EXPECT_EQ(got[2], 0.0f);
      EXPECT_EQ(got[5], 1.0f);
    } else {
      EXPECT_EQ(got[0], 0.0f);
      EXPECT_EQ(got[1], 0.0f);
      EXPECT_EQ(got[2], -std::numeric_limits<float>::infinity());
      EXPECT_EQ(got[5], static_cast<float>(std::log(6.0)));
    }
    EXPECT_TRUE(std::isnan(got[3]));
    EXPECT_TRUE(std::isnan(got[4]));
  }
}

TEST_F(EmulatedNodeKernels, EigenvectorSignTiesAreWonByTheSmallerRow) {
  std::shared_ptr<const driver::Module> module = load(text::preamble());
  ASSERT_NE(module, nullptr);
  // Column 0: -3 and 3 tie, row 0 decides (negative, so the column flips); column 1: the
  // largest is 2 at row 1, positive, kept.
  driver::DeviceBuffer<float> vectors = upload(std::vector<float>{-3, 1, 3, 2});
  Result<driver::Function> function = module->function("morvex_eigenvector_signs");
  ASSERT_TRUE(function.has_value()) << function.error();
  ASSERT_TRUE(function
                  ->launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_,
                           driver::KernelArgs().pointer(vectors.address()).u64(1).u64(2))
                  .has_value());
  EXPECT_EQ(read(vectors), (std::vector<float>{3, 1, -3, 2}));
}

// R's diagonal gives the signs, a zero one counting as positive; Q's first k columns and
// R's rows take them, the columns of a complete Q beyond k keep theirs. U's first k
// columns get a non-negative entry of largest magnitude (the first row of a tie),
// flipping Vh's row with them; U's columns beyond k stay as they are.
TEST_F(EmulatedNodeKernels, QrAndSvdSignsByHand) {
  std::shared_ptr<const driver::Module> module = load(text::preamble());
  ASSERT_NE(module, nullptr);
  const auto launch = [&](const char* name, const driver::KernelArgs& args) {
    Result<driver::Function> function = module->function(name);
    ASSERT_TRUE(function.has_value()) << function.error();
    ASSERT_TRUE(function->launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_, args).has_value());
  };
  // One column-major 3 x 3 factor: diagonal -2, 0, 3.
  driver::DeviceBuffer<float> factor = upload(std::vector<float>{-2, 1, 2, 4, 0, 5, 6, 7, 3});
  driver::DeviceBuffer<float> signs = zeros<float>(3);
  launch("morvex_qr_signs",
         driver::KernelArgs().pointer(factor.address()).pointer(signs.address()).u64(1).u64(3).u64(3).u64(9));
  EXPECT_EQ(read(signs), (std::vector<float>{-1, 1, 1}));
  // R of k = 2 rows over 3 columns; Q of all 3 columns with k = 2.
  driver::DeviceBuffer<float> r = zeros<float>(6);
  launch("morvex_qr_r", driver::KernelArgs()
                            .pointer(factor.address())
                            .pointer(signs.address())
                            .pointer(r.address())
                            .u64(1)
                            .u64(3)
                            .u64(3)
                            .u64(2)
                            .u64(9));
  EXPECT_EQ(read(r), (std::vector<float>{2, -4, -6, 0, 0, 7}));
  driver::DeviceBuffer<float> q = zeros<float>(9);
  launch("morvex_qr_q", driver::KernelArgs()
                            .pointer(factor.address())
                            .pointer(signs.address())
                            .pointer(q.address())
                            .u64(1)
                            .u64(3)
                            .u64(3)
                            .u64(2)
                            .u64(9));
  EXPECT_EQ(read(q), (std::vector<float>{2, 4, 6, -1, 0, 7, -2, 5, 3}));
  // A full U, 3 x 3 row-major, and Vh, 2 x 2, of a 3 x 2 matrix (k = 2): column 0's
  // largest entry is -3 (flips with Vh's row 0), column 1 ties 2 and -2 (row 0 decides:
  // kept), column 2 is beyond k (kept though its largest entry is negative).
  driver::DeviceBuffer<float> u = upload(std::vector<float>{1, 2, 1, -3, 1, -5, 2, -2, 1});
  driver::DeviceBuffer<float> vh = upload(std::vector<float>{1, -2, 3, 4});
  launch("morvex_svd_signs", driver::KernelArgs()
                                 .pointer(u.address())
                                 .pointer(vh.address())
                                 .u64(1)
                                 .u64(3)
                                 .u64(3)
                                 .u64(2)
                                 .u64(2)
                                 .u64(2));
  EXPECT_EQ(read(u), (std::vector<float>{-1, 2, 1, 3, 1, -5, -2, -2, 1}));
  EXPECT_EQ(read(vh), (std::vector<float>{-1, 2, 3, 4}));
}

// The element type picks the precision of the library product: the same column-major
// 2x3 times 3x2 product in float and, strided over a batch of two, in double.
TEST_F(EmulatedNodeKernels, ProductsOfEachElementTypeGoThroughTheirLibraryRoutine) {
  Result<driver::LibraryHandle<driver::BlasHandle>> blas = driver::BlasHandle::create(stream_);
  ASSERT_TRUE(blas.has_value()) << blas.error();
  driver::DeviceBuffer<float> a = upload(std::vector<float>{1, 4, 2, 5, 3, 6});
  driver::DeviceBuffer<float> b = upload(std::vector<float>{7, 9, 11, 8, 10, 12});
  driver::DeviceBuffer<float> c = zeros<float>(4);
  ASSERT_TRUE(backend::Real<float>::gemm(
      **blas,
      driver::GemmConfig<float>{driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0f, 2, 3, 0.0f, 2},
      a.pointer(), b.pointer(), c.pointer()));
  EXPECT_EQ(read(c), (std::vector<float>{58, 139, 64, 154}));

  driver::DeviceBuffer<double> a2 = upload(std::vector<double>{1, 4, 2, 5, 3, 6, 2, 8, 4, 10, 6, 12});
  driver::DeviceBuffer<double> b2 = upload(std::vector<double>{7, 9, 11, 8, 10, 12});
  driver::DeviceBuffer<double> c2 = zeros<double>(8);
  const driver::StridedBatchedGemmConfig<double> config{
      {driver::Transpose::No, driver::Transpose::No, 2, 2, 3, 1.0, 2, 3, 0.0, 2}, 6, 0, 4, 2};
  ASSERT_TRUE(
      backend::Real<double>::gemm_strided_batched(**blas, config, a2.pointer(), b2.pointer(), c2.pointer()));
  EXPECT_EQ(read(c2), (std::vector<double>{58, 139, 64, 154, 116, 278, 128, 308}));
}

}  // namespace node_kernels_run_test_local
}  // namespace morvex::cuda::emulation
