// The CPU runs of the loop plans on small bodies, against hand-computed values.
#include "tensor_ir/eval/region_loops.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include "region_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/fused_scan_body.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/loop_steps.hpp"

namespace morvex {
namespace region_loops_test_local {

using namespace region_test;

// c + i * w over a carry and a weight of shape [2].
std::shared_ptr<const TensorForiExecutionPlan> weighted_index_loop(std::size_t lower, std::size_t upper) {
  // Builds a counted loop whose body takes a carry "c" of shape [2], a scalar index "i" and a
  // capture "w" of shape [2], and returns c + i * w, which has the carry's shape and dtype.
  return shared(TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                                const NodeId c = input(g, "c", {2}, F64);
                                                const NodeId i = input(g, "i", {}, F64);
                                                return *g.add(c, *g.mul(i, input(g, "w", {2}, F64)));
                                              }),
                                              "c", "i"));
}

TEST(ForiEvaluate, RunsTheBodyOncePerIndex) {
  // The extra "unused" value matches no capture of the body, and the run still succeeds, so values
  // the body does not capture are ignored.
  const TensorInputs externals =
      inputs({{"w", value({2}, {10, 100})}, {"unused", value({5}, {1, 2, 3, 4, 5})}});
  // i = 1, 2, 3: [1, 2] + 6 * [10, 100].
  expect_tensor(evaluate(*weighted_index_loop(1, 4), value({2}, {1, 2}), externals), F64, {2}, {61, 602});
  // An empty range returns the carry as given, storage and all.
  const DynamicTensor carry = value({2}, {1, 2});
  // With lower == upper the body never runs.
  const auto unchanged = evaluate(*weighted_index_loop(4, 4), carry, externals);
  ASSERT_TRUE(unchanged.has_value());
  // Equal storage identities show that the result is the caller's tensor itself, not a copy with
  // the same values.
  EXPECT_EQ(unchanged->storage.identity(), carry.storage.identity());
  // A float32 carry stays float32 through a float32 body.
  const auto f32 = shared(TensorForiExecutionPlan::make(
      0, 3, body([](TensorIr& g) { return *g.mul(input(g, "c", {}, F32), g.scalar_constant(0.1)); }), "c",
      "i"));
  // The expected value multiplies in float arithmetic, so each of the three steps rounds to
  // float32 as the float32 body does.
  const float tenth = 0.1f;
  expect_tensor(evaluate(*f32, value({}, {1}, F32), {}), F32, {}, {double(1.0f * tenth * tenth * tenth)});
}

// Both an empty range (4..4) and a non-empty one (4..7) must give the same errors, so the starting
// values are checked before the range decides whether the body runs.
TEST(ForiEvaluate, StartingValuesAreCheckedEvenForAnEmptyRange) {
  for (const std::size_t upper : {std::size_t{4}, std::size_t{7}}) {
    const auto loop = weighted_index_loop(4, upper);
    // With no externals at all, the missing capture "w" is what gets reported.
    expect_error(evaluate(*loop, value({2}, {1, 2}), {}), "missing fori loop external capture \"w\"");
    expect_error(evaluate(*loop, value({2}, {1, 2}), inputs({{"w", value({3}, {1, 2, 3})}})),
                 "fori loop external capture \"w\" has shape [3], expected [2]");
    // Here "w" is valid, so the mismatched carry shape is the error that surfaces.
    expect_error(evaluate(*loop, value({3}, {1, 2, 3}), inputs({{"w", value({2}, {1, 2})}})),
                 "fori initial carry shape [3] does not match [2]");
  }
}

// Indices are size_t values, and the body sees each one as a float64, which above 2^53 can no
// longer hold every integer.
TEST(ForiEvaluate, IndicesNear2To53) {
  // The body returns its index (plus 0 * carry, so that it reads the carry).
  const auto index_body = [] {
    return body([](TensorIr& g) {
      // The result is the index of the step just run, so the final carry is the last index, upper
      // - 1, as the body saw it.
      return *g.add(*g.mul(input(g, "c", {}, F64), g.scalar_constant(0)), input(g, "i", {}, F64));
    });
  };
  // Each case runs two steps, and "last" is the float64 of upper - 1. For example,
  // 9007199254740991 is exact, while 9007199254740993 is a tie between 2^53 and 2^53 + 2 and
  // rounds to the even 2^53.
  const struct {
    std::size_t lower, upper;
    double last;
  } cases[] = {
      {9007199254740990u, 9007199254740992u, 9007199254740991.0},
      {9007199254740991u, 9007199254740993u, 9007199254740992.0},
      {9007199254740992u, 9007199254740994u, 9007199254740992.0},  // 2^53 + 1 rounds to even
  };
  for (const auto& c : cases) {
    const auto loop = shared(TensorForiExecutionPlan::make(c.lower, c.upper, index_body(), "c", "i"));
    // A start of 0 is enough because the carry is multiplied by 0 at every step.
    expect_tensor(evaluate(*loop, value({}, {0}), {}), F64, {}, {c.last});
  }
}

// Each step solves a * x = c, and the solution becomes the next carry.
TEST(ForiEvaluate, ABodyFailureEndsTheLoop) {
  const auto loop = shared(
      TensorForiExecutionPlan::make(0, 3, body([](TensorIr& g) {
                                      return *g.solve(input(g, "a", {2, 2}, F64), input(g, "c", {2, 1}, F64));
                                    }),
                                    "c", "i"));
  // The matrix [[1, 2], [2, 4]] is singular, so the first step fails and its error is the loop's
  // result; no partial carry is returned.
  expect_error(evaluate(*loop, value({2, 1}, {1, 2}), inputs({{"a", value({2, 2}, {1, 2, 2, 4})}})),
               "solve requires a non-singular coefficient matrix");
  // With the diagonal [[2, 0], [0, 4]], each step divides the carry by [2, 4]. After three steps
  // that gives [1/8, 2/64].
  expect_tensor(evaluate(*loop, value({2, 1}, {1, 2}), inputs({{"a", value({2, 2}, {2, 0, 0, 4})}})), F64,
                {2, 1}, {0.125, 2.0 / 64});
}

// Next carry c + i, per-step output c * w in float32.
std::shared_ptr<const TensorScanExecutionPlan> weighted_scan(std::size_t lower, std::size_t upper) {
  // The first result is the next carry and the second is the per-step output, which is stacked
  // along a new leading axis.
  return shared(TensorScanExecutionPlan::make(lower, upper, body_many([](TensorIr& g) {
                                                const NodeId c = input(g, "c", {}, F64);
                                                return std::vector<NodeId>{
                                                    *g.add(c, input(g, "i", {}, F64)),
                                                    *g.mul(*g.cast(c, F32), input(g, "w", {2}, F32))};
                                              }),
                                              "c", "i"));
}

// The per-step output casts the carry to float32 before scaling it by the float32 "w".
TEST(ScanEvaluate, StacksTheStepOutputs) {
  const TensorInputs externals = inputs({{"w", value({2}, {1, 10}, F32)}});
  // Steps 1, 2, 3 from carry 1: outputs 1 * w, 2 * w, 4 * w; final carry 7.
  const auto three = evaluate(*weighted_scan(1, 4), value({}, {1}), externals);
  ASSERT_TRUE(three.has_value()) << three.error();
  expect_tensor(three->carry, F64, {}, {7});
  // The per-step outputs are float32; stacked they are float64 (the evaluator stores them
  // in the node's dtype).
  expect_tensor(three->outputs, F64, {3, 2}, {1, 10, 2, 20, 4, 40});

  // One step, index 5, from carry 2: the output is 2 * w and the carry becomes 2 + 5 = 7.
  const auto one = evaluate(*weighted_scan(5, 6), value({}, {2}), externals);
  ASSERT_TRUE(one.has_value()) << one.error();
  expect_tensor(one->outputs, F64, {1, 2}, {2, 20});
  expect_tensor(one->carry, F64, {}, {7});

  // Scalar outputs stack to [steps].
  const auto scalars = evaluate(*counting_scan(0, 3), value({}, {5}), {});
  ASSERT_TRUE(scalars.has_value()) << scalars.error();
  expect_tensor(scalars->outputs, F64, {3}, {5, 6, 7});
  expect_tensor(scalars->carry, F64, {}, {8});
}

// A range of zero steps is accepted when the plan is built.
TEST(ScanEvaluate, AnEmptyRangeBuildsButDoesNotRun) {
  const auto empty = weighted_scan(3, 3);
  // The leading axis is upper - lower, here 0, followed by the output's [2].
  EXPECT_EQ(empty->output_shape(), Result<Shape>(Shape{0, 2}));
  const TensorInputs externals = inputs({{"w", value({2}, {1, 10})}});
  // Validation comes first.
  expect_error(evaluate(*empty, value({1}, {1}), externals),
               "scan initial carry shape does not match body carry shape");
  // A missing "w" is reported with the same message as a mis-shaped one.
  expect_error(evaluate(*empty, value({}, {1}), {}), "scan external capture \"w\" has an invalid shape");
  // With valid inputs and zero steps there is nothing to stack, so the run fails with the same
  // message stack_scan_outputs gives for an empty list.
  auto outcome = evaluate(*empty, value({}, {1}), externals);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "scan requires at least one output");
}

TEST(ScanEvaluate, OutputsNoStorageHoldsAreRefusedBeforeTheFirstStep) {
  // The first step would fail (a singular system); the stacked outputs' size is refused first.
  const auto make = [](std::size_t upper) {
    return shared(TensorScanExecutionPlan::make(0, upper,
                                                body_many([](TensorIr& g) {
                                                  // The next carry is solve(a, c), and the per-step
                                                  // output is c of shape [2, 1], so the stack holds
                                                  // upper * 2 elements.
                                                  const NodeId c = input(g, "c", {2, 1}, F64);
                                                  return std::vector<NodeId>{
                                                      *g.solve(input(g, "a", {2, 2}, F64), c), c};
                                                }),
                                                "c", "i"));
  };
  const TensorInputs singular = inputs({{"a", value({2, 2}, {1, 2, 2, 4})}});
  // SIZE_MAX steps times 2 elements per step cannot be represented in a size_t.
  expect_error(evaluate(*make(std::numeric_limits<std::size_t>::max()), value({2, 1}, {1, 2}), singular),
               "tensor element count overflows usize");
  // 2^39 steps times 2 elements gives 2^40 = 1099511627776 elements, a count that fits in a size_t
  // but whose allocation is refused.
  expect_error(evaluate(*make(std::size_t{1} << 39), value({2, 1}, {1, 2}), singular),
               "cannot allocate a tensor of 1099511627776 elements");
  // Three steps need only 6 elements, so the size passes and the singular system of the first step
  // is what fails.
  expect_error(evaluate(*make(3), value({2, 1}, {1, 2}), singular), "solve requires a non-singular coefficient matrix");
}

// The sweeps sum capture gradients in one pass: every element and the dtype are those of
// add_assign, NaN payloads, signed zeros, infinities and a float32 term included, and a
// term sharing the sum's storage is read before the sum is written.
TEST(LoopEvaluate, GradientSumsAddAsAddAssignDoes) {
  // Two NaNs whose bits differ, so that same_bits can tell which payload a sum kept.
  const double nan_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000a11});
  const double nan_b = std::bit_cast<double>(std::uint64_t{0xfff8000000000b22});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* label;
    DynamicTensor sum, term;
  };
  const Case cases[] = {
      {"ordinary values", value({3}, {0.5, -0.0, 1e300}), value({3}, {0.25, -0.0, 1e300})},
      {"NaN payloads on either side", value({4}, {nan_a, 1.0, nan_a, -0.0}), value({4}, {2.0, nan_b, nan_b, 0.0})},
      {"infinities of both signs", value({2}, {inf, -inf}), value({2}, {-inf, -inf})},
      {"a float32 term", value({2}, {0.1, 0.2}), value({2}, {0.3, 0.4}, F32)},
      {"another shape, broadcast", value({2, 2}, {1, 2, 3, 4}), value({2}, {0.5, 0.25})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The snapshot is taken before either copy is summed into. Both copies start on the storage of
    // c.sum, so neither may write into it.
    const std::vector<double> before = c.sum.storage.to_vec();
    DynamicTensor want = c.sum;
    DynamicTensor got = c.sum;
    const Result<void> a = want.add_assign(c.term);
    // accumulate must agree with add_assign on success or failure. When add_assign fails, nothing
    // further is compared for that case.
    const Result<void> b = eval_detail::accumulate(got, c.term);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) continue;
    EXPECT_EQ(got.dtype, want.dtype);
    EXPECT_EQ(got.shape, want.shape);
    const std::vector<double> x = got.storage.to_vec(), y = want.storage.to_vec();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_TRUE(same_bits(x[k], y[k])) << "element " << k;
    // The value the sum shared its storage with is left as it was.
    const std::vector<double> after = c.sum.storage.to_vec();
    for (std::size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(same_bits(after[k], before[k])) << "element " << k;
  }
  // The sum and the term are the same tensor, so accumulate must read the term before writing the
  // sum: 0.75 + 0.75 gives 1.5.
  DynamicTensor twice = value({2}, {nan_a, 0.75});
  ASSERT_TRUE(eval_detail::accumulate(twice, twice).has_value());
  const std::vector<double> doubled = twice.storage.to_vec();
  EXPECT_TRUE(same_bits(doubled[0], nan_a + nan_a));
  EXPECT_EQ(doubled[1], 1.5);
}

// A scan's reverse-mode and forward-over-reverse runs asked for some captures' gradients
// compute those (and the carry's) with the bits of a run for all of them, over checkpoints,
// and leave the others as zeros.
TEST(LoopEvaluate, ScanGradientsOfSomeCapturesHaveTheBitsOfAllOfThem) {
  // Nine steps, so the reverse runs cover several checkpointed steps.
  constexpr std::size_t kSteps = 9;
  const auto scan = shared(TensorScanExecutionPlan::make(0, kSteps, body_many([](TensorIr& g) {
    const NodeId c = input(g, "c", {3}, F64);
    const NodeId w = input(g, "w", {3}, F64);
    const NodeId v = input(g, "v", {3}, F64);
    // Each step gives next = tanh(c * w + v) as the carry and outputs sum(next * v), a scalar, so
    // the stacked outputs have shape [9].
    const NodeId next = *g.tanh(*g.add(*g.mul(c, w), v));
    return std::vector<NodeId>{next, *g.sum(*g.mul(next, v))};
  }), "c", "i"));
  const DynamicTensor carry = value({3}, {0.3, -0.2, 0.5});
  const DynamicTensor direction = value({3}, {0.7, -0.4, 0.1});
  const TensorInputs captures = inputs({{"w", value({3}, {0.9, 1.1, -0.7})}, {"v", value({3}, {0.2, -0.3, 0.4})}});
  const TensorInputs tangents = inputs({{"w", direction}, {"v", value({3}, {-0.5, 0.25, 0.5})}});
  // A cotangent of 0.5 for every row of the stacked outputs.
  const DynamicTensor rows = value({kSteps}, std::vector<double>(kSteps, 0.5));
  const std::vector<std::string> only_w{"w"};
  const auto same = [](const DynamicTensor& a, const DynamicTensor& b) {
    const std::vector<double> x = a.storage.to_vec(), y = b.storage.to_vec();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t k = 0; k < x.size(); ++k) EXPECT_TRUE(same_bits(x[k], y[k])) << "element " << k;
  };
  const auto zeros = [](const DynamicTensor& a) {
    for (const double x : a.storage.to_vec()) EXPECT_EQ(x, 0.0);
  };

  const TensorScanVjpEvaluation all = vjp(*scan, carry, captures, direction, rows).value();
  // Only "w" is requested. The carry cotangent and the gradient of "w" must match the full run bit
  // for bit, and "v" must come back as zeros.
  const TensorScanVjpEvaluation some = vjp(*scan, carry, captures, direction, rows, &only_w).value();
  same(some.carry_cotangent, all.carry_cotangent);
  same(some.external_gradients.at("w"), all.external_gradients.at("w"));
  zeros(some.external_gradients.at("v"));

  // The forward-over-reverse plan is derived from the scan under the input namespace "ns".
  const auto plan = autodiff::scan_vjp_jvp_plan(*scan, "ns").value();
  const TensorScanVjpJvpEvaluation every =
      jvp(plan, carry, direction, captures, tangents, direction, carry, rows, rows).value();
  const TensorScanVjpJvpEvaluation cut =
      jvp(plan, carry, direction, captures, tangents, direction, carry, rows, rows, &only_w).value();
  // Results are looked up by capture name, with the carry under "c".
  same(cut.at("c"), every.at("c"));
  same(cut.at("w"), every.at("w"));
  zeros(cut.at("v"));
}

// Loop runs keep their buffers, frames and stacked outputs per run: one fused counted loop
// and one scan, each run by several threads at once, give the bits of a lone run.
TEST(LoopEvaluate, ConcurrentRunsOfOnePlanShareNothingMutable) {
  // 300 steps over a carry of 40 elements, long enough for runs on different threads to overlap.
  const auto fori = shared(TensorForiExecutionPlan::make(
      0, 300, body([](TensorIr& g) {
        const NodeId c = input(g, "c", {40}, F64);
        const NodeId i = input(g, "i", {}, F64);
        return *g.add(*g.tanh(*g.mul(c, g.scalar_constant(1.25))), *g.mul(i, g.scalar_constant(1e-3)));
      }),
      "c", "i"));
  const auto scan = weighted_scan(0, 300);
  std::vector<double> start(40);
  for (std::size_t k = 0; k < start.size(); ++k) start[k] = std::sin(static_cast<double>(k));
  const DynamicTensor carry = value({40}, start);
  const TensorInputs externals = inputs({{"w", value({2}, {0.5, -2.0}, F32)}});
  // The reference bits come from one run before any thread starts.
  const std::vector<double> fori_lone = evaluate(*fori, carry, {}).value().storage.to_vec();
  const std::vector<double> scan_lone =
      evaluate(*scan, value({}, {0.5}), externals).value().outputs.storage.to_vec();
  constexpr int kThreads = 4;
  // Atomic because all four threads may count a mismatch at the same time.
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int run = 0; run < 10; ++run) {
        const auto looped = evaluate(*fori, carry, {});
        // A failed run counts the same as a run whose bits differ from the lone run.
        if (!looped || looped->storage.to_vec() != fori_lone) ++mismatches;
        const auto scanned = evaluate(*scan, value({}, {0.5}), externals);
        if (!scanned || scanned->outputs.storage.to_vec() != scan_lone) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // After 40 concurrent runs the shared starting carry still holds its original values, so no run
  // wrote into the caller's storage.
  EXPECT_EQ(carry.storage.to_vec(), start);
}

// Doubles the carry while its sum is below "limit"; the body scales by "k".
std::shared_ptr<const TensorWhileExecutionPlan> doubling_loop() {
  // The predicate compares sum(c) < limit and the body multiplies c by "k"; "limit" is captured
  // only by the predicate.
  return shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(*g.sum(input(g, "c", {2}, F64)), input(g, "limit", {}, F64),
                          TensorComparison::Less);
      }),
      body([](TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), input(g, "k", {}, F64)); }), "c"));
}

TEST(WhileEvaluate, RunsUntilThePredicateFails) {
  const auto loop = doubling_loop();
  // With k = 2 and limit 10: [0.5, 1] has sum 1.5, then [1, 2] has 3, then [2, 4] has 6, then [4,
  // 8] has 12, where the loop stops.
  const TensorInputs externals = inputs({{"limit", value({}, {10})}, {"k", value({}, {2})}});
  // Sums 1.5, 3, 6, 12.
  expect_tensor(evaluate(*loop, value({2}, {0.5, 1}), externals), F64, {2}, {4, 8});
  // False at once: the carry comes back as given.
  const DynamicTensor carry = value({2}, {10, 20});
  // The sum of [10, 20] is 30, not below 10, so the body never runs and the given storage comes
  // back.
  const auto unchanged = evaluate(*loop, carry, externals);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->storage.identity(), carry.storage.identity());
}

TEST(WhileEvaluate, StartingValues) {
  const auto loop = doubling_loop();
  // The predicate's own capture must be supplied like the body's.
  expect_error(evaluate(*loop, value({2}, {1, 1}), inputs({{"limit", value({}, {10})}})),
               "missing while loop external capture \"k\"");
  // Whichever capture is absent is the one named, whether it belongs to the predicate or to the
  // body.
  expect_error(evaluate(*loop, value({2}, {1, 1}), inputs({{"k", value({}, {2})}})),
               "missing while loop external capture \"limit\"");
  expect_error(
      evaluate(*loop, value({2}, {1, 1}), inputs({{"k", value({1}, {2})}, {"limit", value({}, {10})}})),
      "while loop external capture \"k\" has shape [1], expected []");
  // Unlike the scan, this loop reports the carry's shape only after every capture has passed.
  expect_error(
      evaluate(*loop, value({3}, {1, 1, 1}), inputs({{"k", value({}, {2})}, {"limit", value({}, {10})}})),
      "while loop carry shape [3] does not match [2]");
}

}  // namespace region_loops_test_local
}  // namespace morvex
