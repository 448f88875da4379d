// Data-parallel plans on two and four emulated devices with the NCCL fake: the checks
// before compiling, replicas in the caller's order, the loss and gradients of batch
// slices combined by sum and mean against the CPU evaluator on the whole batch, a
// gradient node shared by two parameters reduced once, and the communicators aborted
// after a failure and created again by the next call.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/data_parallel.hpp"
#include "cuda/device_access.hpp"
#include "cuda/value_and_grad.hpp"
#include "emulated_binding.hpp"
#include "eval_checks.hpp"

namespace morvex::cuda::emulation {
namespace data_parallel_test_local {

constexpr TensorDType F64 = TensorDType::F64;
// Every error from a call that fails once the communicators exist ends with this suffix, so the
// tests below compare with it by concatenation or `ends_with`.
const std::string kAborted = "; the plan's NCCL communicators were aborted and the next call recreates them";

// A value-and-gradient program and its plan.
struct Program {
  compiler::MorvexMultiOutputProgram program;
  TensorExecutionPlan plan;
  // The parameter names the builder hands back, kept beside the plan.
  std::vector<std::string> names;
};

// Builds the scalar value-and-gradient graph for the named parameters, wraps its outputs into a
// multi-output program and freezes that to a plan. Each step asserts instead of returning an
// error, so a graph that does not build ends the test. The tests read output 0 as the loss and the
// following outputs as one gradient per name, in the order given.
Program value_and_grad(const TensorIr& graph, NodeId loss, std::vector<std::string> names) {
  Result<ScalarValueAndGrad> built = build_scalar_value_and_grad_program(graph, loss, std::move(names));
  MORVEX_ASSERT(built.has_value(), "the program builds");
  auto program = compiler::multi_output_program(std::move(built->graph), std::move(built->outputs));
  MORVEX_ASSERT(program.has_value(), "the program has its outputs");
  auto plan = compiler::freeze(*program);
  MORVEX_ASSERT(plan.has_value(), "the plan compiles");
  return {std::move(*program), std::move(*plan), std::move(built->names)};
}

// loss = sum((x @ w - y)^2) for x [rows, 3], y [rows, 1] and the parameter w [3, 1].
Program least_squares(std::size_t rows) {
  TensorIr graph;
  const NodeId x = *graph.input_typed("x", {rows, 3}, F64), y = *graph.input_typed("y", {rows, 1}, F64);
  const NodeId w = *graph.input_typed("w", {3, 1}, F64);
  const NodeId residual = *graph.sub(*graph.matmul(x, w), y);
  // Only w is named, so the plan has two outputs: the scalar loss and its [3, 1] gradient with
  // respect to w. x and y get no gradients.
  return value_and_grad(graph, *graph.sum(*graph.mul(residual, residual)), {"w"});
}

std::vector<double> batch_x(std::size_t rows) {
  std::vector<double> out;
  // Element i is 0.25 * ((7 i) mod 11) - 1, for example i = 2 gives 14 mod 11 = 3 and so -0.25.
  // The values depend only on the global index, so slicing batch_x(replicas * rows) gives each
  // replica exactly its rows of the whole batch.
  for (std::size_t i = 0; i < rows * 3; ++i) out.push_back(0.25 * static_cast<double>((i * 7) % 11) - 1.0);
  return out;
}
std::vector<double> batch_y(std::size_t rows) {
  std::vector<double> out;
  // The values cycle through -0.75, -0.25, 0.25, 0.75, 1.25 as i runs through its residues mod 5.
  for (std::size_t i = 0; i < rows; ++i) out.push_back(0.5 * static_cast<double>(i % 5) - 0.75);
  return out;
}

// Rows [r * rows, (r + 1) * rows) of a row-major matrix of `width` columns.
std::vector<double> rows_of(const std::vector<double>& values, std::size_t width, std::size_t r, std::size_t rows) {
  // For example width 3, r = 1 and rows = 2 take elements [6, 12). `values` must hold at least (r
  // + 1) * rows * width elements.
  return {values.begin() + static_cast<std::ptrdiff_t>(r * rows * width),
          values.begin() + static_cast<std::ptrdiff_t>((r + 1) * rows * width)};
}

TensorInputs seeded(TensorInputs inputs) {
  // Seeds the loss cotangent with a scalar 1, so the gradient outputs are the plain derivatives of
  // the loss. Every plan run in this file that calls execute directly passes its inputs through
  // here.
  inputs.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}));
  return inputs;
}

::testing::AssertionResult close(const std::vector<double>& device, const std::vector<double>& host) {
  // The lengths are checked first so the loop below never indexes past the shorter vector.
  if (device.size() != host.size()) return ::testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < host.size(); ++i) {
    // The tolerance is 1e-5 relative for values above 1 and 1e-5 absolute below; a host value of
    // 200, for example, allows 2e-3. Writing it as a negated `<=` makes a NaN on either side fail.
    if (!(std::abs(device[i] - host[i]) <= 1e-5 * std::max(1.0, std::abs(host[i]))))
      return ::testing::AssertionFailure() << "element " << i << ": device " << device[i] << ", host " << host[i];
  }
  return ::testing::AssertionSuccess();
}

class DataParallel : public ::testing::Test {
 protected:
  // Without NVRTC no kernel can compile, so the test is skipped rather than failed.
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  Result<std::shared_ptr<const DataParallelExecutable>> compile(const TensorExecutionPlan& plan,
                                                                std::vector<std::size_t> ordinals) {
    // Each call builds a fresh driver over the fixture's binding, so faults set on `binding_`
    // reach the next compile.
    return compile_data_parallel(plan, std::move(ordinals), make_driver(binding_));
  }

  // The least-squares program over `rows` rows per replica, with the whole batch split.
  std::vector<TensorInputs> split_batch(std::size_t replicas, std::size_t rows, const std::vector<double>& w) {
    // The whole batch is generated once and cut with rows_of, so replica r holds rows [r * rows,
    // (r + 1) * rows). Every replica gets the same w.
    const std::vector<double> x = batch_x(replicas * rows), y = batch_y(replicas * rows);
    std::vector<TensorInputs> maps;
    for (std::size_t r = 0; r < replicas; ++r) {
      maps.push_back(seeded(eval_test::inputs({{"x", eval_test::value({rows, 3}, rows_of(x, 3, r, rows))},
                                               {"y", eval_test::value({rows, 1}, rows_of(y, 1, r, rows))},
                                               {"w", eval_test::value({3, 1}, w)}})));
    }
    return maps;
  }

  // Four emulated devices make ordinals 0 to 3 valid and 4 the first one out of range.
  std::shared_ptr<EmulatedBinding> binding_ =
      std::make_shared<EmulatedBinding>(EmulationOptions{.device_count = 4});
};

TEST_F(DataParallel, CompileChecksComeInOrder) {
  const TensorExecutionPlan plan = least_squares(2).plan;
  EXPECT_EQ(compile(plan, {0}).error(), "CUDA data-parallel execution requires at least two device ordinals");
  // With the driver marked missing, {1, 1} still reports the duplicate, so uniqueness is checked
  // before the driver loads. {0, 1} then passes that check and reaches the driver.
  binding_->set_faults(EmulationFaults{.driver_missing = true});
  EXPECT_EQ(compile(plan, {1, 1}).error(), "CUDA data-parallel device ordinals must be unique");
  EXPECT_TRUE(compile(plan, {0, 1}).error().starts_with("CUDA driver library is unavailable."));
  binding_->set_faults({});
  // Ordinal 4 is refused against the four devices the binding reports.
  EXPECT_EQ(compile(plan, {0, 4}).error(), "CUDA data-parallel device ordinal 4 is unavailable; CUDA reports 4 device(s)");
  // The fault makes the first NCCL initialization fail, and its message is returned inside the
  // compile error.
  binding_->set_faults(EmulationFaults{.nccl_init_at = 1});
  EXPECT_EQ(compile(plan, {0, 1}).error(), "failed to initialize NCCL communicators: ncclSystemError: injected failure");
  // A separate binding without NCCL exercises the library check. The fixture's binding stays
  // usable for the last compile.
  auto without_nccl = std::make_shared<EmulatedBinding>(EmulationOptions{.device_count = 4, .nccl_available = false});
  EXPECT_EQ(compile_data_parallel(plan, {0, 1}, make_driver(without_nccl)).error(),
            "NCCL library is unavailable. Install NCCL and add the directory that provides libnccl.so to "
            "LD_LIBRARY_PATH");
  // {3, 1} compiles and keeps the caller's order rather than sorting the ordinals.
  Result<std::shared_ptr<const DataParallelExecutable>> reversed = compile(plan, {3, 1});
  ASSERT_TRUE(reversed.has_value()) << reversed.error();
  EXPECT_EQ((*reversed)->device_ordinals(), (std::vector<std::size_t>{3, 1}));
}

TEST_F(DataParallel, SlicesCombineToTheWholeBatchOnTheCpu) {
  const std::vector<double> w{0.5, -0.25, 1.0};
  for (const std::size_t replicas : {std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(replicas);
    const std::size_t rows = 2;
    const Program sliced = least_squares(rows);
    std::vector<std::size_t> ordinals;
    // The ordinals run in reverse, for example {3, 2, 1, 0} for four replicas, so replica r runs
    // on device replicas - 1 - r.
    for (std::size_t r = 0; r < replicas; ++r) ordinals.push_back(replicas - 1 - r);
    Result<std::shared_ptr<const DataParallelExecutable>> plan = compile(sliced.plan, ordinals);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // The whole batch on the CPU.
    const Program whole = least_squares(replicas * rows);
    const compiler::MorvexMultiOutputExecutable cpu{compiler::executable::Cpu{whole.plan}};
    Result<std::vector<DynamicTensor>> expected = compiler::execute(
        cpu, seeded(eval_test::inputs({{"x", eval_test::value({replicas * rows, 3}, batch_x(replicas * rows))},
                                       {"y", eval_test::value({replicas * rows, 1}, batch_y(replicas * rows))},
                                       {"w", eval_test::value({3, 1}, w)}})));
    ASSERT_TRUE(expected.has_value()) << expected.error();
    const std::vector<TensorInputs> maps = split_batch(replicas, rows, w);
    for (const ReplicaReduction reduction : {ReplicaReduction::Sum, ReplicaReduction::Mean}) {
      Result<DataParallelResult> ran = (*plan)->execute_replicas(maps, reduction);
      ASSERT_TRUE(ran.has_value()) << ran.error();
      ASSERT_EQ(ran->outputs.size(), 2u);
      // For example four replicas under Mean give a scale of 0.25.
      const double scale = reduction == ReplicaReduction::Mean ? 1.0 / static_cast<double>(replicas) : 1.0;
      for (std::size_t k = 0; k < 2; ++k) {
        // k = 0 is the loss and k = 1 is the gradient of w.
        std::vector<double> want = (*expected)[k].storage.to_vec();
        for (double& v : want) v *= scale;
        EXPECT_TRUE(close(ran->outputs[k].storage.to_vec(), want)) << "output " << k;
        // Computed in float32, returned in the output node's dtype.
        EXPECT_EQ(ran->outputs[k].dtype, F64);
      }
    }
  }
}

TEST_F(DataParallel, AGradientNodeSharedByTwoParametersIsReducedOnce) {
  // loss = sum((a + b) * x): the add rule hands a and b the same gradient node.
  TensorIr graph;
  const NodeId a = *graph.input_typed("a", {2}, F64), b = *graph.input_typed("b", {2}, F64);
  const NodeId x = *graph.input_typed("x", {3, 2}, F64);
  const Program program = value_and_grad(graph, *graph.sum(*graph.mul(*graph.add(a, b), x)), {"a", "b"});
  // Outputs 1 and 2 are the gradients of a and b. This assert confirms that the plan lists the
  // same node for both, which is the case this test checks.
  ASSERT_EQ(program.plan.output_node_ids[1], program.plan.output_node_ids[2]);
  Result<std::shared_ptr<const DataParallelExecutable>> plan = compile(program.plan, {0, 1});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<TensorInputs> maps;
  // The two replicas differ only in x, whose first row is scaled by 1 on one replica and by 10 on
  // the other.
  for (const double scale : {1.0, 10.0}) {
    maps.push_back(seeded(eval_test::inputs({{"a", eval_test::value({2}, {1, 2})},
                                             {"b", eval_test::value({2}, {0.5, 0.25})},
                                             {"x", eval_test::value({3, 2}, {scale, 2 * scale, 0, 1, 1, 0})}})));
  }
  Result<DataParallelResult> ran = (*plan)->execute_replicas(maps, ReplicaReduction::Sum);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // Column sums of x, added over the two replicas once: [1 + 0 + 1, 2 + 1 + 0] + [10 + 1, 20 + 1].
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}})
    EXPECT_EQ(ran->outputs[k].storage.to_vec(), (std::vector<double>{13, 24})) << "output " << k;
}

TEST_F(DataParallel, AFailedCallAbortsTheCommunicatorsAndTheNextCallRecreatesThem) {
  const Program program = least_squares(2);
  Result<std::shared_ptr<const DataParallelExecutable>> plan = compile(program.plan, {0, 1});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::vector<TensorInputs> maps = split_batch(2, 2, {1, 0, -1});
  // Three maps against a two-replica plan are refused before anything runs.
  const std::vector<TensorInputs> three = {maps[0], maps[1], maps[1]};
  // A wrong number of maps touches nothing.
  EXPECT_EQ((*plan)->execute_replicas(three, ReplicaReduction::Mean).error(),
            "CUDA data-parallel plan has 2 replicas but received 3 input maps");
  // The first successful call gives the reference that the recovered call must reproduce exactly.
  Result<DataParallelResult> first = (*plan)->execute_replicas(maps, ReplicaReduction::Mean);
  ASSERT_TRUE(first.has_value()) << first.error();

  // The second replica's all-reduce of the first node fails; the group still ends.
  binding_->set_faults(EmulationFaults{.all_reduce_at = 2});
  EXPECT_EQ((*plan)->execute_replicas(maps, ReplicaReduction::Mean).error(),
            "NCCL all-reduce failed for output node " + std::to_string(program.plan.output_node_ids[0]) +
                " on replica 1: ncclSystemError: injected failure" + kAborted);
  // Recreating fails once, and the call after it recreates them.
  binding_->set_faults(EmulationFaults{.nccl_init_at = 1});
  EXPECT_EQ((*plan)->execute_replicas(maps, ReplicaReduction::Mean).error(),
            "failed to recreate NCCL communicators: failed to initialize NCCL communicators: ncclSystemError: "
            "injected failure");
  binding_->set_faults({});
  // With the faults cleared, the call recreates the communicators and runs.
  Result<DataParallelResult> again = (*plan)->execute_replicas(maps, ReplicaReduction::Mean);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The inputs and devices are the same, so the recovered outputs are compared for exact equality
  // with the first call's.
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_EQ(again->outputs[k].storage.to_vec(), first->outputs[k].storage.to_vec());
  // A replica run that fails aborts them too.
  binding_->set_faults(EmulationFaults{.launch_at = 1});
  EXPECT_TRUE((*plan)->execute_replicas(maps, ReplicaReduction::Mean).error().ends_with(kAborted));
  binding_->set_faults({});
  ASSERT_TRUE((*plan)->execute_replicas(maps, ReplicaReduction::Mean).has_value());
}

TEST_F(DataParallel, TheValueAndGradientFunctionSplitsTheBatchAndCombinesTheReplicas) {
  // The loss traced with per-replica shapes (x [2, 3], y [2, 1] on each of four replicas).
  TensorIr graph;
  const NodeId x = *graph.input_typed("x", {2, 3}, F64), y = *graph.input_typed("y", {2, 1}, F64);
  const NodeId w = *graph.input_typed("w", {3, 1}, F64);
  const NodeId residual = *graph.sub(*graph.matmul(x, w), y);
  const NodeId loss = *graph.sum(*graph.mul(residual, residual));
  // The full shapes hold 8 rows, that is four replicas of the traced 2 rows. x and y are named
  // below as the inputs to split, and w goes to every replica whole.
  const DataParallelValueAndGrad::Shapes full{{"w", {3, 1}}, {"x", {8, 3}}, {"y", {8, 1}}};
  const std::vector<double> wv{0.5, -0.25, 1.0};
  const TensorInputs values = eval_test::inputs({{"x", eval_test::value({8, 3}, batch_x(8))},
                                                 {"y", eval_test::value({8, 1}, batch_y(8))},
                                                 {"w", eval_test::value({3, 1}, wv)}});
  const Program whole = least_squares(8);
  // The reference is the 8-row program run on the CPU over the unsplit inputs.
  const compiler::MorvexMultiOutputExecutable cpu{compiler::executable::Cpu{whole.plan}};
  Result<std::vector<DynamicTensor>> expected = compiler::execute(cpu, seeded(values));
  ASSERT_TRUE(expected.has_value()) << expected.error();
  for (const ReplicaReduction reduction : {ReplicaReduction::Sum, ReplicaReduction::Mean}) {
    auto function = DataParallelValueAndGrad::make(graph, loss, {"w"}, full, {"x", "y"}, {0, 1, 2, 3}, reduction,
                                                   make_driver(binding_));
    ASSERT_TRUE(function.has_value()) << function.error();
    EXPECT_EQ((*function)->replica_count(), 4u);
    // Before the first call the timing holds no value.
    EXPECT_FALSE((*function)->last_timing()->has_value());
    Result<DataParallelValueAndGrad::Values> computed = (**function)(values);
    ASSERT_TRUE(computed.has_value()) << computed.error();
    // With four replicas, Mean scales the CPU's sums by 0.25.
    const double scale = reduction == ReplicaReduction::Mean ? 0.25 : 1.0;
    const auto scaled = [&](const DynamicTensor& value) {
      std::vector<double> out = value.storage.to_vec();
      for (double& v : out) v *= scale;
      return out;
    };
    EXPECT_TRUE(close(computed->loss.storage.to_vec(), scaled((*expected)[0])));
    ASSERT_EQ(computed->gradients.size(), 1u);
    EXPECT_EQ(computed->gradients[0].first, "w");
    EXPECT_TRUE(close(computed->gradients[0].second.storage.to_vec(), scaled((*expected)[1])));
    // After a successful call the timing holds a value, kept here to compare after the refused
    // calls.
    const std::optional<DataParallelTiming> timing = *(*function)->last_timing();
    ASSERT_TRUE(timing.has_value());
    // The per-replica shapes, or an extra input, are refused; the timing stays.
    TensorInputs sliced = values;
    // x with its per-replica shape [2, 3] does not match the full shapes and is refused, as is the
    // extra input z.
    sliced.insert_or_assign("x", eval_test::value({2, 3}, rows_of(batch_x(8), 3, 0, 2)));
    TensorInputs extra = values;
    extra.insert_or_assign("z", eval_test::value({}, {1}));
    for (const TensorInputs& wrong : {sliced, extra}) {
      EXPECT_EQ((**function)(wrong).error(),
                "CUDA data-parallel value-and-grad expects exactly input shapes {\"w\": [3, 1], \"x\": [8, 3], "
                "\"y\": [8, 1]}");
    }
    // Refused calls leave the timing of the last successful call unchanged.
    EXPECT_EQ((*function)->last_timing()->value().collective, timing->collective);
  }
}

}  // namespace data_parallel_test_local
}  // namespace morvex::cuda::emulation
