// The region plans: body wrappers, construction checks in their order, the inputs of one
// iteration, the checks of starting values, stacking, derivative slots and debug forms.
#include "tensor_ir/regions/region_plans.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quiet_fork.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"

namespace morvex {
namespace region_plans_test_local {

using namespace region_test;

using BodyBuilder = std::function<NodeId(TensorIr&)>;

// A plan whose output node lies beyond its node list.
TensorExecutionPlan without_output(TensorExecutionPlan plan) {
  plan.output_node_id = plan.nodes->size();
  plan.output_node_ids = {plan.output_node_id};
  return plan;
}

TEST(TensorRegion, CapturesEveryInputByName) {
  const TensorRegion only_input = TensorRegion::make(body([](TensorIr& g) {
    return input(g, "x", {2, 3}, F32);
  }));
  EXPECT_EQ(only_input.captures, (CaptureShapes{{"x", {2, 3}}}));
  EXPECT_EQ(only_input.output_shape(), Result<Shape>(Shape{2, 3}));

  const TensorRegion two = TensorRegion::make(
      body([](TensorIr& g) { return *g.add(input(g, "\xc3\xa9", {}, F64), input(g, "b", {2}, F64)); }));
  EXPECT_EQ(two.captures, (CaptureShapes{{"b", {2}}, {"\xc3\xa9", {}}}));  // byte-wise order

  const TensorRegion none = TensorRegion::make(body([](TensorIr& g) { return g.scalar_constant(2.0); }));
  EXPECT_TRUE(none.captures.empty());
  expect_error(TensorRegion::make(without_output(increment_body())).output_shape(),
               "execution plan output node does not exist");
}

TEST(TensorMultiRegion, OutputsInOrderAndItsChecks) {
  const auto region = TensorMultiRegion::make(body_many([](TensorIr& g) {
    const NodeId x = input(g, "x", {2}, F64);
    return std::vector<NodeId>{*g.sum(x), x, *g.sum(x)};
  }));
  ASSERT_TRUE(region.has_value()) << region.error();
  EXPECT_EQ(region->output_shapes, (std::vector<Shape>{{}, {2}, {}}));
  EXPECT_EQ(region->captures, (CaptureShapes{{"x", {2}}}));

  // No outputs is reported before anything else is looked at, a missing one by its id.
  TensorExecutionPlan no_outputs = without_output(increment_body());
  no_outputs.output_node_ids.clear();
  expect_error(TensorMultiRegion::make(no_outputs), "multi-result region requires at least one output");
  TensorExecutionPlan missing = increment_body();
  missing.output_node_ids = {0, 9};
  expect_error(TensorMultiRegion::make(missing), "multi-result region output node 9 is missing");
}

// ---- construction checks, one table per plan kind; an empty error means success ------

struct CondCase {
  BodyBuilder on_true, on_false;
  std::string error;
};

TEST(TensorCondExecutionPlan, ChecksInOrder) {
  const auto x = [](Shape shape, TensorDType dtype = F64) {
    return [=](TensorIr& g) { return *g.add(input(g, "x", shape, dtype), input(g, "x2", shape, dtype)); };
  };
  const CondCase cases[] = {
      // Shapes come first even though the captures differ too.
      {x({2}),
       [](TensorIr& g) {
         return input(g, "y", {2, 1}, F64);
       },
       "conditional branch output shapes differ: [2] versus [2, 1]"},
      {x({2}), [](TensorIr& g) { return *g.add(input(g, "x", {2}, F64), input(g, "z", {2}, F64)); },
       "conditional branches must capture identical named inputs and shapes"},
      {[](TensorIr& g) { return *g.sum(input(g, "x", {3}, F64)); },
       [](TensorIr& g) { return *g.mul(input(g, "x", {}, F64), g.scalar_constant(2)); },
       "conditional branches must capture identical named inputs and shapes"},
      // Only the true branch is asked for a float dtype.
      {[](TensorIr& g) {
         return *g.compare(input(g, "x", {}, F64), g.scalar_constant(0), TensorComparison::Less);
       },
       [](TensorIr& g) { return *g.mul(input(g, "x", {}, F64), g.scalar_constant(2)); },
       "conditional branches must return a floating dtype, got bool; convert bool results explicitly with "
       "astype"},
      {[](TensorIr& g) { return *g.cast(input(g, "x", {}, F64), F32); },
       [](TensorIr& g) {
         return *g.compare(input(g, "x", {}, F64), g.scalar_constant(0), TensorComparison::Less);
       },
       "conditional branch output dtypes differ: f32 versus bool"},
      {[](TensorIr& g) { return *g.cast(input(g, "x", {}, F32), F64); },
       [](TensorIr& g) { return *g.mul(input(g, "x", {}, F64), g.scalar_constant(2)); },
       "conditional branches capture \"x\" with different dtypes"},
      // Branches without inputs make a conditional that binds nothing.
      {[](TensorIr& g) { return g.scalar_constant(1); }, [](TensorIr& g) { return g.scalar_constant(2); },
       ""},
      {x({2}, F32), x({2}, F32), ""},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.error);
    const auto plan = TensorCondExecutionPlan::make(body(c.on_true), body(c.on_false));
    if (!c.error.empty()) {
      expect_error(plan, c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->on_true.captures, plan->on_false.captures);
  }
  const auto scalars = TensorCondExecutionPlan::make(body(cases[6].on_true), body(cases[6].on_false));
  EXPECT_EQ(scalars->output_shape(), Result<Shape>(Shape{}));
  EXPECT_TRUE(scalars->on_true.captures.empty());
  // A missing output node: the true branch's, then the false branch's.
  expect_error(TensorCondExecutionPlan::make(without_output(increment_body()), increment_body()),
               "execution plan output node does not exist");
  expect_error(TensorCondExecutionPlan::make(increment_body(), without_output(increment_body())),
               "execution plan output node does not exist");
}

struct LoopCase {
  std::size_t lower, upper;
  BodyBuilder body;
  std::string carry, index;
  std::string error;
};

NodeId carry_plus_index(TensorIr& g) { return *g.add(input(g, "c", {2}, F64), input(g, "i", {}, F64)); }

TEST(TensorForiExecutionPlan, ChecksInOrder) {
  const std::string bool_input =
      "fori loop input \"m\" has dtype bool; loop regions accept only floating values, so convert masks "
      "explicitly "
      "with astype";
  const LoopCase cases[] = {
      {5, 3, carry_plus_index, "c", "i", "fori loop requires upper >= lower, got 3 < 5"},
      // Equal names fail before the body, which does not even capture the carry.
      {0, 3, carry_plus_index, "k", "k", "fori loop carry and index captures must have different names"},
      {0, 3, carry_plus_index, "carry", "i", "fori loop body does not capture carry \"carry\""},
      // The shape is checked before the bool input and the dtype.
      {0, 3,
       [](TensorIr& g) {
         return *g.cast(
             *g.sum(*g.where_select(input(g, "m", {2}, Bool), input(g, "c", {2}, F64), g.scalar_constant(0))),
             F32);
       },
       "c", "i", "fori loop body output shape [] does not match carry shape [2]"},
      {0, 3,
       [](TensorIr& g) {
         return *g.cast(
             *g.where_select(input(g, "m", {2}, Bool), input(g, "c", {2}, F64), g.scalar_constant(0)), F32);
       },
       "c", "i", bool_input},
      {0, 3, [](TensorIr& g) { return *g.cast(input(g, "c", {2}, F64), F32); }, "c", "i",
       "fori loop body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly with astype"},
      {0, 3, [](TensorIr& g) { return *g.add(input(g, "c", {2}, F64), input(g, "i", {1}, F64)); }, "c", "i",
       "fori loop index capture must be scalar, got shape [1]"},
      // A body that ignores the index is accepted; upper == lower too.
      {4, 4, [](TensorIr& g) { return *g.mul(input(g, "c", {2}, F32), input(g, "w", {2}, F32)); }, "c", "i",
       ""},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.error);
    const auto plan = TensorForiExecutionPlan::make(c.lower, c.upper, body(c.body), c.carry, c.index);
    if (!c.error.empty()) {
      expect_error(plan, c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->external_captures, (CaptureShapes{{"w", {2}}}));
    EXPECT_EQ(plan->carry_shape(), Result<Shape>(Shape{2}));
  }
}

TEST(TensorForiExecutionPlan, ExternalCapturesLeaveOutCarryAndIndex) {
  const auto plan = TensorForiExecutionPlan::make(0, 2, body([](TensorIr& g) {
                                                    const NodeId sum =
                                                        *g.add(carry_plus_index(g), input(g, "b", {2}, F64));
                                                    return *g.mul(sum, input(g, "a", {}, F64));
                                                  }),
                                                  "c", "i");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->external_captures, (CaptureShapes{{"a", {}}, {"b", {2}}}));
  EXPECT_EQ(plan->body.captures.size(), 4u);
}

struct ScanCase {
  std::size_t lower, upper;
  std::function<std::vector<NodeId>(TensorIr&)> body;
  std::string carry, index;
  std::string error;
};

TEST(TensorScanExecutionPlan, ChecksInOrder) {
  const auto pair = [](TensorIr& g) {
    const NodeId c = input(g, "c", {2}, F64);
    return std::vector<NodeId>{*g.add(c, input(g, "i", {}, F64)), *g.sum(c)};
  };
  const ScanCase cases[] = {
      {5, 3, pair, "c", "i", "scan requires upper >= lower, got 3 < 5"},
      {0, 3, pair, "i", "i", "scan carry and index captures must differ"},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{c, c, c};
       },
       "c", "i", "scan body must return exactly carry and output"},
      {0, 3, pair, "carry", "i", "scan body does not capture carry \"carry\""},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{*g.sum(c), c};
       },
       "c", "i", "scan body next carry shape does not match carry shape"},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{c, *g.where_select(input(g, "m", {}, Bool), c, c)};
       },
       "c", "i",
       "scan input \"m\" has dtype bool; loop regions accept only floating values, so convert masks "
       "explicitly with "
       "astype"},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{*g.cast(c, F32), c};
       },
       "c", "i",
       "scan body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly with astype"},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{c, *g.compare(c, g.scalar_constant(0), TensorComparison::Greater)};
       },
       "c", "i",
       "scan outputs must have a floating dtype, got bool; convert bool values explicitly with astype"},
      {0, 3,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{*g.add(c, input(g, "i", {1}, F64)), c};
       },
       "c", "i", "scan index capture must be scalar"},
      {2, 7,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{c, *g.mul(*g.sum(c), input(g, "w", {3}, F64))};
       },
       "c", "i", ""},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.error);
    const auto plan = TensorScanExecutionPlan::make(c.lower, c.upper, body_many(c.body), c.carry, c.index);
    if (!c.error.empty()) {
      expect_error(plan, c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->output_shape(), Result<Shape>(Shape{5, 3}));
    EXPECT_EQ(plan->carry_shape(), Result<Shape>(Shape{2}));
    EXPECT_EQ(plan->external_captures, (CaptureShapes{{"w", {3}}}));
  }
  TensorExecutionPlan no_outputs = body_many(pair);
  no_outputs.output_node_ids.clear();
  expect_error(TensorScanExecutionPlan::make(0, 1, no_outputs, "c", "i"),
               "multi-result region requires at least one output");
}

struct WhileCase {
  BodyBuilder predicate, body;
  std::string error;
};

NodeId below_limit(TensorIr& g) {
  return *g.compare(*g.sum(input(g, "c", {2}, F64)), input(g, "limit", {}, F64), TensorComparison::Less);
}
NodeId doubled(TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), g.scalar_constant(2)); }

TEST(TensorWhileExecutionPlan, ChecksInOrder) {
  const WhileCase cases[] = {
      {below_limit, [](TensorIr& g) { return input(g, "x", {2}, F64); },
       "while loop body does not capture carry \"c\""},
      {below_limit, [](TensorIr& g) { return *g.sum(input(g, "c", {2}, F64)); },
       "while loop body output shape [] does not match carry shape [2]"},
      // The body's bool input is reported before the predicate's.
      {[](TensorIr& g) { return input(g, "p", {}, Bool); },
       [](TensorIr& g) {
         return *g.where_select(input(g, "m", {2}, Bool), input(g, "c", {2}, F64), g.scalar_constant(0));
       },
       "while loop input \"m\" has dtype bool; loop regions accept only floating values, so convert masks "
       "explicitly "
       "with astype"},
      {[](TensorIr& g) { return input(g, "p", {}, Bool); }, doubled,
       "while loop predicate input \"p\" has dtype bool; loop regions accept only floating values, so "
       "convert masks "
       "explicitly with astype"},
      {below_limit, [](TensorIr& g) { return *g.cast(input(g, "c", {2}, F64), F32); },
       "while loop body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly with astype"},
      {[](TensorIr& g) {
         return *g.compare(input(g, "c", {2}, F64), g.scalar_constant(1), TensorComparison::Less);
       },
       doubled, "while loop predicate must return a scalar bool, got shape [2] and dtype bool"},
      {[](TensorIr& g) { return *g.sum(input(g, "c", {2}, F64)); }, doubled,
       "while loop predicate must return a scalar bool, got shape [] and dtype f64"},
      {[](TensorIr& g) {
         return *g.compare(*g.sum(input(g, "w", {3}, F64)), g.scalar_constant(1), TensorComparison::Less);
       },
       [](TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), *g.sum(input(g, "w", {2}, F64))); },
       "while loop predicate and body capture \"w\" with different shapes or dtypes"},
      {[](TensorIr& g) {
         return *g.compare(*g.sum(input(g, "w", {2}, F32)), g.scalar_constant(1), TensorComparison::Less);
       },
       [](TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), *g.sum(input(g, "w", {2}, F64))); },
       "while loop predicate and body capture \"w\" with different shapes or dtypes"},
      // The carry captured by the predicate with another shape is refused too.
      {[](TensorIr& g) {
         return *g.compare(input(g, "c", {}, F64), g.scalar_constant(1), TensorComparison::Less);
       },
       doubled, "while loop predicate and body capture \"c\" with different shapes or dtypes"},
  };
  for (const WhileCase& c : cases) {
    SCOPED_TRACE(c.error);
    expect_error(TensorWhileExecutionPlan::make(body(c.predicate), body(c.body), "c"), c.error);
  }
}

TEST(TensorWhileExecutionPlan, PredicateOnlyCapturesBecomeExternal) {
  const auto plan = TensorWhileExecutionPlan::make(
      body(below_limit),
      body([](TensorIr& g) { return *g.mul(input(g, "c", {2}, F64), input(g, "k", {}, F64)); }), "c");
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The carry never is, though both regions capture it.
  EXPECT_EQ(plan->external_captures, (CaptureShapes{{"k", {}}, {"limit", {}}}));
  // A predicate that does not read the carry is fine.
  const auto constant_predicate = TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "n", {}, F64), g.scalar_constant(0), TensorComparison::Less);
      }),
      body(doubled), "c");
  ASSERT_TRUE(constant_predicate.has_value()) << constant_predicate.error();
  EXPECT_EQ(constant_predicate->external_captures, (CaptureShapes{{"n", {}}}));
}

// ---- iteration inputs and starting values -------------------------------------------

TEST(TensorForiExecutionPlan, IndexReachesTheBodyAsTheNearestFloat64) {
  const auto plan = increment_loop();
  const struct {
    std::size_t index;
    double value;
  } cases[] = {
      {0, 0.0},
      {9007199254740991u, 9007199254740991.0},  // 2^53 - 1
      {9007199254740992u, 9007199254740992.0},  // 2^53
      {9007199254740993u, 9007199254740992.0},  // 2^53 + 1: a tie, to even
      {9007199254740995u, 9007199254740996.0},  // 2^53 + 3: a tie, to even
      {18446744073709551615u, 18446744073709551616.0},
  };
  const TensorInputs externals = inputs({{"w", value({2}, {1, 2})}, {"c", value({}, {7})}});
  for (const auto& c : cases) {
    const auto inputs = plan->body_inputs(value({}, {5}), c.index, externals);
    ASSERT_TRUE(inputs.has_value()) << inputs.error();
    EXPECT_EQ(inputs->size(), 3u);
    const DynamicTensor& index = inputs->at("i");
    EXPECT_EQ(index.dtype, F64);
    EXPECT_EQ(index.shape, Shape{});
    EXPECT_TRUE(same_bits(index.storage.at(0), c.value)) << c.index;
    // The carry replaces the external value of the same name; the others share storage.
    EXPECT_EQ(inputs->at("c").storage.at(0), 5.0);
    EXPECT_EQ(inputs->at("w").storage.identity(), externals.at("w").storage.identity());
  }
}

TEST(TensorForiExecutionPlan, ExternalValuesByNameInOrder) {
  const auto plan = shared(TensorForiExecutionPlan::make(0, 1, body([](TensorIr& g) {
                                                           const NodeId c = input(g, "c", {2}, F64);
                                                           return *g.add(*g.add(c, input(g, "b", {2}, F64)),
                                                                         input(g, "a", {}, F64));
                                                         }),
                                                         "c", "i"));
  expect_error(plan->validate_external_inputs({}), "missing fori loop external capture \"a\"");
  expect_error(plan->validate_external_inputs(inputs({{"a", value({}, {1})}})),
               "missing fori loop external capture \"b\"");
  expect_error(plan->validate_external_inputs(inputs({{"a", value({}, {1})}, {"b", value({3}, {1, 2, 3})}})),
               "fori loop external capture \"b\" has shape [3], expected [2]");
  // Dtypes are not compared and extra values are ignored.
  EXPECT_TRUE(plan->validate_external_inputs(
                      inputs({{"a", value({}, {1}, F32)}, {"b", value({2}, {1, 2})}, {"zz", value({}, {0})}}))
                  .has_value());
}

TEST(TensorScanExecutionPlan, ValidationOrder) {
  const auto plan = shared(TensorScanExecutionPlan::make(0, 2, body_many([](TensorIr& g) {
                                                           const NodeId c = input(g, "c", {2}, F64);
                                                           const NodeId w = input(g, "w", {2}, F64);
                                                           return std::vector<NodeId>{*g.add(c, w), c};
                                                         }),
                                                         "c", "i"));
  // The carry before any external value; missing and mis-shaped values read alike.
  expect_error(plan->validate(value({3}, {1, 2, 3}), {}),
               "scan initial carry shape does not match body carry shape");
  expect_error(plan->validate(value({2}, {1, 2}), {}), "scan external capture \"w\" has an invalid shape");
  expect_error(plan->validate(value({2}, {1, 2}), inputs({{"w", value({}, {1})}})),
               "scan external capture \"w\" has an invalid shape");
  EXPECT_TRUE(plan->validate(value({2}, {1, 2}), inputs({{"w", value({2}, {1, 2}, F32)}})).has_value());
}

TEST(StackScanOutputs, LeadingAxisInStepOrder) {
  expect_error(stack_scan_outputs({}), "scan requires at least one output");
  const auto stacked = stack_scan_outputs({value({2}, {1, 2}, F32), value({2}, {3, 4}, F32)});
  expect_tensor(stacked, F64, {2, 2}, {1, 2, 3, 4});
  expect_tensor(stack_scan_outputs({value({}, {5})}), F64, {1}, {5});
  expect_tensor(stack_scan_outputs({value({}, {5}), value({}, {6}), value({}, {7})}), F64, {3}, {5, 6, 7});
}

TEST(TensorForwardCaptureValues, ValuesByBindingName) {
  ValueTable values(4);
  values[1] = value({2}, {1, 2});
  values[3] = value({}, {5});
  EXPECT_TRUE(regions::tensor_forward_capture_values({}, values)->empty());
  const auto captured = regions::tensor_forward_capture_values({{"b", 1}, {"a", 3}, {"b", 3}}, values);
  ASSERT_TRUE(captured.has_value()) << captured.error();
  ASSERT_EQ(captured->size(), 2u);
  // A later binding of a name wins; values share the table's storage.
  EXPECT_EQ(captured->at("b").storage.identity(), values[3]->storage.identity());
  EXPECT_EQ(captured->at("a").storage.identity(), values[3]->storage.identity());
  // A released or never evaluated node, or one beyond the table.
  for (const NodeId missing : {NodeId{0}, NodeId{2}, NodeId{9}}) {
    expect_error(regions::tensor_forward_capture_values({{"a", 1}, {"x", missing}}, values),
                 "conditional capture node " + std::to_string(missing) + " has no evaluated value");
  }
}

// ---- derivative slots -----------------------------------------------------------------

// A counted loop whose body neither mode can differentiate.
std::shared_ptr<const TensorForiExecutionPlan> underivable_loop() {
  return shared(TensorForiExecutionPlan::make(0, 3, underivable_body(), "c", "i"));
}

TEST(TensorLoopDerivatives, StoredOnceAndSharedByCopies) {
  const auto plan = underivable_loop();
  EXPECT_EQ(plan->derivatives->vjp.peek(), nullptr);
  const TensorForiExecutionPlan copy = *plan;
  const Result<TensorRegionVjpPlan>& first = autodiff::vjp_plan(copy);
  expect_error(first, kNoReverseMode);
  // The original sees what the copy stored, and asking again returns the same outcome.
  EXPECT_EQ(plan->derivatives->vjp.peek(), &first);
  EXPECT_EQ(&autodiff::vjp_plan(*plan), &first);
  EXPECT_EQ(plan->derivatives->forward_jvp.peek(), nullptr);
  expect_error(autodiff::forward_jvp_plan(*plan), kNoForwardMode);

  // `with_body` and `make` start with empty slots of their own.
  const auto rebuilt = plan->with_body(increment_body());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(rebuilt->derivatives, plan->derivatives);
  EXPECT_EQ(rebuilt->derivatives->vjp.peek(), nullptr);
  EXPECT_EQ(rebuilt->lower, plan->lower);
  EXPECT_EQ(rebuilt->upper, plan->upper);
  const auto scan = shared(TensorScanExecutionPlan::make(0, 3, underivable_body(true), "c", "i"));
  expect_error(autodiff::vjp_plan(*scan), kNoReverseMode);
  EXPECT_EQ(scan->derivatives->forward_jvp.peek(), nullptr);
  const auto other_scan = scan->with_body(scan->body.plan);
  ASSERT_TRUE(other_scan.has_value());
  EXPECT_EQ(other_scan->derivatives->vjp.peek(), nullptr);
  // `with_body` runs every check again.
  expect_error(plan->with_body(increment_body("x")), "fori loop body does not capture carry \"c\"");
}

TEST(TensorLoopDerivatives, TwoThreadsAskingAtOnceBuildOnce) {
  OnceSlot<int> slot;
  std::atomic<int> builds = 0;
  std::barrier start(2);
  const Result<int>* seen[2] = {};
  const auto ask = [&](int k) {
    start.arrive_and_wait();
    seen[k] = &slot.get([&] {
      ++builds;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Result<int>(fail("stored failure"));
    });
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  expect_error(*seen[0], "stored failure");

  // The same through a loop plan's own slot.
  const auto plan = underivable_loop();
  const Result<TensorRegionVjpPlan>* from[2] = {};
  std::barrier again(2);
  const auto request = [&](int k) {
    again.arrive_and_wait();
    from[k] = &autodiff::vjp_plan(*plan);
  };
  std::thread c(request, 0), d(request, 1);
  c.join();
  d.join();
  EXPECT_EQ(from[0], from[1]);
  expect_error(*from[0], kNoReverseMode);
}

TEST(TensorLoopDerivatives, ABuildThatThrowsLeavesTheSlotEmpty) {
  OnceSlot<int> slot;
  EXPECT_THROW(slot.get([]() -> Result<int> { throw InternalError("broken"); }), InternalError);
  EXPECT_EQ(slot.peek(), nullptr);
  EXPECT_EQ(slot.get([] { return Result<int>(3); }), Result<int>(3));

  // A request that waits while another's build throws builds the value itself, and so does
  // every request after the throw: none waits for ever.
  OnceSlot<int> shared;
  std::atomic<int> builds = 0;
  std::barrier start(2);
  bool threw[2] = {};
  const Result<int>* seen[2] = {};
  const auto ask = [&](int k) {
    start.arrive_and_wait();
    try {
      seen[k] = &shared.get([&]() -> Result<int> {
        if (builds++ == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw InternalError("broken");
        }
        return Result<int>(7);
      });
    } catch (const InternalError&) {
      threw[k] = true;
    }
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_EQ(builds.load(), 2);
  EXPECT_NE(threw[0], threw[1]);
  EXPECT_EQ(*seen[threw[0] ? 1 : 0], Result<int>(7));
  EXPECT_EQ(shared.get([]() -> Result<int> { return fail("not asked again"); }), Result<int>(7));
}

// A child forked while other threads are inside builds of a slot and of outcomes by names
// (blocked until after the fork) finds both free: it builds its own values at once, while
// the parent's builds go on and store theirs.
TEST(TensorLoopDerivatives, AChildForkedDuringBuildsBuildsItsOwnValues) {
  OnceSlot<int> slot;
  OutcomesByNames<int> by_names;
  std::latch building(2);
  std::latch release(1);
  std::thread slot_builder([&] {
    (void)slot.get([&] {
      building.count_down();
      release.wait();
      return Result<int>(1);
    });
  });
  std::thread names_builder([&] {
    (void)by_names.get({"a"}, [&] {
      building.count_down();
      release.wait();
      return Result<int>(2);
    });
  });
  building.wait();
  const pid_t child = test_fork::quiet_fork();
  if (child == 0) {
    // A child that waits for the parent's builders is ended by the alarm rather than left
    // hanging; the parent then sees the signal.
    alarm(10);
    int status = 0;
    if (slot.get([] { return Result<int>(3); }) != Result<int>(3)) status |= 1;
    if (*by_names.get({"a"}, [] { return Result<int>(4); }) != Result<int>(4)) status |= 2;
    _exit(status);
  }
  release.count_down();
  slot_builder.join();
  names_builder.join();
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // 1: the slot did not give the child's own value; 2: the outcome did not.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  EXPECT_EQ(slot.get([]() -> Result<int> { return fail("not asked again"); }), Result<int>(1));
  EXPECT_EQ(*by_names.get({"a"}, []() -> Result<int> { return fail("not asked again"); }), Result<int>(2));
}

// A child forked while another thread requests slots without pause finds the register
// free and every slot's mutex too. Each round of that thread requests a fresh slot (it
// enters the fork-safe register, stores its value under the register's lock and leaves the
// register) and the built outcome of a shared `OutcomesByNames` (it enters the register and
// holds the shared mutex); the child requests a fresh slot and the shared outcome. The fork
// holds the register's lock, so no child starts with it held by a thread it does not have,
// and the thread is counted in the register whenever it may hold the shared mutex, so the
// child gets that mutex anew. The forks meet the rounds at ever other points; were either
// not so, a child would soon wait for ever, and a watchdog ends any child that has not
// ended in a few seconds. The rounds allocate nothing once the register's storage has
// grown, so under AddressSanitizer no child inherits a lock of the allocator from that
// thread, which `quiet_fork` therefore need not wait for (it never sleeps).
TEST(TensorLoopDerivatives, AChildForkedWhileAThreadEntersAndLeavesSlotsFindsTheRegisterFree) {
  constexpr int kForks = 100;
  constexpr auto kWatchdog = std::chrono::seconds(3);
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::atomic<pid_t> requester_id{0};
  const OutcomesByNames<int> shared;
  const std::vector<std::string> names{"a"};
  ASSERT_EQ(*shared.get(names, [] { return Result<int>(2); }), Result<int>(2));
  const auto not_built = []() -> Result<int> { return fail("built again"); };
  std::thread requester([&] {
    requester_id.store(gettid());
    for (int value = 0; !stop.load(std::memory_order_relaxed); ++value) {
      const OnceSlot<int> slot;
      (void)slot.get([value] { return Result<int>(value); });
      (void)shared.get(names, not_built);
      requests.fetch_add(1, std::memory_order_release);
    }
  });
  // The child's status, or none when the watchdog had to end it.
  const auto waited = [&](pid_t child) -> std::optional<int> {
    const auto until = std::chrono::steady_clock::now() + kWatchdog;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return status;
  };
  int forks = 0, hung = 0, failed = 0;
  bool fork_failed = false;
  for (; forks < kForks && hung == 0 && !fork_failed; ++forks) {
    // The requester is running: it has gone on since the last fork.
    const long seen = requests.load(std::memory_order_acquire);
    while (requests.load(std::memory_order_acquire) < seen + 2) std::this_thread::yield();
    const pid_t child = test_fork::quiet_fork(requester_id.load());
    if (child == 0) {
      const OnceSlot<int> own;
      const bool right = own.get([] { return Result<int>(3); }) == Result<int>(3) &&
                         *shared.get(names, not_built) == Result<int>(2);
      _exit(right ? 0 : 1);
    }
    fork_failed = child < 0;
    if (fork_failed) break;
    const std::optional<int> status = waited(child);
    hung += !status.has_value();
    failed += status.has_value() && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  stop.store(true);
  requester.join();
  EXPECT_FALSE(fork_failed);
  EXPECT_EQ(hung, 0) << "a child was still waiting after " << kWatchdog.count() << " s, at fork " << forks;
  EXPECT_EQ(failed, 0) << "of " << forks << " children";
}

// ---- debug forms ----------------------------------------------------------------------

TEST(RegionPlans, DebugFormsNameEveryField) {
  const auto plan = increment_loop(1, 4);
  const std::string body_text = debug_string(plan->body.plan);
  EXPECT_EQ(debug_string(*plan),
            "TensorForiExecutionPlan { lower: 1, upper: 4, body: TensorRegion { plan: " + body_text +
                ", captures: {\"c\": []} }, carry_name: \"c\", index_name: \"i\", external_captures: {}, "
                "derivatives: "
                "TensorLoopDerivatives { vjp: None, forward_jvp: None } }");
  ASSERT_TRUE(autodiff::vjp_plan(*plan).has_value());
  const std::string built = debug_string(*plan->derivatives);
  EXPECT_EQ(
      built.rfind("TensorLoopDerivatives { vjp: Ok(TensorRegionVjpPlan { plan: TensorExecutionPlan {", 0),
      0u);
  EXPECT_NE(built.find(", cotangent_names: [\"__morvex_loop_cotangent_0\"], gradient_node_ids: {\"c\": "),
            std::string::npos);
  EXPECT_NE(built.find(" }), forward_jvp: None }"), std::string::npos);
  const auto broken = underivable_loop();
  (void)autodiff::forward_jvp_plan(*broken);
  EXPECT_EQ(debug_string(*broken->derivatives),
            "TensorLoopDerivatives { vjp: None, forward_jvp: Err(" + quoted_name(kNoForwardMode) + ") }");

  const auto cond = TensorCondExecutionPlan::make(increment_body(), increment_body());
  EXPECT_EQ(debug_string(*cond), "TensorCondExecutionPlan { on_true: " + debug_string(cond->on_true) +
                                     ", on_false: " + debug_string(cond->on_false) + " }");
  const auto scan = counting_scan();
  EXPECT_NE(debug_string(scan->body).find(", output_shapes: [[], []] }"), std::string::npos);
  EXPECT_EQ(debug_string(scan->body).rfind("TensorMultiRegion { plan: ", 0), 0u);
  const auto loop = TensorWhileExecutionPlan::make(body(below_limit), body(doubled), "c");
  EXPECT_NE(debug_string(*loop).find(", carry_name: \"c\", external_captures: {\"limit\": []} }"),
            std::string::npos);

  TensorForiVjpJvpExecutionPlan vjp_jvp{*plan, "ns", "ct", {{"a", "ta"}}, {{"a", plan->body.plan}}};
  EXPECT_NE(
      debug_string(vjp_jvp).find(", input_namespace: \"ns\", cotangent_name: \"ct\", tangent_names: {\"a\": "
                                 "\"ta\"}, gradient_tangent_plans: {\"a\": TensorExecutionPlan {"),
      std::string::npos);
}

}  // namespace region_plans_test_local
}  // namespace morvex
