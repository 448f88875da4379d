// Region nodes in forward mode: tangents of programs with conditionals, counted loops, scans
// and while loops against float64 directional differences (values bit for bit equal to the
// plain program), second-order tangents through scans and while loops, the structure the
// rules build (generated names, node kinds and shapes), their failures, and the kinds still
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "region_sources.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/regions/region_jvp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace jvp_regions_test_local {

using namespace region_test;
using namespace autodiff;

// ---- a table of programs ------------------------------------------------------------------

using Nodes = std::map<std::string, NodeId>;

// One float64 input of a program: its name, its shape, the point and the direction. `point` and
// `with_direction` read `at` and `direction` element by element, so both need as many elements as
// the shape holds; a scalar shape {} holds one.
struct ProgramInput {
  std::string name;
  Shape shape;
  std::vector<double> at;         // the point
  std::vector<double> direction;  // the tangent
};

// A table entry: the label is shown by SCOPED_TRACE and used for lookup, and `build` receives the
// graph and the already created input nodes keyed by name and returns the one output. Tests look
// programs up both by label and by index (kPrograms[0], kPrograms[3]), so reordering or renaming
// entries changes what those tests check.
struct Program {
  const char* label;
  std::vector<ProgramInput> inputs;
  std::function<NodeId(TensorIr&, const Nodes&)> build;
};

const ProgramInput kX{"x", {3}, {0.3, -0.2, 0.5}, {0.4, 0.1, -0.3}};
const ProgramInput kW{"w", {3}, {0.9, 1.02, -0.7}, {-0.2, 0.5, 0.3}};
// A scalar input has shape {} and a single element at the point and in the direction.
ProgramInput scalar(std::string name, double at, double direction) {
  return {std::move(name), {}, {at}, {direction}};
}

NodeId k(TensorIr& g, double x) { return g.scalar_constant(x); }
// The float64 input `name`, made on first use.
NodeId f64(TensorIr& g, const std::string& name, Shape shape = {3}) {
  // Looks the name up before creating it, so repeated calls in one body return the same node; on a
  // later call the shape argument is ignored. Because `build` creates the table's inputs first, a
  // body's calls on those names reuse them.
  const auto found = g.input_nodes().find(name);
  return found != g.input_nodes().end() ? found->second : input(g, name, std::move(shape), F64);
}

// Branches tanh(a * b) and a - b * 0.5 over a, b [3].
std::shared_ptr<const TensorCondExecutionPlan> two_branches() {
  // Both branches read the captures a and b, so one capture list serves either branch.
  return shared(TensorCondExecutionPlan::make(
      body([](TensorIr& g) { return *g.tanh(*g.mul(f64(g, "a"), f64(g, "b"))); }),
      body([](TensorIr& g) { return *g.sub(f64(g, "a"), *g.mul(f64(g, "b"), k(g, 0.5))); })));
}

// Binds capture a to x and b to w; the predicate is the input p, whose own direction is listed in
// the table but is not part of any capture.
NodeId cond_program(TensorIr& g, const Nodes& n) {
  return *regions::cond_with_captures(g, n.at("p"), *two_branches(), {{"a", n.at("x")}, {"b", n.at("w")}});
}

// Next carry tanh(c * w + 0.5) - c * 0.5 + i * 0.01 over c, w [3] and the index i.
NodeId next_carry(TensorIr& g) {
  // The carry c and capture w are [3]; the index i is a scalar, so the last term adds i * 0.01 to
  // every element.
  const NodeId c = f64(g, "c");
  const NodeId tanh = *g.tanh(*g.add(*g.mul(c, f64(g, "w")), k(g, 0.5)));
  return *g.add(*g.sub(tanh, *g.mul(c, k(g, 0.5))), *g.mul(f64(g, "i", {}), k(g, 0.01)));
}

// A counted loop from 0 to `upper` whose body carries c and reads the index under the name i; w is
// left to be bound as a capture by the caller.
TensorForiExecutionPlan fori_plan(std::size_t upper) {
  return expect_value(TensorForiExecutionPlan::make(0, upper, body(next_carry), "c", "i"));
}

// The next carry above, and sin(c) * w as the step output.
TensorScanExecutionPlan scan_plan(std::size_t upper) {
  // The body returns the next carry first and the step output second; the scan takes that order as
  // carry, then per-step output.
  return expect_value(TensorScanExecutionPlan::make(0, upper, body_many([](TensorIr& g) {
                                                      const NodeId next = next_carry(g);
                                                      const NodeId out =
                                                          *g.mul(*g.sin(f64(g, "c")), f64(g, "w"));
                                                      return std::vector<NodeId>{next, out};
                                                    }),
                                                    "c", "i"));
}

// c * w + 0.25 while sum(c) < limit: the trip count depends on the carry and a capture.
TensorWhileExecutionPlan while_plan() {
  // The predicate body comes first and the step body second, with c as the carry; the predicate
  // reads the capture limit, so the trip count depends on both the carry and that capture.
  return expect_value(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(*g.sum(f64(g, "c")), f64(g, "limit", {}), TensorComparison::Less);
      }),
      body([](TensorIr& g) { return *g.add(*g.mul(f64(g, "c"), f64(g, "w")), k(g, 0.25)); }), "c"));
}

NodeId scan_program(TensorIr& g, const Nodes& n) {
  // The stacked outputs of 6 steps are [6, 3]; summing over axis 0 gives [3], which matches the
  // final carry [3] for the add.
  const auto [carry, outputs] = *regions::scan(g, n.at("x"), scan_plan(6), {{"w", n.at("w")}});
  return *g.add(*g.sum_axis(outputs, 0), carry);
}

NodeId while_program(TensorIr& g, const Nodes& n) {
  return *regions::while_loop(g, n.at("x"), while_plan(), {{"w", n.at("w")}, {"limit", n.at("limit")}});
}

// At kGrowing, kGrowth and limit 4 the carry sums run 1.0, 1.96, 3.119, 4.5243, so the loop stops
// after three steps. Those sums lie far from 4 compared with a shift of h = 1e-4 along the
// directions, so the trip count stays fixed at every point the differences sample.
const ProgramInput kLimit = scalar("limit", 4.0, 0.7);
const ProgramInput kGrowing{"x", {3}, {0.3, 0.2, 0.5}, {0.4, 0.1, -0.3}};
const ProgramInput kGrowth{"w", {3}, {1.3, 1.1, 1.2}, {-0.2, 0.5, 0.3}};

// Order matters: index 0 is the true-branch cond and index 3 is the fori program, both used
// directly by later tests.
const Program kPrograms[] = {
    {"cond, true branch", {scalar("p", 1.0, 0.5), kX, kW}, cond_program},
    {"cond, false branch", {scalar("p", -1.0, 0.5), kX, kW}, cond_program},
    {"cond with a bool capture and a computed predicate",
     {kX, kW},
     [](TensorIr& g, const Nodes& n) {
       // The first branch selects a * a where the bool capture m holds and a elsewhere; the second
       // computes exp(a) and keeps m among its inputs through retain_inputs, although its result
       // does not read m.
       const auto plan =
           shared(TensorCondExecutionPlan::make(body([](TensorIr& b) {
                                                  const NodeId m = input(b, "m", {3}, Bool);
                                                  const NodeId a = f64(b, "a");
                                                  return *b.where_select(m, *b.mul(a, a), a);
                                                }),
                                                body([](TensorIr& b) {
                                                  input(b, "m", {3}, Bool);
                                                  const std::string retained[] = {"m"};
                                                  return *retain_inputs(b, retained, *b.exp(f64(b, "a")));
                                                })));
       // The mask x > 0 is (true, false, true) at kX, and no x element is close enough to zero for
       // a shift of 1e-6 to flip it. The predicate sum(w) is 1.22 and moves by only 0.6 * h.
       const NodeId mask = *g.compare(n.at("x"), k(g, 0.0), TensorComparison::Greater);
       const NodeId predicate = *g.sum(n.at("w"));
       return *regions::cond_with_captures(g, predicate, *plan,
                                           {{"m", mask}, {"a", *g.mul(n.at("x"), n.at("w"))}});
     }},
    {"fori",
     {kX, kW},
     [](TensorIr& g, const Nodes& n) {
       // Seven steps of the fori body, with the carry starting from x.
       return *regions::fori(g, n.at("x"), fori_plan(7), {{"w", n.at("w")}});
     }},
    {"fori of a cond",
     {scalar("p", -1.0, 0.5), kX, kW},
     [](TensorIr& g, const Nodes& n) {
       // The cond's result is the fori's starting carry, and the loop's result is then multiplied
       // by x, so x reaches the output both through the cond capture and directly.
       return *g.mul(*regions::fori(g, cond_program(g, n), fori_plan(4), {{"w", n.at("w")}}), n.at("x"));
     }},
    {"scan carry and outputs", {kX, kW}, scan_program},
    {"scan outputs only",
     {kX, kW},
     [](TensorIr& g, const Nodes& n) {
       // Takes only the stacked step outputs, [5, 3]; the final carry is not used.
       return regions::scan(g, n.at("x"), scan_plan(5), {{"w", n.at("w")}})->second;
     }},
    {"while, the limit decides", {kGrowing, kGrowth, kLimit}, while_program},
    {"while over a scan",
     {kGrowing, kGrowth, kLimit},
     [](TensorIr& g, const Nodes& n) {
       // A two-step scan's carry, scaled by 0.1, then squared and added to x; with kGrowing all
       // positive, this gives the while loop a start close to x.
       const NodeId start =
           *g.mul(regions::scan(g, n.at("x"), scan_plan(2), {{"w", n.at("w")}})->first, k(g, 0.1));
       const NodeId positive = *g.add(*g.mul(start, start), n.at("x"));
       return *regions::while_loop(g, positive, while_plan(), {{"w", n.at("w")}, {"limit", n.at("limit")}});
     }},
};

// The built source program: its graph and the id of its one output node.
struct Built {
  TensorIr graph;
  NodeId output;
};

// Creates every input before calling `build`, in table order, so input node ids come before
// anything the program adds.
Built build(const Program& program) {
  Built b;
  Nodes nodes;
  for (const ProgramInput& in : program.inputs) nodes[in.name] = f64(b.graph, in.name, in.shape);
  b.output = program.build(b.graph, nodes);
  return b;
}

// The program's inputs at `at + h * direction`.
TensorInputs point(const Program& program, double h = 0.0) {
  TensorInputs values;
  for (const ProgramInput& in : program.inputs) {
    std::vector<double> xs = in.at;
    for (std::size_t j = 0; j < xs.size(); ++j) xs[j] += h * in.direction[j];
    values.insert_or_assign(in.name, value(in.shape, xs));
  }
  return values;
}

std::vector<double> run(const TensorIr& graph, std::vector<NodeId> outputs, const TensorInputs& at,
                        std::size_t which = 0) {
  // Compiles only the listed outputs and evaluates them together. The result returned is the one
  // at index `which`. On an evaluation error it records a test failure and returns an empty
  // vector, so the size checks that follow also fail rather than reading garbage.
  const CompiledPlan compiled = expect_value(compile_plan(graph, outputs, false));
  const auto results = evaluate_many(compiled.plan, at);
  EXPECT_TRUE(results.has_value()) << results.error();
  return results ? ref::read_elements(results->at(which)) : std::vector<double>{};
}

// Every input x gets the tangent input "d" + x.
TangentInputs tangent_names(const Program& program, const std::string& prefix = "d") {
  // Maps each program input x to the tangent input named prefix + x, for example "dx" or, with
  // prefix "e", "ex".
  TangentInputs names;
  for (const ProgramInput& in : program.inputs) names.emplace(in.name, prefix + in.name);
  return names;
}

// The point, and the direction under the tangent names.
TensorInputs with_direction(const Program& program, TensorInputs at, const std::string& prefix = "d") {
  // insert_or_assign leaves other names alone, so calling this twice with prefixes "d" and "e"
  // gives one set of inputs holding the point and both copies of the direction.
  for (const ProgramInput& in : program.inputs)
    at.insert_or_assign(prefix + in.name, value(in.shape, in.direction));
  return at;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) {
    // The tolerance is relative when |want| > 1 and absolute otherwise: for want = 20 and
    // tolerance 1e-6 the allowed error is 2e-5; for want = 0.3 it is 1e-6.
    EXPECT_NEAR(got[j], want[j], tolerance * std::max(1.0, std::abs(want[j]))) << "element " << j;
  }
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j)
    EXPECT_TRUE(same_bits(got[j], want[j])) << got[j] << " " << want[j];
}

TEST(JvpRegions, TangentsMatchDirectionalDifferencesAndValuesThePlainProgram) {
  for (const Program& program : kPrograms) {
    SCOPED_TRACE(program.label);
    const Built source = build(program);
    // Differentiates the one output with every input given a tangent input, so all directions in
    // the table take part.
    const SymbolicJvpMany jvp = expect_value(
        symbolic_jvp_many_with_tangent_inputs(source.graph, {&source.output, 1}, tangent_names(program)));
    EXPECT_TRUE(test::graph_verified(jvp.graph));
    // The JVP graph reads the point under the input names and the direction under the "d" names,
    // both from this single set of inputs.
    const TensorInputs at = with_direction(program, point(program));
    // Index 0 is the value half of the pair; it must reproduce the plain program's output exactly,
    // not just approximately.
    expect_same_bits(run(jvp.graph, {jvp.values[0], jvp.tangents[0]}, at, 0),
                     run(source.graph, {source.output}, point(program)));

    // A central difference has error of order h^2, about 1e-12 here, and rounding error of about
    // 1e-16 / h, about 1e-10, both well inside the 1e-6 tolerance.
    const double h = 1e-6;
    const std::vector<double> plus = run(source.graph, {source.output}, point(program, h));
    const std::vector<double> minus = run(source.graph, {source.output}, point(program, -h));
    std::vector<double> difference(plus.size());
    for (std::size_t j = 0; j < plus.size(); ++j) difference[j] = (plus[j] - minus[j]) / (2 * h);
    expect_near_all(run(jvp.graph, {jvp.values[0], jvp.tangents[0]}, at, 1), difference, 1e-6);
  }
}

// The second tangent of a JVP along the same direction: D^2 f[u, u] against the second
// central difference of the plain program.
TEST(JvpRegions, TangentsOfScanAndWhileTangentsMatchSecondDifferences) {
  for (const char* label :
       {"scan carry and outputs", "scan outputs only", "while, the limit decides", "while over a scan"}) {
    SCOPED_TRACE(label);
    // Looks the program up by label, so these labels must match entries in kPrograms.
    const Program& program = *std::find_if(std::begin(kPrograms), std::end(kPrograms),
                                           [&](const Program& p) { return std::string(p.label) == label; });
    const Built source = build(program);
    // The first JVP uses the "d" tangent names; the second differentiates the first tangent with
    // the "e" names. Since both directions are the same vector, the second tangent is D^2 f[u, u].
    const SymbolicJvp first =
        expect_value(symbolic_jvp_with_tangent_inputs(source.graph, source.output, tangent_names(program)));
    const SymbolicJvpMany second = expect_value(
        symbolic_jvp_many_with_tangent_inputs(first.graph, {&first.tangent, 1}, tangent_names(program, "e")));
    EXPECT_TRUE(test::graph_verified(second.graph));
    // The point, the "d" direction and the "e" direction are all supplied; both directions carry
    // the same values.
    const TensorInputs at = with_direction(program, with_direction(program, point(program)), "e");
    // Its value is the first tangent, bit for bit.
    expect_same_bits(run(second.graph, {second.values[0], second.tangents[0]}, at, 0),
                     run(first.graph, {first.tangent}, with_direction(program, point(program))));

    // A larger step than the first-order test: truncation error of order h^2 is about 1e-8, and
    // rounding of about 1e-16 / h^2 is also about 1e-8, within the 1e-4 tolerance.
    const double h = 1e-4;
    const std::vector<double> plus = run(source.graph, {source.output}, point(program, h));
    const std::vector<double> mid = run(source.graph, {source.output}, point(program));
    const std::vector<double> minus = run(source.graph, {source.output}, point(program, -h));
    std::vector<double> difference(mid.size());
    // The second central difference (f(x + h u) - 2 f(x) + f(x - h u)) / h^2, element by element.
    for (std::size_t j = 0; j < mid.size(); ++j) difference[j] = (plus[j] - 2 * mid[j] + minus[j]) / (h * h);
    expect_near_all(run(second.graph, {second.values[0], second.tangents[0]}, at, 1), difference, 1e-4);
  }
}

TEST(JvpRegions, TheTangentOfAForiTangentIsRefused) {
  // Index 3 is the "fori" program: a fori over x with capture w.
  const Program& fori = kPrograms[3];
  const Built source = build(fori);
  const SymbolicJvp first =
      expect_value(symbolic_jvp_with_tangent_inputs(source.graph, source.output, tangent_names(fori)));
  // The first tangent is computed by a ForiJvp node, and differentiating through it is refused
  // with this message.
  expect_error(symbolic_jvp_with_tangent_inputs(first.graph, first.tangent, tangent_names(fori, "e")),
               "symbolic JVP through a Fori JVP result is not implemented");
  // The value alone reaches no ForiJvp node.
  EXPECT_TRUE(
      symbolic_jvp_with_tangent_inputs(first.graph, first.value, tangent_names(fori, "e")).has_value());
}

// ---- the structure the rules build ----------------------------------------------------------

std::vector<const RegionNode*> regions_of(const TensorIr& graph, RegionKindCode kind) {
  // Collects region nodes of one kind in node order; later tests rely on that order, for example
  // the value cond coming before the tangent cond.
  std::vector<const RegionNode*> found;
  for (const TensorNode& node : graph.nodes()) {
    if (const auto* region = std::get_if<ops::Region>(&node.op); region && region->node->code() == kind) {
      found.push_back(&*region->node);
    }
  }
  return found;
}

std::vector<std::string> capture_names_of(const CaptureShapes& captures) {
  std::vector<std::string> names;
  // Names in the captures' own iteration order.
  for (const auto& [name, shape] : captures) names.push_back(name);
  return names;
}

std::vector<std::string> names_of(const std::vector<CaptureBinding>& bindings) {
  std::vector<std::string> names;
  // Names in the bindings' stored order, which tests compare against an expected sorted list.
  for (const auto& [name, id] : bindings) names.push_back(name);
  return names;
}

TEST(JvpRegions, CondTangentNamesSkipBoolCapturesAndAvoidTakenNames) {
  // Captures a (f64), b (bool), c (f32), and the names the first generated ones would take.
  const auto region_over = [](std::vector<std::string> extra) {
    return TensorRegion::make(body([&](TensorIr& g) {
      NodeId out =
          *g.where_select(input(g, "b", {}, Bool), f64(g, "a", {}), *g.cast(input(g, "c", {}, F32), F64));
      for (const std::string& name : extra) out = *g.add(out, f64(g, name, {}));
      return out;
    }));
  };
  // Names are numbered in capture order and the bool b gets no name, while the f32 c does: a is
  // N_tangent_0, c is N_tangent_1.
  EXPECT_EQ(symbolic_cond_tangent_names("N", region_over({})),
            (TangentInputs{{"a", "N_tangent_0"}, {"c", "N_tangent_1"}}));
  // The capture N_tangent_0 comes first and takes number 0, but "N_tangent_0" is already a capture
  // name, so an underscore is appended; a and c move on to 1 and 2.
  EXPECT_EQ(symbolic_cond_tangent_names("N", region_over({"N_tangent_0"})),
            (TangentInputs{{"N_tangent_0", "N_tangent_0_"}, {"a", "N_tangent_1"}, {"c", "N_tangent_2"}}));
  // Now "N_tangent_0" and "N_tangent_0_" are both taken, so the first name gains a second
  // underscore, and the other three captures take numbers 1 to 3.
  EXPECT_EQ(symbolic_cond_tangent_names("N", region_over({"N_tangent_0", "N_tangent_0_"})),
            (TangentInputs{{"N_tangent_0", "N_tangent_0__"},
                           {"N_tangent_0_", "N_tangent_1"},
                           {"a", "N_tangent_2"},
                           {"c", "N_tangent_3"}}));
}

TEST(JvpRegions, ACondBecomesAValueCondAndATangentCondOnOnePredicate) {
  // Index 0 is the cond taking its true branch, with captures a from x and b from w.
  const Program& program = kPrograms[0];
  const Built source = build(program);
  const NodeId cond_id = source.output;
  const SymbolicJvp jvp =
      expect_value(symbolic_jvp_with_tangent_inputs(source.graph, source.output, {{"x", "dx"}}));
  const std::vector<const RegionNode*> conds = regions_of(jvp.graph, RegionKindCode::Cond);
  ASSERT_EQ(conds.size(), 2u);
  const auto& value = std::get<region::Cond>(conds[0]->kind);
  const auto& tangent = std::get<region::Cond>(conds[1]->kind);
  // Both conds read the same predicate node, so they always take the same branch.
  EXPECT_EQ(value.predicate, tangent.predicate);
  // The value cond is appended before the tangent cond.
  EXPECT_LT(jvp.value, jvp.tangent);
  // The tangent capture names are namespaced by the id of the source cond node.
  const std::string ns = format("__morvex_cond_jvp_{}", cond_id);
  const std::vector<std::string> want{ns + "_tangent_0", ns + "_tangent_1", "a", "b"};
  EXPECT_EQ(names_of(conds[0]->captures), want);
  EXPECT_EQ(names_of(conds[1]->captures), want);
  // Both bind a and b to the values of x and w, and the tangent names to their tangents:
  // dx for x, a zero for w.
  EXPECT_EQ(conds[0]->captures, conds[1]->captures);
}

TEST(JvpRegions, ACondOverBoolCapturesOnlyHasAZeroTangent) {
  TensorIr g;
  const NodeId x = f64(g, "x");
  // Both branches read only the bool capture m, so the cond has no float capture whose tangent
  // could flow through it.
  const auto plan = shared(TensorCondExecutionPlan::make(
      body([](TensorIr& b) { return *b.where_select(input(b, "m", {3}, Bool), k(b, 2.0), k(b, -1.0)); }),
      body([](TensorIr& b) { return *b.where_select(input(b, "m", {3}, Bool), k(b, 5.0), k(b, 3.0)); })));
  const NodeId out =
      *g.mul(*regions::cond_with_captures(g, *g.sum(x), *plan,
                                          {{"m", *g.compare(x, k(g, 0.0), TensorComparison::Greater)}}),
             x);
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(g, out, {{"x", "dx"}}));
  // At x = (1, -2, 3), the predicate sum(x) is 2 and the mask x > 0 is (true, false, true), so the
  // first branch gives (2, -1, 2); with dx all ones the product rule leaves exactly those values.
  const TensorInputs at = inputs({{"x", value({3}, {1, -2, 3})}, {"dx", value({3}, {1, 1, 1})}});
  // d(cond(x) * x) = cond(x) * dx: the branch values, as the cond's tangent is zero.
  EXPECT_EQ(run(jvp.graph, {jvp.tangent}, at), (std::vector<double>{2, -1, 2}));
}

TEST(JvpRegions, AForiBecomesAForiNodeAndAForiJvpNodeOverTheSharedPlan) {
  // Index 3 is the "fori" program with carry x and capture w.
  const Program& program = kPrograms[3];
  const Built source = build(program);
  const auto& source_plan =
      *std::get<region::Fori>(std::get<ops::Region>(source.graph.nodes()[source.output].op).node->kind)
           .loop_plan;
  const SymbolicJvp jvp =
      expect_value(symbolic_jvp_with_tangent_inputs(source.graph, source.output, tangent_names(program)));
  const auto fori = regions_of(jvp.graph, RegionKindCode::Fori);
  const auto fori_jvp = regions_of(jvp.graph, RegionKindCode::ForiJvp);
  ASSERT_EQ(fori.size(), 1u);
  ASSERT_EQ(fori_jvp.size(), 1u);
  // Both new nodes point at the source plan's own derivatives, so a derivative built lazily for
  // one is shared by the other.
  EXPECT_EQ(std::get<region::Fori>(fori[0]->kind).loop_plan->derivatives, source_plan.derivatives);
  EXPECT_EQ(std::get<region::ForiJvp>(fori_jvp[0]->kind).loop_plan->derivatives, source_plan.derivatives);
  // The ForiJvp node reads the same value captures as the plain fori; its tangent captures list
  // only w, because x enters as the carry and not as a capture.
  EXPECT_EQ(fori_jvp[0]->captures, fori[0]->captures);
  EXPECT_EQ(names_of(fori_jvp[0]->tangent_captures), std::vector<std::string>{"w"});
  // Nothing was differentiated at transform time.
  EXPECT_EQ(source_plan.derivatives->forward_jvp.peek(), nullptr);
}

TEST(JvpRegions, ForiPairsAreCheckedCarryFirstBeforeAnythingIsAppended) {
  const TensorForiExecutionPlan plan = fori_plan(3);
  TensorIr g;
  const NodeId x = f64(g, "x");
  // Only node 0 (x) has a pair, with x standing for both its value and its tangent.
  const ValueTangent pairs[] = {{x, x}};
  const std::vector<CaptureBinding> beyond{{"w", 4}};
  // Carry 7 and capture node 4 both lack pairs, but the carry is reported, showing it is checked
  // first; with carry 0 valid, the capture then fails.
  expect_error(symbolic_jvp_fori(g, plan, 7, beyond, pairs), "fori carry node 7 has no symbolic JVP pair");
  expect_error(symbolic_jvp_fori(g, plan, 0, beyond, pairs), "fori capture node 4 has no symbolic JVP pair");
  // Both failures leave the graph with only the input x, so nothing is appended before the checks
  // pass.
  EXPECT_EQ(g.node_count(), 1u);
}

TEST(JvpRegions, ScanTangentNamesLeaveTheIndexNumberUnused) {
  // Captures a, c (the carry), i (the index), w.
  const auto scan_over = [](const std::string& first) {
    return expect_value(TensorScanExecutionPlan::make(
        0, 5, body_many([&](TensorIr& g) {
          const NodeId c = f64(g, "c", {});
          const NodeId next = *g.add(*g.mul(c, f64(g, first, {})), f64(g, "i", {}));
          return std::vector<NodeId>{next, *g.mul(c, f64(g, "w", {}))};
        }),
        "c", "i"));
  };
  const auto [plan, names] = expect_value(symbolic_jvp_scan_plan(scan_over("a"), "N"));
  // Captures in order a, c, i, w take numbers 0 to 3. The index i has number 2 but no tangent
  // name, so w gets N_tangent_3.
  EXPECT_EQ(names, (TangentInputs{{"a", "N_tangent_0"}, {"c", "N_tangent_1"}, {"w", "N_tangent_3"}}));
  // The carry is renamed to the packed carry name, while the index keeps its name.
  EXPECT_EQ(plan.carry_name, "__morvex_scan_jvp_carry");
  EXPECT_EQ(plan.index_name, "i");
  // The external captures are the tangents of a and w plus their values. The carry c and index i
  // are not among them; c's tangent travels inside the packed carry.
  EXPECT_EQ(capture_names_of(plan.external_captures),
            (std::vector<std::string>{"N_tangent_0", "N_tangent_3", "a", "w"}));
  const auto [renamed_plan, renamed] = expect_value(symbolic_jvp_scan_plan(scan_over("N_tangent_0"), "N"));
  // When a capture is itself named N_tangent_0, its generated name gets an underscore appended, as
  // with conds.
  EXPECT_EQ(renamed.at("N_tangent_0"), "N_tangent_0_");
}

TEST(JvpRegions, ScanCarriesAndOutputsArePackedAndUnpacked) {
  // Carry [3], step output [4], 5 steps.
  const auto plan = expect_value(TensorScanExecutionPlan::make(
      0, 5, body_many([](TensorIr& g) {
        const NodeId c = f64(g, "c");
        const NodeId total = *g.reshape(*g.sum(c), {1});
        // The step output concatenates sum(c) reshaped to [1] with c [3], giving [4]; the carry
        // stays [3].
        return std::vector<NodeId>{*g.sin(c), *g.concat(std::vector<NodeId>{total, c}, 0)};
      }),
      "c", "i"));
  TensorIr g;
  const NodeId x = f64(g, "x");
  const auto [carry, outputs] = *regions::scan(g, x, plan, {});
  const NodeId out = *g.add(*g.sum(outputs), *g.sum(carry));
  const SymbolicJvp first = expect_value(symbolic_jvp_with_tangent_inputs(g, out, {{"x", "dx"}}));
  const auto scans = regions_of(first.graph, RegionKindCode::Scan);
  // Two Scan region nodes: one giving the packed carry and one giving the stacked packed outputs.
  ASSERT_EQ(scans.size(), 2u);
  std::vector<Shape> shapes;
  for (const TensorNode& node : first.graph.nodes()) {
    if (const auto* region = std::get_if<ops::Region>(&node.op);
        region && region->node->code() == RegionKindCode::Scan) {
      shapes.push_back(node.shape);
    }
  }
  // Value and tangent are packed along a new axis of 2: the carry [3] becomes [2, 3], and 5 step
  // outputs of [4] become [5, 2, 4].
  EXPECT_EQ(shapes, (std::vector<Shape>{{2, 3}, {5, 2, 4}}));
  EXPECT_EQ(std::get<region::Scan>(scans[0]->kind).scan_plan->carry_name, "__morvex_scan_jvp_carry");
  // The pairs of the carry and of the stacked outputs have the source shapes.
  const NodeId results[] = {carry, outputs};
  const SymbolicJvpMany pairs =
      expect_value(symbolic_jvp_many_with_tangent_inputs(g, results, {{"x", "dx"}}));
  const auto shape = [&](NodeId id) { return pairs.graph.nodes()[id].shape; };
  // Unpacking restores the source shapes: each value and tangent of the carry is [3], and each of
  // the stacked outputs is [5, 4].
  EXPECT_EQ((std::vector<Shape>{shape(pairs.values[0]), shape(pairs.tangents[0]), shape(pairs.values[1]),
                                shape(pairs.tangents[1])}),
            (std::vector<Shape>{{3}, {3}, {5, 4}, {5, 4}}));
  EXPECT_EQ(regions_of(pairs.graph, RegionKindCode::Scan).size(), 2u);

  // Again: the packed carry input maps to the primal half of a new packed input of the same
  // name; the carry grows to [2, 2, 3].
  const SymbolicJvp second =
      expect_value(symbolic_jvp_with_tangent_inputs(first.graph, first.tangent, {{"x", "ex"}}));
  // The first JVP's scans are differentiated again, so each packed shape gains another leading 2.
  std::vector<Shape> second_shapes;
  for (const TensorNode& node : second.graph.nodes()) {
    if (const auto* region = std::get_if<ops::Region>(&node.op);
        region && region->node->code() == RegionKindCode::Scan) {
      second_shapes.push_back(node.shape);
      const TensorScanExecutionPlan& inner = *std::get<region::Scan>(region->node->kind).scan_plan;
      EXPECT_EQ(inner.carry_name, "__morvex_scan_jvp_carry");
      // The body's packed carry capture keeps its name and now has the doubly packed shape.
      EXPECT_EQ(inner.body.captures.at("__morvex_scan_jvp_carry"), (Shape{2, 2, 3}));
    }
  }
  // The one first-order group becomes one second-order group.
  EXPECT_EQ(second_shapes, (std::vector<Shape>{{2, 2, 3}, {5, 2, 2, 4}}));
}

TEST(JvpRegions, WhileTangentNamesTheCarryAndAPredicateOnlyCaptureIsBoundToItsValue) {
  // Captures a, b, the carry c, and limit, which only the predicate reads.
  const auto plan = expect_value(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(f64(g, "c", {}), f64(g, "limit", {}), TensorComparison::Less);
      }),
      body([](TensorIr& g) { return *g.add(*g.mul(f64(g, "c", {}), f64(g, "a", {})), f64(g, "b", {})); }),
      "c"));
  const auto [jvp_plan, names] = expect_value(symbolic_jvp_while_plan(plan, "N"));
  // The carry c gets a number and a name, N_tangent_2, and so does limit, although only the
  // predicate reads limit.
  EXPECT_EQ(names,
            (TangentInputs{
                {"a", "N_tangent_0"}, {"b", "N_tangent_1"}, {"c", "N_tangent_2"}, {"limit", "N_tangent_3"}}));
  // The packed carry is named from the namespace, unlike a scan's fixed carry name.
  EXPECT_EQ(jvp_plan.carry_name, "N_carry");
  // The predicate reads only the packed carry and the value of limit, so limit's tangent never
  // reaches it.
  EXPECT_EQ(capture_names_of(jvp_plan.predicate.captures), (std::vector<std::string>{"N_carry", "limit"}));
  // Tangents are captured only for a and b; limit appears only as a value, since it shapes the
  // trip count and not the carry.
  EXPECT_EQ(capture_names_of(jvp_plan.external_captures),
            (std::vector<std::string>{"N_tangent_0", "N_tangent_1", "a", "b", "limit"}));

  TensorIr g;
  const NodeId c = f64(g, "c0", {});
  const NodeId a = f64(g, "a0", {});
  const NodeId b = f64(g, "b0", {});
  const NodeId limit = f64(g, "limit0", {});
  // The while loop starts from c0 and binds the scalar captures a, b and limit to a0, b0 and
  // limit0.
  const NodeId loop = *regions::while_loop(g, c, plan, {{"a", a}, {"b", b}, {"limit", limit}});
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(
      g, loop, {{"a0", "da"}, {"b0", "db"}, {"c0", "dc"}, {"limit0", "dlimit"}}));
  const auto whiles = regions_of(jvp.graph, RegionKindCode::While);
  ASSERT_EQ(whiles.size(), 1u);
  // The namespace comes from the id of the source while node.
  const std::string ns = format("__morvex_while_jvp_{}", loop);
  EXPECT_EQ(names_of(whiles[0]->captures),
            (std::vector<std::string>{ns + "_tangent_0", ns + "_tangent_1", "a", "b", "limit"}));
  // limit is bound to its value, the tangent inputs to the tangents of a and b.
  EXPECT_EQ(whiles[0]->captures.back().second, jvp.graph.input_nodes().at("limit0"));
  // The first capture is ns + "_tangent_0", the tangent of a, bound to the tangent input da.
  EXPECT_EQ(whiles[0]->captures[0].second, jvp.graph.input_nodes().at("da"));
  // c0 = 1, a = 2, b = 1: 1 -> 3 -> 7 -> 15 (three steps below 10); dc = 1, da = db = 0,
  // dlimit = 1 changes nothing: the tangent is a^3 = 8.
  const TensorInputs at = inputs({{"c0", value({}, {1})},
                                  {"a0", value({}, {2})},
                                  {"b0", value({}, {1})},
                                  {"limit0", value({}, {10})},
                                  {"dc", value({}, {1})},
                                  {"da", value({}, {0})},
                                  {"db", value({}, {0})},
                                  {"dlimit", value({}, {1})}});
  EXPECT_EQ(run(jvp.graph, {jvp.value, jvp.tangent}, at, 0), std::vector<double>{15});
  EXPECT_EQ(run(jvp.graph, {jvp.value, jvp.tangent}, at, 1), std::vector<double>{8});
}

TEST(JvpRegions, CaptureBindingReportsEachFailureWithItsKindsMessage) {
  TensorIr g;
  const NodeId x = f64(g, "x");
  const ValueTangent pairs[] = {{x, x}};
  // Two names have tangent names: a as T and q as U. Only node x has a pair.
  const TangentInputs names{{"a", "T"}, {"q", "U"}};
  struct Case {
    std::vector<std::string> capture_names;
    std::vector<CaptureBinding> captures;
    std::string cond, scan, loop;
  };
  // One case per failure: an unknown capture name; a bound node with no pair; a tangent name whose
  // capture q has no binding; and a tangent name whose capture's node has no pair.
  const Case cases[] = {
      {{"zz"},
       {},
       "symbolic JVP region has unknown capture \"zz\"",
       "symbolic Scan JVP has unknown capture \"zz\"",
       "symbolic While JVP has unknown capture \"zz\""},
      {{"a"},
       {{"a", 9}},
       "conditional capture node 9 has no symbolic JVP value",
       "scan capture node 9 has no symbolic JVP value",
       "while capture node 9 has no symbolic JVP value"},
      {{"U"},
       {{"a", 0}},
       "symbolic JVP tangent capture \"q\" has no parent binding",
       "symbolic Scan JVP tangent capture \"q\" has no parent binding",
       "symbolic While JVP tangent capture \"q\" has no parent binding"},
      {{"T"},
       {{"a", 9}},
       "conditional capture node 9 has no symbolic JVP tangent",
       "scan capture node 9 has no symbolic JVP tangent",
       "while capture node 9 has no symbolic JVP tangent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cond);
    // The same inputs are tried against the cond, scan and while message tables; only the wording
    // differs.
    expect_error(symbolic_jvp_captures(c.capture_names, c.captures, pairs, names, kCondCaptureMessages),
                 c.cond);
    expect_error(symbolic_jvp_captures(c.capture_names, c.captures, pairs, names, kScanCaptureMessages),
                 c.scan);
    expect_error(symbolic_jvp_captures(c.capture_names, c.captures, pairs, names, kWhileCaptureMessages),
                 c.loop);
  }
  const std::vector<CaptureBinding> bound =
      expect_value(symbolic_jvp_captures({"T", "a"}, {{"a", 0}}, pairs, names, kCondCaptureMessages));
  // With a bound to x and the pair (x, x), both a and its tangent name T resolve to x.
  EXPECT_EQ(bound, (std::vector<CaptureBinding>{{"T", x}, {"a", x}}));
}

// ---- the kinds still refused ------------------------------------------------------------------

TEST(JvpRegions, ReachableLoopDerivativeNodesAreRefused) {
  struct Case {
    // A pointer to a member of RegionSource, so each case picks which of its nodes to
    // differentiate.
    NodeId RegionSource::*node;
    std::string message;
  };
  const Case cases[] = {
      {&RegionSource::fori_jvp, "symbolic JVP through a Fori JVP result is not implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    RegionSource s = region_source();
    // Directly, and through a node that only blocks its tangent.
    expect_error(symbolic_jvp(s.graph, s.*(k.node), "c"), k.message);
    const NodeId blocked = *s.graph.stop_gradient(s.*(k.node));
    expect_error(symbolic_jvp(s.graph, blocked, "c"), k.message);
  }
}

// Nodes reading only the input c, so that no other region is reached before them.
TEST(JvpRegions, DerivativeLoopNodesAreRefusedWhenReached) {
  struct Case {
    RegionKind kind;
    std::string message;
  };
  const Case cases[] = {
      {region::ForiVjpJvp{.group = 2}, "symbolic JVP through a Fori VJP JVP result is not implemented"},
      {region::ScanVjpJvp{.group = 2}, "symbolic JVP through a Scan VJP JVP result is not implemented"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TensorIr source;
    const NodeId c = input(source, "c", {}, F64);
    // A bare region node with no captures. It does not read c, so reaching it comes only from
    // asking for its JVP.
    const NodeId node = source.push_node(region_op(RegionNode{k.kind, {}, {}}), {}, F64, false);
    expect_error(symbolic_jvp(source, node, "c"), k.message);
    // The same graph still differentiates when the region node is not reached from the output.
    EXPECT_TRUE(symbolic_jvp(source, *source.mul(c, c), "c").has_value());
  }
}

TEST(JvpRegions, RegionsNoOutputReachesAreNotEmitted) {
  RegionSource s = region_source();
  // The product reads only c and w, so none of the source's region nodes is reachable from it.
  const NodeId f = *s.graph.mul(s.c, s.w);
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(s.graph, f, {{"w", "dw"}}));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  for (const TensorNode& node : jvp.graph.nodes()) {
    EXPECT_FALSE(std::holds_alternative<ops::Region>(node.op)) << debug_string(node);
  }
  // Only w has a tangent, so d(c * w) = c * dw = 3 * 2 = 6.
  const auto tangent = run(jvp.graph, {jvp.tangent},
                           inputs({{"c", value({}, {3})}, {"w", value({}, {5})}, {"dw", value({}, {2})}}));
  EXPECT_EQ(tangent, std::vector<double>{6});
}

}  // namespace jvp_regions_test_local
}  // namespace morvex
