// The single-node launcher, the cuBLAS products and the transpose copy over the pretend
// driver and cuBLAS, which record every launch and library call: launch shapes and
// argument lists by operation, refusals, missing operands and failed launches named by
// the operation's short name, the column-major mapping of row-major products and their
// strides, the range checks before the handle's lock, and the interpreter's bookkeeping
// around them. Then each launcher's argument count against its kernel's parameter count in
// the PTX that NVRTC makes of a plan's program.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cuda/backend/blas_products.hpp"
#include "cuda/backend/device_program.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda/backend/node_launch.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/driver/library_handle.hpp"
#include "cuda/text/fusion_regions.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_fake_libraries.hpp"
#include "cuda_ptx.hpp"
#include "eval_checks.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {
namespace cuda_node_launch_test_local {

using cuda::testing::fake_cuda;
using cuda::testing::FakeFile;
using cuda::testing::FakeLibraryKind;
using cuda::testing::FakeLoader;
using driver::DeviceBuffer;
using driver::DevicePointer;
using driver::DevicePtr;
using driver::LaunchConfig;
using namespace eval_test;

// The text the pretend driver reports for a failed call; launch errors are expected to end with it
// after the operation's or kernel's name.
const std::string kFakeError = "CUDA_ERROR_FROM_FAKE: the fake driver says no";

// A one-dimensional launch of `grid` blocks of `block` threads with no dynamic shared memory, so
// linear(2, 256) covers 512 threads.
LaunchConfig linear(std::uint32_t grid, std::uint32_t block) {
  return LaunchConfig{grid, 1, 1, block, 1, 1, 0};
}

// Prints a device address the way a void* is streamed, the form the expected cuBLAS call strings
// are compared in once their "{a}", "{b}" and "{c}" placeholders are replaced.
std::string address(DevicePtr value) {
  std::ostringstream out;
  out << reinterpret_cast<void*>(value);
  return out.str();
}

// The plan of `outputs`, compiled as a program's plan is.
TensorExecutionPlan plan_of_outputs(const TensorIr& graph, std::vector<NodeId> outputs) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a void function;
  // the plan is then moved out of the compiled result.
  Result<CompiledPlan> compiled = compile_plan(graph, outputs, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  return std::move(compiled->plan);
}

// Each test starts from freshly reset pretend libraries: a context on device 0, its default
// stream, one module, and a cuBLAS handle bound to that stream, all reached through the fake
// loader.
class CudaNodeLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first, so recorded launches, calls, statuses and limits left by an earlier test
    // cannot leak into this one.
    cuda::testing::reset_fake_cuda();
    // The library files are registered here, after the binding was made in the member initializers
    // but before Context::create loads through it.
    loader_->files["libcuda.so.1"] = FakeFile{FakeLibraryKind::Driver, {}};
    loader_->files["libcublas.so"] = FakeFile{FakeLibraryKind::Blas, {}};
    context_ = *driver::Context::create(binding_, 0);
    stream_ = context_->default_stream();
    // The tests look up every kernel they launch from this one module by its name.
    module_ = *driver::Module::load(context_, driver::CompiledProgram{"text", "ptx", ""});
    blas_ = *driver::blas_handle(stream_);
    ASSERT_TRUE(blas_.has_value());
  }

  // A buffer for each node below `id` (of its element count) but those in `absent`.
  template <class T>
  Slots<T> slots_below(const TensorExecutionPlan& plan, NodeId id, const std::set<NodeId>& absent = {}) {
    // One slot per node below `id`, each empty until filled; a node in `absent` keeps its empty
    // slot, which is how a missing operand buffer is staged.
    Slots<T> slots(id);
    for (NodeId below = 0; below < id; ++below) {
      // Each buffer holds its node's element count, so a [3, 4] node gets 12 elements.
      if (!absent.contains(below)) slots[below] = buffer<T>(*element_count((*plan.nodes)[below].shape));
    }
    return slots;
  }

  template <class T = float>
  DeviceBuffer<T> buffer(std::size_t len) {
    return *DeviceBuffer<T>::allocate(stream_, len);
  }

  // Launches node `id` over buffers for every node below it but `absent`, with the cuBLAS
  // handle when `library` is set.
  template <class T = float>
  Result<void> launch(const TensorExecutionPlan& plan, NodeId id, bool library = false,
                      const std::set<NodeId>& absent = {}) {
    // Emptied so that `slots_` describes only this launch.
    slots_ = {};
    const Slots<T> slots = slots_below<T>(plan, id, absent);
    const TensorNode& node = (*plan.nodes)[id];
    const std::size_t count = *element_count(node.shape);
    // The output is sized to the node's element count; its address is kept in `output_` to check
    // where the kernel was told to write.
    const DeviceBuffer<T> output = buffer<T>(count);
    output_ = output.address();
    // An absent slot is recorded as address 0, which keeps `slots_` indexed by node id.
    for (const Slot<T>& slot : slots) slots_.push_back(slot ? slot->address() : 0);
    // The kernel is found by the same per-node name the generated program gives it.
    const driver::Function function = *module_->function(text::node_kernel_name(id));
    // Passed when `library` is false, so launch_node has no handle and a matrix product runs the
    // generated kernel instead of cuBLAS.
    const std::optional<driver::SharedBlasHandle> none;
    return launch_node<T>(stream_,
                          NodeLaunch<T>{function, output, slots, id, node.op, plan, node.shape, count,
                                        static_cast<std::uint32_t>(count), library ? blas_ : none});
  }

  // Shared with the binding, so the files added to it in SetUp are the ones the binding finds.
  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<driver::Binding> binding_ = driver::make_dlopen_binding(loader_);
  std::shared_ptr<const driver::Context> context_;
  std::shared_ptr<const driver::Stream> stream_;
  std::shared_ptr<const driver::Module> module_;
  std::optional<driver::SharedBlasHandle> blas_;
  // The addresses the last `launch` bound: each node's slot below it (0 when absent) and
  // the output.
  std::vector<DevicePtr> slots_;
  DevicePtr output_ = 0;
};

// ---- launch shapes and arguments ------------------------------------------------------------

struct ShapeCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  // The node to launch, made the graph's output.
  std::function<NodeId(TensorIr&)> build;
  // The expected grid, block and shared-memory size of the single recorded launch.
  LaunchConfig config;
  // The arguments after the buffers.
  std::vector<std::uint64_t> sizes;
};

// An F32 input named `name` of the given shape.
NodeId in(TensorIr& g, const char* name, Shape shape) { return input(g, name, std::move(shape), F32); }

TEST_F(CudaNodeLaunchTest, EachOperationLaunchesInTheShapeItsKernelIsWrittenFor) {
  const ShapeCase cases[] = {
      {"sum of 256", [](TensorIr& g) { return *g.sum(in(g, "x", {256})); }, linear(1, 256), {256}},
      {"sum of 257", [](TensorIr& g) { return *g.sum(in(g, "x", {257})); }, linear(2, 256), {257}},
      {"mean of 513",
       [](TensorIr& g) {
         // 3 × 171 = 513 elements need three blocks of 256, and the size argument is the flat
         // count 513.
         return *g.mean(in(g, "x", {3, 171}));
       },
       linear(3, 256),
       {513}},
      {"sum along 255",
       [](TensorIr& g) {
         // Rows of 255 are launched as one block of 1024 threads with the row count 3 as the size,
         // while rows of 256 in the next case take one block of 256 per row.
         return *g.sum_axis(in(g, "x", {3, 255}), 1);
       },
       linear(1, 1024),
       {3}},
      {"sum along 256",
       [](TensorIr& g) {
         return *g.sum_axis(in(g, "x", {3, 256}), 1);
       },
       linear(3, 256),
       {3}},
      {"mean along 255",
       [](TensorIr& g) {
         // Reducing axis 0 of [255, 2] leaves 2 outputs, which is the size passed; as with rows of
         // 255, one block of 1024.
         return *g.mean_axis(in(g, "x", {255, 2}), 0);
       },
       linear(1, 1024),
       {2}},
      {"max along 256",
       [](TensorIr& g) {
         // Axis 0 of length 256 with 2 outputs: one block of 256 per output.
         return *g.extremum_axis(in(g, "x", {256, 2}), 0, TensorExtremum::Max);
       },
       linear(2, 256),
       {2}},
      {"product of 32",
       [](TensorIr& g) {
         // A 32 × 32 product uses a single block of 16 × 16 threads, with rows, inner size and
         // columns as sizes; with 64 rows and 33 columns the grid is 2 by 2, and 31 rows falls
         // back to one linear block of 1024.
         return *g.matmul(in(g, "a", {32, 32}), in(g, "b", {32, 32}));
       },
       LaunchConfig{1, 1, 1, 16, 16, 1, 0},
       {32, 32, 32}},
      {"product of 31 rows",
       [](TensorIr& g) {
         return *g.matmul(in(g, "a", {31, 32}), in(g, "b", {32, 32}));
       },
       linear(1, 1024),
       {31, 32, 32}},
      {"product of 64 rows and 33 columns",
       [](TensorIr& g) {
         return *g.matmul(in(g, "a", {64, 32}), in(g, "b", {32, 33}));
       },
       LaunchConfig{2, 2, 1, 16, 16, 1, 0},
       {64, 32, 33}},
      {"batched product",
       [](TensorIr& g) {
         // [2, 3, 40] @ [40, 5] passes the sizes 3, 40, 5 of one matrix product, not the batch of
         // 2, and launches linearly over its 30 elements.
         return *g.matmul(in(g, "a", {2, 3, 40}), in(g, "b", {40, 5}));
       },
       linear(1, 1024),
       {3, 40, 5}},
      {"cholesky of [3, 4, 5, 5]",
       [](TensorIr& g) {
         // 3 × 4 = 12 matrices of 5 × 5, one block of 256 each, with the total of 300 elements as
         // the size; a single [5, 5] matrix gets one block and 25.
         return *g.cholesky(in(g, "x", {3, 4, 5, 5}));
       },
       linear(12, 256),
       {300}},
      {"cholesky of [5, 5]",
       [](TensorIr& g) {
         return *g.cholesky(in(g, "x", {5, 5}));
       },
       linear(1, 256),
       {25}},
      {"concat of three",
       [](TensorIr& g) {
         // Joining along axis 1 gives [2, 8], so 16 elements.
         const NodeId pieces[] = {in(g, "a", {2, 3}), in(g, "b", {2, 1}), in(g, "c", {2, 4})};
         return *g.concat(pieces, 1);
       },
       linear(1, 1024),
       {16}},
      {"where",
       [](TensorIr& g) {
         // The comparison broadcasts to [3, 4], so the select writes 12 elements.
         const NodeId x = in(g, "x", {3, 4});
         return *g.where_select(*g.compare(x, in(g, "y", {4}), TensorComparison::Less), x,
                                in(g, "z", {3, 1}));
       },
       linear(1, 1024),
       {12}},
      {"scatter_add",
       [](TensorIr& g) {
         // Adds the two rows of `u` into rows 2 and 0 of a [3, 2] input; the size is the output's
         // 6 elements.
         const IndexList rows = std::make_shared<const IndexSequence>(std::vector<std::size_t>{2, 0});
         return *g.scatter_add(in(g, "x", {3, 2}), in(g, "u", {2, 2}), rows, 0);
       },
       linear(1, 1024),
       {6}},
      {"a scalar constant", [](TensorIr& g) { return g.scalar_constant(2.5); }, linear(1, 1024), {1}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId output = c.build(g);
    const TensorExecutionPlan plan = plan_of(g, output);
    const NodeId id = plan.output_node_id;
    // The operands in the order the op lists them, which is the order the kernel takes its
    // buffers.
    const std::vector<NodeId> operands = tensor_op_inputs((*plan.nodes)[id].op);
    fake_cuda().launches.clear();
    // One entry per kernel argument (each operand, the output, then each size), so the pretend
    // driver records that many values from the launch.
    fake_cuda().launch_kinds.assign(operands.size() + 1 + c.sizes.size(), 'q');
    const Result<void> launched = launch(plan, id);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(fake_cuda().launches.size(), 1u);
    const cuda::testing::FakeLaunch& recorded = fake_cuda().launches[0];
    // Compares every field, including the shared bytes, which every case expects to be 0.
    EXPECT_EQ((LaunchConfig{recorded.grid[0], recorded.grid[1], recorded.grid[2], recorded.block[0],
                            recorded.block[1], recorded.block[2], recorded.shared_bytes}),
              c.config);
    // The operands in their order, the output, then the sizes.
    std::vector<std::uint64_t> expected;
    for (const NodeId operand : operands) expected.push_back(slots_[operand]);
    expected.push_back(output_);
    expected.insert(expected.end(), c.sizes.begin(), c.sizes.end());
    EXPECT_EQ(recorded.values, expected);
    // The launch must go on the fixture's stream, compared by its raw handle.
    EXPECT_EQ(recorded.stream, reinterpret_cast<void*>(static_cast<std::uintptr_t>(stream_->raw())));
  }
}

TEST_F(CudaNodeLaunchTest, OperationsWithoutAKernelAreRefusedBeforeAnyOperandIsLookedUp) {
  TensorIr g;
  const NodeId x = in(g, "x", {2, 3});
  const NodeId m = in(g, "m", {3, 3});
  // Every node in this plan is one of these ops or an input, and launching any of them is refused
  // by the op's name.
  const NodeId outputs[] = {*g.reshape(x, {3, 2}),
                            *g.stop_gradient(x),
                            *g.cast(x, F64),
                            *g.solve(m, in(g, "r", {3, 2})),
                            *g.linalg(m, LinalgKind::DetSign),
                            g.constant(value({2}, {1, 2}, F32), false)};
  const TensorExecutionPlan plan =
      plan_of_outputs(g, std::vector<NodeId>(std::begin(outputs), std::end(outputs)));
  // The three inputs x, m and r collapse into one "input" entry of the set.
  const std::set<std::string> expected{"reshape",  "stop_gradient",   "cast", "solve",
                                       "det_sign", "tensor_constant", "input"};
  std::set<std::string> refused;
  for (NodeId id = 0; id < plan.nodes->size(); ++id) {
    // No operand has a buffer: the refusal comes first.
    std::set<NodeId> everything;
    // Every node below is made absent, so if the launcher looked up an operand first, the error
    // would name a missing buffer instead of the op.
    for (NodeId below = 0; below < id; ++below) everything.insert(below);
    const Result<void> launched = launch(plan, id, false, everything);
    ASSERT_FALSE(launched.has_value());
    const std::string prefix = "invalid CUDA device-program op ";
    ASSERT_TRUE(launched.error().starts_with(prefix)) << launched.error();
    refused.insert(launched.error().substr(prefix.size()));
  }
  EXPECT_EQ(refused, expected);
  EXPECT_TRUE(fake_cuda().launches.empty());
}

TEST_F(CudaNodeLaunchTest, TheFirstOperandWithoutABufferIsNamed) {
  TensorIr g;
  const NodeId x = in(g, "x", {4});
  const NodeId y = in(g, "y", {4});
  // sum(y) is kept as a second output so that the sum has its own node to launch.
  const TensorExecutionPlan plan = plan_of_outputs(g, {*g.add(x, y), *g.sum(y)});
  const NodeId add = first_node_of<ops::Add>(plan);
  const NodeId sum = first_node_of<ops::Sum>(plan);
  const auto& operands = std::get<ops::Add>((*plan.nodes)[add].op);
  // With only rhs absent, rhs is named; with both absent, lhs is named, so operands are checked in
  // order and the first missing one is reported.
  EXPECT_EQ(launch(plan, add, false, {operands.rhs}).error(),
            format("CUDA operand node {} is missing its buffer", operands.rhs));
  EXPECT_EQ(launch(plan, add, false, {operands.lhs, operands.rhs}).error(),
            format("CUDA operand node {} is missing its buffer", operands.lhs));
  const NodeId input = std::get<ops::Sum>((*plan.nodes)[sum].op).input;
  EXPECT_EQ(launch(plan, sum, false, {input}).error(),
            format("CUDA operand node {} is missing its buffer", input));
  // None of the missing-buffer errors reached the driver.
  EXPECT_TRUE(fake_cuda().launches.empty());
}

// Failures of the launch, and of the fixed blocks' thread check, name the operation by its
// short name.
TEST_F(CudaNodeLaunchTest, LaunchFailuresNameTheOperation) {
  TensorIr g;
  const NodeId x = in(g, "x", {64, 64});
  const NodeId y = in(g, "y", {64, 64});
  // z is [2, 256] so its rows of 256 take the fixed 256-thread block, as in the shape table; rows
  // of 255 would launch one block of 1024 instead.
  const TensorExecutionPlan plan =
      plan_of_outputs(g, {*g.compare(x, y, TensorComparison::Less), *g.matmul(x, y), *g.sum(x), *g.mean(y),
                          *g.sum_axis(in(g, "z", {2, 256}), 1), *g.cholesky(x), *g.add(x, y)});
  struct Case {
    NodeId id;
    std::string name;
    bool fixed_block;
  };
  // A comparison is named by its kind ("less"), not by the op.
  const Case cases[] = {
      {first_node_of<ops::Compare>(plan), "less", false},
      {first_node_of<ops::Add>(plan), "add", false},
      {first_node_of<ops::Matmul>(plan), "matmul", true},
      {first_node_of<ops::Sum>(plan), "sum", true},
      {first_node_of<ops::Mean>(plan), "mean", true},
      {first_node_of<ops::SumAxis>(plan), "sum_axis", true},
      {first_node_of<ops::Cholesky>(plan), "cholesky", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero launch result makes the pretend launch fail with kFakeError.
    fake_cuda().launch_result = 1;
    EXPECT_EQ(launch(plan, c.id).error(), format("failed to launch CUDA node {}: {}", c.name, kFakeError));
    // Restored before the thread limit is lowered, so the second launch can fail only on the
    // limit.
    fake_cuda().launch_result = 0;
    fake_cuda().max_threads_per_block = 128;
    const Result<void> limited = launch(plan, c.id);
    // Kernels written for 256 threads per block are refused on a device that allows 128, and the
    // message carries the per-thread register count.
    if (c.fixed_block) {
      EXPECT_EQ(
          limited.error(),
          format("CUDA {} kernel needs 256 threads per block, but this device can launch it with at most 128 "
                 "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses 40 registers per thread)",
                 c.name));
    } else {
      EXPECT_TRUE(limited.has_value());  // the element-wise block follows the limit
    }
    // Put back to 1024, so the next case's first failure comes only from launch_result.
    fake_cuda().max_threads_per_block = 1024;
  }
}

// ---- matrix products through cuBLAS -----------------------------------------------------------

TEST_F(CudaNodeLaunchTest, BatchedDimensionsAndStrides) {
  struct Case {
    Shape lhs, rhs;
    std::optional<CublasBatchedDimensions> expected;
  };
  // [5, 2, 3] @ [3, 4] is 5 products of 2 × 3 by 3 × 4: the lhs advances 2 × 3 = 6 per product,
  // the shared rhs 0, the output 2 × 4 = 8. In [4, 2, 3] @ [4, 3, 5] the rhs moves 3 × 5 = 15 and
  // the output 2 × 5 = 10; in [1, 1, 2, 3] @ [2, 3, 3, 4] the batch is 2 × 3 = 6 and the lhs stays
  // put.
  const Case cases[] = {
      // rows, inner, cols, batch, lhs stride, rhs stride, output stride
      {{5, 2, 3}, {3, 4}, CublasBatchedDimensions{2, 3, 4, 5, 6, 0, 8}},
      {{1, 2, 3}, {5, 3, 4}, CublasBatchedDimensions{2, 3, 4, 5, 0, 12, 8}},
      {{4, 2, 3}, {4, 3, 5}, CublasBatchedDimensions{2, 3, 5, 4, 6, 15, 10}},
      {{2, 3}, {2, 2, 3, 4}, CublasBatchedDimensions{2, 3, 4, 4, 0, 12, 8}},
      {{1, 1, 2, 3}, {2, 3, 3, 4}, CublasBatchedDimensions{2, 3, 4, 6, 0, 12, 8}},
      // A partial broadcast, and a full batch of an operand over fewer axes than the
      // output's, are not one stride.
      {{2, 1, 2, 3}, {1, 3, 3, 4}, std::nullopt},
      {{3, 2, 3}, {2, 3, 3, 4}, std::nullopt},
      // Not a batch at all.
      {{2, 3}, {3, 4}, std::nullopt},
  };
  // In the nullopt cases, [2, 1] against [1, 3] lets each operand vary along only one batch axis,
  // and a lhs batch of 3 under an output batch of 2 × 3 repeats, so neither can be walked with one
  // stride.
  for (const Case& c : cases) {
    TensorIr g;
    const TensorExecutionPlan plan = plan_of(g, *g.matmul(in(g, "a", c.lhs), in(g, "b", c.rhs)));
    const TensorNode& node = (*plan.nodes)[plan.output_node_id];
    const auto& operands = std::get<ops::Matmul>(node.op);
    EXPECT_EQ(cublas_batched_matmul_dimensions(plan, operands.lhs, operands.rhs, node.shape), c.expected)
        << list_form(c.lhs) << " @ " << list_form(c.rhs);
  }
  // 2^40 × 2^40 is 2^80 elements per matrix, past 64 bits, so no stride is given; with an empty
  // second shape the stride is 0.
  const std::size_t huge = std::size_t{1} << 40;
  EXPECT_EQ(cublas_batch_stride(Shape{2, huge, huge}, Shape{2}), std::nullopt);
  EXPECT_EQ(cublas_batch_stride(Shape{2, 3}, Shape{}), std::optional<std::uint64_t>(0));
}

TEST_F(CudaNodeLaunchTest, ProductsAreIssuedAsTheTransposedColumnMajorProblem) {
  struct Case {
    Shape lhs, rhs;
    bool float64;
    // The call as the pretend cuBLAS records it, with "{a}", "{b}", "{c}" for the rhs, lhs
    // and output buffers; empty when the generated kernel runs instead.
    std::string call;
  };
  // Row-major C = A·B is column-major Cᵀ = Bᵀ·Aᵀ, so cuBLAS gets the rhs as a and the lhs as b,
  // with m = 4 columns, n = 2 rows, k = 3, lda = ldc = 4 and ldb = 3 for [2, 3] @ [3, 4]. In the
  // batched calls sa is the rhs stride and sb the lhs stride: 0 and 6 when the rhs is shared, 12
  // and 0 when the lhs is.
  const Case cases[] = {
      {{2, 3}, {3, 4}, false, "S ops 00 mnk 4 2 3 alpha 1 a {a} lda 4 b {b} ldb 3 beta 0 c {c} ldc 4"},
      {{2, 3}, {3, 4}, true, "D ops 00 mnk 4 2 3 alpha 1 a {a} lda 4 b {b} ldb 3 beta 0 c {c} ldc 4"},
      {{5, 2, 3},
       {3, 4},
       false,
       "S batched ops 00 mnk 4 2 3 alpha 1 a {a} lda 4 sa 0 b {b} ldb 3 sb 6 beta 0 c {c} ldc 4 sc 8 batch "
       "5"},
      {{1, 2, 3},
       {5, 3, 4},
       true,
       "D batched ops 00 mnk 4 2 3 alpha 1 a {a} lda 4 sa 12 b {b} ldb 3 sb 0 beta 0 c {c} ldc 4 sc 8 batch "
       "5"},
      {{2, 1, 2, 3}, {1, 3, 3, 4}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(list_form(c.lhs) + " @ " + list_form(c.rhs));
    TensorIr g;
    const TensorExecutionPlan plan = plan_of(g, *g.matmul(in(g, "a", c.lhs), in(g, "b", c.rhs)));
    const NodeId id = plan.output_node_id;
    const auto& operands = std::get<ops::Matmul>((*plan.nodes)[id].op);
    fake_cuda().blas_calls.clear();
    fake_cuda().launches.clear();
    fake_cuda().launch_kinds.clear();
    // The handle is passed, so a product goes to cuBLAS whenever it has single strides.
    const Result<void> done = c.float64 ? launch<double>(plan, id, true) : launch<float>(plan, id, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    // The partial broadcast has no single stride, so it runs the generated kernel with no library
    // call.
    if (c.call.empty()) {
      EXPECT_TRUE(fake_cuda().blas_calls.empty());
      EXPECT_EQ(fake_cuda().launches.size(), 1u);
      continue;
    }
    std::string call = c.call;
    for (const auto& [key, value] : {std::pair{"{a}", slots_[operands.rhs]},
                                     std::pair{"{b}", slots_[operands.lhs]}, std::pair{"{c}", output_}}) {
      // Each placeholder is 3 characters long and occurs once in the expected call.
      call.replace(call.find(key), 3, address(value));
    }
    EXPECT_EQ(fake_cuda().blas_calls, std::vector<std::string>{call});
    EXPECT_TRUE(fake_cuda().launches.empty());
  }
}

// Sizes beyond the library's parameters are refused before the handle's lock: with the
// lock poisoned, they still give their own messages.
TEST_F(CudaNodeLaunchTest, SizesAreCheckedBeforeTheHandlesLock) {
  auto& handle = **blas_;
  // Throwing inside `with` leaves the handle's lock poisoned, which the in-range calls below
  // report as "cuBLAS handle lock is poisoned".
  EXPECT_THROW((void)handle.with([](auto&) { throw std::runtime_error("interrupted"); }), std::runtime_error);
  // 2^31 is one past the largest i32, and 2^63 is one past the largest i64.
  const std::uint64_t over32 = std::uint64_t{1} << 31;
  const std::uint64_t over64 = std::uint64_t{1} << 63;
  const DevicePointer<float> p{0x1000};
  // Each size that is too large gets its own message although the lock is poisoned, so the range
  // checks run before the lock: rows first, then the inner size, then columns.
  EXPECT_EQ(launch_cublas_matmul<float>(stream_, handle, p, p, p, over32, 1, 1).error(),
            "cuBLAS matmul rows exceed i32");
  EXPECT_EQ(launch_cublas_matmul<float>(stream_, handle, p, p, p, 1, over32, 1).error(),
            "cuBLAS matmul inner size exceeds i32");
  EXPECT_EQ(launch_cublas_matmul<float>(stream_, handle, p, p, p, 1, 1, over32).error(),
            "cuBLAS matmul columns exceed i32");
  EXPECT_EQ(launch_cublas_matmul<float>(stream_, handle, p, p, p, 2, 3, 4).error(),
            "cuBLAS handle lock is poisoned");
  struct Case {
    CublasBatchedDimensions dimensions;
    const char* message;
  };
  // With all three strides too large, the rhs stride is named, then the lhs, then the output,
  // which is the order of the checks; only the last case, fully in range, reaches the lock.
  const Case cases[] = {
      {{over32, 1, 1, 1, 0, 0, 0}, "cuBLAS batched matmul rows exceed i32"},
      {{1, over32, 1, 1, 0, 0, 0}, "cuBLAS batched matmul inner size exceeds i32"},
      {{1, 1, over32, 1, 0, 0, 0}, "cuBLAS batched matmul columns exceed i32"},
      {{1, 1, 1, over32, 0, 0, 0}, "cuBLAS batched matmul batch count exceeds i32"},
      {{1, 1, 1, 2, over64, over64, over64}, "cuBLAS rhs stride exceeds i64"},
      {{1, 1, 1, 2, over64, 1, over64}, "cuBLAS lhs stride exceeds i64"},
      {{1, 1, 1, 2, 1, 1, over64}, "cuBLAS output stride exceeds i64"},
      {{1, 1, 1, 2, 1, 1, 1}, "cuBLAS handle lock is poisoned"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        launch_cublas_batched_matmul<double>(stream_, handle, {0x1000}, {0x1000}, {0x1000}, c.dimensions)
            .error(),
        c.message);
  }
  // No refused product reached the pretend cuBLAS.
  EXPECT_TRUE(fake_cuda().blas_calls.empty());
}

// A handle left bound to another stream (a recording whose move back failed) is pointed
// at the product's stream under the lock before the call; one already there is not
// touched; a refused move fails the product before any library call.
TEST_F(CudaNodeLaunchTest, AProductIsQueuedOnItsOwnStreamWhereverTheHandleWasLeft) {
  auto& handle = **blas_;
  const std::shared_ptr<const driver::Stream> other = *driver::Stream::create(context_);
  // The stream the handle is bound to now, read under its lock.
  const auto bound_to = [&]() { return (*handle.lock().value())->stream()->raw(); };
  // The last stream handed to the pretend cuBLAS's set-stream call, turned back into a raw stream.
  const auto last_set = [] {
    return static_cast<driver::RawStream>(reinterpret_cast<std::uintptr_t>(fake_cuda().blas_streams.back()));
  };
  const CublasBatchedDimensions batch{2, 3, 4, 5, 6, 0, 8};
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "strided-batched" : "rank two");
    const auto product = [&] {
      return batched
                 ? launch_cublas_batched_matmul<float>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, batch)
                 : launch_cublas_matmul<float>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, 2, 3, 4);
    };
    // Leaves the handle bound to `other`; the record of that move is cleared next, so what follows
    // counts only the product's own moves.
    ASSERT_TRUE((*handle.lock().value())->set_stream(other).has_value());
    fake_cuda().blas_streams.clear();
    fake_cuda().blas_calls.clear();
    ASSERT_TRUE(product().has_value());
    // Exactly one move back to stream_, made before the single library call.
    ASSERT_EQ(fake_cuda().blas_streams.size(), 1u);
    EXPECT_EQ(last_set(), stream_->raw());
    EXPECT_EQ(bound_to(), stream_->raw());
    EXPECT_EQ(fake_cuda().blas_calls.size(), 1u);
    // Already on the product's stream: no second move.
    ASSERT_TRUE(product().has_value());
    EXPECT_EQ(fake_cuda().blas_streams.size(), 1u);
    EXPECT_EQ(fake_cuda().blas_calls.size(), 2u);
    // The move refused: no product on the other stream.
    ASSERT_TRUE((*handle.lock().value())->set_stream(other).has_value());
    // A nonzero set-stream status makes the move fail; the expected message shows it reported as
    // CUBLAS_STATUS_INVALID_VALUE.
    fake_cuda().blas_set_stream_status = 7;
    EXPECT_EQ(product().error(),
              "failed to set the cuBLAS stream of a matrix product: CUBLAS_STATUS_INVALID_VALUE");
    fake_cuda().blas_set_stream_status = 0;
    // The failed product made no library call and left the handle on `other`.
    EXPECT_EQ(fake_cuda().blas_calls.size(), 2u);
    EXPECT_EQ(bound_to(), other->raw());
  }
}

TEST_F(CudaNodeLaunchTest, AFailedProductNamesTheStatusWithTheSinglePrecisionRoutineForBothTypes) {
  // The expected messages show this status reported as CUBLAS_STATUS_EXECUTION_FAILED.
  fake_cuda().gemm_status = 13;
  auto& handle = **blas_;
  const CublasBatchedDimensions batch{2, 3, 4, 5, 6, 0, 8};
  EXPECT_EQ(launch_cublas_matmul<float>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, 2, 3, 4).error(),
            "cuBLAS SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED");
  // The double-precision product's failure also names SGEMM, as the batched one does below.
  EXPECT_EQ(launch_cublas_matmul<double>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, 2, 3, 4).error(),
            "cuBLAS SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED");
  EXPECT_EQ(launch_cublas_batched_matmul<float>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, batch).error(),
            "cuBLAS strided-batched SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED");
  EXPECT_EQ(
      launch_cublas_batched_matmul<double>(stream_, handle, {0x1000}, {0x2000}, {0x3000}, batch).error(),
      "cuBLAS strided-batched SGEMM failed: CUBLAS_STATUS_EXECUTION_FAILED");
  // The lock was let go after each call.
  EXPECT_TRUE(handle.lock().has_value());
}

// ---- the transpose copy --------------------------------------------------------------------------

TEST_F(CudaNodeLaunchTest, TheTransposeCopy) {
  // 12 elements each, matching the 2 × 2 × 3 sizes passed below.
  const DeviceBuffer<float> input = buffer(12);
  const DeviceBuffer<float> output = buffer(12);
  // Five argument entries: input, output and three sizes.
  fake_cuda().launch_kinds.assign(5, 'q');
  ASSERT_TRUE(launch_transpose_copy<float>(*stream_, *module_, input, output, 2, 2, 3));
  ASSERT_EQ(fake_cuda().launches.size(), 1u);
  EXPECT_EQ(fake_cuda().launches[0].values,
            (std::vector<std::uint64_t>{input.address(), output.address(), 2, 2, 3}));
  // The 12 elements fit in one block.
  EXPECT_EQ(fake_cuda().launches[0].grid[0], 1u);
  // half = 2^32, so 1 × 2^32 × 2^32 = 2^64 does not fit a 64-bit usize, while 2 × 2^31 × 1 = 2^32
  // fits there but not in u32.
  const std::uint64_t half = std::uint64_t{1} << 32;
  EXPECT_EQ(launch_transpose_copy<float>(*stream_, *module_, input, output, 1, half, half).error(),
            "CUDA transpose element count overflows usize");
  EXPECT_EQ(launch_transpose_copy<float>(*stream_, *module_, input, output, 2, half / 2, 1).error(),
            "CUDA transpose element count exceeds u32");
  fake_cuda().launch_result = 1;
  EXPECT_EQ(launch_transpose_copy<float>(*stream_, *module_, input, output, 2, 2, 3).error(),
            "failed to launch CUDA transpose kernel: " + kFakeError);
  // Still one record: the refused sizes never launched, and the failing launch was not recorded.
  EXPECT_EQ(fake_cuda().launches.size(), 1u);
}

// ---- the interpreter over the pretend driver --------------------------------------------------

// The kernels do nothing here, but the copies do: the bookkeeping of two runs, the launch
// shapes in node order, a constant uploaded once, and a reshape holding its operand's
// values.
TEST_F(CudaNodeLaunchTest, TheInterpreterLaunchesInNodeOrderAndKeepsItsConstantResident) {
  TensorIr g;
  const NodeId x = in(g, "x", {300});
  const NodeId c = g.constant(value({300}, std::vector<double>(300, 0.5), F32), false);
  const NodeId r = *g.reshape(x, {3, 100});
  // t = tanh(reshape(x · c) · r) with r = reshape(x); the outputs are sum(t) and r itself.
  const NodeId t = *g.tanh(*g.mul(*g.reshape(*g.mul(x, c), {3, 100}), r));
  const TensorExecutionPlan plan = plan_of_outputs(g, {*g.sum(t), r});
  InterpreterContext<float> context;
  context.stream = stream_;
  context.module = module_;
  // Counts constant uploads across both runs.
  context.constant_uploads = std::make_shared<std::atomic<std::uint64_t>>(0);
  ExecutionState<float> state;
  // The pool's budget is the largest u64.
  state.pool.budget = std::numeric_limits<std::uint64_t>::max();
  std::vector<float> xs(300);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<float>(i) - 7.5f;
  const TensorInputs values =
      inputs({{"x", *DynamicTensor::from_storage({300}, HostTensorStorage::from_f32(xs, F32))}});
  fake_cuda().launch_kinds.assign(2, 'q');
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fake_cuda().launches.clear();
    fake_cuda().events.clear();
    // Both runs share the context and state, so the second run finds the constant already on the
    // device.
    const auto done = execute_device_program(plan, values, context, state.slots, state.pool, {}, true);
    ASSERT_TRUE(done.has_value()) << done.error();
    std::vector<LaunchConfig> shapes;
    // With 300 elements, the element-wise launches fit one block of 1024, the sum's first stage
    // needs two blocks of 256, and its second stage is one block of 256 over the partials.
    for (const auto& launch : fake_cuda().launches) shapes.push_back(linear(launch.grid[0], launch.block[0]));
    // x * c alone (its reshape is no region member), the region of the product and the
    // tanh, then the sum's two stages.
    EXPECT_EQ(shapes,
              (std::vector<LaunchConfig>{linear(1, 1024), linear(1, 1024), linear(2, 256), linear(1, 256)}));
    // Run 0 uploads x and the constant, run 1 only x, while the upload counter stays at 1.
    EXPECT_EQ(std::ranges::count(fake_cuda().events, "htod"), run == 0 ? 2 : 1);
    EXPECT_EQ(context.constant_uploads->load(), 1u);
    // Hand the outputs back, as the plan runner does before a run.
    const NodeId reshaped = plan.output_node_ids[1];
    // The reshape's output reads back exactly the uploaded x values, because the copies are real
    // even though the kernels do nothing.
    EXPECT_EQ(*state.slots[reshaped]->read(), xs);
    // std::exchange empties each output slot as it is recycled, so the next run starts with those
    // buffers back in the pool.
    for (const NodeId output : plan.output_node_ids)
      state.pool.recycle(std::move(*std::exchange(state.slots[output], std::nullopt)));
  }
}

// ---- argument counts against the PTX ------------------------------------------------------------

TEST_F(CudaNodeLaunchTest, EachLauncherPassesAsManyArgumentsAsItsKernelHasParameters) {
  TensorIr g;
  const NodeId x = in(g, "x", {4, 40});
  const NodeId y = in(g, "y", {40, 40});
  const NodeId s = in(g, "s", {3, 3});
  // Row 3 appears twice, so the gather and the scatter_add see a repeated index.
  const IndexList rows = std::make_shared<const IndexSequence>(std::vector<std::size_t>{3, 0, 3});
  const NodeId pieces[] = {x, x, x};
  // `chained` is reached only through the cast, which has no kernel of its own.
  const NodeId chained = *g.tanh(*g.add(*g.mul(x, x), g.scalar_constant(1.0)));
  const std::vector<NodeId> outputs{
      *g.add(x, g.scalar_constant(2.0)),
      *g.where_select(*g.compare(x, g.scalar_constant(0.0), TensorComparison::Less), x, *g.sqrt(x)),
      *g.sum(x),
      *g.mean(s),
      *g.sum_axis(x, 1),
      *g.mean_axis(x, 0),
      *g.extremum_axis(x, 1, TensorExtremum::Min),
      *g.matmul(x, y),
      *g.matmul(y, y),
      *g.cholesky(s),
      *g.triangular(s, false),
      *g.powi(x, 3),
      *g.exp(x),
      *g.pow(x, x),
      *g.sqrt_derivative(x, 2),
      *g.cumsum(x, 1, true),
      *g.transpose(x, std::nullopt),
      *g.slice(x, 1, 2, 5),
      *g.pad_slice(x, {4, 45}, 1, 3),
      *g.gather(x, rows, 0),
      *g.scatter_add(x, *g.slice(x, 0, 0, 3), rows, 0),
      *g.broadcast_to(*g.sum_axis(x, 0), {2, 40}),
      *g.sum(*g.concat(pieces, 0)),
      *g.cast(chained, F64)};
  const TensorExecutionPlan plan = plan_of_outputs(g, outputs);
  // The per-node program followed by every fusion region's source, compiled together as one text.
  std::string text = *text::program_source(plan, {});
  const std::vector<text::TensorFusionRegion> regions = text::fusion_regions(plan);
  ASSERT_FALSE(regions.empty());
  for (const text::TensorFusionRegion& region : regions) text += *text::fusion_region_source(plan, region);
  MORVEX_COMPILE_CUDA_OR_SKIP(program, text);
  const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
  // A launcher fits its kernel when it passes exactly as many arguments as the entry declares, and
  // each parameter must be 8 bytes wide.
  const auto expect_fits = [&](const std::string& name, const driver::KernelArgs& args) {
    const cuda::testing::PtxEntry* entry = ptx.entry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(args.args().size(), entry->params.size()) << name;
    for (const cuda::testing::PtxParam& param : entry->params) EXPECT_EQ(param.bytes, 8u) << name;
  };
  const NodeList& nodes = *plan.nodes;
  std::size_t kernels = 0;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const std::string name = text::node_kernel_name(id);
    // Nodes the program gives no entry are skipped; only nodes with a kernel are checked.
    if (ptx.entry(name) == nullptr) continue;
    const Slots<float> slots = slots_below<float>(plan, id);
    const std::size_t count = *element_count(nodes[id].shape);
    const DeviceBuffer<float> output = buffer(count);
    const driver::Function function = *module_->function(name);
    const NodeLaunch<float> launch{function,
                                   output,
                                   slots,
                                   id,
                                   nodes[id].op,
                                   plan,
                                   nodes[id].shape,
                                   count,
                                   static_cast<std::uint32_t>(count),
                                   blas_};
    // Builds the argument list without launching anything.
    const Result<driver::KernelArgs> args = node_arguments(launch);
    ASSERT_TRUE(args.has_value()) << args.error();
    expect_fits(name, *args);
    // A reduction's second stage, emitted as `<name>_blocks`, takes only the output address.
    if (ptx.entry(name + "_blocks") != nullptr)
      expect_fits(name + "_blocks", second_stage_arguments(output.address()));
    ++kernels;
  }
  // At least one kernel was checked for each output.
  EXPECT_GE(kernels, outputs.size());
  for (const text::TensorFusionRegion& region : regions) {
    const Slots<float> slots = slots_below<float>(plan, region.root);
    // A one-element output is enough, because the argument count does not depend on the size.
    const DeviceBuffer<float> output = buffer(1);
    expect_fits(format("morvex_fused_region_{}", region.root),
                *fusion_region_arguments<float>(region, slots, output, 1));
  }
  // The transpose copy's five arguments against its kernel's parameters.
  expect_fits("morvex_transpose_copy", transpose_copy_arguments(0x1000, 0x2000, 1, 2, 3));
}

}  // namespace cuda_node_launch_test_local
}  // namespace morvex::cuda::backend
