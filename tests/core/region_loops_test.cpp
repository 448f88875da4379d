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
  return shared(TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                                const NodeId c = input(g, "c", {2}, F64);
                                                const NodeId i = input(g, "i", {}, F64);
                                                return *g.add(c, *g.mul(i, input(g, "w", {2}, F64)));
                                              }),
                                              "c", "i"));
}

TEST(ForiEvaluate, RunsTheBodyOncePerIndex) {
  const TensorInputs externals =
      inputs({{"w", value({2}, {10, 100})}, {"unused", value({5}, {1, 2, 3, 4, 5})}});
  // i = 1, 2, 3: [1, 2] + 6 * [10, 100].
  expect_tensor(evaluate(*weighted_index_loop(1, 4), value({2}, {1, 2}), externals), F64, {2}, {61, 602});
  // An empty range returns the carry as given, storage and all.
  const DynamicTensor carry = value({2}, {1, 2});
  const auto unchanged = evaluate(*weighted_index_loop(4, 4), carry, externals);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->storage.identity(), carry.storage.identity());
  // A float32 carry stays float32 through a float32 body.
  const auto f32 = shared(TensorForiExecutionPlan::make(
      0, 3, body([](TensorIr& g) { return *g.mul(input(g, "c", {}, F32), g.scalar_constant(0.1)); }), "c",
      "i"));
  const float tenth = 0.1f;
  expect_tensor(evaluate(*f32, value({}, {1}, F32), {}), F32, {}, {double(1.0f * tenth * tenth * tenth)});
}

TEST(ForiEvaluate, StartingValuesAreCheckedEvenForAnEmptyRange) {
  for (const std::size_t upper : {std::size_t{4}, std::size_t{7}}) {
    const auto loop = weighted_index_loop(4, upper);
    expect_error(evaluate(*loop, value({2}, {1, 2}), {}), "missing fori loop external capture \"w\"");
    expect_error(evaluate(*loop, value({2}, {1, 2}), inputs({{"w", value({3}, {1, 2, 3})}})),
                 "fori loop external capture \"w\" has shape [3], expected [2]");
    expect_error(evaluate(*loop, value({3}, {1, 2, 3}), inputs({{"w", value({2}, {1, 2})}})),
                 "fori initial carry shape [3] does not match [2]");
  }
}

TEST(ForiEvaluate, IndicesNear2To53) {
  // The body returns its index (plus 0 * carry, so that it reads the carry).
  const auto index_body = [] {
    return body([](TensorIr& g) {
      return *g.add(*g.mul(input(g, "c", {}, F64), g.scalar_constant(0)), input(g, "i", {}, F64));
    });
  };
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
    expect_tensor(evaluate(*loop, value({}, {0}), {}), F64, {}, {c.last});
  }
}

TEST(ForiEvaluate, ABodyFailureEndsTheLoop) {
  const auto loop = shared(
      TensorForiExecutionPlan::make(0, 3, body([](TensorIr& g) {
                                      return *g.solve(input(g, "a", {2, 2}, F64), input(g, "c", {2, 1}, F64));
                                    }),
                                    "c", "i"));
  expect_error(evaluate(*loop, value({2, 1}, {1, 2}), inputs({{"a", value({2, 2}, {1, 2, 2, 4})}})),
               "solve requires a non-singular coefficient matrix");
  expect_tensor(evaluate(*loop, value({2, 1}, {1, 2}), inputs({{"a", value({2, 2}, {2, 0, 0, 4})}})), F64,
                {2, 1}, {0.125, 2.0 / 64});
}

// A body that is one fused element-wise region runs its fused program per iteration;
// every iteration must give the bits of the evaluator's walk over the body: NaN payloads
// (an add of two NaNs hands the iteration back to the walk), signed zeros, float32
// rounding of the carry and of the index, and external values of another dtype than the
// body input they bind (converted by the walk).
TEST(ForiEvaluate, FusedBodiesGiveTheBitsOfTheWalk) {
  const double nan_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000a11});
  const double nan_b = std::bit_cast<double>(std::uint64_t{0xfff8000000000b22});
  const std::size_t big = std::size_t{1} << 24;
  struct Case {
    const char* label;
    std::size_t lower, upper;
    TensorDType dtype;
    TensorExecutionPlan body;
    DynamicTensor carry;
    TensorInputs externals;
  };
  const auto arithmetic = [](TensorDType dtype) {
    return body([dtype](TensorIr& g) {
      const NodeId c = input(g, "c", {5}, dtype);
      const NodeId i = input(g, "i", {}, dtype);
      const NodeId w = input(g, "w", {5}, dtype);
      return *g.sub(*g.mul(*g.add(c, w), g.scalar_constant(0.5)), *g.mul(i, g.scalar_constant(0.25)));
    });
  };
  const Case cases[] = {
      {"float64 with NaN payloads, infinities and signed zeros", 0, 6, F64, arithmetic(F64),
       value({5}, {nan_a, -0.0, kInf, 1.5, -2.0}),
       inputs({{"w", value({5}, {nan_b, -0.0, 1.0, kNaN, 0.0})}})},
      {"float32 carry and index beyond 2^24", big - 2, big + 3, F32, arithmetic(F32),
       value({5}, {0.1, -0.0, 3.0, 1e30, -7.5}, F32),
       inputs({{"w", value({5}, {0.3, 0.7, -1.1, 2.0, 1e-3}, F32)}})},
      {"an external of another dtype than its input", 1, 4, F32, arithmetic(F32),
       value({5}, {0.1, 0.2, 0.3, 0.4, 0.5}, F32),
       inputs({{"w", value({5}, {0.1, 0.2, 0.3, 0.4, 0.5}, F64)}})},
      {"tanh",
       0,
       5,
       F64,
       body([](TensorIr& g) {
         const NodeId c = input(g, "c", {5}, F64);
         return *g.sub(*g.tanh(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5))),
                       *g.mul(c, g.scalar_constant(0.5)));
       }),
       value({5}, {-2.0, -0.5, 0.0, 0.7, 3.0}),
       {}},
      {"an external read broadcast", 0, 4, F64, body([](TensorIr& g) {
         const NodeId c = input(g, "c", {2, 3}, F64);
         return *g.add(*g.mul(c, input(g, "w", {3}, F64)), input(g, "i", {}, F64));
       }),
       value({2, 3}, {1, 2, 3, 4, 5, 6}), inputs({{"w", value({3}, {0.5, -1.0, 0.25})}})},
      // 0 / (i - 2) is NaN at i = 2 only, where NaN + NaN makes the program decline: that
      // iteration walks the body, and the ones after it run the program again.
      {"one iteration declined in the middle",
       0,
       5,
       F64,
       body([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId d = *g.sub(input(g, "i", {}, F64), g.scalar_constant(2.0));
         const NodeId x = *g.div(*g.mul(c, g.scalar_constant(0.0)), d);
         const NodeId y = *g.add(x, x);
         const NodeId next = *g.add(*g.add(*g.mul(c, g.scalar_constant(0.5)), y), g.scalar_constant(1.0));
         return *g.where_select(*g.compare(y, y, TensorComparison::Equal), next, c);
       }),
       value({3}, {1.0, -3.0, 8.0}),
       {}},
  };
  for (const Case& c : cases) {
    const auto loop = shared(TensorForiExecutionPlan::make(c.lower, c.upper, c.body, "c", "i"));
    // The walk, one iteration at a time.
    DynamicTensor want = c.carry;
    for (std::size_t i = c.lower; i < c.upper; ++i) {
      want = execute_cpu(loop->body.plan, loop->body_inputs(std::move(want), i, c.externals).value()).value();
    }
    const Result<DynamicTensor> got = evaluate(*loop, c.carry, c.externals);
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
    EXPECT_EQ(got->dtype, c.dtype) << c.label;
    const std::vector<double> got_values = got->storage.to_vec();
    const std::vector<double> want_values = want.storage.to_vec();
    ASSERT_EQ(got_values.size(), want_values.size()) << c.label;
    for (std::size_t k = 0; k < got_values.size(); ++k) {
      EXPECT_TRUE(same_bits(got_values[k], want_values[k]))
          << c.label << " element " << k << ": " << got_values[k] << " vs " << want_values[k];
    }
  }
}

// The elements of a value as their bit patterns in its own element type.
std::vector<std::uint64_t> element_bits(const DynamicTensor& value) {
  std::vector<std::uint64_t> out;
  value.storage.visit([&](auto elements) {
    for (const auto element : elements) {
      using E = std::remove_cvref_t<decltype(element)>;
      if constexpr (std::is_same_v<E, double>) out.push_back(std::bit_cast<std::uint64_t>(element));
      if constexpr (std::is_same_v<E, float>) out.push_back(std::bit_cast<std::uint32_t>(element));
      if constexpr (std::is_same_v<E, std::uint8_t>) out.push_back(element);
    }
  });
  return out;
}

// How a fused counted loop runs a body: in chunks whatever the carry's size (a body of
// float64 arithmetic, or float32 arithmetic in float32), in chunks while the carry fits in
// one (a body with a step that calls its lane loop), in chunks where the carry has rank
// one (an arithmetic body whose external of the carry's last extent is then read in place,
// and otherwise broadcast, by a load that only runs tile by tile).
enum class Chunks { Any, One, RankOne };

// A fused counted loop runs all its iterations chunk by chunk or tile by tile; every
// element must end with the bits the walk gives iteration by iteration, over random
// values, in float64 and float32, for carries of one element, of part of a chunk or tile,
// of several chunks and of several tiles, for no, one and many iterations, and for bodies
// reading the index, an external in place or broadcast, a scalar external, a math
// function, a selection, and NaNs that the NaN watch must give up on. The values are
// finite (signed zeros, subnormals, numbers), where the chunked loop runs to the end, or
// mixed with NaNs of several payloads and infinities, where it hands the loop over to the
// tiles, which may hand it on to the walk.
TEST(ForiEvaluate, TiledLoopsGiveTheBitsOfTheWalk) {
  using Build = std::function<NodeId(TensorIr&, const Shape&, TensorDType)>;
  struct Body {
    const char* label;
    Chunks chunks;
    Build build;
  };
  const Body bodies[] = {
      {"arithmetic", Chunks::Any, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         return *g.sub(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5)),
                       *g.mul(c, g.scalar_constant(0.5)));
       }},
      // Every operand form: lanes with lanes, with a constant on either side, a square of
      // the step just before, and divisions.
      {"a quotient, a square and a difference from a constant", Chunks::Any,
       [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId w = input(g, "w", shape, dtype);
         const NodeId x = *g.add(*g.mul(c, g.scalar_constant(0.5)), w);
         const NodeId z = *g.sub(g.scalar_constant(0.75), *g.mul(*g.mul(x, x), g.scalar_constant(0.25)));
         return *g.div(z, *g.add(*g.mul(w, w), g.scalar_constant(3.0)));
       }},
      {"the index and an external", Chunks::Any, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId i = input(g, "i", {}, dtype);
         const NodeId w = input(g, "w", shape, dtype);
         return *g.add(*g.mul(*g.sub(c, w), g.scalar_constant(0.75)), *g.mul(i, g.scalar_constant(1e-3)));
       }},
      {"an external read broadcast", Chunks::RankOne, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId r = input(g, "r", shape.empty() ? Shape{} : Shape{shape.back()}, dtype);
         return *g.sub(*g.mul(c, g.scalar_constant(0.5)), r);
       }},
      {"tanh and a scalar external", Chunks::One, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId s = input(g, "s", {}, dtype);
         return *g.sub(*g.tanh(*g.add(*g.mul(c, s), g.scalar_constant(0.5))), *g.mul(c, g.scalar_constant(0.5)));
       }},
      {"a selection by the index", Chunks::One, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId i = input(g, "i", {}, dtype);
         const NodeId late = *g.compare(i, g.scalar_constant(5.5), TensorComparison::Greater);
         return *g.where_select(late, *g.mul(c, g.scalar_constant(-0.5)), *g.add(c, input(g, "w", shape, dtype)));
       }},
      {"a selection by the carry", Chunks::One, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId w = input(g, "w", shape, dtype);
         const NodeId above = *g.compare(c, w, TensorComparison::Greater);
         return *g.where_select(above, *g.mul(c, g.scalar_constant(0.5)),
                                *g.add(*g.mul(c, g.scalar_constant(-0.25)), g.scalar_constant(1.0)));
       }},
      // NaN + NaN at i = 3 hands the loop back to the iterations one by one.
      {"an iteration the NaN watch gives up", Chunks::One, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         const NodeId d = *g.sub(input(g, "i", {}, dtype), g.scalar_constant(3.0));
         const NodeId x = *g.div(*g.mul(c, g.scalar_constant(0.0)), d);
         const NodeId y = *g.add(x, x);
         const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(1.0));
         return *g.where_select(*g.compare(y, y, TensorComparison::Equal), *g.add(next, y), next);
       }},
      // A NaN carry meets itself in the addition: the walk's rule decides the payload.
      {"NaN meeting NaN in the carry", Chunks::Any, [](TensorIr& g, const Shape& shape, TensorDType dtype) {
         const NodeId c = input(g, "c", shape, dtype);
         return *g.add(*g.mul(c, g.scalar_constant(0.5)), *g.mul(c, g.scalar_constant(0.25)));
       }},
  };
  const double nans_and_infinities[] = {std::bit_cast<double>(std::uint64_t{0x7ff8000000000a11}),
                                        std::bit_cast<double>(std::uint64_t{0xfff8000000000b22}), kInf, -kInf,
                                        1e300};
  const double finite[] = {-0.0, 0.0, std::numeric_limits<double>::denorm_min(), -4e-310,
                           static_cast<double>(std::numeric_limits<float>::denorm_min())};
  std::mt19937_64 random(65);
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  const auto values = [&](std::size_t count, bool only_finite) {
    std::vector<double> out(count);
    for (std::size_t k = 0; k < count; ++k) {
      if (random() % 4 != 0) {
        out[k] = uniform(random);
      } else if (only_finite || random() % 2 == 0) {
        out[k] = finite[random() % std::size(finite)];
      } else {
        out[k] = nans_and_infinities[random() % std::size(nans_and_infinities)];
      }
    }
    return out;
  };
  const Shape shapes[] = {{}, {2}, {16}, {3, 5}, {40}, {300}, {2, 513}};
  const std::pair<std::size_t, std::size_t> ranges[] = {{4, 4}, {0, 1}, {5, 7}, {0, 40}, {3, 70}};
  for (const Body& b : bodies) {
    for (const TensorDType dtype : {F64, F32}) {
      for (const Shape& shape : shapes) {
        const std::size_t count = element_count(shape).value();
        const TensorExecutionPlan plan = body([&](TensorIr& g) { return b.build(g, shape, dtype); });
        const std::string body_where = std::string(b.label) + ", " + (dtype == F64 ? "f64" : "f32") +
                                       ", shape " + format("{}", shape);
        ASSERT_TRUE(plan.cpu_fusion != nullptr && plan.cpu_fusion->regions.size() == 1) << body_where;
        // A program whose run would spread over threads (tests may force them for any
        // size) runs no loop of its own, so neither in chunks.
        const FusedProgram& program = plan.cpu_fusion->regions.front().program;
        const bool chunks = count >= 2 && program.runs_loops() &&
                            (b.chunks == Chunks::Any || (b.chunks == Chunks::One && count <= 16) ||
                             (b.chunks == Chunks::RankOne && shape.size() == 1));
        EXPECT_EQ(program.runs_loops_in_chunks(), chunks) << body_where;
        // The chunk loop of the portable instruction set as well.
        auto portable_fusion = std::make_shared<CpuFusionPlan>(*plan.cpu_fusion);
        portable_fusion->regions.front().program.isa = fusion::Isa::Portable;
        TensorExecutionPlan portable_plan = plan;
        portable_plan.cpu_fusion = std::move(portable_fusion);
        const TensorExecutionPlan& portable = portable_plan;
        for (const bool only_finite : {true, false}) {
          const TensorInputs externals =
              inputs({{"w", value(shape, values(count, only_finite), dtype)},
                      {"s", value({}, {uniform(random)}, dtype)},
                      {"r", value(shape.empty() ? Shape{} : Shape{shape.back()},
                                  values(shape.empty() ? 1 : shape.back(), only_finite), dtype)}});
          const DynamicTensor carry = value(shape, values(count, only_finite), dtype);
          for (const auto& [lower, upper] : ranges) {
            const auto loop = shared(TensorForiExecutionPlan::make(lower, upper, plan, "c", "i"));
            DynamicTensor want = carry;
            for (std::size_t i = lower; i < upper; ++i) {
              want = execute_cpu(loop->body.plan, loop->body_inputs(std::move(want), i, externals).value()).value();
            }
            for (const TensorExecutionPlan* run : {&plan, &portable}) {
              const auto looped = shared(TensorForiExecutionPlan::make(lower, upper, *run, "c", "i"));
              const Result<DynamicTensor> got = evaluate(*looped, carry, externals);
              const std::string where = body_where + (only_finite ? ", finite, " : ", NaNs, ") +
                                        std::to_string(lower) + ".." + std::to_string(upper) +
                                        (run == &portable ? ", portable" : "");
              ASSERT_TRUE(got.has_value()) << where << ": " << got.error();
              EXPECT_EQ(got->dtype, dtype) << where;
              EXPECT_EQ(got->shape, shape) << where;
              EXPECT_EQ(element_bits(*got), element_bits(want)) << where;
            }
          }
        }
      }
    }
  }
}

// Next carry c + i, per-step output c * w in float32.
std::shared_ptr<const TensorScanExecutionPlan> weighted_scan(std::size_t lower, std::size_t upper) {
  return shared(TensorScanExecutionPlan::make(lower, upper, body_many([](TensorIr& g) {
                                                const NodeId c = input(g, "c", {}, F64);
                                                return std::vector<NodeId>{
                                                    *g.add(c, input(g, "i", {}, F64)),
                                                    *g.mul(*g.cast(c, F32), input(g, "w", {2}, F32))};
                                              }),
                                              "c", "i"));
}

TEST(ScanEvaluate, StacksTheStepOutputs) {
  const TensorInputs externals = inputs({{"w", value({2}, {1, 10}, F32)}});
  // Steps 1, 2, 3 from carry 1: outputs 1 * w, 2 * w, 4 * w; final carry 7.
  const auto three = evaluate(*weighted_scan(1, 4), value({}, {1}), externals);
  ASSERT_TRUE(three.has_value()) << three.error();
  expect_tensor(three->carry, F64, {}, {7});
  // The per-step outputs are float32; stacked they are float64 (the evaluator stores them
  // in the node's dtype).
  expect_tensor(three->outputs, F64, {3, 2}, {1, 10, 2, 20, 4, 40});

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

TEST(ScanEvaluate, AnEmptyRangeBuildsButDoesNotRun) {
  const auto empty = weighted_scan(3, 3);
  EXPECT_EQ(empty->output_shape(), Result<Shape>(Shape{0, 2}));
  const TensorInputs externals = inputs({{"w", value({2}, {1, 10})}});
  // Validation comes first.
  expect_error(evaluate(*empty, value({1}, {1}), externals),
               "scan initial carry shape does not match body carry shape");
  expect_error(evaluate(*empty, value({}, {1}), {}), "scan external capture \"w\" has an invalid shape");
  auto outcome = evaluate(*empty, value({}, {1}), externals);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "scan requires at least one output");
}

TEST(ScanEvaluate, OutputsNoStorageHoldsAreRefusedBeforeTheFirstStep) {
  // The first step would fail (a singular system); the stacked outputs' size is refused first.
  const auto make = [](std::size_t upper) {
    return shared(TensorScanExecutionPlan::make(0, upper,
                                                body_many([](TensorIr& g) {
                                                  const NodeId c = input(g, "c", {2, 1}, F64);
                                                  return std::vector<NodeId>{
                                                      *g.solve(input(g, "a", {2, 2}, F64), c), c};
                                                }),
                                                "c", "i"));
  };
  const TensorInputs singular = inputs({{"a", value({2, 2}, {1, 2, 2, 4})}});
  expect_error(evaluate(*make(std::numeric_limits<std::size_t>::max()), value({2, 1}, {1, 2}), singular),
               "tensor element count overflows usize");
  expect_error(evaluate(*make(std::size_t{1} << 39), value({2, 1}, {1, 2}), singular),
               "cannot allocate a tensor of 1099511627776 elements");
  expect_error(evaluate(*make(3), value({2, 1}, {1, 2}), singular), "solve requires a non-singular coefficient matrix");
}

// A scan runs its steps on the body's fused programs and sums when they make the whole
// body (`programs`), else on the body's step program; either hands a step it cannot serve
// back to the walk: the walk of `evaluate_many` per step is the reference, bit for bit.
// The scan and the counted loop over the scan body's next carry share one step runner: both
// give the bits of the walk, step by step.
TEST(ScanEvaluate, PreparedStepsGiveTheBitsOfTheWalk) {
  using Build = std::function<std::vector<NodeId>(TensorIr&)>;
  struct Case {
    const char* label;
    std::size_t lower, upper;
    Build body;
    DynamicTensor carry;
    TensorInputs externals;
    bool programs;
    // Whether the steps run in blocks in the chunk loop.
    bool chunks = false;
  };
  const auto tanh_body = [](bool output_is_carry) {
    return Build([output_is_carry](TensorIr& g) {
      const NodeId c = input(g, "c", {4}, F64);
      const NodeId next = *g.sub(*g.tanh(*g.add(*g.mul(c, input(g, "w", {4}, F64)), g.scalar_constant(0.5))),
                                 *g.mul(c, g.scalar_constant(0.5)));
      return std::vector<NodeId>{next, output_is_carry ? next : *g.mul(next, next)};
    });
  };
  // The next carry (c * 1.0001 + 0.5) - c * 0.5, the output the sum of its elements.
  const Build summed = [](TensorIr& g) {
    const NodeId c = input(g, "c", {4}, F64);
    const NodeId next = *g.sub(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5)),
                               *g.mul(c, g.scalar_constant(0.5)));
    return std::vector<NodeId>{next, *g.sum(next)};
  };
  const auto nan = [](std::uint64_t payload) {
    return std::bit_cast<double>(std::uint64_t{0x7ff0000000000000} | payload);
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const TensorInputs w = inputs({{"w", value({4}, {0.9, 1.1, -0.7, 1.3})}});
  // The summed body over a carry of `n` elements.
  const auto summed_over = [](std::size_t n) {
    return Build([n](TensorIr& g) {
      const NodeId c = input(g, "c", {n}, F64);
      const NodeId next = *g.sub(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5)),
                                 *g.mul(c, g.scalar_constant(0.5)));
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  // `n` values between -2 and 2, with a negative zero among them, of `dtype`.
  const auto spread = [](std::size_t n, TensorDType dtype = F64) {
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = std::sin(1.7 * static_cast<double>(k) + 0.3) * 2.0;
    out[n / 2] = -0.0;
    return value({n}, out, dtype);
  };
  // A next carry that is NaN from step `k` on: (c + 1 / (i - k)) - 1 / (i - k) is inf - inf at
  // i = k; with `tanh` a step the chunk loop calls, so that it watches every inline addition.
  const auto nan_from_step = [](double k, bool tanh) {
    return Build([k, tanh](TensorIr& g) {
      const NodeId c = input(g, "c", {16}, F64);
      const NodeId d = *g.div(g.scalar_constant(1.0), *g.sub(input(g, "i", {}, F64), g.scalar_constant(k)));
      NodeId next = *g.sub(*g.add(*g.mul(c, g.scalar_constant(0.5)), d), d);
      if (tanh) next = *g.tanh(next);
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  // The next carry c * 0.5 + 1, the output (y + y) for y = (next * 0) / (i - k), which is
  // NaN + NaN at step k.
  const auto output_gives_up_at = [](double k) {
    return Build([k](TensorIr& g) {
      const NodeId c = input(g, "c", {8}, F64);
      const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(1.0));
      const NodeId y =
          *g.div(*g.mul(next, g.scalar_constant(0.0)), *g.sub(input(g, "i", {}, F64), g.scalar_constant(k)));
      return std::vector<NodeId>{next, *g.add(y, y)};
    });
  };
  // The next carry c * 0.5 + 0.25, replaced at step k by the external `w` (a selection,
  // which the chunk loop calls: a NaN it makes is not watched for), the output its sum.
  const auto replaced_at_step = [](std::size_t n, double k) {
    return Build([n, k](TensorIr& g) {
      const NodeId c = input(g, "c", {n}, F64);
      const NodeId at_k = *g.compare(input(g, "i", {}, F64), g.scalar_constant(k), TensorComparison::Equal);
      const NodeId next = *g.where_select(at_k, input(g, "w", {n}, F64),
                                          *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(0.25)));
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  // Two NaN payloads meet in each sum, the left one first; then a signed zero, an infinity.
  const TensorInputs payloads = inputs({{"w", value({6}, {1.0, nan(0xa11), -0.0, nan(0x8000000000b22), 2.0,
                                                            std::numeric_limits<double>::infinity()})}});
  std::vector<double> subnormals(16);
  for (std::size_t k = 0; k < 16; ++k) subnormals[k] = (k % 3 == 0 ? -1.0 : 1.0) * tiny * static_cast<double>(k * 7 + 1);
  const Case cases[] = {
      {"the output is the next carry", 0, 9, tanh_body(true), value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"the output is another region", 2, 11, tanh_body(false), value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"a NaN payload in the carry", 0, 4, tanh_body(false),
       value({4}, {std::bit_cast<double>(std::uint64_t{0x7ff8000000000a11}), -0.0, 0.5, 1.0}), w, true, true},
      {"a scalar output per step: the sum of the next carry", 3, 40, summed, value({4}, {0.3, -0.2, 0.5, 1.0}), {},
       true, true},
      // The sum meets two NaNs (the left one's payload wins); subnormals rounded to negative
      // zeros, whose sum stays negative.
      {"a sum over NaN payloads", 0, 3, summed, value({4}, {nan(0xa11), 1.0, nan(0x8000000000b22), -2.0}), {}, true, true},
      {"a sum of negative zeros and subnormals", 0, 3, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {4}, F64);
         const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), *g.mul(c, g.scalar_constant(0.25)));
         return std::vector<NodeId>{next, *g.sum(next)};
       }),
       value({4}, {-0.0, -0.0, -tiny, -tiny}), {}, true, true},
      // The output reads the carry entering the step, the index and an external value.
      {"an output from the entering carry, the index and an external", 1, 6, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {4}, F64);
         const NodeId weights = input(g, "w", {4}, F64);
         const NodeId next = *g.tanh(*g.add(*g.mul(c, weights), g.scalar_constant(0.25)));
         return std::vector<NodeId>{next, *g.sub(*g.mul(c, input(g, "i", {}, F64)), weights)};
       }),
       value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"the output is the carry entering the step", 0, 5, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{*g.add(*g.mul(c, g.scalar_constant(0.75)), g.scalar_constant(0.5)), c};
       }),
       value({2}, {0.3, -0.0}), {}, true, true},
      // A float32 carry and a float32 output, widened into the stacked result.
      {"float32 values", 0, 6, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F32);
         const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
         return std::vector<NodeId>{next, *g.mul(*g.add(next, g.scalar_constant(0.125)), c)};
       }),
       value({3}, {0.3, -0.2, 0.7}, F32), {}, true, true},
      // A matrix product is no program: the step program serves the steps.
      {"a matrix product in the body", 0, 5, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {1, 2}, F64);
         const NodeId next = *g.tanh(*g.add(*g.matmul(c, input(g, "m", {2, 2}, F64)), g.scalar_constant(0.1)));
         return std::vector<NodeId>{next, *g.sum(*g.mul(next, next))};
       }),
       value({1, 2}, {0.3, -0.2}), inputs({{"m", value({2, 2}, {0.9, -0.3, 0.4, 1.1})}}), false},
      // A sum between two regions, and a float32 output.
      {"an unfused reduction", 0, 7, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId total = *g.broadcast_to(*g.mul(*g.sum(c), g.scalar_constant(0.1)), {3});
         return std::vector<NodeId>{*g.add(*g.tanh(c), total), *g.cast(*g.mul(c, input(g, "i", {}, F64)), F32)};
       }),
       value({3}, {0.3, -0.2, 0.5}), {}, true},
      // 0 / (i - 2) is NaN at i = 2 only, where NaN + NaN makes the region give up: that step
      // is walked, the ones after it run on the step program again.
      {"one step declined in the middle", 0, 5, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId d = *g.sub(input(g, "i", {}, F64), g.scalar_constant(2.0));
         const NodeId x = *g.div(*g.mul(c, g.scalar_constant(0.0)), d);
         const NodeId y = *g.add(x, x);
         const NodeId next = *g.add(*g.add(*g.mul(c, g.scalar_constant(0.5)), y), g.scalar_constant(1.0));
         return std::vector<NodeId>{*g.where_select(*g.compare(y, y, TensorComparison::Equal), next, c), y};
       }),
       value({3}, {1.0, -3.0, 8.0}), {}, true},
      // A packed carry [2, 3]: its rows sliced out, advanced, and joined again, the
      // per-step output a column slice of the joined rows.
      {"slices and a concatenation", 1, 8, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {2, 3}, F64);
         const NodeId top = *g.slice(c, 0, 0, 1);
         const NodeId bottom = *g.slice(c, 0, 1, 1);
         const NodeId t = *g.tanh(*g.add(*g.mul(top, g.scalar_constant(0.9)), bottom));
         const NodeId u = *g.mul(*g.sub(g.scalar_constant(1.0), *g.mul(t, t)), bottom);
         const std::array joined{t, u};
         const NodeId next = *g.concat(joined, 0);
         const std::array columns{*g.slice(next, 1, 1, 2), *g.slice(next, 1, 0, 1)};
         return std::vector<NodeId>{next, *g.concat(columns, 1)};
       }),
       value({2, 3}, {0.3, -0.2, 0.5, 1.0, -0.4, 0.25}), {}, false},
      // Carries of one chunk run their steps in the chunk loop; one element or more than a
      // chunk do not. The long range crosses blocks of steps.
      {"a carry of one element", 0, 21, summed_over(1), value({1}, {0.75}), {}, true},
      {"a carry of 16 elements", 2, 39, summed_over(16), spread(16), {}, true, true},
      {"a carry of 17 elements", 0, 19, summed_over(17), spread(17), {}, true},
      {"many steps of a carry of 16 elements", 0, 9000, summed_over(16), spread(16), {}, true, true},
      // Subnormals halved down to zeros of both signs, the sums of subnormals and zeros.
      {"subnormals", 0, 30, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {16}, F64);
         const NodeId next = *g.mul(*g.add(c, *g.mul(c, g.scalar_constant(0.25))), g.scalar_constant(0.375));
         return std::vector<NodeId>{next, *g.sum(next)};
       }),
       value({16}, subnormals), {}, true, true},
      {"a NaN made at step 5, inline steps only", 0, 40, nan_from_step(5, false), spread(16), {}, true, true},
      {"a NaN made at step 5, a step of its own", 0, 40, nan_from_step(5, true), spread(16), {}, true, true},
      // The first block of steps runs in the chunk loop, the second gives up.
      {"a NaN made after a block", 0, 4400, nan_from_step(4300, false), spread(16), {}, true, true},
      // Infinities of both signs stay in the carry: every sum is NaN without a NaN operand.
      {"infinities of both signs", 0, 20, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(0.25));
         return std::vector<NodeId>{next, *g.sum(next)};
       }),
       value({3}, {std::numeric_limits<double>::infinity(), 1.0, -std::numeric_limits<double>::infinity()}), {},
       true, true},
      {"NaN payloads in a carry of 16 elements", 0, 12, summed_over(16),
       value({16}, {nan(0xa11), 1.0, nan(0x8000000000b22), -2.0, 0.5, 0.25, -0.0, 3.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0,
                    7.0, nan(0x1)}),
       {}, true, true},
      // The output reads the new carry through a program of its own, which gives up at step
      // 3 (NaN + NaN): that step is walked; at step 40, in the second group of steps the
      // chunk loop hands over, the block is run again one step at a time.
      {"the output's program gives up at a step", 0, 12, output_gives_up_at(3.0), spread(8), {}, true, true},
      {"the output's program gives up in a later group of steps", 0, 50, output_gives_up_at(40.0), spread(8), {},
       true, true},
      // The carry's region reads the index, the output the carry entering the step.
      {"the index in the carry's region", 1, 30, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {5}, F64);
         const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), *g.mul(input(g, "i", {}, F64),
                                                                              g.scalar_constant(0.25)));
         return std::vector<NodeId>{next, *g.sum(c)};
       }),
       spread(5), {}, true, true},
      {"float32 values, the output the next carry", 0, 25, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {6}, F32);
         const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
         return std::vector<NodeId>{next, next};
       }),
       spread(6, F32), {}, true, true},
      {"float32 values, the output the carry entering the step", 0, 25, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {6}, F32);
         return std::vector<NodeId>{*g.add(*g.mul(c, g.scalar_constant(0.75)), g.scalar_constant(0.5)), c};
       }),
       value({6}, {-0.0, 1e-40, -1e-42, 0.3, -0.2, 3.0}, F32), {}, true, true},
      // The chunk loop hands the steps over a group at a time: bodies whose outputs are
      // computed from them over several groups and a last group that is not full.
      {"sums of 7 elements over groups of steps", 0, 81, summed_over(7), spread(7), {}, true, true},
      {"sums of 13 elements over groups of steps", 3, 98, summed_over(13), spread(13), {}, true, true},
      {"NaN payloads reach the sums at the last step", 0, 45, replaced_at_step(6, 44.0), spread(6), payloads, true,
       true},
      {"the output is another region, over groups of steps", 0, 70, tanh_body(false),
       value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"float32 values over groups of steps", 1, 70, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F32);
         const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
         const NodeId i = *g.cast(input(g, "i", {}, F64), F32);
         return std::vector<NodeId>{next, *g.mul(*g.add(next, g.scalar_constant(0.125)), i)};
       }),
       value({3}, {0.3, -0.2, 0.7}, F32), {}, true, true},
      // Bound through a conversion, which the walk makes: every step is walked.
      {"an external of another dtype than its input", 0, 3, tanh_body(false), value({4}, {0.1, 0.2, 0.3, 0.4}),
       inputs({{"w", value({4}, {0.9, 1.1, -0.7, 1.3}, F32)}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto scan = shared(TensorScanExecutionPlan::make(c.lower, c.upper, body_many(c.body), "c", "i"));
    const std::optional<eval_detail::FusedScanBody> programs =
        eval_detail::FusedScanBody::make(scan->body.plan, scan->carry_name, scan->index_name, c.carry, c.externals);
    EXPECT_EQ(programs.has_value(), c.programs);
    EXPECT_EQ(programs && programs->runs_in_chunks(), c.chunks);
    const auto fori = shared(TensorForiExecutionPlan::make(
        c.lower, c.upper, body([&](TensorIr& g) { return c.body(g).front(); }), "c", "i"));
    DynamicTensor fori_carry = c.carry;
    for (std::size_t i = c.lower; i < c.upper; ++i) {
      fori_carry = execute_cpu(fori->body.plan, fori->body_inputs(std::move(fori_carry), i, c.externals).value()).value();
    }
    DynamicTensor carry = c.carry;
    std::vector<double> rows;  // the step outputs one after another, widened to float64
    Shape row_shape;
    for (std::size_t i = c.lower; i < c.upper; ++i) {
      std::vector<DynamicTensor> step =
          evaluate_many(scan->body.plan, scan->inputs(std::move(carry), i, c.externals).value()).value();
      carry = std::move(step[0]);
      const std::vector<double> row = step[1].storage.to_vec();
      rows.insert(rows.end(), row.begin(), row.end());
      row_shape = step[1].shape;
    }
    row_shape.insert(row_shape.begin(), c.upper - c.lower);
    const DynamicTensor want_outputs{HostTensorStorage::of(std::move(rows)), row_shape, F64};
    const Result<TensorScanEvaluation> got = evaluate(*scan, c.carry, c.externals);
    ASSERT_TRUE(got.has_value()) << got.error();
    const Result<DynamicTensor> got_fori = evaluate(*fori, c.carry, c.externals);
    ASSERT_TRUE(got_fori.has_value()) << got_fori.error();
    const DynamicTensor* const compared[][2] = {
        {&got->carry, &carry}, {&got->outputs, &want_outputs}, {&*got_fori, &fori_carry}};
    for (const auto& [got_value, want_value] : compared) {
      EXPECT_EQ(got_value->dtype, want_value->dtype);
      EXPECT_EQ(got_value->shape, want_value->shape);
      const std::vector<double> a = got_value->storage.to_vec(), b = want_value->storage.to_vec();
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_TRUE(same_bits(a[k], b[k])) << "element " << k << ": " << a[k] << " vs " << b[k];
      }
    }
  }
}

// The sweeps sum capture gradients in one pass: every element and the dtype are those of
// add_assign, NaN payloads, signed zeros, infinities and a float32 term included, and a
// term sharing the sum's storage is read before the sum is written.
TEST(LoopEvaluate, GradientSumsAddAsAddAssignDoes) {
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
    const std::vector<double> before = c.sum.storage.to_vec();
    DynamicTensor want = c.sum;
    DynamicTensor got = c.sum;
    const Result<void> a = want.add_assign(c.term);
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
  constexpr std::size_t kSteps = 9;
  const auto scan = shared(TensorScanExecutionPlan::make(0, kSteps, body_many([](TensorIr& g) {
    const NodeId c = input(g, "c", {3}, F64);
    const NodeId w = input(g, "w", {3}, F64);
    const NodeId v = input(g, "v", {3}, F64);
    const NodeId next = *g.tanh(*g.add(*g.mul(c, w), v));
    return std::vector<NodeId>{next, *g.sum(*g.mul(next, v))};
  }), "c", "i"));
  const DynamicTensor carry = value({3}, {0.3, -0.2, 0.5});
  const DynamicTensor direction = value({3}, {0.7, -0.4, 0.1});
  const TensorInputs captures = inputs({{"w", value({3}, {0.9, 1.1, -0.7})}, {"v", value({3}, {0.2, -0.3, 0.4})}});
  const TensorInputs tangents = inputs({{"w", direction}, {"v", value({3}, {-0.5, 0.25, 0.5})}});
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
  const TensorScanVjpEvaluation some = vjp(*scan, carry, captures, direction, rows, &only_w).value();
  same(some.carry_cotangent, all.carry_cotangent);
  same(some.external_gradients.at("w"), all.external_gradients.at("w"));
  zeros(some.external_gradients.at("v"));

  const auto plan = autodiff::scan_vjp_jvp_plan(*scan, "ns").value();
  const TensorScanVjpJvpEvaluation every =
      jvp(plan, carry, direction, captures, tangents, direction, carry, rows, rows).value();
  const TensorScanVjpJvpEvaluation cut =
      jvp(plan, carry, direction, captures, tangents, direction, carry, rows, rows, &only_w).value();
  same(cut.at("c"), every.at("c"));
  same(cut.at("w"), every.at("w"));
  zeros(cut.at("v"));
}

// Loop runs keep their buffers, frames and stacked outputs per run: one fused counted loop
// and one scan, each run by several threads at once, give the bits of a lone run.
TEST(LoopEvaluate, ConcurrentRunsOfOnePlanShareNothingMutable) {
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
  const std::vector<double> fori_lone = evaluate(*fori, carry, {}).value().storage.to_vec();
  const std::vector<double> scan_lone =
      evaluate(*scan, value({}, {0.5}), externals).value().outputs.storage.to_vec();
  constexpr int kThreads = 4;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int run = 0; run < 10; ++run) {
        const auto looped = evaluate(*fori, carry, {});
        if (!looped || looped->storage.to_vec() != fori_lone) ++mismatches;
        const auto scanned = evaluate(*scan, value({}, {0.5}), externals);
        if (!scanned || scanned->outputs.storage.to_vec() != scan_lone) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(carry.storage.to_vec(), start);
}

// Doubles the carry while its sum is below "limit"; the body scales by "k".
std::shared_ptr<const TensorWhileExecutionPlan> doubling_loop() {
  return shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(*g.sum(input(g, "c", {2}, F64)), input(g, "limit", {}, F64),
                          TensorComparison::Less);
      }),
      body([](TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), input(g, "k", {}, F64)); }), "c"));
}

TEST(WhileEvaluate, RunsUntilThePredicateFails) {
  const auto loop = doubling_loop();
  const TensorInputs externals = inputs({{"limit", value({}, {10})}, {"k", value({}, {2})}});
  // Sums 1.5, 3, 6, 12.
  expect_tensor(evaluate(*loop, value({2}, {0.5, 1}), externals), F64, {2}, {4, 8});
  // False at once: the carry comes back as given.
  const DynamicTensor carry = value({2}, {10, 20});
  const auto unchanged = evaluate(*loop, carry, externals);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->storage.identity(), carry.storage.identity());
}

TEST(WhileEvaluate, StartingValues) {
  const auto loop = doubling_loop();
  // The predicate's own capture must be supplied like the body's.
  expect_error(evaluate(*loop, value({2}, {1, 1}), inputs({{"limit", value({}, {10})}})),
               "missing while loop external capture \"k\"");
  expect_error(evaluate(*loop, value({2}, {1, 1}), inputs({{"k", value({}, {2})}})),
               "missing while loop external capture \"limit\"");
  expect_error(
      evaluate(*loop, value({2}, {1, 1}), inputs({{"k", value({1}, {2})}, {"limit", value({}, {10})}})),
      "while loop external capture \"k\" has shape [1], expected []");
  expect_error(
      evaluate(*loop, value({3}, {1, 1, 1}), inputs({{"k", value({}, {2})}, {"limit", value({}, {10})}})),
      "while loop carry shape [3] does not match [2]");
}

}  // namespace region_loops_test_local
}  // namespace morvex
