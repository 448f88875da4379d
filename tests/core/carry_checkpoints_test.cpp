// Square-root carry checkpoints: the block size decision, the forward sweep's stores and
// the recomputed blocks of the reverse sweep, over integer carries and a carry type that
// counts its live instances.
#include "tensor_ir/regions/carry_checkpoints.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graph_checks.hpp"
#include "support/format.hpp"

namespace morvex {
namespace carry_checkpoints_test_local {

using graph_test::expect_error;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The smallest r with r * r >= n, by bisection over 128-bit products.
std::size_t ceil_sqrt_by_search(std::size_t n) {
  std::size_t low = 0, high = std::size_t{1} << 32;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (static_cast<unsigned __int128>(mid) * mid >= n) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

std::size_t ceil_div(std::size_t n, std::size_t b) { return n / b + (n % b != 0 ? 1 : 0); }

TEST(CarryCheckpoints, BlockSizeIsTheCeilingSquareRootFromSixSteps) {
  // Up to a million steps against a root that grows by one each time n passes a square.
  std::size_t r = 0;
  for (std::size_t n = 0; n <= 1000000; ++n) {
    while (r * r < n) ++r;
    const std::optional<std::size_t> block = checkpoint_block_size(n);
    if (n <= 5) {
      ASSERT_FALSE(block.has_value()) << n;
    } else {
      ASSERT_EQ(block, std::optional<std::size_t>(r)) << n;
    }
  }
  for (const auto& [n, b] : std::vector<std::pair<std::size_t, std::size_t>>{
           {6, 3}, {9, 3}, {10, 4}, {16, 4}, {17, 5}, {100, 10}, {101, 11}, {1000, 32}, {10000, 100}}) {
    EXPECT_EQ(TensorCarryCheckpoints<int>::block_size(n), std::optional<std::size_t>(b)) << n;
  }
  // Near the top of the range, where a floating square root rounds to the wrong side.
  const std::size_t below = std::size_t{0xFFFFFFFF} * 0xFFFFFFFF;  // (2^32 - 1)^2
  std::vector<std::size_t> near;
  for (std::size_t d = 0; d < 2000; ++d) near.push_back(kMax - d);
  for (std::size_t d = 0; d < 5; ++d) near.insert(near.end(), {below - d, below + d + 1});
  const std::size_t root63 = 3037000499;  // the largest r with r^2 < 2^63
  for (std::size_t d = 0; d < 3; ++d) near.insert(near.end(), {root63 * root63 - d, root63 * root63 + d + 1});
  for (const std::size_t n : near) EXPECT_EQ(checkpoint_block_size(n), ceil_sqrt_by_search(n)) << n;
  EXPECT_EQ(checkpoint_block_size(kMax), std::optional<std::size_t>(std::size_t{1} << 32));
  EXPECT_EQ(checkpoint_block_size(below), std::optional<std::size_t>(0xFFFFFFFF));
  EXPECT_EQ(integer_square_root(kMax), 0xFFFFFFFFu);
}

// A step that adds one to an integer carry and records which steps ran.
struct CountingStep {
  std::vector<std::size_t>* steps;
  Result<long> operator()(long carry, std::size_t k) const {
    steps->push_back(k);
    return carry + 1;
  }
};

// The blocks a full reverse sweep pops, as (start, carries).
std::vector<CarryBlock<long>> all_blocks(TensorCarryCheckpoints<long>& store, const CountingStep& step) {
  std::vector<CarryBlock<long>> out;
  while (true) {
    auto block = store.pop_block(step);
    EXPECT_TRUE(block.has_value()) << block.error();
    if (!block->has_value()) return out;
    out.push_back(std::move(**block));
  }
}

TEST(CarryCheckpoints, SweepsRunEachStepOnceForwardAndRecomputeAllButBlockStarts) {
  for (const std::size_t n : {6u, 7u, 12u, 17u, 100u, 101u, 1000u, 4097u}) {
    SCOPED_TRACE(n);
    const std::size_t b = *checkpoint_block_size(n);
    std::vector<std::size_t> ran;
    const CountingStep step{&ran};
    auto swept = TensorCarryCheckpoints<long>::forward(10, n, b, step);
    ASSERT_TRUE(swept.has_value()) << swept.error();
    auto& [last, store] = *swept;
    EXPECT_EQ(last, static_cast<long>(10 + n));
    EXPECT_EQ(store.block, b);
    EXPECT_EQ(store.steps, n);
    ASSERT_EQ(store.checkpoints.size(), ceil_div(n, b));
    for (std::size_t j = 0; j < store.checkpoints.size(); ++j) {
      EXPECT_EQ(store.checkpoints[j], static_cast<long>(10 + j * b));
    }
    ASSERT_EQ(ran.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(ran[k], k);

    ran.clear();
    const std::vector<CarryBlock<long>> blocks = all_blocks(store, step);
    EXPECT_EQ(ran.size(), n - ceil_div(n, b));
    // Walking each block from its last carry to its first visits n - 1 down to 0 once.
    std::size_t next = n;
    for (const CarryBlock<long>& block : blocks) {
      ASSERT_FALSE(block.carries.empty());
      EXPECT_LE(block.carries.size(), b);
      for (std::size_t i = block.carries.size(); i-- > 0;) {
        ASSERT_EQ(block.start + i, next - 1);
        --next;
        EXPECT_EQ(block.carries[i], static_cast<long>(10 + block.start + i));
      }
    }
    EXPECT_EQ(next, 0u);
    // Emptied, the store keeps reporting nothing left.
    for (int again = 0; again < 2; ++again) {
      const auto none = store.pop_block(step);
      ASSERT_TRUE(none.has_value());
      EXPECT_FALSE(none->has_value());
    }
  }
}

TEST(CarryCheckpoints, BlocksOfTheSmallCases) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> stored;                          // steps whose entering carry is a checkpoint
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // (start, length)
    std::vector<std::size_t> recomputed;                      // steps run by the pops, in order
  };
  const Case cases[] = {
      {6, {0, 3}, {{3, 3}, {0, 3}}, {3, 4, 0, 1}},
      {7, {0, 3, 6}, {{6, 1}, {3, 3}, {0, 3}}, {3, 4, 0, 1}},
      {12, {0, 4, 8}, {{8, 4}, {4, 4}, {0, 4}}, {8, 9, 10, 4, 5, 6, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::size_t> ran;
    auto swept =
        TensorCarryCheckpoints<long>::forward(0, c.n, *checkpoint_block_size(c.n), CountingStep{&ran});
    ASSERT_TRUE(swept.has_value());
    std::vector<std::size_t> stored;
    for (const long carry : swept->second.checkpoints) stored.push_back(static_cast<std::size_t>(carry));
    EXPECT_EQ(stored, c.stored);
    ran.clear();
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    for (const auto& block : all_blocks(swept->second, CountingStep{&ran})) {
      blocks.emplace_back(block.start, block.carries.size());
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(ran, c.recomputed);
  }
}

TEST(CarryCheckpoints, StepErrorsArePassedOnAndEndTheSweep) {
  const auto failing_at = [](std::size_t bad) {
    return [bad](long carry, std::size_t k) -> Result<long> {
      if (k == bad) return fail(format("step {} failed", k));
      return carry + 1;
    };
  };
  expect_error(TensorCarryCheckpoints<long>::forward(0, 9, 3, failing_at(4)), "step 4 failed");
  auto swept = TensorCarryCheckpoints<long>::forward(0, 9, 3, failing_at(99));
  ASSERT_TRUE(swept.has_value());
  TensorCarryCheckpoints<long>& store = swept->second;
  expect_error(store.pop_block(failing_at(7)), "step 7 failed");
  // The failed block's checkpoint is gone; the next pop hands out the block before it.
  auto next = store.pop_block(failing_at(99));
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->start, 3u);
}

// A carry that counts the instances holding a value, and the most alive at once; a
// moved-from instance holds none.
struct Counted {
  static inline long live = 0;
  static inline long peak = 0;
  long value = 0;
  bool holds = true;

  explicit Counted(long v) : value(v) { bump(); }
  Counted(const Counted& other) : value(other.value), holds(other.holds) {
    if (holds) bump();
  }
  Counted(Counted&& other) noexcept : value(other.value), holds(std::exchange(other.holds, false)) {}
  Counted& operator=(Counted&& other) noexcept {
    if (holds) --live;
    value = other.value;
    holds = std::exchange(other.holds, false);
    return *this;
  }
  Counted& operator=(const Counted& other) {
    if (this != &other) *this = Counted(other);
    return *this;
  }
  ~Counted() {
    if (holds) --live;
  }

  static void bump() { peak = std::max(peak, ++live); }
};

TEST(CarryCheckpoints, LiveCarriesStayWithinCheckpointsPlusOneBlock) {
  for (const std::size_t n : {6u, 7u, 50u, 101u, 1000u, 10000u}) {
    SCOPED_TRACE(n);
    const std::size_t b = *checkpoint_block_size(n);
    const auto step = [](Counted carry, std::size_t) -> Result<Counted> { return Counted(carry.value + 1); };
    Counted::live = 0;
    Counted::peak = 0;
    {
      auto swept = TensorCarryCheckpoints<Counted>::forward(Counted(0), n, b, step);
      ASSERT_TRUE(swept.has_value());
      TensorCarryCheckpoints<Counted> store = std::move(swept->second);
      { [[maybe_unused]] const Counted last = std::move(swept->first); }
      while (true) {
        auto block = store.pop_block(step);
        ASSERT_TRUE(block.has_value());
        if (!block->has_value()) break;
        // The reverse sweep lets each carry go once visited.
        while (!(*block)->carries.empty()) (*block)->carries.pop_back();
      }
    }
    EXPECT_EQ(Counted::live, 0);
    EXPECT_LE(Counted::peak, static_cast<long>(ceil_div(n, b) + b + 1));
  }
}

}  // namespace carry_checkpoints_test_local
}  // namespace morvex
