// The tape of a reverse sweep through a host-driven loop, over states of the test's own:
// which states it keeps and recomputes, how many steps that costs, which states go back to
// the run and which are freed, and what a failing step leaves.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cuda/backend/host_loops/device_tape.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend::host_loops {
namespace cuda_device_tape_test_local {

// A buffer that knows the step its state entered; the first buffer of a state counts the
// state while it is alive.
struct Buffer {
  std::size_t step = 0;
  std::shared_ptr<void> alive;
};
using State = std::vector<Buffer>;

// The run: takes back states, remembering the steps they entered.
struct FakeRun {
  std::vector<std::size_t> recycled;
  void recycle_all(State state) {
    for (const Buffer& buffer : state) recycled.push_back(buffer.step);
  }
};

// The step function's environment: how many calls, which steps, and where to fail.
struct Steps {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::vector<std::size_t> calls;
  std::optional<std::size_t> fail_at_call;
  std::size_t most_alive = 0;

  // Two buffers, as a carry with its tangent.
  State state(std::size_t step) {
    ++*alive;
    return State{Buffer{step, std::shared_ptr<void>(alive.get(), [](void* count) { --*static_cast<int*>(count); })},
                 Buffer{step, nullptr}};
  }
};

Result<State> step(Steps& steps, FakeRun&, std::size_t j, const State& entering) {
  EXPECT_EQ(entering.front().step, j);
  if (steps.fail_at_call && steps.calls.size() == *steps.fail_at_call) {
    steps.calls.push_back(j);
    return fail(format("step {} failed", j));
  }
  steps.calls.push_back(j);
  State next = steps.state(j + 1);
  steps.most_alive = std::max<std::size_t>(steps.most_alive, static_cast<std::size_t>(*steps.alive));
  return next;
}

using Tape = DeviceTape<State>;

std::vector<std::size_t> steps_of(const std::vector<State>& states) {
  std::vector<std::size_t> out;
  for (const State& state : states) out.push_back(state.front().step);
  return out;
}

struct Block {
  std::size_t first;
  std::vector<std::size_t> steps;
  std::size_t recomputed;  // step calls the block cost
  bool operator==(const Block&) const = default;
};

// Every block of a tape, and what popping it cost.
std::vector<Block> pop_all(Tape& tape, FakeRun& run, Steps& steps) {
  std::vector<Block> blocks;
  while (true) {
    const std::size_t before = steps.calls.size();
    Result<std::optional<TapeBlock<State>>> block = tape.pop_block(run, steps, step);
    EXPECT_TRUE(block.has_value()) << block.error();
    if (!block || !*block) break;
    blocks.push_back({(*block)->first, steps_of((*block)->states), steps.calls.size() - before});
    // The caller hands each state back after its reverse step.
    for (State& state : (*block)->states) run.recycle_all(std::move(state));
  }
  return blocks;
}

TEST(CudaDeviceTape, StatesKeptAndRecomputed) {
  struct Case {
    std::size_t n;
    std::optional<std::size_t> block;
    std::vector<std::size_t> kept;
    std::vector<Block> blocks;
  };
  const Case cases[] = {
      {0, std::nullopt, {0}, {}},
      {1, std::nullopt, {0}, {{0, {0}, 0}}},
      {5, std::nullopt, {0, 1, 2, 3, 4}, {{0, {0, 1, 2, 3, 4}, 0}}},
      {6, 3, {0, 3}, {{3, {3, 4, 5}, 2}, {0, {0, 1, 2}, 2}}},
      {7, 3, {0, 3, 6}, {{6, {6}, 0}, {3, {3, 4, 5}, 2}, {0, {0, 1, 2}, 2}}},
      {10, 4, {0, 4, 8}, {{8, {8, 9}, 1}, {4, {4, 5, 6, 7}, 3}, {0, {0, 1, 2, 3}, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format("n = {}", c.n));
    FakeRun run;
    Steps steps;
    Result<Tape> tape = Tape::record(run, c.n, steps.state(0), steps, step);
    ASSERT_TRUE(tape.has_value()) << tape.error();
    EXPECT_EQ(tape->block, c.block);
    EXPECT_EQ(tape->steps, c.n);
    EXPECT_EQ(steps_of(tape->entries), c.kept);
    // n - 1 forward steps; the states computed but not kept went back to the run.
    EXPECT_EQ(steps.calls.size(), c.n > 0 ? c.n - 1 : 0);
    const std::size_t held = c.n > c.kept.size() ? c.n - c.kept.size() : 0;
    EXPECT_EQ(run.recycled.size(), 2 * held);
    run.recycled.clear();
    EXPECT_EQ(pop_all(*tape, run, steps), c.blocks);
    // Asked again, still nothing.
    Result<std::optional<TapeBlock<State>>> again = tape->pop_block(run, steps, step);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

// For every trip count up to 200: record takes n - 1 steps and each block one per state
// but its first, the reverse sweep visits every step from n - 1 down to 0 exactly once
// with the state that entered it, and the states alive at once stay within one per block,
// one block and the step's result.
TEST(CudaDeviceTape, StepCountsAndLiveStatesForEveryTripCountUpTo200) {
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(format("n = {}", n));
    FakeRun run;
    Steps steps;
    Tape tape = Tape::record(run, n, steps.state(0), steps, step).value();
    const std::optional<std::size_t> block = checkpoint_block_size(n);
    const std::size_t b = block.value_or(n == 0 ? 1 : n);
    const std::size_t blocks = n == 0 ? 0 : (n + b - 1) / b;
    std::vector<std::size_t> visited;
    std::size_t most_alive = static_cast<std::size_t>(*steps.alive);
    while (true) {
      std::optional<TapeBlock<State>> popped = tape.pop_block(run, steps, step).value();
      if (!popped) break;
      most_alive = std::max(most_alive, static_cast<std::size_t>(*steps.alive));
      for (std::size_t i = popped->states.size(); i-- > 0;) {
        EXPECT_EQ(popped->states[i].front().step, popped->first + i);
        visited.push_back(popped->first + i);
        run.recycle_all(std::move(popped->states[i]));
      }
    }
    // Without a block: n - 1; with one: n - 1 plus n - ceil(n / b).
    const std::size_t expected_calls = n == 0 ? 0 : block ? 2 * n - 1 - blocks : n - 1;
    EXPECT_EQ(steps.calls.size(), expected_calls);
    std::vector<std::size_t> descending;
    for (std::size_t j = n; j-- > 0;) descending.push_back(j);
    EXPECT_EQ(visited, descending);
    if (block) {
      EXPECT_LE(std::max(most_alive, steps.most_alive), blocks + *block + 1);
    }
    EXPECT_EQ(*steps.alive, n == 0 ? 1 : 0);  // a loop of no steps keeps its initial state
  }
}

TEST(CudaDeviceTape, AFailingStepFreesWhatItHeldAndKeepsEarlierCheckpoints) {
  // Recording 10 steps (block 4) fails at its sixth step (j = 5), while the state entering
  // step 5 is held off the tape: everything is freed, nothing more goes back to the run.
  {
    FakeRun run;
    Steps steps;
    steps.fail_at_call = 5;
    Result<Tape> tape = Tape::record(run, 10, steps.state(0), steps, step);
    ASSERT_FALSE(tape.has_value());
    EXPECT_EQ(tape.error(), "step 5 failed");
    EXPECT_EQ(*steps.alive, 0);
    EXPECT_EQ(run.recycled, (std::vector<std::size_t>{1, 1, 2, 2, 3, 3}));
  }
  // Recomputing the block of steps 4 to 7 fails at step 5: the block is freed, the
  // checkpoint of step 0 stays, and its block still comes out.
  FakeRun run;
  Steps steps;
  Tape tape = Tape::record(run, 10, steps.state(0), steps, step).value();
  ASSERT_TRUE(tape.pop_block(run, steps, step).value().has_value());  // steps 8 and 9, dropped
  const std::size_t recycled = run.recycled.size();
  steps.fail_at_call = steps.calls.size() + 1;
  Result<std::optional<TapeBlock<State>>> failed = tape.pop_block(run, steps, step);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "step 5 failed");
  EXPECT_EQ(steps_of(tape.entries), (std::vector<std::size_t>{0}));
  EXPECT_EQ(*steps.alive, 1);
  EXPECT_EQ(run.recycled.size(), recycled);
  steps.fail_at_call.reset();
  EXPECT_EQ(pop_all(tape, run, steps), (std::vector<Block>{{0, {0, 1, 2, 3}, 3}}));
}

}  // namespace cuda_device_tape_test_local
}  // namespace morvex::cuda::backend::host_loops
