// The parallel-for and the work it spreads: every range once, the first failing range's
// exception on the caller, nested runs on their own thread, the affinity mask as thread
// count, a stop request for the ranges of the armed call alone; and the same bits on 1,
// 2, 3 and 8 threads (tiny grains forced) from the matrix product, the eager lane loops,
// fused plans and decomposition stacks, with NaN payloads and signed zeros in the data. The names hold "Thread" so that ThreadSanitizer runs them.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "elementwise_graph_gen.hpp"
#include "quiet_fork.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/eager/eager_kernel.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {
namespace parallel_test_local {

using test::same_value_bits;
using test::gen_detail::sample_tensor;

constexpr std::size_t kThreadCounts[] = {1, 2, 3, 8};

// ---- the facility --------------------------------------------------------------------------

TEST(ParallelThreads, RangesCoverEveryItemOnce) {
  for (const std::size_t threads : kThreadCounts) {
    const parallel::ScopedTestThreads forced(threads);
    for (const std::size_t count : {0u, 1u, 2u, 7u, 64u, 1001u}) {
      std::vector<std::atomic<int>> hits(count);
      std::mutex mutex;
      std::vector<std::pair<std::size_t, std::size_t>> ranges;
      parallel::for_ranges(count, 100, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
        const std::lock_guard lock(mutex);
        ranges.emplace_back(begin, end);
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << "item " << i << " of " << count;
      std::ranges::sort(ranges);
      EXPECT_EQ(ranges.size(), count == 0 ? 0 : std::min(count, threads)) << count << " items, " << threads;
      for (std::size_t r = 1; r < ranges.size(); ++r) EXPECT_EQ(ranges[r].first, ranges[r - 1].second);
    }
  }
}

struct RangeFailure {
  std::size_t begin;
};

TEST(ParallelThreads, TheLowestFailingRangesExceptionReachesTheCaller) {
  for (const std::size_t threads : {2u, 3u, 8u}) {
    const parallel::ScopedTestThreads forced(threads);
    // Every range but the first throws; the caller sees the second range's exception,
    // the one a single thread would meet first, after all ranges have run.
    std::atomic<std::size_t> ran{0};
    std::size_t second_begin = 0;
    try {
      parallel::for_ranges(80, 1, [&](std::size_t begin, std::size_t end) {
        ran.fetch_add(end - begin);
        if (begin > 0) throw RangeFailure{begin};
      });
      ADD_FAILURE() << "no exception reached the caller";
    } catch (const RangeFailure& failure) {
      second_begin = failure.begin;
    }
    EXPECT_EQ(second_begin, 80 / threads + (80 % threads > 0 ? 1 : 0)) << threads << " threads";
    EXPECT_EQ(ran.load(), 80u);
    // A standard exception keeps its type.
    EXPECT_THROW(parallel::for_ranges(80, 1,
                                      [&](std::size_t begin, std::size_t) {
                                        if (begin != 0) throw std::bad_alloc();
                                      }),
                 std::bad_alloc);
  }
}

TEST(ParallelThreads, NestedRunsStayOnTheirThread) {
  const parallel::ScopedTestThreads forced(4);
  std::atomic<int> nested_ranges{0};
  std::atomic<bool> other_thread{false};
  parallel::for_ranges(4, 1, [&](std::size_t, std::size_t) {
    const std::thread::id outer = std::this_thread::get_id();
    parallel::for_ranges(100, 1, [&](std::size_t begin, std::size_t end) {
      nested_ranges.fetch_add(1);
      if (std::this_thread::get_id() != outer || begin != 0 || end != 100) other_thread = true;
    });
  });
  EXPECT_EQ(nested_ranges.load(), 4);
  EXPECT_FALSE(other_thread.load());
}

// A child forked after work was split has none of the pool's threads: it runs the whole
// range itself, on its calling thread, even where the parent splits.
TEST(ParallelThreads, AChildForkedAfterASplitComputesOnItsOwnThread) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer ends a child forked while other threads run.
  GTEST_SKIP() << "a fork with other threads running is not followed by ThreadSanitizer";
#endif
  const parallel::ScopedTestThreads forced(2);
  std::atomic<int> parent_ranges{0};
  parallel::for_ranges(64, 1, [&](std::size_t, std::size_t) { parent_ranges.fetch_add(1); });
  ASSERT_EQ(parent_ranges.load(), 2);
  const pid_t child = test_fork::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a child left waiting for the pool's threads ends here
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    bool elsewhere = false;
    parallel::for_ranges(64, 1, [&](std::size_t begin, std::size_t end) {
      const std::lock_guard lock(mutex);
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      ranges.emplace_back(begin, end);
    });
    const bool whole = ranges.size() == 1 && ranges[0] == std::pair<std::size_t, std::size_t>(0, 64);
    _exit(whole && !elsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child split the range";
}

// A stop request reaches the ranges of the armed call, whichever thread runs them, and
// no range of another thread's run, even while both runs share the worker threads.
TEST(ParallelThreads, AStopRequestReachesTheArmedCallsRangesOnly) {
  const parallel::ScopedTestThreads forced(4);
  std::atomic<bool> armed_done{false};
  std::atomic<int> other_saw_request{0};
  std::atomic<int> other_ranges{0};
  std::thread other([&] {
    while (!armed_done.load()) {
      parallel::for_ranges(64, 1, [&](std::size_t begin, std::size_t end) {
        other_ranges.fetch_add(1);
        for (std::size_t i = begin; i < end; ++i) {
          if (interrupt::requested()) other_saw_request.fetch_add(1);
        }
      });
    }
  });
  // Rounds until the other thread has run many ranges meanwhile.
  for (int round = 0; round < 50 || other_ranges.load() < 256; ++round) {
    const interrupt::ArmedCall call;
    interrupt::request();
    std::atomic<int> stopped{0};
    EXPECT_THROW(parallel::for_ranges(64, 1,
                                      [&](std::size_t, std::size_t) {
                                        stopped.fetch_add(1);
                                        interrupt::check();
                                      }),
                 interrupt::Interrupted);
    EXPECT_EQ(stopped.load(), 4);
  }
  EXPECT_FALSE(interrupt::requested());
  armed_done = true;
  other.join();
  EXPECT_EQ(other_saw_request.load(), 0);
}

TEST(ParallelThreads, ThreadCountIsTheAffinityMask) {
  if (parallel::detail::forced_threads.load() != 0) GTEST_SKIP() << "thread count forced by the environment";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(parallel::thread_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
  // One CPU allowed: one thread, and work of any size stays on the caller.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = parallel::thread_count();
  const bool splits = parallel::would_split(1u << 30, 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_FALSE(splits);
}

// A steady scope (a loop run) reads the affinity mask at its first run that could split and
// serves its later runs with that count; a scope opened after the mask changed reads the new
// one, and outside a scope every such run reads it.
TEST(ParallelThreads, ASteadyScopeReadsTheAffinityMaskOnce) {
  if (parallel::detail::forced_threads.load() != 0) GTEST_SKIP() << "thread count forced by the environment";
  const std::size_t before = parallel::affinity_reads();
  {
    const parallel::SteadyAffinity steady;
    const parallel::SteadyAffinity nested;
    for (int k = 0; k < 100; ++k) (void)parallel::would_split(1u << 30, 1);
  }
  EXPECT_EQ(parallel::affinity_reads() - before, 1u);
  for (int k = 0; k < 3; ++k) (void)parallel::would_split(1u << 30, 1);
  EXPECT_EQ(parallel::affinity_reads() - before, 4u);

  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  bool wide = false;
  {
    const parallel::SteadyAffinity steady;
    wide = parallel::would_split(1u << 30, 1);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  bool pinned = true;
  {
    const parallel::SteadyAffinity steady;
    pinned = parallel::would_split(1u << 30, 1);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(wide, CPU_COUNT(&all) > 1);
  EXPECT_FALSE(pinned);
}

// ---- the same bits on any number of threads ------------------------------------------------

// compute() under each thread count, compared bit for bit with its one-thread values.
template <class Compute>
void expect_same_bits_on_every_thread_count(const std::string& name, Compute compute) {
  std::vector<DynamicTensor> single;
  {
    const parallel::ScopedTestThreads forced(1);
    single = compute();
  }
  for (const std::size_t threads : kThreadCounts) {
    const parallel::ScopedTestThreads forced(threads);
    const std::vector<DynamicTensor> values = compute();
    ASSERT_EQ(values.size(), single.size()) << name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(same_value_bits(values[i], single[i])) << name << ": value " << i << " on " << threads << " threads";
    }
  }
}

TEST(ParallelThreads, MatrixProductsGiveTheSameBitsOnAnyThreadCount) {
  std::mt19937_64 rng(7);
  struct Case {
    Shape lhs, rhs;
  };
  const Case cases[] = {{{1, 5}, {5, 7}},           {{37, 53}, {53, 29}},        {{130, 70}, {70, 90}},
                        {{2, 3, 33, 17}, {3, 17, 40}}, {{4, 9, 8}, {8, 13}},       {{2, 1, 6, 5}, {3, 5, 4}}};
  for (const Case& c : cases) {
    for (const TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      const DynamicTensor a = sample_tensor(rng, c.lhs, dtype, 0.01);
      const DynamicTensor b = sample_tensor(rng, c.rhs, dtype, 0.01);
      ASSERT_TRUE(a.matmul(b).has_value()) << a.matmul(b).error();
      expect_same_bits_on_every_thread_count(format("matmul {} x {}", c.lhs, c.rhs),
                                             [&] { return std::vector{a.matmul(b).value()}; });
    }
  }
}

TEST(ParallelThreads, EagerLaneLoopsGiveTheSameBitsOnAnyThreadCount) {
  using namespace eager;
  std::mt19937_64 rng(11);
  for (const std::size_t count : {1u, 3000u, 70001u}) {
    for (const TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      const Shape shape{count};
      const DynamicTensor x = sample_tensor(rng, shape, dtype, 0.02);
      const DynamicTensor y = sample_tensor(rng, shape, dtype, 0.02);
      const DynamicTensor c = sample_tensor(rng, shape, TensorDType::Bool, 0.0);
      const EagerOperand ox = tensor_operand(x.shape, x.storage);
      const EagerOperand oy = tensor_operand(y.shape, y.storage);
      const EagerOperand oc = tensor_operand(c.shape, c.storage);
      const EagerOperand half = operand::Scalar{0.5, dtype};
      const std::vector<std::pair<EagerKernel, std::vector<EagerOperand>>> calls = {
          {kernel::Add{}, {ox, oy}},
          {kernel::Mul{}, {ox, half}},
          {kernel::Div{}, {half, oy}},
          {kernel::Compare{TensorComparison::Less}, {ox, oy}},
          {kernel::Where{}, {oc, ox, oy}},
          {kernel::UnaryMath{UnaryMathKind::Exp}, {ox}},
          {kernel::BinaryMath{BinaryMathKind::Pow}, {ox, oy}},
      };
      for (const auto& [kernel, operands] : calls) {
        expect_same_bits_on_every_thread_count(format("{} of {} lanes", debug_string(kernel), count), [&] {
          return std::vector{evaluate(kernel, operands).value()};
        });
      }
    }
  }
}

TEST(ParallelThreads, FusedPlansGiveTheSameBitsOnAnyThreadCount) {
  // Several tiles, tiles ending inside rows, broadcast inputs whose cursors must start
  // mid-way.
  const Shape shapes[] = {{3, 1, 300}, {2000}, {9, 130}, {4, 3, 65}};
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 24; ++round) {
    test::GraphGenOptions options;
    options.shape = shapes[round % std::size(shapes)];
    options.operations = 8 + rng() % 16;
    options.inputs = 2 + rng() % 4;
    options.nan_rate = round % 3 == 0 ? 0.0 : 0.01;
    const test::GeneratedGraph generated = test::generate_elementwise_graph(rng, options);
    const CompiledPlan compiled = compile_plan(generated.graph, generated.outputs, false).value();
    const TensorInputs inputs(generated.inputs.begin(), generated.inputs.end());
    expect_same_bits_on_every_thread_count("fused plan, round " + std::to_string(round),
                                           [&] { return evaluate_many(compiled.plan, inputs).value(); });
  }
}

TEST(ParallelThreads, DecompositionStacksGiveTheSameBitsOnAnyThreadCount) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  const auto stack = [&](Shape shape) {
    std::size_t count = 1;
    for (const std::size_t e : shape) count *= e;
    std::vector<double> values(count);
    for (double& v : values) v = normal(rng);
    return DynamicTensor::make(std::move(shape), std::move(values)).value();
  };
  const DynamicTensor square = stack({5, 6, 6});
  const DynamicTensor wide = stack({2, 3, 4, 7});
  using enum LinalgKind;
  for (const LinalgKind kind : {DetSign, LogAbsDet, EighValues, EighVectors}) {
    expect_same_bits_on_every_thread_count(std::string(kind_name(kind)),
                                           [&] { return std::vector{linalg::evaluate(kind, square).value()}; });
  }
  for (const LinalgKind kind : {QrQ, QrR, SvdU, SvdS, SvdVhFull}) {
    expect_same_bits_on_every_thread_count(std::string(kind_name(kind)),
                                           [&] { return std::vector{linalg::evaluate(kind, wide).value()}; });
  }
  // Solves and Cholesky factors of a stack; one member is not positive definite.
  DynamicTensor spd = stack({6, 5, 5});
  {
    const MaybeOwned<double> original = spd.data();
    std::vector<double> values(original.begin(), original.end());
    for (std::size_t s = 0; s < 6; ++s) {
      for (std::size_t i = 0; i < 5; ++i) values[s * 25 + i * 6] = s == 4 ? -1.0 : 10.0 + values[s * 25 + i * 6];
    }
    spd = DynamicTensor::make({6, 5, 5}, std::move(values)).value();
  }
  const DynamicTensor rhs = stack({6, 5, 3});
  for (const TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    const DynamicTensor input = spd.into_dtype(dtype);
    expect_same_bits_on_every_thread_count("cholesky", [&] { return std::vector{eval_detail::cholesky(input).value()}; });
  }
  expect_same_bits_on_every_thread_count("solve", [&] { return std::vector{eval_detail::solve(spd, rhs).value()}; });
}

TEST(ParallelThreads, AFailingSystemOfAStackFailsTheSolveOnAnyThreadCount) {
  std::vector<double> values(8 * 4, 0.0);
  for (std::size_t s = 0; s < 8; ++s) {
    if (s == 3 || s == 6) continue;  // all zero: singular
    values[s * 4] = 2.0;
    values[s * 4 + 3] = 4.0;
  }
  const DynamicTensor a = DynamicTensor::make({8, 2, 2}, std::move(values)).value();
  const DynamicTensor b = DynamicTensor::make({8, 2, 1}, std::vector<double>(16, 1.0)).value();
  for (const std::size_t threads : kThreadCounts) {
    const parallel::ScopedTestThreads forced(threads);
    const Result<DynamicTensor> solved = eval_detail::solve(a, b);
    ASSERT_FALSE(solved.has_value());
    EXPECT_EQ(solved.error(), "solve requires a non-singular coefficient matrix");
  }
}

}  // namespace parallel_test_local
}  // namespace morvex
