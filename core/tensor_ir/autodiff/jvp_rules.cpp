// The tangent rule of every operation, run by the forward pass for each source node that an
// output reaches (inputs are made by the driver).
//
// One case per operation in op-list order (and one per region kind), each a few lines
// through the rule shapes below; a longer rule is a named function beside the dispatch. A
// rule appends the node's value and its tangent to the new graph in a fixed order (the value
// first unless the rule says otherwise) and returns both ids.
//
// Notation: x' and dx are the new value and the tangent of source operand x, S the visited
// node in the source graph.
#include <cstdint>
#include <string>
#include <vector>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/jvp_state.hpp"
#include "tensor_ir/autodiff/rules/elementwise.hpp"
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"
#include "tensor_ir/autodiff/rules/linalg.hpp"

namespace morvex::autodiff {

namespace {

// One visit of the forward pass: the state and the visited source node.
struct Visit {
  JvpState& s;
  const TensorNode& node;

  TensorIr& graph() const { return s.graph; }
  // x' for a source operand x.
  NodeId value(NodeId x) const { return s.value(x); }
  // dx for a source operand x.
  NodeId tangent(NodeId x) const { return s.tangent(x); }
};

std::int64_t signed_axis(std::size_t axis) { return static_cast<std::int64_t>(axis); }

// ---- rule shapes ------------------------------------------------------------------------

// A value and the tangent built from it.
Result<ValueTangent> with_tangent(NodeId value, Result<NodeId> tangent) {
  return ValueTangent{value, MORVEX_TRY(std::move(tangent))};
}

// Linear op: `build` (the node's operation with its attributes) applied to the operand's
// value is the value, then applied to its tangent the tangent.
template <class Build>
Result<ValueTangent> linear(Visit& v, NodeId x, const Build& build) {
  const NodeId value = MORVEX_TRY(build(v.value(x)));
  return with_tangent(value, build(v.tangent(x)));
}

// Linear op of two operands: `build` of both values, then of both tangents.
template <class Build>
Result<ValueTangent> linear(Visit& v, NodeId a, NodeId b, const Build& build) {
  const NodeId value = MORVEX_TRY(build(v.value(a), v.value(b)));
  return with_tangent(value, build(v.tangent(a), v.tangent(b)));
}

// No derivative: the value and zeros like it (its dtype, weak flag and shape).
Result<ValueTangent> zero_like(Visit& v, Result<NodeId> value) {
  const NodeId y = MORVEX_TRY(std::move(value));
  return with_tangent(y, symbolic_full_like(v.graph(), y, 0.0));
}

// Flat: the value and a weak float64 zero of the node's shape, whatever the value's dtype
// (comparisons, and every bool value).
Result<ValueTangent> flat(Visit& v, Result<NodeId> value) {
  const NodeId y = MORVEX_TRY(std::move(value));
  return with_tangent(y, symbolic_zero_tangent(v.graph(), v.node.shape));
}

// No derivative: flat for a bool node, which has no tangent of its own dtype, else zeros
// like the value.
Result<ValueTangent> zero_tangent(Visit& v, Result<NodeId> value) {
  if (v.node.dtype == TensorDType::Bool) return flat(v, std::move(value));
  return zero_like(v, std::move(value));
}

// Element-wise rule from a derivative factor: the value, then `factor()` (built from the
// new values), then dx * factor.
template <class Factor>
Result<ValueTangent> times_factor(Visit& v, NodeId x, Result<NodeId> value, const Factor& factor) {
  const NodeId y = MORVEX_TRY(std::move(value));
  const NodeId f = MORVEX_TRY(factor());
  return with_tangent(y, v.graph().mul(v.tangent(x), f));
}

// Bilinear op (product rule): da * b and a * db come before the value a * b, then their
// sum is the tangent.
template <class Product>
Result<ValueTangent> bilinear(Visit& v, NodeId lhs, NodeId rhs, const Product& product) {
  const NodeId through_lhs = MORVEX_TRY(product(v.tangent(lhs), v.value(rhs)));
  const NodeId through_rhs = MORVEX_TRY(product(v.value(lhs), v.tangent(rhs)));
  const NodeId value = MORVEX_TRY(product(v.value(lhs), v.value(rhs)));
  return with_tangent(value, v.graph().add(through_lhs, through_rhs));
}

// ---- the longer rules -------------------------------------------------------------------

// d(a / b) = (da - q db) / b with q = a / b.
Result<ValueTangent> div_rule(Visit& v, const ops::Div& o) {
  TensorIr& graph = v.graph();
  const NodeId b = v.value(o.rhs);
  const NodeId quotient = MORVEX_TRY(graph.div(v.value(o.lhs), b));
  const NodeId through_rhs = MORVEX_TRY(graph.mul(quotient, v.tangent(o.rhs)));
  const NodeId difference = MORVEX_TRY(graph.sub(v.tangent(o.lhs), through_rhs));
  return with_tangent(quotient, graph.div(difference, b));
}

// For y = A^-1 B: dy = A^-1 (dB - dA y).
Result<ValueTangent> solve_rule(Visit& v, const ops::Solve& o) {
  TensorIr& graph = v.graph();
  const NodeId matrix = v.value(o.matrix);
  const NodeId solution = MORVEX_TRY(graph.solve(matrix, v.value(o.rhs)));
  const NodeId through_matrix = MORVEX_TRY(graph.matmul(v.tangent(o.matrix), solution));
  const NodeId difference = MORVEX_TRY(graph.sub(v.tangent(o.rhs), through_matrix));
  return with_tangent(solution, graph.solve(matrix, difference));
}

Result<ValueTangent> unary_math_rule(Visit& v, const ops::UnaryMath& o) {
  const UnaryJvp result = MORVEX_TRY(unary_math_jvp(v.graph(), o.kind, v.value(o.input), v.tangent(o.input)));
  if (!result.tangent) return zero_like(v, result.value);
  return ValueTangent{result.value, *result.tangent};
}

// The values of all inputs are gathered, then their tangents; one concat of each.
Result<ValueTangent> concat_rule(Visit& v, const ops::Concat& o) {
  std::vector<NodeId> values;
  std::vector<NodeId> tangents;
  values.reserve(o.inputs.size());
  tangents.reserve(o.inputs.size());
  for (const NodeId input : o.inputs) {
    values.push_back(v.value(input));
    tangents.push_back(v.tangent(input));
  }
  const NodeId value = MORVEX_TRY(v.graph().concat(values, signed_axis(o.axis)));
  return with_tangent(value, v.graph().concat(tangents, signed_axis(o.axis)));
}

// The tangent of a first Cholesky derivative, before its value: along (dA, dT) a Jvp node
// J(A, T) moves by D^2 chol(A)[T, dA] + D chol(A)[dT], a Mixed node; a Vjp node V(A, C) by
// the tangent of the matrix's cotangent, a VjpJvp node.
Result<ValueTangent> cholesky_ad_rule(Visit& v, const ops::CholeskyAd& o) {
  MORVEX_ASSERT(o.kind == CholeskyAdKind::Jvp || o.kind == CholeskyAdKind::Vjp,
                "higher Cholesky derivatives expanded");
  MORVEX_ASSERT(o.inputs.size() == 2, "a first Cholesky derivative reads two operands");
  TensorIr& graph = v.graph();
  const NodeId x0 = v.value(o.inputs[0]);
  const NodeId x1 = v.value(o.inputs[1]);
  const NodeId dx0 = v.tangent(o.inputs[0]);
  const NodeId dx1 = v.tangent(o.inputs[1]);
  const NodeId tangent = MORVEX_TRY(o.kind == CholeskyAdKind::Jvp
                                        ? graph.cholesky_ad({x0, x1, dx0, dx1}, CholeskyAdKind::Mixed)
                                        : graph.cholesky_ad({x0, dx0, x1, dx1}, CholeskyAdKind::VjpJvp));
  const NodeId value = MORVEX_TRY(graph.cholesky_ad({x0, x1}, o.kind));
  return ValueTangent{value, tangent};
}

// The inputs of a region body bound to values that depend on no seeded input reaching a
// derivative: the body is differentiated along them too, but no derivative reaches them
// there. A loop's carry is one of them only where its initial value and every capture are,
// since a step makes it depend on the captures.
InputNames unreached_inputs(const JvpState& s, const std::vector<CaptureBinding>& captures) {
  return unreached_captures(captures, [&](NodeId n) { return reaches_derivative(s, n); });
}
InputNames unreached_loop_inputs(const JvpState& s, const std::vector<CaptureBinding>& captures, NodeId carry,
                                 const std::string& carry_name) {
  InputNames names = unreached_inputs(s, captures);
  if (names.size() == captures.size() && !reaches_derivative(s, carry)) names.insert(carry_name);
  return names;
}

// The pair of the visited Scan node: the first node of its group met builds the derivative
// scan, named after its own id, and both nodes of the group read the stored pairs.
Result<ValueTangent> scan_rule(Visit& v, const region::Scan& scan, const RegionNode& region, NodeId id) {
  auto found = v.s.scan_results.find(scan.group);
  if (found == v.s.scan_results.end()) {
    const InputNames unreached =
        unreached_loop_inputs(v.s, region.captures, scan.carry, scan.scan_plan->carry_name);
    const ScanJvpPairs built = MORVEX_TRY(
        symbolic_jvp_scan(v.graph(), *scan.scan_plan, scan.carry, region.captures, v.s.pairs,
                          format("__morvex_scan_jvp_{}", id), unreached.empty() ? nullptr : &unreached));
    v.s.scan_results.emplace(scan.group, built);
    found = v.s.scan_results.find(scan.group);
    if (found == v.s.scan_results.end()) {
      return fail(format("symbolic Scan JVP group {} was not constructed", scan.group));
    }
  }
  return scan.target == TensorScanTarget::Carry ? found->second.carry : found->second.outputs;
}

// The rules of the region kinds; the forward-mode derivative nodes have no tangent rule at
// all.
Result<ValueTangent> region_rule(Visit& v, const RegionNode& region) {
  using R = Result<ValueTangent>;
  // Pairs are recorded in id order, so their count is the visited node's id.
  const NodeId id = v.s.pairs.size();
  const std::string_view kind = region_kind_display_name(region.code());
  return std::visit(
      Overloaded{
          [&](const region::Cond& r) -> R {
            const InputNames unreached = unreached_inputs(v.s, region.captures);
            return symbolic_jvp_cond(v.graph(), v.value(r.predicate), *r.branches, region.captures, v.s.pairs,
                                     format("__morvex_cond_jvp_{}", id),
                                     unreached.empty() ? nullptr : &unreached);
          },
          [&](const region::While& r) -> R {
            const InputNames unreached =
                unreached_loop_inputs(v.s, region.captures, r.carry, r.loop_plan->carry_name);
            return symbolic_jvp_while(v.graph(), *r.loop_plan, r.carry, region.captures, v.s.pairs,
                                      format("__morvex_while_jvp_{}", id),
                                      unreached.empty() ? nullptr : &unreached);
          },
          [&](const region::Fori& r) -> R {
            return symbolic_jvp_fori(v.graph(), *r.loop_plan, r.carry, region.captures, v.s.pairs);
          },
          [&](const region::Scan& r) -> R { return scan_rule(v, r, region, id); },
          [&](const region::ForiVjp& r) { return symbolic_jvp_fori_vjp(v.s, id, region, r); },
          [&](const region::ScanVjp& r) { return symbolic_jvp_scan_vjp(v.s, id, region, r); },
          [&](const OneOf<region::ForiJvp, region::ForiVjpJvp, region::ScanVjpJvp> auto&) -> R {
            return fail(format("symbolic JVP through a {} result is not implemented", kind));
          },
      },
      region.kind);
}

}  // namespace

Result<ValueTangent> jvp_rule(JvpState& state, const TensorNode& node) {
  Visit v{state, node};
  TensorIr& graph = state.graph;
  using R = Result<ValueTangent>;
  return std::visit(
      Overloaded{
          [&](const ops::Input&) -> R { MORVEX_UNREACHABLE("inputs are made by the forward pass itself"); },
          [&](const ops::ScalarConstant& o) -> R {
            return zero_like(v, graph.push_node(o, {}, node.dtype, node.weak));
          },
          [&](const ops::Constant& o) -> R {
            return zero_tangent(v, graph.push_node(o, node.shape, node.dtype, node.weak));
          },
          [&](const ops::Cast& o) -> R {
            // A cast to bool is flat like a comparison: its tangent is a float64 zero, never
            // a cast of dx (which would read as true wherever dx is not zero).
            if (node.dtype == TensorDType::Bool) return flat(v, graph.cast(v.value(o.input), node.dtype));
            return linear(v, o.input, [&](NodeId x) { return graph.cast(x, node.dtype); });
          },
          [&](const ops::Add& o) {
            return linear(v, o.lhs, o.rhs, [&](NodeId a, NodeId b) { return graph.add(a, b); });
          },
          [&](const ops::Sub& o) {
            return linear(v, o.lhs, o.rhs, [&](NodeId a, NodeId b) { return graph.sub(a, b); });
          },
          [&](const ops::Div& o) { return div_rule(v, o); },
          [&](const ops::Mul& o) {
            return bilinear(v, o.lhs, o.rhs, [&](NodeId a, NodeId b) { return graph.mul(a, b); });
          },
          [&](const ops::Greater& o) { return flat(v, graph.greater(v.value(o.lhs), v.value(o.rhs))); },
          [&](const ops::Compare& o) {
            return flat(v, graph.compare(v.value(o.lhs), v.value(o.rhs), o.kind));
          },
          [&](const ops::Where& o) {
            const NodeId condition = v.value(o.condition);
            return linear(v, o.on_true, o.on_false,
                          [&](NodeId t, NodeId f) { return graph.where_select(condition, t, f); });
          },
          [&](const ops::Region& o) { return region_rule(v, *o.node); },
          [&](const ops::Sum& o) { return linear(v, o.input, [&](NodeId x) { return graph.sum(x); }); },
          [&](const ops::SumAxis& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.sum_axis(x, signed_axis(o.axis)); });
          },
          [&](const ops::ExtremumAxis& o) -> R {
            const NodeId x = v.value(o.input);
            const NodeId m = MORVEX_TRY(graph.extremum_axis(x, signed_axis(o.axis), o.kind));
            return with_tangent(m, extremum_axis_jvp(graph, x, m, v.tangent(o.input), o.axis));
          },
          [&](const ops::Matmul& o) {
            return bilinear(v, o.lhs, o.rhs, [&](NodeId a, NodeId b) { return graph.matmul(a, b); });
          },
          [&](const ops::Solve& o) { return solve_rule(v, o); },
          [&](const ops::Cholesky& o) -> R {
            const NodeId x = v.value(o.input);
            const NodeId value = MORVEX_TRY(graph.cholesky(x));
            return with_tangent(value, graph.cholesky_ad({x, v.tangent(o.input)}, CholeskyAdKind::Jvp));
          },
          [&](const ops::CholeskyAd& o) { return cholesky_ad_rule(v, o); },
          [&](const ops::Triangular& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.triangular(x, o.lower); });
          },
          [&](const ops::Linalg& o) -> R {
            const NodeId x = v.value(o.input);
            const NodeId r = MORVEX_TRY(graph.linalg(x, o.kind));
            return with_tangent(r, linalg_jvp(graph, x, r, v.tangent(o.input), o.kind));
          },
          [&](const ops::Sqrt& o) {
            const NodeId x = v.value(o.input);
            return times_factor(v, o.input, graph.sqrt(x), [&] { return next_sqrt_derivative(graph, x, 0); });
          },
          [&](const ops::SqrtDerivative& o) {
            const NodeId x = v.value(o.input);
            return times_factor(v, o.input, graph.sqrt_derivative(x, o.order),
                                [&] { return next_sqrt_derivative(graph, x, o.order); });
          },
          [&](const ops::Reshape& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.reshape(x, node.shape); });
          },
          [&](const ops::Mean& o) { return linear(v, o.input, [&](NodeId x) { return graph.mean(x); }); },
          [&](const ops::MeanAxis& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.mean_axis(x, signed_axis(o.axis)); });
          },
          [&](const ops::Powi& o) -> R {
            const NodeId x = v.value(o.input);
            if (o.exponent == 0) return zero_like(v, graph.powi(x, 0));
            return times_factor(v, o.input, graph.powi(x, o.exponent),
                                [&] { return powi_factor(graph, x, o.exponent); });
          },
          [&](const ops::Transpose& o) {
            const std::vector<std::int64_t> axes(o.axes.begin(), o.axes.end());
            return linear(v, o.input, [&](NodeId x) { return graph.transpose(x, axes); });
          },
          [&](const ops::UnaryMath& o) { return unary_math_rule(v, o); },
          [&](const ops::BinaryMath& o) {
            return binary_math_jvp(graph, o.kind, v.value(o.lhs), v.tangent(o.lhs), v.value(o.rhs),
                                   v.tangent(o.rhs));
          },
          [&](const ops::StopGradient& o) { return zero_tangent(v, graph.stop_gradient(v.value(o.input))); },
          [&](const ops::CumSum& o) {
            return linear(v, o.input,
                          [&](NodeId x) { return graph.cumsum(x, signed_axis(o.axis), o.reverse); });
          },
          [&](const ops::Concat& o) { return concat_rule(v, o); },
          [&](const ops::Slice& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.slice(x, o.axis, o.start, o.length); });
          },
          [&](const ops::PadSlice& o) {
            return linear(v, o.input,
                          [&](NodeId x) { return graph.pad_slice(x, node.shape, o.axis, o.start); });
          },
          [&](const ops::Gather& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.gather(x, o.indices, o.axis); });
          },
          [&](const ops::ScatterAdd& o) {
            return linear(v, o.base, o.updates, [&](NodeId base, NodeId updates) {
              return graph.scatter_add(base, updates, o.indices, o.axis);
            });
          },
          [&](const ops::Broadcast& o) {
            return linear(v, o.input, [&](NodeId x) { return graph.broadcast_to(x, node.shape); });
          },
          [&](const ops::Custom& o) { return custom_jvp(v.s, o); },
      },
      node.op);
}

}  // namespace morvex::autodiff
