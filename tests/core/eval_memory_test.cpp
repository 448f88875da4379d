// Peak memory of evaluation follows the live values: long chains over a large tensor
// hold a few tensors at once, not one per node.
//
// Live storages are counted at the allocator: this file replaces the global operator
// new/delete of the test binary (every unaligned form, so that no block crosses between
// this allocator and the runtime's) with versions that count the blocks of at least
// `kLargeBlock` bytes currently alive and the most alive at once. Only tensor element
// vectors of the tests below are that large.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "eval_checks.hpp"

namespace {

constexpr std::size_t kLargeBlock = 512 * 1024;

std::atomic<long> live_large{0};
std::atomic<long> peak_large{0};
std::atomic<long> total_large{0};

// Each block starts with its size, kept at the alignment operator new guarantees.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  std::size_t size;
};

// Kept out of line so that the compiler does not pair the malloc inside with the
// operator delete of a caller.
[[gnu::noinline]] void* counted_allocate(std::size_t size) {
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) throw std::bad_alloc();
  static_cast<BlockHeader*>(raw)->size = size;
  if (size >= kLargeBlock) {
    ++total_large;
    const long live = ++live_large;
    long peak = peak_large.load();
    while (live > peak && !peak_large.compare_exchange_weak(peak, live)) {
    }
  }
  return static_cast<char*>(raw) + sizeof(BlockHeader);
}

[[gnu::noinline]] void counted_release(void* block) {
  if (block == nullptr) return;
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  if (header->size >= kLargeBlock) --live_large;
  std::free(header);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { counted_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { counted_release(block); }

namespace morvex {
namespace {

using namespace eval_test;

// Large blocks allocated, and the most alive at once beyond those alive at the start.
class LargeBlockProbe {
 public:
  LargeBlockProbe() : live_(live_large.load()), total_(total_large.load()) { peak_large = live_; }
  long allocated() const { return total_large.load() - total_; }
  long peak_extra() const { return peak_large.load() - live_; }

 private:
  long live_;
  long total_;
};

constexpr std::size_t kCount = 1 << 17;  // float64 elements: 1 MiB per tensor
constexpr int kChain = 24;

TensorInputs large_input() {
  std::vector<double> x(kCount);
  for (std::size_t i = 0; i < kCount; ++i) x[i] = static_cast<double>(i % 97) * 0.01;
  return inputs({{"x", value({kCount}, std::move(x))}});
}

TEST(EvalMemory, InPlaceChainWorksInOneBuffer) {
  TensorIr g;
  NodeId y = input(g, "x", {kCount}, F64);
  for (int k = 0; k < kChain; ++k) {
    switch (k % 4) {
      case 0: y = *g.add(y, g.scalar_constant(0.5)); break;
      case 1: y = *g.sin(y); break;
      case 2: y = *g.mul(y, g.scalar_constant(1.5)); break;
      case 3: y = *g.div(y, g.scalar_constant(3.0)); break;
    }
  }
  const TensorExecutionPlan plan = plan_of(g, y);
  const TensorInputs in = large_input();
  std::vector<double> fused;
  {
    const LargeBlockProbe probe;
    const auto result = execute_cpu(plan, in);
    ASSERT_TRUE(result.has_value()) << result.error();
    // One private copy of the caller's input, then every node writes it in place.
    EXPECT_EQ(probe.allocated(), 1);
    EXPECT_EQ(probe.peak_extra(), 1);
    fused = result->storage.to_vec();
  }
  // The same graph without release or shortcuts keeps every value: one per node.
  const LargeBlockProbe probe;
  const auto kept = evaluate(g, y, in);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(probe.peak_extra(), kChain);
  EXPECT_TRUE(kept->storage.to_vec() == fused);
}

TEST(EvalMemory, ChainWithoutShortcutsHoldsTwoValues) {
  TensorIr g;
  NodeId y = input(g, "x", {kCount}, F64);
  const BinaryMathKind kinds[] = {BinaryMathKind::Atan2, BinaryMathKind::Pow, BinaryMathKind::Fmod};
  for (int k = 0; k < kChain; ++k) y = *g.binary_math(y, g.scalar_constant(1.25), kinds[k % 3]);
  const TensorExecutionPlan plan = plan_of(g, y);
  const TensorInputs in = large_input();
  {
    // Walked node by node (no fusion plan): each node allocates its result while its
    // operand is alive; the operand goes next.
    const LargeBlockProbe probe;
    const auto values = evaluate_tensor_nodes_fused(*plan.nodes, in, plan.output_node_ids, nullptr);
    ASSERT_TRUE(values.has_value()) << values.error();
    EXPECT_EQ(probe.allocated(), kChain);
    EXPECT_EQ(probe.peak_extra(), 2);
  }
  {
    // With the plan's fusion plan the whole chain is one region and one result.
    const LargeBlockProbe probe;
    const auto result = execute_cpu(plan, in);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(probe.allocated(), 1);
    EXPECT_EQ(probe.peak_extra(), 1);
  }
}

}  // namespace
}  // namespace morvex
