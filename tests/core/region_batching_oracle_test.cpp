// The batched program against the stack of the unbatched program, for programs with
// regions: counted loops, scans, while loops (whose members need different numbers of
// iterations) and conditionals (whose members take different branches), nested in one
// another, in float32 and float64, for every pattern of mapped and unmapped inputs. The
// batched graph evaluated on stacked inputs equals, member by member, the program
// evaluated on that member's inputs, bit for bit.
#include <gtest/gtest.h>

#include "region_batching_fixtures.hpp"

namespace morvex {
namespace region_batching_oracle_test_local {

using namespace region_batching_test;
using batching::BatchedValue;

// Number of members in every batch; each mapped input is drawn once per member, so four members
// are compared per output.
constexpr std::size_t kBatch = 4;

// What an input holds: any value in (-2, 2), a value in (0.5, 2.5), a loop limit in
// (4, 30), a float flag 0 or 1 (a conditional's predicate), or a bool.
enum class Sample { Any, Positive, Limit, Flag, Bool };

// One input of a case's program: its name, which is the key in the callee's Names and in the
// member inputs, its shape, and how its elements are drawn. Its dtype is not stored here;
// check_case makes it Bool for Sample::Bool and the case's float dtype otherwise.
struct InputSpec {
  std::string name;
  Shape shape;
  Sample sample = Sample::Any;
};

using Build = std::function<Result<std::vector<NodeId>>(TensorIr&, const Names&)>;

// A program under test: the label names the trace, `inputs` fixes the order that a mapped pattern
// indexes by position, and `build` returns every output that is compared member by member.
struct OracleCase {
  std::string label;
  std::vector<InputSpec> inputs;
  Build build;
};

// Draws fresh values for one member of one input, one per element of the shape.
std::vector<double> sample(Values& values, const InputSpec& spec) {
  std::vector<double> out(ref::element_count(spec.shape));
  for (double& v : out) {
    switch (spec.sample) {
      case Sample::Any: v = values.uniform(-2.0, 2.0); break;
      case Sample::Positive: v = values.uniform(0.5, 2.5); break;
      case Sample::Limit: v = values.uniform(4.0, 30.0); break;
      case Sample::Flag:
      // Flag and Bool draw the same 0 or 1 with even odds; only the dtype that check_case gives
      // them differs, so a Flag predicate stays a float.
      case Sample::Bool: v = values.uniform(0.0, 1.0) < 0.5 ? 0.0 : 1.0; break;
    }
  }
  return out;
}

// Whether the carry "c" is still below "limit" (any element of it).
Result<NodeId> below_limit(TensorIr& g, const Names& n) {
  // Compares element by element; a scalar carry against a scalar limit yields a scalar that is
  // already the predicate.
  const NodeId below = MORVEX_TRY(g.compare(n.at("c"), n.at("limit"), TensorComparison::Less));
  if (MORVEX_TRY(g.node_shape(below)).empty()) return below;
  // A vector carry needs one truth value, so the loop keeps going while any element is still below
  // the limit.
  return g.bool_count_reduction("any", below, std::nullopt, false);
}

// Cases run from single regions to regions nested in one another; each later case reuses the loop
// and conditional helpers inside a body.
std::vector<OracleCase> oracle_cases() {
  using V = const Names&;
  using R = Result<std::vector<NodeId>>;
  return {
      {"fori reading a capture and the index",
       {{"c", {4}}, {"w", {4}}},
       [](TensorIr& g, V in) -> R {
         // The body reads the carry, the capture "w" and the index; the capture is bound to the
         // outer input "w", so a mapped "w" reaches the body as a batched capture.
         return std::vector{MORVEX_TRY(fori(g, 1, 5, in.at("c"), {{"w", in.at("w")}}, tanh_step))};
       }},
      {"fori over a matrix carry multiplied by a capture",
       {{"c", {2, 3}}, {"m", {3, 3}}},
       [](TensorIr& g, V in) -> R {
         // Multiplying a {2, 3} carry by a {3, 3} capture gives {2, 3}, the carry's own shape, so
         // the result can serve as the next carry.
         return std::vector{MORVEX_TRY(
             fori(g, 0, 3, in.at("c"), {{"m", in.at("m")}}, [](TensorIr& b, V n) -> Result<NodeId> {
               return b.tanh(MORVEX_TRY(b.matmul(n.at("c"), n.at("m"))));
             }))};
       }},
      {"scan of a carry and a per-step output",
       {{"c", {3}}, {"w", {3}}},
       [](TensorIr& g, V in) -> R {
         // The scan yields the final carry and the per-step outputs; both are returned so both are
         // checked against the members.
         const auto [carry, outputs] = MORVEX_TRY(
             scan(g, 0, 4, in.at("c"), {{"w", in.at("w")}},
                  [](TensorIr& b, V n) -> Result<std::pair<NodeId, NodeId>> {
                    const NodeId next = MORVEX_TRY(b.add(MORVEX_TRY(b.mul(n.at("c"), n.at("w"))),
                                                         MORVEX_TRY(affine(b, n.at("i"), 0.5, 0.0))));
                    return std::pair{next, MORVEX_TRY(b.mul(MORVEX_TRY(b.tanh(n.at("c"))), n.at("w")))};
                  }));
         return std::vector{carry, outputs};
       }},
      {"scan whose per-step output reads only a capture",
       {{"c", {2}}, {"w", {2}}},
       [](TensorIr& g, V in) -> R {
         // The per-step output reads only "w" and the index, not the carry, and the range starts
         // at 2, not 0.
         const auto [carry, outputs] =
             MORVEX_TRY(scan(g, 2, 5, in.at("c"), {{"w", in.at("w")}},
                             [](TensorIr& b, V n) -> Result<std::pair<NodeId, NodeId>> {
                               return std::pair{MORVEX_TRY(affine(b, n.at("c"), 1.5, -0.25)),
                                                MORVEX_TRY(b.mul(n.at("w"), n.at("i")))};
                             }));
         return std::vector{carry, outputs};
       }},
      {"while on a scalar carry",
       {{"c", {}, Sample::Positive}, {"limit", {}, Sample::Limit}, {"w", {}, Sample::Positive}},
       [](TensorIr& g, V in) -> R {
         // Members start from different carries, limits and steps, so they stop after different
         // numbers of iterations. For example c = 1, w = 1, limit = 4 gives 1, then 2.5, then
         // 4.75, and the loop stops after two steps.
         return std::vector{MORVEX_TRY(
             while_loop(g, in.at("c"), {{"limit", in.at("limit")}, {"w", in.at("w")}}, below_limit,
                        [](TensorIr& b, V n) -> Result<NodeId> {
                          return b.add(MORVEX_TRY(b.mul(n.at("c"), b.scalar_constant(1.5))), n.at("w"));
                        }))};
       }},
      {"while on a vector carry until no element is below the limit",
       {{"c", {3}, Sample::Positive}, {"limit", {}, Sample::Limit}},
       [](TensorIr& g, V in) -> R {
         // The carry grows by 1.25c + 0.5, so each element rises every step: 1 becomes 1.75, then
         // 2.6875. Elements already past the limit keep being updated until every element has
         // reached it.
         return std::vector{
             MORVEX_TRY(while_loop(g, in.at("c"), {{"limit", in.at("limit")}}, below_limit,
                                   [](TensorIr& b, V n) { return affine(b, n.at("c"), 1.25, 0.5); }))};
       }},
      {"cond on a float predicate with branches reading different captures",
       {{"p", {}, Sample::Flag}, {"a", {3}}, {"b", {3}}},
       [](TensorIr& g, V in) -> R {
         // The true branch reads only "a" and the false branch only "b", so cond extends each
         // branch by the other's input before the plan is made.
         return std::vector{MORVEX_TRY(cond(
             g, in.at("p"), {{"a", in.at("a")}, {"b", in.at("b")}},
             [](TensorIr& t, V n) { return affine(t, n.at("a"), 2.0, 1.0); },
             [](TensorIr& f, V n) -> Result<NodeId> {
               return affine(f, MORVEX_TRY(f.tanh(n.at("b"))), 1.0, -1.0);
             }))};
       }},
      {"cond on a bool predicate with a bool capture",
       {{"x", {}}, {"m", {3}, Sample::Bool}, {"a", {3}}},
       [](TensorIr& g, V in) -> R {
         // The predicate is a Bool node computed from "x", so it is mapped exactly when "x" is
         // mapped.
         const NodeId p =
             MORVEX_TRY(g.compare(in.at("x"), g.scalar_constant(0.0), TensorComparison::Greater));
         return std::vector{MORVEX_TRY(cond(
             g, p, {{"m", in.at("m")}, {"a", in.at("a")}},
             [](TensorIr& t, V n) -> Result<NodeId> {
               // Reads the Bool capture "m" as the selector, so a Bool input passes through the
               // conditional's captures.
               return t.where_select(n.at("m"), n.at("a"),
                                     MORVEX_TRY(t.mul(n.at("a"), t.scalar_constant(2.0))));
             },
             [](TensorIr& f, V n) { return affine(f, n.at("a"), 1.0, -1.0); }))};
       }},
      {"cond of scalars",
       {{"p", {}, Sample::Flag}, {"a", {}}},
       [](TensorIr& g, V in) -> R {
         // Both branches read only "a", so neither branch lacks an input and no extension takes
         // place.
         return std::vector{MORVEX_TRY(cond(
             g, in.at("p"), {{"a", in.at("a")}},
             [](TensorIr& t, V n) { return affine(t, n.at("a"), 3.0, 0.0); },
             [](TensorIr& f, V n) { return affine(f, n.at("a"), 1.0, -2.0); }))};
       }},
      {"cond in a fori body",
       {{"c", {3}}, {"w", {3}}, {"s", {}}},
       [](TensorIr& g, V in) -> R {
         return std::vector{MORVEX_TRY(
             fori(g, 0, 4, in.at("c"), {{"w", in.at("w")}, {"s", in.at("s")}},
                  [](TensorIr& b, V n) -> Result<NodeId> {
                    // The predicate changes across iterations. With s = 0.2 it compares against -1
                    // at i = 0 and 0 at i = 2, both true, and against 0.5 at i = 3, which is
                    // false.
                    const NodeId p = MORVEX_TRY(b.compare(
                        n.at("s"), MORVEX_TRY(affine(b, n.at("i"), 0.5, -1.0)), TensorComparison::Greater));
                    return cond(
                        b, p, {{"c", n.at("c")}, {"w", n.at("w")}},
                        [](TensorIr& t, V m) { return t.mul(m.at("c"), m.at("w")); },
                        [](TensorIr& f, V m) -> Result<NodeId> {
                          return f.add(m.at("c"), MORVEX_TRY(f.mul(m.at("w"), f.scalar_constant(0.5))));
                        });
                  }))};
       }},
      {"fori in a scan body",
       {{"c", {2}}, {"w", {2}}},
       [](TensorIr& g, V in) -> R {
         // The inner loop starts from the scan's carry and reads the scan's capture. Its result
         // becomes the next carry, and 2 * result + i becomes the per-step output.
         const auto [carry, outputs] = MORVEX_TRY(scan(
             g, 0, 3, in.at("c"), {{"w", in.at("w")}},
             [](TensorIr& b, V n) -> Result<std::pair<NodeId, NodeId>> {
               const NodeId inner = MORVEX_TRY(
                   fori(b, 0, 2, n.at("c"), {{"w", n.at("w")}}, [](TensorIr& l, V m) -> Result<NodeId> {
                     return affine(l, MORVEX_TRY(l.mul(m.at("c"), m.at("w"))), 0.5, 0.25);
                   }));
               return std::pair{
                   inner, MORVEX_TRY(b.add(MORVEX_TRY(b.mul(inner, b.scalar_constant(2.0))), n.at("i")))};
             }));
         return std::vector{carry, outputs};
       }},
      {"scan in a cond branch",
       {{"p", {}, Sample::Flag}, {"a", {2}}, {"w", {2}}},
       [](TensorIr& g, V in) -> R {
         return std::vector{MORVEX_TRY(cond(
             g, in.at("p"), {{"a", in.at("a")}, {"w", in.at("w")}},
             [](TensorIr& t, V n) -> Result<NodeId> {
               // Only the final carry of the inner scan is the branch's output; its per-step
               // outputs are dropped.
               return MORVEX_TRY(
                          scan(t, 0, 3, n.at("a"), {{"w", n.at("w")}},
                               [](TensorIr& b, V m) -> Result<std::pair<NodeId, NodeId>> {
                                 return std::pair{
                                     MORVEX_TRY(affine(b, MORVEX_TRY(b.mul(m.at("c"), m.at("w"))), 1.0, 0.5)),
                                     m.at("c")};
                               }))
                   .first;
             },
             [](TensorIr& f, V n) { return f.mul(n.at("a"), n.at("w")); }))};
       }},
      {"while in a fori body",
       {{"c", {}, Sample::Positive}, {"limit", {}, Sample::Limit}},
       [](TensorIr& g, V in) -> R {
         return std::vector{MORVEX_TRY(
             fori(g, 0, 3, in.at("c"), {{"limit", in.at("limit")}}, [](TensorIr& b, V n) -> Result<NodeId> {
               // The bound rises by 4 * i on each outer iteration, and the inner loop resumes from
               // the previous carry, so later iterations may run it for more steps.
               const NodeId raised =
                   MORVEX_TRY(b.add(n.at("limit"), MORVEX_TRY(b.mul(n.at("i"), b.scalar_constant(4.0)))));
               return while_loop(b, n.at("c"), {{"limit", raised}}, below_limit,
                                 [](TensorIr& l, V m) { return affine(l, m.at("c"), 1.5, 0.25); });
             }))};
       }},
  };
}

// Builds the unbatched program once, then builds a fresh batched target for every pattern of
// mapped inputs.
void check_case(const OracleCase& c, TensorDType dtype) {
  SCOPED_TRACE(c.label + (dtype == F32 ? " (f32)" : " (f64)"));
  const auto dtype_of = [&](const InputSpec& spec) { return spec.sample == Sample::Bool ? Bool : dtype; };
  TensorIr callee;
  Names callee_inputs;
  for (const InputSpec& spec : c.inputs)
    callee_inputs[spec.name] = *callee.input_typed(spec.name, spec.shape, dtype_of(spec));
  const Result<std::vector<NodeId>> outputs = c.build(callee, callee_inputs);
  ASSERT_TRUE(outputs.has_value()) << outputs.error();

  // The generator comes from the label length and the dtype, so f32 and f64 draw different values.
  // For example, a label of 10 characters in f32 gives 10 * 977 + 13 = 9783. It is shared across
  // all patterns of the case.
  Values values(c.label.size() * 977 + (dtype == F32 ? 13 : 0));
  for_each_mapped_pattern(c.inputs.size(), [&](const std::vector<bool>& mapped) {
    TensorIr target;
    std::vector<MemberInput> specs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const InputSpec& spec = c.inputs[i];
      specs.push_back({spec.name, spec.shape, dtype_of(spec), mapped[i],
                       [&values, &spec] { return sample(values, spec); }});
    }
    const BatchInputs inputs = batch_inputs(target, kBatch, specs);

    // Inlines the callee into the target over the bound inputs, giving one batched value per
    // callee output.
    const std::vector<BatchedValue> result =
        batched_ok(batching::inline_batched(target, callee, inputs.bindings, kBatch, *outputs));
    ASSERT_EQ(result.size(), outputs->size());
    // The target's region nodes carry the rewritten bodies, so every nested plan is verified as
    // well as the outer graph.
    EXPECT_TRUE(verified_with_bodies(target));
    for (std::size_t k = 0; k < outputs->size(); ++k) {
      SCOPED_TRACE(format("output {}", k));
      // With no mapped input, nothing varies across members, so no output may come out mapped.
      if (std::ranges::none_of(mapped, std::identity{})) {
        EXPECT_FALSE(result[k].mapped);
      }
      // Each member of the batched output must equal the callee evaluated on that member's inputs,
      // bit for bit.
      expect_members(callee, (*outputs)[k], target, result[k], inputs, same_bits);
    }
  });
}

TEST(RegionBatchingOracle, BatchedProgramEqualsTheStackOfMemberPrograms) {
  for (const OracleCase& c : oracle_cases()) {
    // Every case runs in float64 and then in float32.
    check_case(c, F64);
    check_case(c, F32);
  }
}

}  // namespace region_batching_oracle_test_local
}  // namespace morvex
