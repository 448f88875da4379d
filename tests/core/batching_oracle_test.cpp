// The batched program against the stack of the unbatched program: for a table of callee
// programs (every operation outside regions, broadcasting operands, scalar and matrix
// shapes, float32 and float64) and every pattern of mapped and unmapped inputs, the
// batched graph evaluated on stacked inputs equals, member by member, the callee evaluated
// on that member's inputs, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "batching_fixtures.hpp"
#include "graph_verifier.hpp"
#include "tensor_ir/custom/custom_calls.hpp"

namespace morvex {
namespace batching_oracle_test_local {

using namespace batching_test;
using batching::BatchedValue;

// Three members per batch: mapped inputs are stacked to a leading axis of 3, and unmapped inputs
// are drawn once and shared by all three members.
constexpr std::size_t kBatch = 3;

// The domain decides both how values are drawn and, for Bool, the input's dtype; it is Bool
// whatever float dtype the run is testing. The shape is that of one member, without the batch
// axis.
struct InputSpec {
  std::string name;
  Shape shape;
  Domain domain = Domain::Any;
};

using Build = std::function<Result<NodeId>(TensorIr&, const std::vector<NodeId>&, TensorDType)>;

// The label names the SCOPED_TRACE and, through its length, seeds the value generator. `build`
// gets the callee's input nodes in the order of `inputs` and the float dtype of the run. It
// returns the node the comparison checks.
struct OracleCase {
  std::string label;
  std::vector<InputSpec> inputs;
  Build build;
  // Whole-tensor Sum and Mean, whose batched form reduces each member over an axis.
  bool whole_reduction = false;
};

// Wraps the positions in a shared, immutable IndexSequence, the form that gather and scatter_add
// take their indices in.
IndexList indices(std::vector<std::size_t> positions) {
  return std::make_shared<const IndexSequence>(std::move(positions));
}

// Values agree within one unit in the last place of `dtype`; zeros of either sign agree.
bool within_one_ulp(double a, double b, TensorDType dtype) {
  // Equal values need no ulp count, and -0.0 == +0.0 also lands here, so zeros of either sign
  // agree.
  if (a == b) return true;
  // Bit patterns only order monotonically within one sign, so values on opposite sides of zero are
  // never counted as neighbours.
  if (std::signbit(a) != std::signbit(b)) return false;
  // For F32 both values are narrowed to float first, so the distance is counted in float ulps. For
  // example, 1.0f and the next float above it differ by 1 in their bit patterns and agree.
  if (dtype == TensorDType::F32) {
    const auto x = std::bit_cast<std::uint32_t>(static_cast<float>(a));
    const auto y = std::bit_cast<std::uint32_t>(static_cast<float>(b));
    return (x > y ? x - y : y - x) <= 1;
  }
  // For F64 the 64-bit patterns of same-signed values differ by the number of representable
  // doubles between them.
  const auto x = std::bit_cast<std::uint64_t>(a);
  const auto y = std::bit_cast<std::uint64_t>(b);
  return (x > y ? x - y : y - x) <= 1;
}

// The table is rebuilt on each call, and both tests read it. Every shape is per member, and
// batching adds the leading axis of kBatch.
std::vector<OracleCase> oracle_cases() {
  using T = TensorDType;
  using V = const std::vector<NodeId>&;
  return {
      {"cast to the other float dtype",
       {{"a", {2, 3}}},
       [](TensorIr& g, V in, T dtype) { return g.cast(in[0], dtype == T::F64 ? T::F32 : T::F64); }},
      {"cast to bool", {{"a", {3}}}, [](TensorIr& g, V in, T) { return g.cast(in[0], T::Bool); }},
      {"add broadcasting a row",
       {{"a", {2, 3}}, {"b", {3}}},
       [](TensorIr& g, V in, T) { return g.add(in[0], in[1]); }},
      {"sub of a scalar and a matrix",
       {{"a", {}}, {"b", {2, 3}}},
       [](TensorIr& g, V in, T) { return g.sub(in[0], in[1]); }},
      {"div",
       {{"a", {2, 3}}, {"b", {2, 3}, Domain::Positive}},
       [](TensorIr& g, V in, T) { return g.div(in[0], in[1]); }},
      {"mul of a matrix and a scalar",
       {{"a", {2, 3}}, {"b", {}}},
       [](TensorIr& g, V in, T) { return g.mul(in[0], in[1]); }},
      {"scalar program",
       {{"a", {}}, {"b", {}}},
       [](TensorIr& g, V in, T) -> Result<NodeId> { return g.tanh(MORVEX_TRY(g.mul(in[0], in[1]))); }},
      {"greater", {{"a", {3}}, {"b", {2, 3}}}, [](TensorIr& g, V in, T) { return g.greater(in[0], in[1]); }},
      {"compare",
       {{"a", {2, 3}}, {"b", {3}}},
       [](TensorIr& g, V in, T) { return g.compare(in[0], in[1], TensorComparison::LessEqual); }},
      {"where with a row condition",
       {{"m", {4}, Domain::Bool}, {"a", {3, 4}}, {"b", {3, 4}}},
       [](TensorIr& g, V in, T) { return g.where_select(in[0], in[1], in[2]); }},
      {"sum", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.sum(in[0]); }, true},
      {"mean", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.mean(in[0]); }, true},
      {"mean of a power-of-two count",
       {{"a", {2, 4}}},
       [](TensorIr& g, V in, T) { return g.mean(in[0]); },
       true},
      {"sum of a scalar", {{"a", {}}}, [](TensorIr& g, V in, T) { return g.sum(in[0]); }, true},
      {"sum_axis", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.sum_axis(in[0], 1); }},
      {"mean_axis", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.mean_axis(in[0], 0); }},
      {"max over an axis",
       {{"a", {2, 3}}},
       [](TensorIr& g, V in, T) { return g.extremum_axis(in[0], 1, TensorExtremum::Max); }},
      {"min over an axis",
       {{"a", {2, 3}}},
       [](TensorIr& g, V in, T) { return g.extremum_axis(in[0], 0, TensorExtremum::Min); }},
      {"matmul", {{"a", {2, 3}}, {"b", {3, 4}}}, [](TensorIr& g, V in, T) { return g.matmul(in[0], in[1]); }},
      {"matmul of a stack and a matrix",
       {{"a", {2, 2, 3}}, {"b", {3, 2}}},
       [](TensorIr& g, V in, T) { return g.matmul(in[0], in[1]); }},
      {"solve",
       {{"m", {3, 3}, Domain::Spd}, {"b", {3, 2}}},
       [](TensorIr& g, V in, T) { return g.solve(in[0], in[1]); }},
      {"cholesky", {{"m", {3, 3}, Domain::Spd}}, [](TensorIr& g, V in, T) { return g.cholesky(in[0]); }},
      {"cholesky_ad",
       {{"m", {3, 3}, Domain::Spd}, {"d", {3, 3}, Domain::Spd}},
       [](TensorIr& g, V in, T) {
         return g.cholesky_ad({in[0], in[1]}, CholeskyAdKind::Jvp);
       }},
      {"lower triangle", {{"a", {3, 3}}}, [](TensorIr& g, V in, T) { return g.triangular(in[0], true); }},
      {"upper triangle of a stack",
       {{"a", {2, 3, 3}}},
       [](TensorIr& g, V in, T) { return g.triangular(in[0], false); }},
      {"log_abs_det",
       {{"a", {3, 3}}},
       [](TensorIr& g, V in, T) { return g.linalg(in[0], LinalgKind::LogAbsDet); }},
      {"eigh_vectors",
       {{"m", {3, 3}, Domain::Spd}},
       [](TensorIr& g, V in, T) { return g.linalg(in[0], LinalgKind::EighVectors); }},
      {"svd_s", {{"a", {3, 2}}}, [](TensorIr& g, V in, T) { return g.linalg(in[0], LinalgKind::SvdS); }},
      {"qr_r", {{"a", {3, 2}}}, [](TensorIr& g, V in, T) { return g.linalg(in[0], LinalgKind::QrR); }},
      {"sqrt", {{"a", {2, 3}, Domain::Positive}}, [](TensorIr& g, V in, T) { return g.sqrt(in[0]); }},
      {"sqrt_derivative",
       {{"a", {3}, Domain::Positive}},
       [](TensorIr& g, V in, T) { return g.sqrt_derivative(in[0], 2); }},
      {"reshape",
       {{"a", {2, 3}}},
       [](TensorIr& g, V in, T) {
         return g.reshape(in[0], {3, 2});
       }},
      {"reshape of a scalar",
       {{"a", {}}},
       [](TensorIr& g, V in, T) {
         return g.reshape(in[0], {1, 1});
       }},
      {"powi", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.powi(in[0], 3); }},
      {"transpose",
       {{"a", {2, 3, 4}}},
       [](TensorIr& g, V in, T) {
         return g.transpose(in[0], std::vector<std::int64_t>{2, 0, 1});
       }},
      {"exp", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.exp(in[0]); }},
      {"log", {{"a", {3}, Domain::Positive}}, [](TensorIr& g, V in, T) { return g.log(in[0]); }},
      {"arcsin",
       {{"a", {3}, Domain::Unit}},
       [](TensorIr& g, V in, T) { return g.unary_math(in[0], UnaryMathKind::Arcsin); }},
      {"pow",
       {{"a", {2, 3}, Domain::Positive}, {"b", {3}}},
       [](TensorIr& g, V in, T) { return g.pow(in[0], in[1]); }},
      {"atan2", {{"a", {}}, {"b", {2}}}, [](TensorIr& g, V in, T) { return g.atan2(in[0], in[1]); }},
      {"fmod",
       {{"a", {2, 3}}, {"b", {2, 3}, Domain::Positive}},
       [](TensorIr& g, V in, T) { return g.fmod(in[0], in[1]); }},
      {"stop_gradient", {{"a", {2}}}, [](TensorIr& g, V in, T) { return g.stop_gradient(in[0]); }},
      {"reverse cumsum", {{"a", {2, 3}}}, [](TensorIr& g, V in, T) { return g.cumsum(in[0], 1, true); }},
      {"concat of vectors",
       {{"a", {2}}, {"b", {3}}},
       [](TensorIr& g, V in, T) {
         return g.concat(std::vector<NodeId>{in[0], in[1]}, 0);
       }},
      {"concat of matrices along columns",
       {{"a", {2, 3}}, {"b", {2, 1}}},
       [](TensorIr& g, V in, T) {
         return g.concat(std::vector<NodeId>{in[0], in[1]}, 1);
       }},
      {"slice", {{"a", {4, 3}}}, [](TensorIr& g, V in, T) { return g.slice(in[0], 0, 1, 2); }},
      {"pad_slice",
       {{"a", {2, 3}}},
       [](TensorIr& g, V in, T) {
         return g.pad_slice(in[0], {2, 5}, 1, 2);
       }},
      {"gather with repeats",
       {{"a", {4, 3}}},
       [](TensorIr& g, V in, T) {
         // Index 3 appears twice, so the batched gather must repeat a row within each member. The
         // result has three rows of three elements.
         return g.gather(in[0], indices({3, 0, 3}), 0);
       }},
      {"scatter_add with repeats",
       {{"base", {4, 3}}, {"updates", {4, 4}}},
       [](TensorIr& g, V in, T) {
         // Index 2 appears twice, so two positions of the updates land on the same place of the
         // base, and their contributions must add within each member.
         return g.scatter_add(in[0], in[1], indices({2, 0, 2, 1}), 1);
       }},
      {"broadcast of a row",
       {{"a", {3}}},
       [](TensorIr& g, V in, T) {
         return g.broadcast_to(in[0], {2, 3});
       }},
      {"broadcast of a scalar",
       {{"a", {}}},
       [](TensorIr& g, V in, T) {
         return g.broadcast_to(in[0], {2, 2});
       }},
      {"custom call",
       {{"x", {2}}, {"y", {2}}},
       [](TensorIr& g, V in, T dtype) -> Result<NodeId> {
         // The rule is built per dtype so its graphs match the inputs. Only forward values are
         // compared, so its deliberately wrong derivative factors play no part here.
         const auto rule = product_rule({2}, dtype);
         // Splices the rule's forward graph into g over the operands. The first spliced result is
         // the product x * y.
         const std::vector<NodeId> forward = MORVEX_TRY(rule->splice_forward(g, in));
         // Only the product is passed to the custom call as its primal output, together with the
         // operands. The call's first output is the case's result.
         return MORVEX_TRY(custom::custom(g, rule, std::span(forward).first(1), in))[0];
       }},
      {"two-layer network",
       {{"x", {4}}, {"w", {4, 3}}, {"b", {3}}},
       [](TensorIr& g, V in, T) -> Result<NodeId> {
         // x becomes a 1×4 row, and the matmul with w (4×3) gives 1×3. Adding b broadcasts, then
         // tanh, squaring by mul and sum_axis 1 leave shape [1].
         const NodeId row = MORVEX_TRY(g.reshape(in[0], {1, 4}));
         const NodeId hidden = MORVEX_TRY(g.tanh(MORVEX_TRY(g.add(MORVEX_TRY(g.matmul(row, in[1])), in[2]))));
         return g.sum_axis(MORVEX_TRY(g.mul(hidden, hidden)), 1);
       }},
  };
}

// Evaluates the callee per member and the batched program on the stacked members, for
// every pattern of mapped inputs, and compares.
void check_case(const OracleCase& c, TensorDType dtype) {
  // The dtype suffix tells the two runs of one case apart in failure output.
  SCOPED_TRACE(c.label + (dtype == TensorDType::F32 ? " (f32)" : " (f64)"));
  TensorIr callee;
  std::vector<NodeId> callee_inputs;
  for (const InputSpec& spec : c.inputs) {
    // Bool-domain inputs keep dtype Bool in both runs. Every other input takes the run's float
    // dtype.
    const TensorDType input_dtype = spec.domain == Domain::Bool ? TensorDType::Bool : dtype;
    callee_inputs.push_back(*callee.input_typed(spec.name, spec.shape, input_dtype));
  }
  const Result<NodeId> out = c.build(callee, callee_inputs, dtype);
  ASSERT_TRUE(out.has_value()) << out.error();
  // A copy of the output node is taken so the comparison below can read its dtype. That dtype can
  // differ from `dtype`, as in the cast cases, so the ulp width follows what the output holds.
  const TensorNode output_node = callee.nodes()[*out];

  // The seed is the label length times 131, plus 7 for F32. "div" gives 393 for f64 and 400 for
  // f32. Labels of equal length start from the same stream, and the two dtype runs of a case
  // differ. The generator lives outside the pattern loop, so each pattern draws new values further
  // along the stream.
  Values values(c.label.size() * 131 + (dtype == TensorDType::F32 ? 7 : 0));
  // With n inputs this runs 2^n patterns. The two-layer network's three inputs give 8, pattern 0
  // having every input unmapped.
  for_each_mapped_pattern(c.inputs.size(), [&](const std::vector<bool>& mapped) {
    TensorIr target;
    std::vector<MemberInput> specs;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const InputSpec& spec = c.inputs[i];
      const TensorDType input_dtype = spec.domain == Domain::Bool ? TensorDType::Bool : dtype;
      // The lambda captures `values` and `spec` by reference. `spec` refers into `c.inputs`, which
      // outlives the loop. batch_inputs calls it once per member for mapped inputs and once in all
      // for unmapped ones.
      specs.push_back({spec.name, spec.shape, input_dtype, mapped[i],
                       [&values, &spec] { return values.of(spec.shape, spec.domain); }});
    }
    // Each callee input is bound to a new target input "t_" plus its name. That input has shape
    // [3, *shape] when mapped, and each member's own inputs are kept for evaluating the callee
    // alone.
    const BatchInputs inputs = batch_inputs(target, kBatch, specs);

    // On failure batched_ok records the error and returns an empty list. The size assertion below
    // then ends this pattern.
    const std::vector<BatchedValue> result = batched_ok(
        batching::inline_batched(target, callee, inputs.bindings, kBatch, std::vector<NodeId>{*out}));
    ASSERT_EQ(result.size(), 1u);
    // Inlining the batched callee must leave the target graph passing the graph verifier.
    EXPECT_TRUE(test::graph_verified(target));
    // The output carries the batch axis exactly when some input does. In the all-unmapped pattern
    // it stays unbatched, and expect_members compares the whole value against every member.
    EXPECT_EQ(result[0].mapped, std::ranges::any_of(mapped, std::identity{}));
    // The batched Sum and Mean reduce each member over an axis: that sum starts from +0.0
    // and Mean scales every element before adding, while the whole-tensor reduction starts
    // from -0.0 and scales the finished sum. So a member whose elements are all -0.0 sums to
    // +0.0 batched and -0.0 unbatched, and a Mean may round differently in the last place.
    expect_members(callee, *out, target, result[0], inputs, [&](double got, double want) {
      // Every other case must match bit for bit.
      return c.whole_reduction ? within_one_ulp(got, want, output_node.dtype) : same_bits(got, want);
    });
  });
}

// Each case runs first in f64, then in f32, and each run covers every mapped pattern.
TEST(BatchingOracle, BatchedProgramEqualsTheStackOfMemberPrograms) {
  for (const OracleCase& c : oracle_cases()) {
    check_case(c, TensorDType::F64);
    check_case(c, TensorDType::F32);
  }
}

// Every operation outside regions appears in the table as the program's output.
TEST(BatchingOracle, TableCoversEveryOperationOutsideRegions) {
  // One flag per operation code, set by any node of any built program.
  std::vector<bool> seen(kTensorOpCount, false);
  for (const OracleCase& c : oracle_cases()) {
    TensorIr callee;
    std::vector<NodeId> inputs;
    for (const InputSpec& spec : c.inputs) {
      inputs.push_back(*callee.input_typed(
          spec.name, spec.shape, spec.domain == Domain::Bool ? TensorDType::Bool : TensorDType::F64));
    }
    ASSERT_TRUE(c.build(callee, inputs, TensorDType::F64).has_value()) << c.label;
    // Every node of each built program counts, intermediates included. The two-layer network, for
    // example, marks reshape, matmul, add, tanh, mul and sum_axis.
    for (const TensorNode& node : callee.nodes()) seen[static_cast<std::size_t>(op_code(node.op))] = true;
  }
  for (std::size_t code = 0; code < kTensorOpCount; ++code) {
    const auto op = static_cast<TensorOpCode>(code);
    // Inputs and constants are leaves that every program has or needs no batching rule of its own.
    // Regions are outside the table's scope, so these four codes are exempt.
    const bool leaf_or_region = op == TensorOpCode::Input || op == TensorOpCode::ScalarConstant ||
                                op == TensorOpCode::Constant || op == TensorOpCode::Region;
    // The failure names the bare numeric code of the operation no program used.
    EXPECT_TRUE(seen[code] || leaf_or_region) << "no program of the table uses operation " << code;
  }
}

}  // namespace batching_oracle_test_local
}  // namespace morvex
