// Batched derivative programs of loops: per-example gradients, tangents and
// Hessian-vector products of losses through counted loops, scans and a conditional inside
// a counted loop, batched over examples with every pattern of mapped and shared inputs,
// against the unbatched derivative program run on each example; and the graphs the rules
// of the derivative loop kinds append: one new group per callee group, its members and
// their order, the broadcasts and transposes of the operands, the rebuilt
// forward-over-reverse plans and what their copies share.
#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "region_batching_fixtures.hpp"
#include "region_checks.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex {
namespace batched_loop_derivatives_test_local {

using namespace region_batching_test;
using batching::BatchedValue;

constexpr std::size_t kBatch = 4;

// ---- programs --------------------------------------------------------------------------

// sum(x * x).
Result<NodeId> square_sum(TensorIr& g, NodeId x) { return g.sum(MORVEX_TRY(g.mul(x, x))); }

struct InputSpec {
  std::string name;
  Shape shape;
};

// A loss and the loop results whose tangents the tangent program gives.
struct Built {
  NodeId loss;
  std::vector<NodeId> results;
};

struct Source {
  std::string label;
  std::vector<InputSpec> inputs;
  std::function<Result<Built>(TensorIr&, const Names&)> build;
};

std::vector<Source> sources() {
  using V = const Names&;
  return {
      {"fori with an element-wise body",
       {{"x", {3}}, {"w", {3}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const NodeId c = MORVEX_TRY(fori(g, 1, 6, in.at("x"), {{"w", in.at("w")}}, tanh_step));
         return Built{MORVEX_TRY(square_sum(g, c)), {c}};
       }},
      {"fori over a matrix carry, a matrix product and a scalar capture",
       {{"x", {2, 3}}, {"m", {3, 3}}, {"s", {}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const NodeId c = MORVEX_TRY(
             fori(g, 0, 3, in.at("x"), {{"m", in.at("m")}, {"s", in.at("s")}}, [](TensorIr& b, V n) -> Result<NodeId> {
               const NodeId t = MORVEX_TRY(b.tanh(MORVEX_TRY(b.matmul(n.at("c"), n.at("m")))));
               return b.add(MORVEX_TRY(b.mul(t, n.at("s"))), MORVEX_TRY(b.mul(n.at("c"), b.scalar_constant(0.5))));
             }));
         return Built{MORVEX_TRY(square_sum(g, c)), {c}};
       }},
      {"fori whose body subtracts the mean of its carry and the row sums of a matrix capture",
       {{"x", {4}}, {"w", {4, 4}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const NodeId c = MORVEX_TRY(
             fori(g, 0, 5, in.at("x"), {{"w", in.at("w")}}, [](TensorIr& b, V n) -> Result<NodeId> {
               const NodeId rows = MORVEX_TRY(b.sum_axis(MORVEX_TRY(b.mul(n.at("w"), n.at("c"))), 1));
               const NodeId centred = MORVEX_TRY(b.sub(n.at("c"), MORVEX_TRY(b.mean(n.at("c")))));
               return b.add(MORVEX_TRY(b.tanh(rows)), MORVEX_TRY(b.mul(centred, b.scalar_constant(0.5))));
             }));
         return Built{MORVEX_TRY(square_sum(g, c)), {c}};
       }},
      {"scan of a carry and a per-step output",
       {{"x", {3}}, {"w", {3}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const auto [carry, outputs] =
             MORVEX_TRY(scan(g, 0, 4, in.at("x"), {{"w", in.at("w")}},
                             [](TensorIr& b, V n) -> Result<std::pair<NodeId, NodeId>> {
                               return std::pair{MORVEX_TRY(tanh_step(b, n)),
                                                MORVEX_TRY(b.mul(MORVEX_TRY(b.tanh(n.at("c"))), n.at("w")))};
                             }));
         const NodeId stacked = MORVEX_TRY(g.mul(MORVEX_TRY(g.sum(MORVEX_TRY(g.mul(outputs, outputs)))),
                                                 g.scalar_constant(0.5)));
         return Built{MORVEX_TRY(g.add(MORVEX_TRY(square_sum(g, carry)), stacked)), {carry, outputs}};
       }},
      {"scan whose per-step output reads a scalar capture",
       {{"x", {2}}, {"w", {2}}, {"s", {}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const auto [carry, outputs] =
             MORVEX_TRY(scan(g, 1, 4, in.at("x"), {{"w", in.at("w")}, {"s", in.at("s")}},
                             [](TensorIr& b, V n) -> Result<std::pair<NodeId, NodeId>> {
                               return std::pair{MORVEX_TRY(tanh_step(b, n)),
                                                MORVEX_TRY(b.mul(MORVEX_TRY(b.sin(n.at("c"))), n.at("s")))};
                             }));
         return Built{MORVEX_TRY(g.add(MORVEX_TRY(square_sum(g, carry)), MORVEX_TRY(square_sum(g, outputs)))),
                      {carry, outputs}};
       }},
      {"cond in a fori body",
       {{"x", {3}}, {"w", {3}}, {"s", {}}},
       [](TensorIr& g, V in) -> Result<Built> {
         const NodeId c = MORVEX_TRY(
             fori(g, 0, 4, in.at("x"), {{"w", in.at("w")}, {"s", in.at("s")}}, [](TensorIr& b, V n) -> Result<NodeId> {
               const NodeId p = MORVEX_TRY(b.compare(n.at("s"), MORVEX_TRY(affine(b, n.at("i"), 0.5, -1.0)),
                                                     TensorComparison::Greater));
               return cond(
                   b, p, {{"c", n.at("c")}, {"w", n.at("w")}},
                   [](TensorIr& t, V m) -> Result<NodeId> { return t.tanh(MORVEX_TRY(t.mul(m.at("c"), m.at("w")))); },
                   [](TensorIr& f, V m) -> Result<NodeId> {
                     return f.add(m.at("c"), MORVEX_TRY(f.mul(MORVEX_TRY(f.sin(m.at("w"))), m.at("c"))));
                   });
             }));
         return Built{MORVEX_TRY(square_sum(g, c)), {c}};
       }},
  };
}

// ---- derivative programs ---------------------------------------------------------------

// A derivative program: its graph, outputs, inputs (with their shapes) and the region kinds
// it must hold for the comparison to test what it claims.
struct Program {
  std::string label;
  TensorIr graph;
  std::vector<NodeId> outputs;
  std::vector<InputSpec> inputs;
  std::vector<RegionKindCode> kinds;
};

std::size_t count_kind(const NodeList& nodes, RegionKindCode code) {
  std::size_t n = 0;
  for (const TensorNode& node : nodes) {
    if (const auto* region = std::get_if<ops::Region>(&node.op); region && region->node->code() == code) ++n;
  }
  return n;
}

bool is_scan(const Source& s) { return s.label.starts_with("scan"); }

// The inputs of a source and their tangent inputs ("t" + name).
std::vector<InputSpec> with_tangents(const std::vector<InputSpec>& inputs) {
  std::vector<InputSpec> out = inputs;
  for (const InputSpec& spec : inputs) out.push_back({"t" + spec.name, spec.shape});
  return out;
}

autodiff::TangentInputs tangent_names(const std::vector<InputSpec>& inputs) {
  autodiff::TangentInputs names;
  for (const InputSpec& spec : inputs) names.emplace(spec.name, "t" + spec.name);
  return names;
}

// The gradient program of the source's loss (seeded with one), the tangent program of its
// loop results, and the Hessian-vector product program (the tangent program of the
// gradient program).
std::vector<Program> programs(const Source& s, TensorDType dtype) {
  TensorIr g;
  Names in;
  for (const InputSpec& spec : s.inputs) in[spec.name] = *g.input_typed(spec.name, spec.shape, dtype);
  const Built built = expect_value(s.build(g, in));

  const autodiff::VjpRequest requests[] = {{built.loss, autodiff::SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(g, requests));
  std::vector<NodeId> gradients;
  for (const InputSpec& spec : s.inputs) gradients.push_back(vjp.gradients.at(spec.name));

  autodiff::SymbolicJvpMany jvp =
      expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(g, built.results, tangent_names(s.inputs)));
  autodiff::SymbolicJvpMany hvp =
      expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients, tangent_names(s.inputs)));

  const bool scan = is_scan(s);
  std::vector<Program> out;
  out.push_back({"gradients", std::move(vjp.graph), gradients, s.inputs,
                 {scan ? RegionKindCode::ScanVjp : RegionKindCode::ForiVjp}});
  out.push_back({"tangents", std::move(jvp.graph), jvp.tangents, with_tangents(s.inputs),
                 scan ? std::vector<RegionKindCode>{} : std::vector{RegionKindCode::ForiJvp}});
  out.push_back({"Hessian-vector products", std::move(hvp.graph), hvp.tangents, with_tangents(s.inputs),
                 {scan ? RegionKindCode::ScanVjpJvp : RegionKindCode::ForiVjpJvp}});
  return out;
}

// Every pattern of mapped and shared inputs of `p`: the batched program, evaluated on the
// stacked inputs, holds for each example the bits `p` gives on that example's inputs. The
// batched loop bodies are differentiated after batching, and still every value keeps its
// bits: batched element-wise operations are the same operations per element, a row of a
// batched sum or mean accumulates in the unbatched order, and a shared matrix times a
// stack is the per-example products.
void check_program(const Program& p, TensorDType dtype, std::uint64_t seed) {
  SCOPED_TRACE(p.label);
  for (const RegionKindCode kind : p.kinds) ASSERT_GT(count_kind(p.graph.nodes(), kind), 0u) << kind_name(kind);
  Values values(seed);
  for_each_mapped_pattern(p.inputs.size(), [&](const std::vector<bool>& mapped) {
    TensorIr target;
    std::vector<MemberInput> specs;
    for (std::size_t i = 0; i < p.inputs.size(); ++i) {
      const InputSpec& spec = p.inputs[i];
      specs.push_back({spec.name, spec.shape, dtype, mapped[i], [&values, &spec] {
                         return values.of(spec.shape, Domain::Any);
                       }});
    }
    const BatchInputs inputs = batch_inputs(target, kBatch, specs);
    const std::vector<BatchedValue> result =
        batched_ok(batching::inline_batched(target, p.graph, inputs.bindings, kBatch, p.outputs));
    ASSERT_EQ(result.size(), p.outputs.size());
    EXPECT_TRUE(verified_with_bodies(target));
    // The derivative loop nodes were batched, not copied: each batched kind reads the
    // batch whenever an input is mapped.
    if (std::ranges::any_of(mapped, std::identity{})) {
      for (const RegionKindCode kind : p.kinds) EXPECT_GT(count_kind(target.nodes(), kind), 0u);
    }
    for (std::size_t k = 0; k < p.outputs.size(); ++k) {
      SCOPED_TRACE(format("output {}", k));
      expect_members(p.graph, p.outputs[k], target, result[k], inputs, same_bits);
    }
  });
}

TEST(BatchedLoopDerivativesOracle, PerExampleDerivativesEqualTheUnbatchedDerivativeProgramsPerExample) {
  for (const Source& s : sources()) {
    for (const TensorDType dtype : {F64, F32}) {
      SCOPED_TRACE(s.label + (dtype == F32 ? " (f32)" : " (f64)"));
      std::uint64_t seed = s.label.size() * 131 + (dtype == F32 ? 7 : 0);
      for (const Program& p : programs(s, dtype)) check_program(p, dtype, ++seed);
    }
  }
}

// ---- the graphs the rules append ----------------------------------------------------------

// A callee whose inputs are bound for a batch of kBatch examples, each mapped (its values
// drawn per example) or shared, and the target graph a run batches it into.
struct Batching {
  TensorIr callee;
  TensorIr target;
  Names in;
  std::vector<MemberInput> specs;
  Values values{17};
  BatchInputs inputs;
  NodeId first = 0;  // the first node the run appended

  Batching() = default;
  Batching(const Batching&) = delete;  // the draws read `values` in place

  NodeId input(const std::string& name, const Shape& shape, bool mapped) {
    in[name] = *callee.input_typed(name, shape, F64);
    specs.push_back({name, shape, F64, mapped, [this, shape] { return values.of(shape, Domain::Any); }});
    return in[name];
  }

  // One run per callee: the target's inputs are declared here.
  Result<std::vector<BatchedValue>, batching::BatchingError> run(const std::vector<NodeId>& outputs) {
    inputs = batch_inputs(target, kBatch, specs);
    first = target.node_count();
    return batching::inline_batched(target, callee, inputs.bindings, kBatch, outputs);
  }

  // A successful run whose target (bodies included) passes the verifier, and whose every
  // output holds each example's unbatched value, bit for bit.
  std::vector<BatchedValue> run_ok(const std::vector<NodeId>& outputs) {
    const std::vector<BatchedValue> result = batched_ok(run(outputs));
    EXPECT_TRUE(verified_with_bodies(target));
    for (std::size_t k = 0; k < result.size(); ++k) {
      SCOPED_TRACE(format("output {}", k));
      expect_members(callee, outputs[k], target, result[k], inputs, same_bits);
    }
    return result;
  }

  std::vector<std::string> appended() const { return appended_names(target, first); }
  const TensorNode& node(NodeId id) const { return target.nodes()[id]; }
  const RegionNode& region(NodeId id) const { return *std::get<ops::Region>(node(id).op).node; }
};

// A counted loop of three steps over the carry "c" [2] and index "i":
// c * w + b + i * 0.25 with the captures w [2] and b [].
TensorForiExecutionPlan affine_loop() {
  TensorIr g;
  const NodeId c = *g.input_typed("c", {2}, F64);
  const NodeId i = *g.input_typed("i", {}, F64);
  const NodeId w = *g.input_typed("w", {2}, F64);
  const NodeId b = *g.input_typed("b", {}, F64);
  const NodeId next = *g.add(*g.add(*g.mul(c, w), b), *g.mul(i, g.scalar_constant(0.25)));
  return expect_value(TensorForiExecutionPlan::make(0, 3, expect_value(compile_region(g, next)), "c", "i"));
}

// The three members of a ForiVjp group of `affine_loop` (Carry, External w, External b).
std::vector<NodeId> fori_vjp_group(Batching& b, NodeId carry, NodeId cotangent) {
  const TensorForiExecutionPlan plan = affine_loop();
  const std::vector<CaptureBinding> captures{{"w", b.in.at("w")}, {"b", b.in.at("b")}};
  const NodeId group = b.callee.node_count();
  std::vector<NodeId> members;
  for (const auto& target : {LoopGradientTarget::carry(), LoopGradientTarget::capture("w"),
                             LoopGradientTarget::capture("b")}) {
    members.push_back(expect_value(regions::fori_vjp(b.callee, carry, cotangent, plan, captures, target, group)));
  }
  return members;
}

TEST(BatchedLoopDerivatives, AForiVjpGroupBecomesOneNewGroupOfTheCarryThenEachCapture) {
  Batching b;
  const NodeId x = b.input("x", {2}, false);
  const NodeId u = b.input("u", {2}, false);
  (void)b.input("w", {2}, true);
  (void)b.input("b", {}, false);
  const std::vector<NodeId> members = fori_vjp_group(b, x, u);
  // The run meets w's member first: it builds the whole group and takes its own member;
  // b's member is answered from the recorded group and appends nothing.
  const std::vector<BatchedValue> result = b.run_ok({members[1], members[2]});
  // Only w is mapped, yet every operand is brought to the batch: the carry, the cotangent
  // and b are broadcast, in field order and then capture order.
  EXPECT_EQ(b.appended(), (std::vector<std::string>{"broadcast", "broadcast", "broadcast", "fori_vjp", "fori_vjp",
                                                    "fori_vjp"}));
  EXPECT_EQ(b.node(b.first).shape, (Shape{kBatch, 2}));
  EXPECT_EQ(b.node(b.first + 2).shape, (Shape{kBatch}));
  const NodeId group = b.first + 3;
  EXPECT_EQ(result, (std::vector<BatchedValue>{{group + 1, true}, {group + 2, true}}));
  const LoopGradientTarget targets[] = {LoopGradientTarget::carry(), LoopGradientTarget::capture("w"),
                                        LoopGradientTarget::capture("b")};
  for (std::size_t k = 0; k < 3; ++k) {
    const RegionNode& member = b.region(group + k);
    const auto& kind = std::get<region::ForiVjp>(member.kind);
    EXPECT_EQ(kind.target, targets[k]);
    EXPECT_EQ(kind.group, group);
    EXPECT_EQ(kind.carry, b.first);
    EXPECT_EQ(kind.output_cotangent, b.first + 1);
    EXPECT_EQ(member.captures, (std::vector<CaptureBinding>{{"w", b.inputs.bindings.at("w").node}, {"b", b.first + 2}}));
  }
}

TEST(BatchedLoopDerivatives, AScanVjpTakesItsStackedCotangentScanLeading) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped output cotangent" : "shared output cotangent");
    Batching b;
    const NodeId x = b.input("x", {2}, true);
    const NodeId final_cotangent = b.input("f", {2}, true);
    const NodeId cotangent = b.input("y", {3, 2}, mapped);
    const NodeId w = b.input("w", {2}, true);
    const auto [carry, outputs] = expect_value(scan(b.callee, 0, 3, x, {{"w", w}}, [](TensorIr& g, const Names& n) -> Result<std::pair<NodeId, NodeId>> {
      return std::pair{MORVEX_TRY(tanh_step(g, n)), MORVEX_TRY(g.mul(MORVEX_TRY(g.sin(n.at("c"))), n.at("w")))};
    }));
    (void)outputs;
    const auto& source = std::get<region::Scan>(std::get<ops::Region>(b.callee.nodes()[carry].op).node->kind);
    TensorScanVjpBindings bindings{{{"w", w}}, x, final_cotangent, cotangent};
    const NodeId group = b.callee.node_count();
    std::vector<NodeId> members;
    for (const auto& target : {LoopGradientTarget::carry(), LoopGradientTarget::capture("w")})
      members.push_back(expect_value(regions::scan_vjp(b.callee, *source.scan_plan, bindings, target, group)));
    const std::vector<BatchedValue> result = b.run_ok(members);
    // A shared cotangent [3, 2] is broadcast to [B, 3, 2] and then turned to [3, B, 2]; a
    // mapped one [B, 3, 2] is only turned.
    const std::vector<std::string> turned{"transpose", "scan_vjp", "scan_vjp"};
    std::vector<std::string> expected = turned;
    if (!mapped) expected.insert(expected.begin(), "broadcast");
    EXPECT_EQ(b.appended(), expected);
    const NodeId transpose = b.first + (mapped ? 0 : 1);
    EXPECT_EQ(b.node(transpose).shape, (Shape{3, kBatch, 2}));
    EXPECT_EQ(std::get<region::ScanVjp>(b.region(transpose + 1).kind).output_cotangent, transpose);
    EXPECT_EQ(result, (std::vector<BatchedValue>{{transpose + 1, true}, {transpose + 2, true}}));
  }
}

TEST(BatchedLoopDerivatives, AMemberWhoseTargetNamesNoCaptureFailsAfterItsGroupIsRecorded) {
  Batching b;
  const NodeId x = b.input("x", {2}, true);
  const NodeId u = b.input("u", {2}, false);
  (void)b.input("w", {2}, false);
  (void)b.input("b", {}, false);
  const std::vector<NodeId> members = fori_vjp_group(b, x, u);
  // A member of the same group for a target no capture has, which the builder refuses to
  // make: the batched group is built from it, then has no such member.
  RegionNode stray = *std::get<ops::Region>(b.callee.nodes()[members[0]].op).node;
  std::get<region::ForiVjp>(stray.kind).target = LoopGradientTarget::capture("x");
  const NodeId odd = b.callee.push_node(region_test::region_op(std::move(stray)), {2}, F64, false);
  expect_batching_message(b.run({odd}), "batched fori_vjp group has no member External(\"x\")");
  // The shared cotangent, w and b broadcast, then the whole new group.
  EXPECT_EQ(b.appended(), (std::vector<std::string>{"broadcast", "broadcast", "broadcast", "fori_vjp", "fori_vjp",
                                                    "fori_vjp"}));
}

TEST(BatchedLoopDerivatives, AForiJvpBindsAPrimalAndItsTangentAgainstTheSameBodyInput) {
  // c * w + b + i * 0.25 with tangents for the carry and both captures; only one tangent
  // is mapped.
  struct Case {
    const char* label;
    bool carry_tangent_mapped, w_tangent_mapped;
    std::vector<std::string> appended;
  };
  const Case cases[] = {
      // The carry becomes mapped, so the shared carry is broadcast; w stays shared.
      {"only the carry tangent mapped", true, false, {"broadcast", "fori_jvp"}},
      // w's body input becomes mapped, so its shared primal is broadcast while its tangent is
      // bound as it is; the carry then reads a mapped w, so the carry and its tangent are
      // broadcast too.
      {"only the tangent of w mapped", false, true, {"broadcast", "broadcast", "broadcast", "fori_jvp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Batching b;
    const NodeId x = b.input("x", {2}, false);
    const NodeId tx = b.input("tx", {2}, c.carry_tangent_mapped);
    const NodeId w = b.input("w", {2}, false);
    const NodeId tw = b.input("tw", {2}, c.w_tangent_mapped);
    const NodeId bias = b.input("b", {}, false);
    const NodeId tb = b.input("tb", {}, false);
    const NodeId jvp = expect_value(
        regions::fori_jvp(b.callee, x, tx, affine_loop(), {{"w", w}, {"b", bias}}, {{"w", tw}, {"b", tb}}));
    const std::vector<BatchedValue> result = b.run_ok({jvp});
    EXPECT_EQ(b.appended(), c.appended);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result[0].mapped);
    const RegionNode& node = b.region(result[0].node);
    // The tangent of w is never copied; its primal is the broadcast made third when the
    // tangent is mapped, and itself otherwise.
    const NodeId primal_w = c.w_tangent_mapped ? b.first + 2 : b.inputs.bindings.at("w").node;
    EXPECT_EQ(node.captures[0], (CaptureBinding{"w", primal_w}));
    EXPECT_EQ(node.tangent_captures[0], (CaptureBinding{"w", b.inputs.bindings.at("tw").node}));
  }
}

// The region records of kind `Kind` in `nodes`, in id order.
template <class Kind>
std::vector<const Kind*> kinds_of(const NodeList& nodes) {
  std::vector<const Kind*> out;
  for (const TensorNode& node : nodes) {
    if (const auto* region = std::get_if<ops::Region>(&node.op)) {
      if (const auto* kind = std::get_if<Kind>(&region->node->kind)) out.push_back(kind);
    }
  }
  return out;
}

// The members of each batched forward-over-reverse group read copies of one plan rebuilt
// over the batched loop: the callee's namespace and internal names, one compiled body and
// one set of derivative slots shared by every copy, and gradient tangent plans of the
// batched body.
template <class Kind, class LoopOf>
void expect_one_rebuilt_plan(const NodeList& callee, const NodeList& target, const LoopOf& loop_of) {
  const std::vector<const Kind*> sources = kinds_of<Kind>(callee);
  const std::vector<const Kind*> members = kinds_of<Kind>(target);
  ASSERT_FALSE(sources.empty());
  ASSERT_EQ(members.size(), sources.size());
  const auto& source = *sources[0]->plan;
  for (const Kind* member : members) {
    const auto& plan = *member->plan;
    EXPECT_EQ(plan.input_namespace, source.input_namespace);
    EXPECT_EQ(plan.tangent_names, source.tangent_names);
    EXPECT_EQ(loop_of(plan).body.plan.nodes, loop_of(*members[0]->plan).body.plan.nodes);
    EXPECT_EQ(loop_of(plan).derivatives, loop_of(*members[0]->plan).derivatives);
    EXPECT_NE(loop_of(plan).body.plan.nodes, loop_of(source).body.plan.nodes);
    EXPECT_EQ(member->group, members[0]->group);
    if constexpr (std::is_same_v<Kind, region::ForiVjpJvp>) {
      EXPECT_EQ(plan.cotangent_name, source.cotangent_name);
      for (const auto& [name, tangent_plan] : plan.gradient_tangent_plans)
        EXPECT_EQ(tangent_plan.nodes, members[0]->plan->gradient_tangent_plans.at(name).nodes) << name;
    } else {
      EXPECT_EQ(plan.carry_cotangent_name, source.carry_cotangent_name);
      EXPECT_EQ(plan.output_cotangent_name, source.output_cotangent_name);
    }
  }
}

TEST(BatchedLoopDerivatives, EveryMemberOfAForwardOverReverseGroupReadsOneRebuiltPlan) {
  for (const Source& s : sources()) {
    SCOPED_TRACE(s.label);
    std::vector<Program> derived = programs(s, F64);
    const Program& hvp = derived[2];
    Batching b;
    b.callee = hvp.graph;
    for (const InputSpec& spec : hvp.inputs) {
      b.specs.push_back({spec.name, spec.shape, F64, spec.name == "x",
                         [&b, shape = spec.shape] { return b.values.of(shape, Domain::Any); }});
    }
    (void)b.run_ok(hvp.outputs);
    if (is_scan(s)) {
      expect_one_rebuilt_plan<region::ScanVjpJvp>(hvp.graph.nodes(), b.target.nodes(),
                                                  [](const auto& plan) -> const auto& { return plan.scan_plan; });
    } else {
      expect_one_rebuilt_plan<region::ForiVjpJvp>(hvp.graph.nodes(), b.target.nodes(),
                                                  [](const auto& plan) -> const auto& { return plan.loop_plan; });
    }
  }
}

}  // namespace batched_loop_derivatives_test_local
}  // namespace morvex
