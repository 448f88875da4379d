// Loop derivatives on the host: the derivative loop nodes evaluated by the CPU evaluator
// against float64 central and directional differences of the forward loop, the adjoint
// identity between forward and reverse mode, the storages a sweep writes and the order of
// its indices, the step programs runs keep and hand on, and the checks and messages of the
// runs. (Every way of the steps against the walk is the case table of step_ways_test.cpp.)
#include "tensor_ir/eval/loop_derivatives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "loop_body_cases.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/kept_setups.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/eval/region_loops.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex {
namespace loop_derivatives_test_local {

using namespace region_test;

// ---- bodies and values ---------------------------------------------------------------------

// The per-step output of the scans: tanh(c) * w.
NodeId scan_output(TensorIr& g, TensorDType t) { return *g.mul(*g.tanh(c_of(g, t)), w_of(g, t)); }

TensorScanExecutionPlan scan_plan(const BodyFn& next, std::size_t lower, std::size_t upper,
                                  TensorDType dtype = F64) {
  return expect_value(
      TensorScanExecutionPlan::make(lower, upper, body_many([&](TensorIr& g) {
                                      const NodeId carry = next(g, dtype);
                                      return std::vector<NodeId>{carry, scan_output(g, dtype)};
                                    }),
                                    "c", "i"));
}

// Named values of every capture a plan may read, and a direction for each.
struct Point {
  std::map<std::string, std::vector<double>> values;
  Point moved(const Point& direction, double h) const {
    Point out = *this;
    for (auto& [name, xs] : out.values) {
      for (std::size_t j = 0; j < xs.size(); ++j) xs[j] += h * direction.values.at(name)[j];
    }
    return out;
  }
};

const Point kAt{{{"c", {0.3, -0.2, 0.5}}, {"w", {0.9, 1.02, -0.7}}, {"v", {0.25, -1.5}}}};
const Point kDirection{{{"c", {0.4, 0.1, -0.3}}, {"w", {-0.2, 0.5, 0.3}}, {"v", {1.0, -2.0}}}};
const std::vector<double> kCotangent{0.7, -1.1, 0.4};

Shape shape_of(const std::string& name) { return name == "v" ? Shape{2} : Shape{3}; }

DynamicTensor tensor(const std::vector<double>& xs, Shape shape, TensorDType dtype = F64) {
  return value(std::move(shape), xs, dtype);
}

// The external values of `captures` taken from a point.
TensorInputs externals(const CaptureShapes& captures, const Point& at, TensorDType dtype = F64) {
  TensorInputs out;
  for (const auto& [name, shape] : captures) out.emplace(name, tensor(at.values.at(name), shape, dtype));
  return out;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += a[j] * b[j];
  return sum;
}

std::vector<double> elements(const DynamicTensor& t) { return ref::read_elements(t); }

// Row-major output cotangent of a scan of n steps.
std::vector<double> output_cotangent(std::size_t n) {
  std::vector<double> out;
  for (std::size_t j = 0; j < 3 * n; ++j) out.push_back(std::sin(0.7 * static_cast<double>(j) + 0.3));
  return out;
}

// <u, final carry> of the fori loop, and that plus <V, stacked outputs> of the scan.
double fori_loss(const TensorForiExecutionPlan& plan, const Point& at) {
  const auto carry = evaluate(plan, tensor(at.values.at("c"), {3}), externals(plan.external_captures, at));
  EXPECT_TRUE(carry.has_value()) << carry.error();
  return dot(kCotangent, elements(*carry));
}
double scan_loss(const TensorScanExecutionPlan& plan, const Point& at) {
  const auto run = evaluate(plan, tensor(at.values.at("c"), {3}), externals(plan.external_captures, at));
  EXPECT_TRUE(run.has_value()) << run.error();
  return dot(kCotangent, elements(run->carry)) +
         dot(output_cotangent(plan.upper - plan.lower), elements(run->outputs));
}

// The central difference of `loss` along each element of `name` at `at`.
std::vector<double> central_differences(const std::function<double(const Point&)>& loss,
                                        const std::string& name) {
  constexpr double h = 1e-6;
  std::vector<double> out;
  for (std::size_t j = 0; j < kAt.values.at(name).size(); ++j) {
    Point up = kAt, down = kAt;
    up.values[name][j] += h;
    down.values[name][j] -= h;
    out.push_back((loss(up) - loss(down)) / (2 * h));
  }
  return out;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want,
                     double tolerance = 1e-6) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) {
    EXPECT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::abs(want[j]))) << "element " << j;
  }
}

// ---- graphs of derivative loop nodes -----------------------------------------------------

// A graph with an input per name of `at` (those a plan reads) and the cotangent u.
struct Graph {
  TensorIr g;
  TensorInputs values;
  std::map<std::string, NodeId> nodes;

  NodeId add(const std::string& name, const std::vector<double>& xs, Shape shape, TensorDType dtype = F64) {
    nodes[name] = input(g, name, shape, dtype);
    values.emplace(name, tensor(xs, std::move(shape), dtype));
    return nodes[name];
  }
  std::vector<CaptureBinding> bindings(const CaptureShapes& captures, const std::string& prefix = "") const {
    std::vector<CaptureBinding> out;
    for (const auto& [name, shape] : captures) out.emplace_back(name, nodes.at(prefix + name));
    return out;
  }
  // The values of `outputs`, all from one run of one plan.
  Result<std::vector<DynamicTensor>> run(const std::vector<NodeId>& outputs) const {
    const CompiledPlan compiled = MORVEX_TRY(compile_plan(g, outputs, false));
    return evaluate_many(compiled.plan, values);
  }
};

// A graph over the point's values of the captures of `captures`, the carry c, the
// cotangent u and, with `tangents`, the direction of each under "d" + name.
Graph graph_at(const CaptureShapes& captures, TensorDType dtype = F64, bool tangents = false) {
  Graph out;
  out.add("c", kAt.values.at("c"), {3}, dtype);
  for (const auto& [name, shape] : captures) out.add(name, kAt.values.at(name), shape, dtype);
  out.add("u", kCotangent, {3}, dtype);
  if (tangents) {
    out.add("dc", kDirection.values.at("c"), {3}, dtype);
    for (const auto& [name, shape] : captures) out.add("d" + name, kDirection.values.at(name), shape, dtype);
  }
  return out;
}

// The members of one ForiVjp group: Carry, then one External per capture in name order.
std::vector<NodeId> fori_vjp_group(Graph& graph, const TensorForiExecutionPlan& plan) {
  const NodeId group = graph.g.node_count();
  std::vector<NodeId> members{expect_value(
      regions::fori_vjp(graph.g, graph.nodes.at("c"), graph.nodes.at("u"), plan,
                        graph.bindings(plan.external_captures), LoopGradientTarget::carry(), group))};
  for (const auto& [name, shape] : plan.external_captures) {
    members.push_back(expect_value(regions::fori_vjp(graph.g, graph.nodes.at("c"), graph.nodes.at("u"), plan,
                                                     graph.bindings(plan.external_captures),
                                                     LoopGradientTarget::capture(name), group)));
  }
  return members;
}

std::vector<NodeId> scan_vjp_group(Graph& graph, const TensorScanExecutionPlan& plan,
                                   NodeId output_cotangent) {
  const NodeId group = graph.g.node_count();
  const TensorScanVjpBindings bindings{graph.bindings(plan.external_captures), graph.nodes.at("c"),
                                       graph.nodes.at("u"), output_cotangent};
  std::vector<NodeId> members{
      expect_value(regions::scan_vjp(graph.g, plan, bindings, LoopGradientTarget::carry(), group))};
  for (const auto& [name, shape] : plan.external_captures) {
    members.push_back(
        expect_value(regions::scan_vjp(graph.g, plan, bindings, LoopGradientTarget::capture(name), group)));
  }
  return members;
}

NodeId fori_jvp_node(Graph& graph, const TensorForiExecutionPlan& plan) {
  return expect_value(regions::fori_jvp(graph.g, graph.nodes.at("c"), graph.nodes.at("dc"), plan,
                                        graph.bindings(plan.external_captures),
                                        graph.bindings(plan.external_captures, "d")));
}

// The names a group's members stand for, in member order.
std::vector<std::string> member_names(const CaptureShapes& captures) {
  std::vector<std::string> out{"c"};
  for (const auto& [name, shape] : captures) out.push_back(name);
  return out;
}

constexpr std::size_t kTrips[] = {0, 1, 5, 6, 7, 12, 100};

// ---- against differences -------------------------------------------------------------------

TEST(LoopDerivatives, ForiVjpGroupsMatchCentralDifferences) {
  for (const BodyCase& body_case : kBodies) {
    for (const std::size_t n : kTrips) {
      SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps");
      const TensorForiExecutionPlan plan = fori_plan(body_case.next, 2, 2 + n);
      Graph graph = graph_at(plan.external_captures);
      const std::vector<NodeId> members = fori_vjp_group(graph, plan);
      const std::vector<DynamicTensor> values = expect_value(graph.run(members));
      const std::vector<std::string> names = member_names(plan.external_captures);
      ASSERT_EQ(values.size(), names.size());
      for (std::size_t m = 0; m < names.size(); ++m) {
        SCOPED_TRACE(names[m]);
        EXPECT_EQ(values[m].dtype, F64);
        EXPECT_EQ(values[m].shape, shape_of(names[m]));
        expect_near_all(elements(values[m]),
                        central_differences([&](const Point& at) { return fori_loss(plan, at); }, names[m]));
      }
    }
  }
}

TEST(LoopDerivatives, ScanVjpGroupsMatchCentralDifferences) {
  for (const BodyCase& body_case : kBodies) {
    for (const std::size_t n : kTrips) {
      SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps");
      const TensorScanExecutionPlan plan = scan_plan(body_case.next, 1, 1 + n);
      Graph graph = graph_at(plan.external_captures);
      if (n == 0) {
        // No stacked output of zero rows can be bound: the run refuses the plan itself.
        const auto run = vjp(plan, tensor(kAt.values.at("c"), {3}), externals(plan.external_captures, kAt),
                             tensor(kCotangent, {3}), tensor({1}, {1}));
        expect_error(run, "scan requires at least one output");
        continue;
      }
      const std::vector<NodeId> members =
          scan_vjp_group(graph, plan, graph.add("V", output_cotangent(n), {n, 3}));
      const std::vector<DynamicTensor> values = expect_value(graph.run(members));
      const std::vector<std::string> names = member_names(plan.external_captures);
      for (std::size_t m = 0; m < names.size(); ++m) {
        SCOPED_TRACE(names[m]);
        EXPECT_EQ(values[m].dtype, F64);
        expect_near_all(elements(values[m]),
                        central_differences([&](const Point& at) { return scan_loss(plan, at); }, names[m]));
      }
    }
  }
}

TEST(LoopDerivatives, ForiJvpMatchesDirectionalDifferencesAndTheAdjointOfForiVjp) {
  for (const BodyCase& body_case : kBodies) {
    for (const std::size_t n : kTrips) {
      SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps");
      const TensorForiExecutionPlan plan = fori_plan(body_case.next, 0, n);
      Graph graph = graph_at(plan.external_captures, F64, true);
      const NodeId tangent = fori_jvp_node(graph, plan);
      std::vector<NodeId> outputs = fori_vjp_group(graph, plan);
      outputs.insert(outputs.begin(), tangent);
      const std::vector<DynamicTensor> values = expect_value(graph.run(outputs));

      constexpr double h = 1e-6;
      const auto final_carry = [&](const Point& at) {
        return elements(expect_value(
            evaluate(plan, tensor(at.values.at("c"), {3}), externals(plan.external_captures, at))));
      };
      const std::vector<double> up = final_carry(kAt.moved(kDirection, h));
      const std::vector<double> down = final_carry(kAt.moved(kDirection, -h));
      std::vector<double> directional;
      for (std::size_t j = 0; j < up.size(); ++j) directional.push_back((up[j] - down[j]) / (2 * h));
      expect_near_all(elements(values[0]), directional);

      // <u, J d> = <J^T u, d> over the carry and every capture.
      const double forward = dot(kCotangent, elements(values[0]));
      double reverse = 0;
      const std::vector<std::string> names = member_names(plan.external_captures);
      for (std::size_t m = 0; m < names.size(); ++m) {
        reverse += dot(elements(values[m + 1]), kDirection.values.at(names[m]));
      }
      EXPECT_NEAR(forward, reverse, 1e-12 * std::max(1.0, std::abs(forward)));
    }
  }
}

TEST(LoopDerivatives, ARecomputedBlockWritesOnlyCarriesGivenBackWhole) {
  // A block of carries recomputed from its first takes the storages of carries given back
  // that nobody else holds and that fit the body; a carry still held elsewhere keeps its
  // values, and freed values of another shape, size or dtype are passed over.
  for (const TensorDType dtype : {F64, F32}) {
    for (const std::size_t width : {16u, 17u}) {
      for (const std::size_t length : {2u, 5u, 40u}) {
        SCOPED_TRACE(std::to_string(width) + " elements, " + std::to_string(length) + " carries" +
                     (dtype == F64 ? ", f64" : ", f32"));
        const TensorForiExecutionPlan plan = expect_value(TensorForiExecutionPlan::make(
            3, 3 + length, region_test::body([&](TensorIr& g) {
              const NodeId c = named(g, "c", {width}, dtype);
              const NodeId th = *g.tanh(*g.add(*g.mul(c, named(g, "w", {width}, dtype)), k(g, 0.5)));
              return *g.add(*g.mul(th, k(g, 0.25)), *g.mul(c, k(g, 0.75)));
            }),
            "c", "i"));
        std::vector<double> c(width), w(width), zeros(width, 0.0);
        for (std::size_t j = 0; j < width; ++j) {
          c[j] = 0.8 * std::sin(0.37 * static_cast<double>(j) + 0.2);
          w[j] = 0.9 + 0.01 * static_cast<double>(j);
        }
        const DynamicTensor carry = tensor(c, {width}, dtype);
        const TensorInputs values = inputs({{"w", tensor(w, {width}, dtype)}});

        // The carries step by step, each kept.
        eval_detail::BodySteps reference(plan, values, carry);
        std::vector<DynamicTensor> want{carry};
        for (std::size_t k = 0; k + 1 < length; ++k) {
          want.push_back(expect_value(reference.next(DynamicTensor(want.back()), 3 + k)));
        }

        eval_detail::BodySteps steps(plan, values, carry);
        // Given back whole: its storage may be written.
        DynamicTensor free = tensor(zeros, {width}, dtype);
        const void* const free_identity = free.storage.identity();
        steps.give_back(std::move(free));
        // Still held here: never written.
        const DynamicTensor held = tensor(zeros, {width}, dtype);
        steps.give_back(DynamicTensor(held));
        // Whole but of another shape, size or dtype.
        steps.give_back(tensor(zeros, {1, width}, dtype));
        steps.give_back(tensor(std::vector<double>(width + 1, 0.0), {width + 1}, dtype));
        steps.give_back(tensor(zeros, {width}, dtype == F64 ? F32 : F64));

        std::vector<DynamicTensor> carries{carry};
        ASSERT_TRUE(steps.recompute_block(carries, 3, length));
        ASSERT_EQ(carries.size(), length);
        for (std::size_t k = 0; k < length; ++k) expect_same_bits(carries[k], want[k]);
        EXPECT_EQ(std::ranges::count_if(carries, [&](const DynamicTensor& value) {
                    return value.storage.identity() == free_identity;
                  }),
                  1);
        expect_same_bits(held, tensor(zeros, {width}, dtype));
        expect_same_bits(carry, tensor(c, {width}, dtype));
      }
    }
  }
}

TEST(LoopDerivatives, TheReverseSweepReadsTheIndicesDownward) {
  // c + i * w over the indices 3 .. 9: dw is the sum of the indices, 42, exactly.
  const TensorForiExecutionPlan plan =
      fori_plan([](TensorIr& g,
                   TensorDType t) { return *g.add(c_of(g, t), *g.mul(named(g, "i", {}, F64), w_of(g, t))); },
                3, 10);
  std::vector<double> seen;
  const StepGradient recording = [&](TensorInputs inputs, DynamicTensor ct) -> Result<TensorInputs> {
    seen.push_back(elements(inputs.at("i"))[0]);
    return evaluate(*autodiff::vjp_plan(plan), std::move(inputs),
                    std::array<DynamicTensor, 1>{std::move(ct)});
  };
  const ForiVjpResult result =
      expect_value(value_and_vjp_with(plan, tensor({0, 0, 0}, {3}), inputs({{"w", tensor({1, 2, 3}, {3})}}),
                                      tensor({1, 1, 1}, {3}), recording));
  EXPECT_EQ(seen, (std::vector<double>{9, 8, 7, 6, 5, 4, 3}));
  expect_tensor(result.gradients.external_gradients.at("w"), F64, {3}, {42, 42, 42});
  expect_tensor(result.gradients.carry_cotangent, F64, {3}, {1, 1, 1});
  expect_tensor(result.carry, F64, {3}, {42, 84, 126});
}

// ---- prepared reverse steps against the walk -------------------------------------------------

void expect_same_bits(const DynamicTensor& got, const DynamicTensor& want) {
  EXPECT_EQ(got.dtype, want.dtype);
  EXPECT_EQ(got.shape, want.shape);
  const std::vector<double> a = elements(got), b = elements(want);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t j = 0; j < a.size(); ++j) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[j]), std::bit_cast<std::uint64_t>(b[j])) << "element " << j;
  }
}

void expect_same_bits(const TensorInputs& got, const TensorInputs& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    expect_same_bits(got.at(name), value);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(LoopDerivatives, ForiReverseStepsGiveTheBitsOfTheWalk) {
  // With `wanted`, the steps compute the gradients of those captures only (a reverse-mode
  // plan cut down to them, when none of its nodes can fail): the carry's and theirs keep
  // their bits, the others stay zeros. (Every way of the reverse steps against the walk, for
  // all gradients, is the case table of step_ways_test.cpp.)
  struct Case {
    const char* label;
    std::vector<double> u;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {"slices, w wanted", kCotangent, {"w"}},
      {"slices, v wanted, NaN cotangent", {0.7, kNaN, 0.4}, {"v"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t n : {1u, 5u, 7u, 30u}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(n) + " steps");
      const TensorForiExecutionPlan plan = fori_plan(carry_slices, 2, 2 + n);
      TensorInputs values;
      for (const auto& [name, shape] : plan.external_captures) {
        values.emplace(name, tensor(kAt.values.at(name), shape));
      }
      const StepGradient walked = [&](TensorInputs step_inputs, DynamicTensor ct) -> Result<TensorInputs> {
        return evaluate(*autodiff::vjp_plan(plan), std::move(step_inputs),
                        std::array<DynamicTensor, 1>{std::move(ct)});
      };
      const DynamicTensor carry = tensor(kAt.values.at("c"), {3});
      const DynamicTensor u = tensor(c.u, {3});
      const ForiVjpResult want = expect_value(value_and_vjp_with(plan, carry, values, u, walked));
      const ForiVjpResult got = expect_value(value_and_vjp(plan, carry, values, u, &c.wanted));
      // The forward sweep ends on the loop's own value.
      expect_same_bits(got.carry, expect_value(evaluate(plan, carry, values)));
      expect_same_bits(got.carry, want.carry);
      expect_same_bits(got.gradients.carry_cotangent, want.gradients.carry_cotangent);
      TensorInputs wanted = want.gradients.external_gradients;
      for (auto& [name, gradient] : wanted) {
        if (!std::ranges::binary_search(c.wanted, name)) {
          gradient = *DynamicTensor::filled(gradient.shape, 0.0);
        }
      }
      expect_same_bits(got.gradients.external_gradients, wanted);
    }
  }
}

// A reverse step program runs warm after its first run: it reads the cotangent and the
// carry where they are and writes its regions' storages again. Each run against the walk
// of the reverse-mode plan on the same values, bit for bit: with the caller still holding
// every output of the runs before (a storage someone holds is copied before it is written),
// with a NaN cotangent (a run whose regions give up leaves both values as they were), and
// with the carry's gradient taken by `exchange_output`, which trades storages only with a
// value nobody else holds.
TEST(LoopDerivatives, WarmReverseStepRunsGiveTheBitsOfTheWalk) {
  struct Run {
    std::vector<double> c, u;
    std::size_t index;
  };
  const Run runs[] = {
      {kAt.values.at("c"), kCotangent, 3},
      {{-0.6, 0.1, 2.5}, {1.5, -0.25, 3.0}, 2},
      {{-0.6, 0.1, 2.5}, {0.5, kNaN, -1.0}, 2},
      {{0.0, -0.0, 1e-300}, {-0.0, 2.0, kInf}, 1},
      {kAt.values.at("c"), {1.0, 1.0, -1.0}, 0},
  };
  for (const TypedBody& body : kTypedBodies) {
    if (std::string_view(body.label) == "ignored capture") continue;  // a gradient of zeros, fixed
    SCOPED_TRACE(body.label);
    const TensorForiExecutionPlan plan = fori_plan(body.next, 0, 4, body.dtype);
    const Result<TensorRegionVjpPlan>& built = autodiff::vjp_plan(plan);
    ASSERT_TRUE(built.has_value()) << built.error();
    const TensorRegionVjpPlan& vjp = *built;
    const TensorInputs values = externals(plan.external_captures, kAt, body.dtype);
    std::vector<std::string> varying(vjp.cotangent_names.begin(), vjp.cotangent_names.end());
    varying.push_back("c");
    std::optional<eval_detail::FusedPlanSteps> steps =
        eval_detail::FusedPlanSteps::make(vjp.plan, values, "i", varying, varying.size() - 1);
    ASSERT_TRUE(steps.has_value());
    ASSERT_TRUE(steps->keeps_outputs());
    const auto carry_gradient = static_cast<std::size_t>(
        std::distance(vjp.gradient_node_ids.begin(), vjp.gradient_node_ids.find("c")));
    // One run on the step program beside the walk: the walk's outputs, or none when the
    // run gave up.
    std::vector<const DynamicTensor*> outputs;
    const auto step = [&](const Run& run) -> std::optional<std::vector<DynamicTensor>> {
      DynamicTensor ct = tensor(run.u, {3}, body.dtype);
      DynamicTensor carry = tensor(run.c, {3}, body.dtype);
      TensorInputs walked = values;
      walked.insert_or_assign(vjp.cotangent_names[0], ct);
      walked.insert_or_assign("c", carry);
      walked.insert_or_assign("i", tensor({static_cast<double>(run.index)}, {}));
      const std::vector<DynamicTensor> want = expect_value(evaluate_many(vjp.plan, walked));
      const std::array<DynamicTensor*, 2> in{&ct, &carry};
      // Warm once a run kept its outputs, as the reverse steps run it.
      const bool ran =
          steps->run_warm(in, run.index, outputs) || steps->run_keeping_outputs(in, run.index, outputs);
      expect_same_bits(ct, tensor(run.u, {3}, body.dtype));
      expect_same_bits(carry, tensor(run.c, {3}, body.dtype));
      if (!ran) return std::nullopt;
      EXPECT_EQ(outputs.size(), want.size());
      for (std::size_t j = 0; j < outputs.size() && j < want.size(); ++j) expect_same_bits(*outputs[j], want[j]);
      return want;
    };
    std::vector<std::pair<DynamicTensor, DynamicTensor>> held;  // an output kept, and its walk
    for (int round = 0; round < 3; ++round) {
      // The storages kept between runs let go of, as at the start of a sweep's block.
      if (round == 2) steps->trim();
      for (const Run& run : runs) {
        const std::optional<std::vector<DynamicTensor>> want = step(run);
        const bool nan = std::ranges::any_of(run.u, [](double x) { return std::isnan(x); });
        EXPECT_TRUE(want.has_value() || nan);
        if (!want) continue;
        for (std::size_t j = 0; j < want->size(); ++j) held.emplace_back(*outputs[j], (*want)[j]);
      }
    }
    for (const auto& [kept, want] : held) expect_same_bits(kept, want);

    // The carry's gradient is held by the caller: no trade.
    DynamicTensor mine = tensor({0.0, 0.0, 0.0}, {3}, body.dtype);
    EXPECT_FALSE(steps->exchange_output(carry_gradient, mine));
    expect_same_bits(mine, tensor({0.0, 0.0, 0.0}, {3}, body.dtype));
    held.clear();
    const std::optional<std::vector<DynamicTensor>> first = step(runs[0]);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(steps->exchange_output(carry_gradient, mine));
    expect_same_bits(mine, (*first)[carry_gradient]);
    // `mine` is now shared: no trade; the next runs write the storage `mine` held.
    const DynamicTensor shared = mine;
    EXPECT_FALSE(steps->exchange_output(carry_gradient, mine));
    for (const Run& run : runs) step(run);
    steps->trim();
    for (const Run& run : runs) step(run);
    expect_same_bits(mine, (*first)[carry_gradient]);
    expect_same_bits(shared, (*first)[carry_gradient]);
  }
}

TEST(LoopDerivatives, ARunGivesTheBitsOfTheFirstAfterOtherRunsAndFailedOnes) {
  // Nothing a run leaves behind (a step program it hands to the next run of the same loop,
  // the input map of the walk when a step is walked), nor a run that failed, changes the next.
  // A NaN in w makes the forward programs give up, so that the sweeps walk steps.
  for (const BodyCase& body_case : kBodies) {
    for (const std::size_t n : {1u, 7u, 30u}) {
      for (const bool nan_in_w : {false, true}) {
        SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps" +
                     (nan_in_w ? ", a NaN in w" : ""));
        const TensorForiExecutionPlan fori = fori_plan(body_case.next, 2, 2 + n);
        const TensorScanExecutionPlan scan = scan_plan(body_case.next, 2, 2 + n);
        TensorInputs values = externals(fori.external_captures, kAt);
        if (nan_in_w) values.insert_or_assign("w", tensor({0.9, kNaN, -0.7}, {3}));
        const DynamicTensor carry = tensor(kAt.values.at("c"), {3});
        const DynamicTensor u = tensor(kCotangent, {3});
        const DynamicTensor rows = tensor(output_cotangent(n), {n, 3});
        const ForiVjpResult first = expect_value(value_and_vjp(fori, carry, values, u));
        const TensorScanVjpEvaluation first_scan = expect_value(vjp(scan, carry, values, u, rows));
        for (int again = 0; again < 2; ++again) {
          EXPECT_EQ(value_and_vjp(fori, carry, values, tensor({1, 2}, {2})).error(),
                    "fori carry and output cotangent must both have shape [3]");
          EXPECT_EQ(vjp(scan, carry, values, u, tensor({1, 2, 3}, {3})).error(),
                    "scan cotangent shapes do not match outputs");
          const ForiVjpResult got = expect_value(value_and_vjp(fori, carry, values, u));
          expect_same_bits(got.carry, first.carry);
          expect_same_bits(got.gradients.carry_cotangent, first.gradients.carry_cotangent);
          expect_same_bits(got.gradients.external_gradients, first.gradients.external_gradients);
          const TensorScanVjpEvaluation got_scan = expect_value(vjp(scan, carry, values, u, rows));
          expect_same_bits(got_scan.carry_cotangent, first_scan.carry_cotangent);
          expect_same_bits(got_scan.external_gradients, first_scan.external_gradients);
        }
      }
    }
  }
}

TEST(LoopDerivatives, ARunAfterOthersOfTheSameLoopGetsTheGradientsOfItsOwnValues) {
  // Runs of one loop plan hand their step programs on to later runs. Each run below must
  // give what a run of a new copy of the loop (which has nothing handed on) gives for its
  // own values: other external values in other storages, the values of the run before
  // written in place afterwards, and runs asking for fewer gradients than the one before
  // or for more.
  for (const BodyCase& body_case : kBodies) {
    for (const std::size_t n : {1u, 7u, 30u}) {
      SCOPED_TRACE(std::string(body_case.label) + ", " + std::to_string(n) + " steps");
      const TensorForiExecutionPlan fori = fori_plan(body_case.next, 2, 2 + n);
      const DynamicTensor carry = tensor(kAt.values.at("c"), {3});
      const DynamicTensor u = tensor(kCotangent, {3});
      const TensorForiExecutionPlan cut_first = fori_plan(body_case.next, 2, 2 + n);
      const auto expect_fresh = [&](const TensorInputs& values, const std::vector<std::string>* wanted,
                                    const TensorForiExecutionPlan* plan = nullptr) {
        const ForiVjpResult got =
            expect_value(value_and_vjp(plan != nullptr ? *plan : fori, carry, values, u, wanted));
        const ForiVjpResult want =
            expect_value(value_and_vjp(fori_plan(body_case.next, 2, 2 + n), carry, values, u, wanted));
        expect_same_bits(got.carry, want.carry);
        expect_same_bits(got.gradients.carry_cotangent, want.gradients.carry_cotangent);
        expect_same_bits(got.gradients.external_gradients, want.gradients.external_gradients);
      };
      TensorInputs values = externals(fori.external_captures, kAt);
      expect_fresh(values, nullptr);
      expect_fresh(values, nullptr);
      TensorInputs others = values;
      others.insert_or_assign("w", tensor({-0.4, 1.3, 0.8}, {3}));
      expect_fresh(others, nullptr);
      // The elements of the last run's w, changed where they are held.
      expect_fresh(others, nullptr);
      std::vector<double>& w = others.at("w").storage.f64_mut();
      w[1] = 0.25;
      expect_fresh(others, nullptr);
      const std::vector<std::string> none;
      expect_fresh(others, &none);
      expect_fresh(others, nullptr);
      expect_fresh(values, &none);
      expect_fresh(values, &none, &cut_first);
      expect_fresh(values, nullptr, &cut_first);
    }
  }
}

TEST(LoopDerivatives, RunsOfOneLoopOnSeveralThreadsGetTheBitsOfOneThread) {
  // The step programs runs hand on are taken by one run at a time: threads running one
  // loop plan with two sets of external values each get the bits of a lone run.
  constexpr std::size_t n = 30;
  const TensorForiExecutionPlan fori = fori_plan(kBodies[1].next, 2, 2 + n);
  const DynamicTensor carry = tensor(kAt.values.at("c"), {3});
  const DynamicTensor u = tensor(kCotangent, {3});
  TensorInputs values[2] = {externals(fori.external_captures, kAt), externals(fori.external_captures, kAt)};
  values[1].insert_or_assign("w", tensor({-0.4, 1.3, 0.8}, {3}));
  std::vector<ForiVjpResult> want;
  for (const TensorInputs& v : values) {
    want.push_back(expect_value(value_and_vjp(fori_plan(kBodies[1].next, 2, 2 + n), carry, v, u)));
  }
  const auto same = [](const DynamicTensor& a, const DynamicTensor& b) {
    const std::vector<double> x = elements(a), y = elements(b);
    return std::ranges::equal(x, y, [](double p, double q) {
      return std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(q);
    });
  };
  std::atomic<int> differing{0};
  const auto worker = [&](std::size_t first) {
    for (std::size_t k = 0; k < 40; ++k) {
      const std::size_t which = (first + k) % 2;
      const Result<ForiVjpResult> got = value_and_vjp(fori, carry, values[which], u);
      if (!got || !same(got->carry, want[which].carry) ||
          !same(got->gradients.carry_cotangent, want[which].gradients.carry_cotangent) ||
          !same(got->gradients.external_gradients.at("w"), want[which].gradients.external_gradients.at("w"))) {
        ++differing;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(differing.load(), 0);
}

// A set-up that serves later runs while `serves` holds, known by its number; `gone` counts
// the set-ups let go of.
struct NumberedSetup {
  int number;
  const bool* serves;
  std::shared_ptr<int> gone;
  ~NumberedSetup() { ++*gone; }
  bool serves_later_runs() const { return *serves; }
};

TEST(LoopDerivatives, KeptSetupsAreTakenOnceNewestFirstBoundedAndByPlan) {
  using Kept = eval_detail::KeptSetups<NumberedSetup>;
  Kept kept;
  const auto gone = std::make_shared<int>(0);
  const auto plan = std::make_shared<const TensorLoopDerivatives>();
  SharedLoopDerivatives other = std::make_shared<const TensorLoopDerivatives>();
  bool serving[Kept::kMost + 2];
  std::ranges::fill(serving, true);
  const auto number_of_taken = [&](const SharedLoopDerivatives& from, auto&& fits) {
    const std::unique_ptr<NumberedSetup> taken =
        kept.take(from, [&](const NumberedSetup& setup) { return fits(setup.number); });
    return taken ? taken->number : -1;
  };
  const auto numbered = [&](int number, const bool* serves) {
    return std::make_unique<NumberedSetup>(number, serves, gone);
  };
  const auto any = [](int) { return true; };
  EXPECT_EQ(number_of_taken(plan, any), -1);
  // More than kMost kept: the oldest go first; the newest fitting one is taken, once.
  for (int k = 0; k < static_cast<int>(Kept::kMost) + 2; ++k) {
    kept.keep(plan, numbered(k, &serving[k]));
  }
  EXPECT_EQ(*gone, 2);
  EXPECT_EQ(number_of_taken(plan, [](int k) { return k < 3; }), 2);
  EXPECT_EQ(number_of_taken(plan, [](int k) { return k < 3; }), -1);
  // Another loop plan has its own set-ups.
  const bool always = true;
  kept.keep(other, numbered(200, &always));
  EXPECT_EQ(number_of_taken(plan, [](int k) { return k == 200; }), -1);
  EXPECT_EQ(number_of_taken(plan, any), static_cast<int>(Kept::kMost) + 1);
  // Those that can serve no later run are let go of at the next keep, or not kept at all.
  serving[Kept::kMost] = false;
  const bool never = false;
  kept.keep(plan, numbered(100, &never));
  EXPECT_EQ(number_of_taken(plan, any), 3);
  EXPECT_EQ(number_of_taken(plan, any), -1);
  // The set-ups of a plan that is gone are let go of at the next take of any plan.
  const int before = *gone;
  std::weak_ptr<const TensorLoopDerivatives> watched = other;
  other.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(*gone, before);
  EXPECT_EQ(number_of_taken(plan, any), -1);
  EXPECT_EQ(*gone, before + 1);
}

// ---- checks and messages -------------------------------------------------------------------

TEST(LoopDerivatives, RunsCheckTheirValuesWithTheirOwnMessages) {
  const TensorForiExecutionPlan plan = fori_plan(kBodies[0].next, 0, 4);
  const TensorInputs w = inputs({{"w", tensor({1, 2, 3}, {3})}});
  const DynamicTensor c = tensor({1, 2, 3}, {3});
  const DynamicTensor row = tensor({1, 2, 3}, {1, 3});
  expect_error(value_and_vjp(plan, c, w, row), "fori carry and output cotangent must both have shape [3]");
  expect_error(value_and_vjp(plan, row, w, c), "fori carry and output cotangent must both have shape [3]");
  // The external values are checked first.
  expect_error(value_and_vjp(plan, row, {}, c), "missing fori loop external capture \"w\"");
  expect_error(value_and_vjp(plan, c, inputs({{"w", row}}), c),
               "fori loop external capture \"w\" has shape [1, 3], expected [3]");
  expect_error(jvp(plan, c, row, w, w), "fori carry and tangent must both have shape [3]");
  expect_error(jvp(plan, c, c, w, {}), "missing fori loop external capture \"w\"");
  expect_error(jvp(plan, c, c, {}, w), "missing fori loop external capture \"w\"");
  expect_error(evaluate_with_tape(plan, tensor({1, 2}, {2}), w),
               "fori initial carry shape [2] does not match [3]");

  // A step whose gradients lack the carry's.
  const StepGradient no_carry = [](TensorInputs, DynamicTensor) -> Result<TensorInputs> {
    return TensorInputs{};
  };
  expect_error(value_and_vjp_with(plan, c, w, c, no_carry), "fori loop body did not return a carry gradient");
  // A capture the step's gradients say nothing of keeps its float64 zeros.
  const StepGradient carry_only = [](TensorInputs, DynamicTensor ct) -> Result<TensorInputs> {
    return inputs({{"c", std::move(ct)}});
  };
  const ForiVjpResult unchanged =
      expect_value(value_and_vjp_with(plan, c, w, tensor({4, 5, 6}, {3}), carry_only));
  expect_tensor(unchanged.gradients.carry_cotangent, F64, {3}, {4, 5, 6});
  expect_tensor(unchanged.gradients.external_gradients.at("w"), F64, {3}, {0, 0, 0});
}

TEST(LoopDerivatives, EmptyRangesReturnTheirInputsWithoutBuildingAPlan) {
  for (const std::size_t at : {0u, 5u}) {
    const TensorForiExecutionPlan plan =
        expect_value(TensorForiExecutionPlan::make(at, at, underivable_body(), "c", "i"));
    const DynamicTensor c = tensor({2}, {});
    const DynamicTensor ct = tensor({-3}, {}, F32);
    const ForiVjpResult result = expect_value(value_and_vjp(plan, c, {}, ct));
    EXPECT_EQ(result.carry.storage.identity(), c.storage.identity());
    EXPECT_EQ(result.gradients.carry_cotangent.storage.identity(), ct.storage.identity());
    EXPECT_TRUE(result.gradients.external_gradients.empty());
    EXPECT_EQ(plan.derivatives->vjp.peek(), nullptr);
    const auto [carry, tangent] = expect_value(jvp(plan, c, tensor({7}, {}), {}, {}));
    expect_tensor(carry, F64, {}, {2});
    expect_tensor(tangent, F64, {}, {7});
    EXPECT_EQ(plan.derivatives->forward_jvp.peek(), nullptr);
  }
  // External gradients of an empty range are float64 zeros of each capture's shape.
  const TensorForiExecutionPlan weighted = fori_plan(kBodies[3].next, 3, 3, F32);
  const ForiVjpResult zeros = expect_value(value_and_vjp(weighted, tensor({1, 2, 3}, {3}, F32),
                                                         externals(weighted.external_captures, kAt, F32),
                                                         tensor({1, 1, 1}, {3}, F32)));
  expect_tensor(zeros.gradients.external_gradients.at("v"), F64, {2}, {0, 0});
  expect_tensor(zeros.gradients.external_gradients.at("w"), F64, {3}, {0, 0, 0});
}

TEST(LoopDerivatives, AFailedReverseBuildFailsEveryRunWithItsStoredMessage) {
  const auto loop = shared(TensorForiExecutionPlan::make(0, 3, underivable_body(), "c", "i"));
  expect_error(value_and_vjp(*loop, tensor({1}, {}), {}, tensor({1}, {})), kNoReverseMode);
  const auto* stored = loop->derivatives->vjp.peek();
  ASSERT_NE(stored, nullptr);
  const TensorForiExecutionPlan copy = *loop;
  expect_error(value_and_vjp(copy, tensor({1}, {}), {}, tensor({1}, {})), kNoReverseMode);
  EXPECT_EQ(loop->derivatives->vjp.peek(), stored);
  expect_error(jvp(copy, tensor({1}, {}), tensor({1}, {}), {}, {}), kNoForwardMode);
  const auto scan = shared(TensorScanExecutionPlan::make(0, 3, underivable_body(true), "c", "i"));
  expect_error(vjp(*scan, tensor({1}, {}), {}, tensor({1}, {}), tensor({1, 1, 1}, {3})), kNoReverseMode);
}

TEST(LoopDerivatives, ScanCotangentShapesAreCheckedAfterTheForwardSweep) {
  // A scan of 3 steps over a carry [2] with outputs [4]: the carry passes a conditional
  // on the sum of its elements, which must be finite.
  const auto branches =
      shared(TensorCondExecutionPlan::make(increment_body("c", {2}), increment_body("c", {2})));
  const TensorScanExecutionPlan plan = expect_value(TensorScanExecutionPlan::make(
      0, 3, body_many([&](TensorIr& g) {
        const NodeId c = input(g, "c", {2}, F64);
        const NodeId next = g.push_node(
            region_op(RegionNode{region::Cond{*g.sum(c), branches}, {{"c", c}}, {}}), {2}, F64, false);
        const NodeId parts[] = {c, c};
        return std::vector<NodeId>{next, *g.concat(parts, 0)};
      }),
      "c", "i"));
  const DynamicTensor finite = tensor({1, 2}, {2});
  const DynamicTensor carry_cotangent = tensor({1, 1}, {2});
  const DynamicTensor right = tensor(std::vector<double>(12, 1.0), {3, 4});
  const DynamicTensor transposed = tensor(std::vector<double>(12, 1.0), {4, 3});
  expect_error(vjp(plan, finite, {}, carry_cotangent, transposed),
               "scan cotangent shapes do not match outputs");
  expect_error(vjp(plan, finite, {}, tensor({1, 1, 1}, {3}), right),
               "scan cotangent shapes do not match outputs");
  // A forward sweep that fails is reported before the shapes are looked at.
  expect_error(vjp(plan, tensor({kNaN, 0}, {2}), {}, carry_cotangent, transposed),
               "conditional predicate must be finite");
  // Checked before anything: the initial carry and the external values.
  expect_error(vjp(plan, tensor({1, 2, 3}, {3}), {}, carry_cotangent, right),
               "scan initial carry shape does not match body carry shape");
  const TensorScanExecutionPlan weighted = scan_plan(kBodies[0].next, 0, 2);
  expect_error(vjp(weighted, tensor({1, 2, 3}, {3}), {}, tensor({1, 2, 3}, {3}), right),
               "scan external capture \"w\" has an invalid shape");
  // Zero steps fail before the cotangents are looked at.
  const TensorScanExecutionPlan empty = scan_plan(kBodies[0].next, 4, 4);
  expect_error(vjp(empty, tensor({1, 2, 3}, {3}), inputs({{"w", tensor({1, 2, 3}, {3})}}), tensor({1}, {}),
                   tensor({1}, {})),
               "scan requires at least one output");
}

// ---- float32 loops ------------------------------------------------------------------------

TEST(LoopDerivatives, Float32LoopsGiveFloat32NodesEqualToTheFloat64ResultRoundedOnce) {
  const BodyFn& body_fn = kBodies[1].next;  // tanh(c * w + 0.5) - c * 0.5
  const std::size_t n = 12;
  const TensorForiExecutionPlan fori = fori_plan(body_fn, 0, n, F32);
  const TensorScanExecutionPlan scan = scan_plan(body_fn, 0, n, F32);
  Graph graph = graph_at(fori.external_captures, F32, true);
  std::vector<NodeId> outputs = fori_vjp_group(graph, fori);
  const std::vector<NodeId> scan_members =
      scan_vjp_group(graph, scan, graph.add("V", output_cotangent(n), {n, 3}, F32));
  outputs.insert(outputs.end(), scan_members.begin(), scan_members.end());
  outputs.push_back(fori_jvp_node(graph, fori));
  for (const NodeId id : outputs) EXPECT_EQ(graph.g.nodes()[id].dtype, F32);
  const std::vector<DynamicTensor> got = expect_value(graph.run(outputs));

  // The runs themselves: the carry cotangent and tangent in the body's float32, the
  // capture gradient summed in float64.
  const TensorInputs& v = graph.values;
  const ForiVjpResult fori_run =
      expect_value(value_and_vjp(fori, v.at("c"), inputs({{"w", v.at("w")}}), v.at("u")));
  const TensorScanVjpEvaluation scan_run =
      expect_value(vjp(scan, v.at("c"), inputs({{"w", v.at("w")}}), v.at("u"), v.at("V")));
  const auto [carry, tangent] =
      expect_value(jvp(fori, v.at("c"), v.at("dc"), inputs({{"w", v.at("w")}}), inputs({{"w", v.at("dw")}})));
  EXPECT_EQ(fori_run.gradients.external_gradients.at("w").dtype, F64);
  EXPECT_EQ(scan_run.external_gradients.at("w").dtype, F64);
  const DynamicTensor* want[] = {&fori_run.gradients.carry_cotangent,
                                 &fori_run.gradients.external_gradients.at("w"), &scan_run.carry_cotangent,
                                 &scan_run.external_gradients.at("w"), &tangent};
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t m = 0; m < got.size(); ++m) {
    SCOPED_TRACE(m);
    // expect_tensor rounds the float64 values once to float32 and compares bits.
    expect_tensor(got[m], F32, {3}, elements(*want[m]));
  }
  // Rounding the float64 sum once is not rounding each step: the gradient keeps bits a
  // float32 sum would lose.
  const std::vector<double> wide = elements(fori_run.gradients.external_gradients.at("w"));
  bool any_beyond_float32 = false;
  for (const double x : wide) any_beyond_float32 |= static_cast<double>(static_cast<float>(x)) != x;
  EXPECT_TRUE(any_beyond_float32);
}

}  // namespace loop_derivatives_test_local
}  // namespace morvex
