// Value slots and the buffer pool over the pretend driver: exact-size reuse, the budget's
// eviction order, recording mode, zero-filled fresh buffers and uncleared pooled ones,
// input uploads, the release of values after their last use, the plan's tables a run reads,
// and the budget a plan gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/plan_tables.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda_fake_libraries.hpp"
#include "cuda_text_checks.hpp"
#include "eval_checks.hpp"

namespace morvex::cuda::backend {
namespace cuda_buffer_pool_test_local {

using cuda::testing::fake_cuda;
using cuda::testing::FakeFile;
using cuda::testing::FakeLibraryKind;
using cuda::testing::FakeLoader;
using driver::DeviceBuffer;
using driver::DevicePtr;
using namespace eval_test;

constexpr const char* kFakeError = "CUDA_ERROR_FROM_FAKE: the fake driver says no";

class CudaBufferPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda::testing::reset_fake_cuda();
    loader_->files["libcuda.so.1"] = FakeFile{FakeLibraryKind::Driver, {}};
    stream_ = (*driver::Context::create(binding_, 0))->default_stream();
  }

  DeviceBuffer<float> buffer(std::size_t len) { return *DeviceBuffer<float>::allocate(stream_, len); }

  // The pool's buffers by length, newest last.
  static std::map<std::size_t, std::vector<DevicePtr>> contents(const BufferPool<float>& pool) {
    std::map<std::size_t, std::vector<DevicePtr>> out;
    for (const auto& [len, stack] : pool.free)
      for (const DeviceBuffer<float>& b : stack) out[len].push_back(b.address());
    return out;
  }

  static bool alive(DevicePtr address) { return fake_cuda().memory.contains(address); }

  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<driver::Binding> binding_ = driver::make_dlopen_binding(loader_);
  std::shared_ptr<const driver::Stream> stream_;
};

TEST_F(CudaBufferPoolTest, EvictionGoesFromTheSmallestSizeNewestFirst) {
  // Budget 10 holding 4 and 4: a returned 6 evicts the newer 4.
  BufferPool<float> pool{.budget = 10};
  DeviceBuffer<float> older = buffer(4), newer = buffer(4), six = buffer(6);
  const DevicePtr a = older.address(), b = newer.address(), c = six.address();
  pool.recycle(std::move(older));
  pool.recycle(std::move(newer));
  pool.recycle(std::move(six));
  EXPECT_EQ(contents(pool), (std::map<std::size_t, std::vector<DevicePtr>>{{4, {a}}, {6, {c}}}));
  EXPECT_EQ(pool.pooled, 10u);
  EXPECT_FALSE(alive(b));

  // Holding 4 and 6: a returned 4 is freed itself, as the pooled 4 is not smaller.
  DeviceBuffer<float> incoming = buffer(4);
  const DevicePtr d = incoming.address();
  pool.recycle(std::move(incoming));
  EXPECT_EQ(contents(pool), (std::map<std::size_t, std::vector<DevicePtr>>{{4, {a}}, {6, {c}}}));
  EXPECT_FALSE(alive(d));

  // A buffer longer than the whole budget is never pooled.
  DeviceBuffer<float> huge = buffer(11);
  const DevicePtr e = huge.address();
  pool.recycle(std::move(huge));
  EXPECT_FALSE(alive(e));
  EXPECT_EQ(pool.pooled, 10u);
}

TEST_F(CudaBufferPoolTest, OnlyAnExactSizeIsTakenAndPooledBuffersAreNotCleared) {
  BufferPool<float> pool{.budget = 100};
  DeviceBuffer<float> six = buffer(6);
  ASSERT_TRUE(six.upload(std::vector<float>{1, 2, 3, 4, 5, 6}));
  const DevicePtr pooled = six.address();
  pool.recycle(std::move(six));

  // Asking 5 with only a 6 free: a fresh buffer, zero-filled on the stream.
  fake_cuda().events.clear();
  DeviceBuffer<float> five = *take_buffer(stream_, pool, 5, 3);
  EXPECT_NE(five.address(), pooled);
  EXPECT_EQ(fake_cuda().events, (std::vector<std::string>{"alloc_async 20", "memset"}));
  EXPECT_EQ(*five.read(), std::vector<float>(5, 0.0f));
  EXPECT_EQ(pool.pooled, 6u);

  // Asking 6 hands the pooled one out as it was.
  fake_cuda().events.clear();
  DeviceBuffer<float> again = *take_buffer(stream_, pool, 6, 3);
  EXPECT_EQ(again.address(), pooled);
  EXPECT_TRUE(fake_cuda().events.empty());
  EXPECT_EQ(*again.read(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(pool.free.empty());
  EXPECT_EQ(pool.pooled, 0u);
}

TEST_F(CudaBufferPoolTest, RecordingModeKeepsEverythingAndAllocatesNothing) {
  BufferPool<float> pool{.budget = 4, .recording = true};
  for (int i = 0; i < 3; ++i) pool.recycle(buffer(3));
  EXPECT_EQ(pool.pooled, 9u);
  EXPECT_EQ(pool.free.at(3).size(), 3u);
  EXPECT_TRUE(take_buffer(stream_, pool, 3, 7).has_value());
  EXPECT_EQ(take_buffer(stream_, pool, 2, 7).error(),
            "CUDA node 7 needs a new buffer while its loop region is recorded as a graph");
  EXPECT_EQ(take_buffer(stream_, pool, 2, kNoNode).error(),
            "CUDA node 18446744073709551615 needs a new buffer while its loop region is recorded as a graph");
}

TEST_F(CudaBufferPoolTest, InputUploads) {
  BufferPool<float> pool{.budget = 100};
  Slot<float> slot;
  const std::vector<float> values{0.5f, -2.0f, 8.0f};
  ASSERT_TRUE(upload_input<float>(stream_, slot, pool, values, "x"));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot->read(), values);
  // A slot that holds a buffer is written in place.
  const DevicePtr address = slot->address();
  const std::vector<float> other{1, 2, 3};
  ASSERT_TRUE(upload_input<float>(stream_, slot, pool, other, "x"));
  EXPECT_EQ(slot->address(), address);
  EXPECT_EQ(*slot->read(), other);

  fake_cuda().upload_result = 1;
  EXPECT_EQ(upload_input<float>(stream_, slot, pool, other, "a \"b\"").error(),
            std::string("failed to update CUDA input \"a \\\"b\\\"\": ") + kFakeError);
  fake_cuda().upload_result = 0;
  // An input has no node of its own to name.
  fake_cuda().alloc_result = 1;
  Slot<float> empty;
  EXPECT_EQ(upload_input<float>(stream_, empty, pool, values, "x").error(),
            std::string("failed to allocate CUDA node 18446744073709551615: ") + kFakeError);
  EXPECT_FALSE(empty.has_value());
}

// x and y inputs (y retained), k a tensor constant; a = x * x, b = a * a, c = b + a,
// d = c * y, e = d + k; the outputs are e and b.
struct Chain {
  TensorExecutionPlan plan;
  NodeId x, y, k, a, b, c, d, e;
};
Chain chain_plan() {
  TensorIr g;
  Chain s{};
  s.x = input(g, "x", {2}, F32);
  s.y = input(g, "y", {2}, F32);
  s.k = g.constant(value({2}, {1, 2}, F32), false);
  s.a = *g.mul(s.x, s.x);
  s.b = *g.mul(s.a, s.a);
  s.c = *g.add(s.b, s.a);
  s.d = *g.mul(s.c, s.y);
  s.e = *g.add(s.d, s.k);
  s.plan = cuda_text_test::plan_of_graph(g);
  s.plan.output_node_ids = {s.e, s.b};
  return s;
}

// Released with the plan alone and with its tables: the same slots go, the same errors.
TEST_F(CudaBufferPoolTest, ValuesAreReleasedAfterTheirLastUse) {
  const Chain s = chain_plan();
  const PlanTables tables = plan_tables(s.plan);
  using Release = std::function<Result<void>(NodeId, Slots<float>&, BufferPool<float>&, const RetainedInputs&,
                                             std::vector<std::size_t>&)>;
  const Release by_plan = [&](NodeId id, Slots<float>& slots, BufferPool<float>& pool,
                              const RetainedInputs& retained, std::vector<std::size_t>& counts) {
    return release_dead_values(s.plan, id, slots, pool, retained, counts);
  };
  const Release by_tables = [&](NodeId id, Slots<float>& slots, BufferPool<float>& pool,
                                const RetainedInputs& retained, std::vector<std::size_t>& counts) {
    return release_dead_values(tables, id, slots, pool, retained_input_nodes(s.plan, tables, retained), counts);
  };
  for (const Release& release_dead : {by_plan, by_tables}) {
    std::vector<std::size_t> counts = remaining_use_counts(s.plan);
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 1, 1, 3, 1, 1, 1, 0}));
    BufferPool<float> pool{.budget = 100};
    Slots<float> slots(s.plan.nodes->size());
    for (Slot<float>& slot : slots) slot = buffer(2);
    const RetainedInputs retained{"y"};
    const auto held = [&] {
      std::set<NodeId> ids;
      for (NodeId id = 0; id < slots.size(); ++id)
        if (slots[id]) ids.insert(id);
      return ids;
    };
    // x, read twice by a, goes after a; a, read twice by b and once by c, only after c; b
    // is an output; y is retained and k a constant.
    ASSERT_TRUE(release_dead(s.a, slots, pool, retained, counts));
    EXPECT_FALSE(held().contains(s.x));
    ASSERT_TRUE(release_dead(s.b, slots, pool, retained, counts));
    EXPECT_TRUE(held().contains(s.a));
    for (const NodeId id : {s.c, s.d, s.e}) ASSERT_TRUE(release_dead(id, slots, pool, retained, counts));
    EXPECT_EQ(held(), (std::set<NodeId>{s.y, s.k, s.b, s.e}));
    EXPECT_EQ(pool.pooled, 8u);

    // Counted twice: the count is spent.
    EXPECT_EQ(release_dead(s.e, slots, pool, retained, counts).error(),
              format("CUDA input node {} has an invalid use count", s.d));
    std::vector<std::size_t> short_counts(2, 1);
    EXPECT_EQ(release_dead(s.d, slots, pool, retained, short_counts).error(),
              format("CUDA input node {} does not exist", s.c));
  }
  BufferPool<float> pool{.budget = 100};
  Slots<float> few(3);
  EXPECT_EQ(release_value(few, pool, 3).error(), "CUDA node 3 is missing its buffer slot");
  EXPECT_TRUE(release_value(few, pool, 2).has_value());
  EXPECT_EQ(slot_value<float>(few, 1).error(), "CUDA operand node 1 is missing its buffer");
  EXPECT_EQ(slot_value<float>(few, 3).error(), "CUDA operand node 3 is missing its buffer");
}

// What a run reads of the plan alone: operands with repeats, use counts, the nodes that
// outlive their last use, the first Input node of each name, and the fusion regions with
// the node each one launches at.
TEST_F(CudaBufferPoolTest, PlanTablesHoldWhatTheInterpreterReadsOfThePlan) {
  const Chain s = chain_plan();
  const PlanTables chain = plan_tables(s.plan);
  EXPECT_EQ(chain.use_counts, remaining_use_counts(s.plan));
  for (NodeId id = 0; id < s.plan.nodes->size(); ++id) {
    const std::span<const NodeId> operands = chain.operands(id);
    EXPECT_EQ(std::vector<NodeId>(operands.begin(), operands.end()), tensor_op_inputs((*s.plan.nodes)[id].op))
        << id;
  }
  EXPECT_EQ(chain.kept, (std::vector<bool>{false, false, true, false, true, false, false, true}));
  EXPECT_EQ(chain.input_nodes, (std::map<std::string, NodeId, std::less<>>{{"x", s.x}, {"y", s.y}}));

  // exp(exp(exp(x))) + x', x' a second Input named "x", which the name does not find: one
  // region of the three exps and the sum, rooted at the sum.
  using cuda_text_test::typed;
  const TensorExecutionPlan chained = cuda_text_test::plan_of(
      {typed(ops::Input{"x"}, {4}), typed(ops::UnaryMath{0, UnaryMathKind::Exp}, {4}),
       typed(ops::UnaryMath{1, UnaryMathKind::Exp}, {4}), typed(ops::UnaryMath{2, UnaryMathKind::Exp}, {4}),
       typed(ops::Input{"x"}, {4}), typed(ops::Add{3, 4}, {4})});
  const PlanTables tables = plan_tables(chained);
  EXPECT_EQ(tables.regions, cuda::text::fusion_regions(chained));
  ASSERT_EQ(tables.regions.size(), 1u);
  const NodeId root = tables.regions[0].root;
  EXPECT_EQ(root, 5u);
  for (NodeId id = 0; id < chained.nodes->size(); ++id) {
    const bool member = std::ranges::find(tables.regions[0].members, id) != tables.regions[0].members.end();
    EXPECT_EQ(tables.fusion_member[id], member && id != root) << id;
    EXPECT_EQ(tables.root_region[id], id == root ? 0 : kNoRegion) << id;
  }
  EXPECT_EQ(tables.input_nodes.at("x"), 0u);
  EXPECT_EQ(tables.inputs_by_name, (std::vector<NodeId>{0, 4}));
}

// Input nodes by name, then by id, and which of them a retained set holds: names before,
// between and after the plan's, far apart in the set or next to each other, and repeats.
TEST_F(CudaBufferPoolTest, RetainedInputsAreMarkedByNode) {
  using cuda_text_test::typed;
  const TensorExecutionPlan plan = cuda_text_test::plan_of(
      {typed(ops::Input{"p1"}, {2}), typed(ops::Input{"g"}, {2}), typed(ops::Input{"p10"}, {2}),
       typed(ops::Input{"g"}, {2}), typed(ops::Input{"z"}, {2}), typed(ops::Input{"p2"}, {2}),
       typed(ops::Add{0, 1}, {2})});
  const PlanTables tables = plan_tables(plan);
  EXPECT_EQ(tables.inputs_by_name, (std::vector<NodeId>{1, 3, 0, 2, 5, 4}));
  const auto marked = [&](const RetainedInputs& retained) {
    std::vector<bool> expected(plan.nodes->size(), false);
    for (NodeId id = 0; id < plan.nodes->size(); ++id) {
      if (const auto* in = std::get_if<ops::Input>(&(*plan.nodes)[id].op)) expected[id] = retained.contains(in->name);
    }
    return std::pair(retained_input_nodes(plan, tables, retained), expected);
  };
  RetainedInputs many{"a", "g", "p2", "zz"};
  for (int k = 0; k < 20; ++k) many.insert("p10_" + std::to_string(k));
  for (const RetainedInputs& retained : std::vector<RetainedInputs>{
           {}, {"g"}, {"p1", "p10", "p2"}, {"a", "z"}, {"g", "p", "p1", "p100", "z", "zz"}, many}) {
    const auto [flags, expected] = marked(retained);
    EXPECT_EQ(flags, expected);
  }
  EXPECT_EQ(marked(many).first, (std::vector<bool>{false, true, false, true, false, true, false}));
}

TEST_F(CudaBufferPoolTest, TheBudgetIsThePeakOfLiveElements) {
  // An input feeding a chain a -> b -> c of one size s: the input, the value being read
  // and the value being made.
  TensorIr g;
  const NodeId x = input(g, "x", {5, 3}, F32);
  (void)*g.exp(*g.exp(*g.exp(x)));
  EXPECT_EQ(*pool_frontier_budget(cuda_text_test::plan_of_graph(g)), 45u);

  // Inputs, constants and outputs live to the end: their sizes add up.
  const Chain s = chain_plan();
  TensorExecutionPlan all = s.plan;
  all.output_node_ids = {s.a, s.b, s.c, s.d, s.e};
  EXPECT_EQ(*pool_frontier_budget(all), 16u);
  // With only e and b kept: x, y, k, a and b live when c is made.
  EXPECT_EQ(*pool_frontier_budget(s.plan), 12u);

  // Sums beyond 2^64 saturate.
  const std::size_t half = std::size_t{1} << 63;
  using cuda_text_test::typed;
  TensorExecutionPlan huge = cuda_text_test::plan_of(
      {typed(ops::Input{"x"}, {half}), typed(ops::Input{"y"}, {half}), typed(ops::Add{0, 1}, {half})});
  EXPECT_EQ(*pool_frontier_budget(huge), std::numeric_limits<std::uint64_t>::max());
  // A shape without an element count fails.
  TensorExecutionPlan broken = cuda_text_test::plan_of({typed(ops::Input{"x"}, {half, 4})});
  EXPECT_EQ(pool_frontier_budget(broken).error(), "tensor element count overflows usize");
}

}  // namespace cuda_buffer_pool_test_local
}  // namespace morvex::cuda::backend
