// The cotangent rule of every operation, run by the reverse sweep when it visits a source
// node that holds a cotangent g.
//
// One case per operation in op-list order (and one per region kind), each a few lines
// through the rule shapes below; a longer rule is a named function beside the dispatch.
// A rule appends its derivative nodes to the new graph in a fixed order and accumulates
// one contribution per differentiable operand, in a fixed order, into that operand's slot
// (which fixes the operand order of every add that accumulation makes).
//
// Notation: x' is the new id of source operand x's value, n' that of the visited node, S
// the visited node's shape in the source graph.
#include <cstdint>
#include <numeric>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/loops/cotangents_of_loop_derivatives.hpp"
#include "tensor_ir/autodiff/regions/region_vjp.hpp"
#include "tensor_ir/autodiff/rules/elementwise.hpp"
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"
#include "tensor_ir/autodiff/rules/linalg.hpp"
#include "tensor_ir/autodiff/vjp_state.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::autodiff {

namespace {

constexpr std::string_view kWhileRefusal =
    "reverse-mode differentiation through while_loop is not supported because its trip count is data "
    "dependent; "
    "use forward mode (jvp) or rewrite it as a bounded fori_loop whose body masks finished iterations with "
    "where";

// One visit of the sweep: the state, the visited source node and its cotangent g.
struct Visit {
  VjpState& s;
  NodeId id;
  const TensorNode& node;
  NodeId g;

  TensorIr& graph() const { return s.graph; }
  // x' for a source operand x.
  NodeId value(NodeId x) const { return s.value(x); }
  // n', the visited node's own value.
  NodeId self() const { return s.value(id); }
  const Shape& shape_of(NodeId x) const { return s.source_node(x).shape; }
};

// The extent of `axis` of a source shape; an axis the node's builder accepted is in range.
std::size_t extent_at(const Shape& shape, std::size_t axis) {
  MORVEX_ASSERT(axis < shape.size(), format("axis {} beyond a shape of rank {}", axis, shape.size()));
  return shape[axis];
}

// ---- rule shapes ------------------------------------------------------------------------

// Accumulation: c joins the cotangent of source operand x; an empty slot takes it, a
// filled one becomes add(old, c).
Result<void> accumulate(Visit& v, NodeId x, NodeId c) {
  return symbolic_accumulate(v.s.graph, v.s.slots, x, c);
}

// Zero derivative: the node passes no cotangent to its operands (leaves, comparisons,
// stop_gradient, x^0). Nothing is appended.
Result<void> zero_derivative() { return {}; }

// Linear op: `transposed` is the transpose of the node's linear map (or of the selection an
// extremum makes) applied to g, built by the case at x's shape; it is x's contribution.
Result<void> linear(Visit& v, NodeId x, Result<NodeId> transposed) {
  return accumulate(v, x, MORVEX_TRY(std::move(transposed)));
}

// `value` of a source node's broadcast shape summed down to operand x's shape.
Result<NodeId> reduce_to_operand(Visit& v, NodeId value, const Shape& from, NodeId x) {
  return symbolic_reduce_to_shape(v.graph(), value, from, v.shape_of(x));
}

// Element-wise rule: `contribution` is g times the local derivative (formed from the
// inputs or from the node's value), of shape S; summed down to x's shape and accumulated.
// No contribution (a zero derivative) adds nothing.
Result<void> elementwise(Visit& v, NodeId x, Result<std::optional<NodeId>> contribution) {
  const std::optional<NodeId> c = MORVEX_TRY(std::move(contribution));
  if (!c) return {};
  return accumulate(v, x, MORVEX_TRY(reduce_to_operand(v, *c, v.node.shape, x)));
}

// Element-wise rule from a derivative factor: g * factor, then as `elementwise`.
Result<void> times_factor(Visit& v, NodeId x, Result<NodeId> factor) {
  const NodeId f = MORVEX_TRY(std::move(factor));
  return elementwise(v, x, v.graph().mul(v.g, f));
}

// Bilinear and broadcasting two-operand rules: a and b, built by the case in its order, are
// the contributions of lhs and rhs; each is summed down from its own shape to its
// operand's (a first), then lhs accumulates, then rhs.
Result<void> reduced_pair(Visit& v, NodeId lhs, NodeId a, NodeId rhs, NodeId b) {
  const Shape a_shape = MORVEX_TRY(v.graph().node_shape(a));
  const NodeId to_lhs = MORVEX_TRY(reduce_to_operand(v, a, a_shape, lhs));
  const Shape b_shape = MORVEX_TRY(v.graph().node_shape(b));
  const NodeId to_rhs = MORVEX_TRY(reduce_to_operand(v, b, b_shape, rhs));
  MORVEX_TRY(accumulate(v, lhs, to_lhs));
  return accumulate(v, rhs, to_rhs);
}

// `value` times the constant k.
Result<NodeId> scaled(Visit& v, Result<NodeId> value, double k) {
  const NodeId scaled_value = MORVEX_TRY(std::move(value));
  const NodeId factor = v.graph().scalar_constant(k);
  return v.graph().mul(scaled_value, factor);
}

// 0 - value.
Result<NodeId> negated(Visit& v, NodeId value) {
  const NodeId zero = v.graph().scalar_constant(0.0);
  return v.graph().sub(zero, value);
}

// ---- the longer rules -------------------------------------------------------------------

Result<void> sub_rule(Visit& v, const ops::Sub& o) {
  const NodeId to_lhs = MORVEX_TRY(reduce_to_operand(v, v.g, v.node.shape, o.lhs));
  const NodeId minus_g = MORVEX_TRY(negated(v, v.g));
  const NodeId to_rhs = MORVEX_TRY(reduce_to_operand(v, minus_g, v.node.shape, o.rhs));
  MORVEX_TRY(accumulate(v, o.lhs, to_lhs));
  return accumulate(v, o.rhs, to_rhs);
}

// d(l / r) = g / r for l and -(g / r) * (l / r) for r.
Result<void> div_rule(Visit& v, const ops::Div& o) {
  TensorIr& graph = v.graph();
  const NodeId over_rhs = MORVEX_TRY(graph.div(v.g, v.value(o.rhs)));
  const NodeId quotient = MORVEX_TRY(graph.div(v.value(o.lhs), v.value(o.rhs)));
  const NodeId product = MORVEX_TRY(graph.mul(over_rhs, quotient));
  const NodeId to_rhs = MORVEX_TRY(negated(v, product));
  return reduced_pair(v, o.lhs, over_rhs, o.rhs, to_rhs);
}

// The branches take g where they were chosen and zero elsewhere; the condition nothing.
Result<void> where_rule(Visit& v, const ops::Where& o) {
  TensorIr& graph = v.graph();
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId on_true = MORVEX_TRY(graph.where_select(v.value(o.condition), v.g, zero));
  const NodeId on_false = MORVEX_TRY(graph.where_select(v.value(o.condition), zero, v.g));
  return reduced_pair(v, o.on_true, on_true, o.on_false, on_false);
}

// g @ rhs^T for lhs and lhs^T @ g for rhs, each summed over the batch axes its operand
// was broadcast along.
Result<void> matmul_rule(Visit& v, const ops::Matmul& o) {
  TensorIr& graph = v.graph();
  const NodeId lhs_t = MORVEX_TRY(symbolic_transpose_last_two(graph, v.value(o.lhs), v.shape_of(o.lhs)));
  const NodeId rhs_t = MORVEX_TRY(symbolic_transpose_last_two(graph, v.value(o.rhs), v.shape_of(o.rhs)));
  const NodeId to_lhs = MORVEX_TRY(graph.matmul(v.g, rhs_t));
  const NodeId to_rhs = MORVEX_TRY(graph.matmul(lhs_t, v.g));
  return reduced_pair(v, o.lhs, to_lhs, o.rhs, to_rhs);
}

// For X = A^-1 B: the rhs gets A^-T g, the matrix -(A^-T g) X^T. Both operands have the
// same batch axes, so nothing is reduced.
Result<void> solve_rule(Visit& v, const ops::Solve& o) {
  TensorIr& graph = v.graph();
  const NodeId matrix_t = MORVEX_TRY(graph.matrix_transpose(v.value(o.matrix)));
  const NodeId to_rhs = MORVEX_TRY(graph.solve(matrix_t, v.g));
  const NodeId solution_t = MORVEX_TRY(symbolic_transpose_last_two(graph, v.self(), v.node.shape));
  const NodeId product = MORVEX_TRY(graph.matmul(to_rhs, solution_t));
  const NodeId to_matrix = MORVEX_TRY(negated(v, product));
  MORVEX_TRY(accumulate(v, o.matrix, to_matrix));
  return accumulate(v, o.rhs, to_rhs);
}

Result<void> transpose_rule(Visit& v, const ops::Transpose& o) {
  const std::vector<std::size_t> inverse = MORVEX_TRY(inverse_permutation(o.axes));
  return linear(v, o.input,
                v.graph().transpose(v.g, std::vector<std::int64_t>(inverse.begin(), inverse.end())));
}

// An operand that is a constant scalar (or a cast of one) gets no contribution.
Result<void> binary_math_rule(Visit& v, const ops::BinaryMath& o) {
  const WantedOperands wanted{!scalar_constant_value(v.s.source, o.lhs).has_value(),
                              !scalar_constant_value(v.s.source, o.rhs).has_value()};
  const BinaryContribution contribute = [&](std::size_t operand, NodeId c) -> Result<void> {
    const NodeId x = operand == 0 ? o.lhs : o.rhs;
    const TensorNode* source = MORVEX_TRY(v.s.source.node(x));
    const NodeId reduced = MORVEX_TRY(symbolic_reduce_to_shape(v.graph(), c, v.node.shape, source->shape));
    return accumulate(v, x, reduced);
  };
  return binary_math_vjp(v.graph(), o.kind, v.value(o.lhs), v.value(o.rhs), v.self(), v.g, wanted,
                         contribute);
}

// Each input takes its own stretch of g along the axis.
Result<void> concat_rule(Visit& v, const ops::Concat& o) {
  std::size_t offset = 0;
  for (const NodeId input : o.inputs) {
    const std::size_t extent = extent_at(v.shape_of(input), o.axis);
    MORVEX_TRY(linear(v, input, v.graph().slice(v.g, o.axis, offset, extent)));
    offset += extent;
  }
  return {};
}

// g is scattered into the input's cotangent so far (or zeros), and the slot is SET to the
// result: two gathers of one input accumulate by scattering, without an add.
Result<void> gather_rule(Visit& v, const ops::Gather& o) {
  TensorIr& graph = v.graph();
  NodeId base = 0;
  if (const std::optional<NodeId> filled = v.s.slots[o.input]) {
    base = *filled;
  } else {
    const TensorDType dtype = MORVEX_TRY(graph.node_dtype(v.g));
    const NodeId zero = graph.push_node(ops::ScalarConstant{0.0}, {}, dtype, false);
    base = MORVEX_TRY(graph.broadcast_to(zero, v.shape_of(o.input)));
  }
  v.s.slots[o.input] = MORVEX_TRY(gather_cotangent(graph, base, v.g, o.indices, o.axis));
  return {};
}

Result<void> scatter_add_rule(Visit& v, const ops::ScatterAdd& o) {
  const NodeId gathered = MORVEX_TRY(v.graph().gather(v.g, o.indices, o.axis));
  MORVEX_TRY(accumulate(v, o.base, v.g));
  return accumulate(v, o.updates, gathered);
}

// A first derivative of the Cholesky factor, J(A, T) = D chol(A)[T] or V(A, C) (the
// matrix's cotangent for a cotangent C of the factor), is linear in its second operand,
// which takes the adjoint of that map (V for J, J for V); the matrix takes the second
// derivative along the other operand, a VjpJvp node whose cotangent tangent is zero.
Result<void> cholesky_ad_rule(Visit& v, const ops::CholeskyAd& o) {
  MORVEX_ASSERT(o.kind == CholeskyAdKind::Jvp || o.kind == CholeskyAdKind::Vjp,
                "higher Cholesky derivatives expanded");
  MORVEX_ASSERT(o.inputs.size() == 2, "a first Cholesky derivative reads two operands");
  TensorIr& graph = v.graph();
  const NodeId matrix = v.value(o.inputs[0]);
  const NodeId other = v.value(o.inputs[1]);
  const NodeId zero = MORVEX_TRY(symbolic_full_like(graph, v.g, 0.0));
  const bool jvp = o.kind == CholeskyAdKind::Jvp;
  const NodeId to_matrix = MORVEX_TRY(jvp ? graph.cholesky_ad({matrix, other, v.g, zero}, CholeskyAdKind::VjpJvp)
                                          : graph.cholesky_ad({matrix, v.g, other, zero}, CholeskyAdKind::VjpJvp));
  const NodeId to_other =
      MORVEX_TRY(graph.cholesky_ad({matrix, v.g}, jvp ? CholeskyAdKind::Vjp : CholeskyAdKind::Jvp));
  MORVEX_TRY(accumulate(v, o.inputs[0], to_matrix));
  return accumulate(v, o.inputs[1], to_other);
}

// Zeros of `shape` in `dtype`: a scalar zero, broadcast unless the shape is empty.
Result<NodeId> zeros_of(TensorIr& graph, const Shape& shape, TensorDType dtype, bool weak) {
  const NodeId zero = graph.push_node(ops::ScalarConstant{0.0}, {}, dtype, weak);
  if (shape.empty()) return zero;
  return graph.broadcast_to(zero, shape);
}

// A scan is one operation stored as a Carry and an Outputs node: the first member the
// sweep visits differentiates the whole group, a member without a cotangent (or missing
// from the graph) standing for zeros; later members add nothing.
Result<void> scan_group_rule(Visit& v, const RegionNode& region, const region::Scan& scan) {
  VjpState& s = v.s;
  if (!s.scan_handled.insert(scan.group).second) return {};
  std::optional<NodeId> carry_cotangent;
  std::optional<NodeId> output_cotangent;
  const NodeList& nodes = s.source.nodes();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* member = std::get_if<ops::Region>(&nodes[id].op);
    const auto* record = member == nullptr ? nullptr : std::get_if<region::Scan>(&member->node->kind);
    if (record == nullptr || record->group != scan.group) continue;
    const TensorNode& node = nodes[id];
    const NodeId cotangent =
        s.slots[id] ? *s.slots[id] : MORVEX_TRY(zeros_of(s.graph, node.shape, node.dtype, node.weak));
    std::optional<NodeId>& slot = record->target == TensorScanTarget::Outputs ? output_cotangent : carry_cotangent;
    if (slot) {
      return fail(format("symbolic Scan group {} has multiple {} results", scan.group,
                         record->target == TensorScanTarget::Outputs ? "output" : "carry"));
    }
    slot = cotangent;
  }
  const TensorScanExecutionPlan& plan = *scan.scan_plan;
  const TensorExecutionPlan& body = plan.body.plan;
  if (!carry_cotangent) {
    const TensorDType dtype = MORVEX_TRY(body.input_dtype(plan.carry_name));
    carry_cotangent = MORVEX_TRY(zeros_of(s.graph, MORVEX_TRY(plan.carry_shape()), dtype, false));
  }
  if (!output_cotangent) {
    MORVEX_ASSERT(body.output_node_ids.size() == 2, "a scan body returns the carry and a per-step output");
    const TensorDType dtype = MORVEX_TRY(body.node_dtype(body.output_node_ids[1]));
    output_cotangent = MORVEX_TRY(zeros_of(s.graph, MORVEX_TRY(plan.output_shape()), dtype, false));
  }
  return symbolic_vjp_scan(s.graph, plan, {region.captures, s.values, scan.carry, v.value(scan.carry)},
                           *carry_cotangent, *output_cotangent, s.slots);
}

// A loop's reverse-pass group (ForiVjp or ScanVjp) is differentiated once, at the first
// member the sweep visits, from the cotangents of all its members; later members add
// nothing.
Result<void> loop_vjp_group_rule(Visit& v, const RegionNode& region, const region::ForiVjp& k) {
  VjpState& s = v.s;
  if (!s.loop_vjp_handled.insert(k.group).second) return {};
  const std::string ns = format("__morvex_fori_vjp_vjp_{}", v.id);
  return symbolic_vjp_fori_vjp(s.graph, {ns, s.source, s.values, k.group}, k.carry, k.output_cotangent,
                               *k.loop_plan, region.captures, s.slots);
}

Result<void> loop_vjp_group_rule(Visit& v, const RegionNode& region, const region::ScanVjp& k) {
  VjpState& s = v.s;
  if (!s.loop_vjp_handled.insert(k.group).second) return {};
  const std::string ns = format("__morvex_scan_vjp_vjp_{}", v.id);
  return symbolic_vjp_scan_vjp(s.graph, {ns, s.source, s.values, k.group}, k.carry, k.final_carry_cotangent,
                               k.output_cotangent, *k.scan_plan, region.captures, s.slots);
}

// The rules of the region kinds (regions/region_vjp.hpp, loops/cotangents_of_loop_derivatives.hpp). While
// loops and the forward-over-reverse kinds are refused.
Result<void> region_rule(Visit& v, const RegionNode& region) {
  VjpState& s = v.s;
  using R = Result<void>;
  return std::visit(
      Overloaded{
          [&](const region::Cond& k) -> R {
            // Its branches are differentiated for every capture, but no derivative reaches
            // those bound to values that depend on no wanted input.
            const InputNames unreached =
                unreached_captures(region.captures, [&](NodeId n) { return depends_on_wanted_input(s, n); });
            return symbolic_vjp_cond(s.graph, v.value(k.predicate), *k.branches, region.captures, s.values,
                                     v.g, s.slots, v.id, unreached.empty() ? nullptr : &unreached);
          },
          [&](const region::While&) -> R { return fail(std::string(kWhileRefusal)); },
          [&](const region::Fori& k) -> R {
            return symbolic_vjp_fori(s.graph, *k.loop_plan, {region.captures, s.values, k.carry, v.value(k.carry)},
                                     v.g, s.slots);
          },
          [&](const region::Scan& k) { return scan_group_rule(v, region, k); },
          [&](const region::ScanVjp& k) { return loop_vjp_group_rule(v, region, k); },
          [&](const region::ForiJvp& k) -> R {
            const std::string ns = format("__morvex_fori_jvp_vjp_{}", v.id);
            return symbolic_vjp_fori_jvp(
                s.graph, {ns, region.captures, region.tangent_captures, s.values, k.carry, k.carry_tangent, v.g},
                *k.loop_plan, s.slots);
          },
          [&](const region::ForiVjp& k) { return loop_vjp_group_rule(v, region, k); },
          [&](const OneOf<region::ForiVjpJvp, region::ScanVjpJvp> auto&) -> R {
            return fail(refused_region_vjp(region.code()));
          },
      },
      region.kind);
}

}  // namespace

Result<void> vjp_rule(VjpState& state, NodeId id, const TensorNode& node, NodeId g) {
  Visit v{state, id, node, g};
  TensorIr& graph = state.graph;
  using R = Result<void>;
  return std::visit(
      Overloaded{
          [&](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant> auto&) {
            return zero_derivative();
          },
          [&](const ops::Cast& o) -> R {
            const TensorDType from = state.source_node(o.input).dtype;
            if (from == TensorDType::Bool) return zero_derivative();
            return linear(v, o.input, graph.cast(g, from));
          },
          [&](const ops::Add& o) { return reduced_pair(v, o.lhs, g, o.rhs, g); },
          [&](const ops::Sub& o) { return sub_rule(v, o); },
          [&](const ops::Div& o) { return div_rule(v, o); },
          [&](const ops::Mul& o) -> R {
            const NodeId to_lhs = MORVEX_TRY(graph.mul(g, v.value(o.rhs)));
            const NodeId to_rhs = MORVEX_TRY(graph.mul(g, v.value(o.lhs)));
            return reduced_pair(v, o.lhs, to_lhs, o.rhs, to_rhs);
          },
          [&](const OneOf<ops::Greater, ops::Compare> auto&) { return zero_derivative(); },
          [&](const ops::Where& o) { return where_rule(v, o); },
          [&](const ops::Region& o) { return region_rule(v, *o.node); },
          [&](const ops::Sum& o) {
            return linear(v, o.input, symbolic_broadcast_like(graph, g, v.value(o.input)));
          },
          [&](const ops::SumAxis& o) {
            return linear(v, o.input, symbolic_expand_reduced_axis(graph, g, v.value(o.input), o.axis));
          },
          [&](const ops::ExtremumAxis& o) {
            return linear(v, o.input, extremum_axis_vjp(graph, v.value(o.input), v.self(), g, o.axis));
          },
          [&](const ops::Matmul& o) { return matmul_rule(v, o); },
          [&](const ops::Solve& o) { return solve_rule(v, o); },
          [&](const ops::Cholesky& o) {
            return linear(v, o.input, graph.cholesky_ad({v.value(o.input), g}, CholeskyAdKind::Vjp));
          },
          [&](const ops::CholeskyAd& o) { return cholesky_ad_rule(v, o); },
          [&](const ops::Triangular& o) { return linear(v, o.input, graph.triangular(g, o.lower)); },
          [&](const ops::Linalg& o) -> R {
            const std::optional<NodeId> c = MORVEX_TRY(linalg_vjp(graph, v.value(o.input), v.self(), g, o.kind));
            if (!c) return zero_derivative();
            return accumulate(v, o.input, *c);
          },
          [&](const ops::Sqrt& o) {
            return times_factor(v, o.input, next_sqrt_derivative(graph, v.value(o.input), 0));
          },
          [&](const ops::SqrtDerivative& o) {
            return times_factor(v, o.input, next_sqrt_derivative(graph, v.value(o.input), o.order));
          },
          [&](const ops::Reshape& o) { return linear(v, o.input, graph.reshape(g, v.shape_of(o.input))); },
          [&](const ops::Mean& o) -> R {
            const std::size_t count = MORVEX_TRY(element_count(v.shape_of(o.input)));
            const double k = 1.0 / static_cast<double>(count);
            return linear(v, o.input, scaled(v, symbolic_broadcast_like(graph, g, v.value(o.input)), k));
          },
          [&](const ops::MeanAxis& o) {
            const double k = 1.0 / static_cast<double>(extent_at(v.shape_of(o.input), o.axis));
            return linear(v, o.input,
                          scaled(v, symbolic_expand_reduced_axis(graph, g, v.value(o.input), o.axis), k));
          },
          [&](const ops::Powi& o) -> R {
            if (o.exponent == 0) return zero_derivative();
            return times_factor(v, o.input, powi_factor(graph, v.value(o.input), o.exponent));
          },
          [&](const ops::Transpose& o) { return transpose_rule(v, o); },
          [&](const ops::UnaryMath& o) -> R {
            const UnaryChain chain = MORVEX_TRY(unary_math_chain(graph, o.kind, v.value(o.input), v.self()));
            return elementwise(v, o.input, apply_unary_chain(graph, chain, g));
          },
          [&](const ops::BinaryMath& o) { return binary_math_rule(v, o); },
          [&](const ops::StopGradient&) { return zero_derivative(); },
          [&](const ops::CumSum& o) {
            return linear(v, o.input, graph.cumsum(g, static_cast<std::int64_t>(o.axis), !o.reverse));
          },
          [&](const ops::Concat& o) { return concat_rule(v, o); },
          [&](const ops::Slice& o) {
            return linear(v, o.input, graph.pad_slice(g, v.shape_of(o.input), o.axis, o.start));
          },
          [&](const ops::PadSlice& o) {
            const std::size_t extent = extent_at(v.shape_of(o.input), o.axis);
            return linear(v, o.input, graph.slice(g, o.axis, o.start, extent));
          },
          [&](const ops::Gather& o) { return gather_rule(v, o); },
          [&](const ops::ScatterAdd& o) { return scatter_add_rule(v, o); },
          [&](const ops::Broadcast& o) {
            return linear(v, o.input, symbolic_reduce_to_shape(graph, g, node.shape, v.shape_of(o.input)));
          },
          [&](const ops::Custom& o) { return custom_vjp(state, o); },
      },
      node.op);
}

}  // namespace morvex::autodiff
