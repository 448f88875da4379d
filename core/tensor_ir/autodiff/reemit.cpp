// Re-emission: every kept source node rebuilt in the new graph through the builder that
// creates its kind, its operands replaced by their new ids and its own attributes kept.
// The builders derive the node's type again from the translated operands, which have the
// source operands' shapes and dtypes; the driver checks that the dtype came out the same.
//
// One case per operation, and one per region kind; a custom call splices its rule's
// forward graph.
#include <cstdint>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/regions/region_clone.hpp"
#include "tensor_ir/autodiff/vjp_state.hpp"
#include "tensor_ir/graph/rewrite.hpp"

namespace morvex::autodiff {

namespace {

// The graph builders take signed axes while the source ops store them unsigned, so an axis of 2
// passes unchanged as 2.
std::int64_t signed_axis(std::size_t axis) { return static_cast<std::int64_t>(axis); }

// Each axis is converted to signed, in the same order, so a permutation {2, 0, 1} reaches
// transpose as {2, 0, 1}.
std::vector<std::int64_t> signed_axes(const std::vector<std::size_t>& axes) {
  return {axes.begin(), axes.end()};
}

// Every Scan node of a group takes one of the two nodes the group's first member made.
Result<NodeId> reemit_scan_member(VjpState& s, const RegionNode& region, const region::Scan& scan) {
  // The cache in s.scan_results is keyed by the source group id and lives in the shared state, so
  // whichever member of a group is met first builds both new nodes. Every later member of that
  // group finds them already built, and the group never turns into two scans.
  if (!s.scan_results.contains(scan.group)) {
    const ScanResults results =
        MORVEX_TRY(symbolic_clone_scan(s.graph, scan.carry, scan.scan_plan, region.captures, s.values));
    s.scan_results.emplace(scan.group, results);
  }
  // The cached and the freshly built cases are both read through this one lookup.
  const auto found = s.scan_results.find(scan.group);
  if (found == s.scan_results.end())
    return fail(format("symbolic Scan group {} was not constructed", scan.group));
  // The source node's target decides which of the pair it stands for. Carry takes the final carry,
  // and Outputs takes the stacked per-step outputs.
  return scan.target == TensorScanTarget::Carry ? found->second.carry : found->second.outputs;
}

// Only the Cond case translates an operand here, its predicate through s.value. The loop cases
// pass source ids on, and the clone functions translate those through s.values.
Result<NodeId> reemit_region(VjpState& s, const TensorNode& node, const RegionNode& region) {
  return std::visit(
      Overloaded{
          [&](const region::Cond& k) {
            return symbolic_clone_cond(s.graph, s.value(k.predicate), k.branches, region.captures, s.values);
          },
          [&](const region::While& k) {
            return symbolic_clone_while(s.graph, k.carry, k.loop_plan, region.captures, s.values);
          },
          [&](const region::Fori& k) {
            return symbolic_clone_fori(s.graph, k.carry, k.loop_plan, region.captures, s.values);
          },
          [&](const OneOf<region::ForiJvp, region::ForiVjp> auto&) {
            // These derivative loop nodes are copied whole, with their operands translated. Their
            // group is renumbered through s.region_groups, so members of one source group stay one
            // group in the new graph.
            return symbolic_clone_region(s.graph, node, region, s.values, s.region_groups);
          },
          [&](const region::ForiVjpJvp&) -> Result<NodeId> {
            // A ForiVjpJvp node is not re-emitted: the result is the refusal message for its
            // region code, which stops the whole re-emission.
            return fail(refused_region_vjp(region.code()));
          },
          [&](const region::Scan& k) { return reemit_scan_member(s, region, k); },
          [&](const region::ScanVjp&) {
            return symbolic_clone_region(s.graph, node, region, s.values, s.region_groups);
          },
          [&](const region::ScanVjpJvp&) -> Result<NodeId> {
            return fail(refused_region_vjp(region.code()));
          },
      },
      region.kind);
}

}  // namespace

// Each case calls the builder for its op with its operands translated, and the builder derives the
// type again. The node's own shape or dtype is passed only where operands cannot give it: inputs,
// constants, casts, reshapes, pad-slices and broadcasts.
Result<NodeId> reemit_node(VjpState& s, const TensorNode& node) {
  TensorIr& g = s.graph;
  // Translates a source operand id into its id in the new graph through the state's table.
  const auto x = [&](NodeId source_id) { return s.value(source_id); };
  using R = Result<NodeId>;
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) { return g.input_typed(o.name, node.shape, node.dtype); },
          [&](const ops::ScalarConstant& o) -> R { return g.push_node(o, {}, node.dtype, node.weak); },
          [&](const ops::Constant& o) -> R { return g.push_node(o, node.shape, node.dtype, node.weak); },
          [&](const ops::Cast& o) { return g.cast(x(o.input), node.dtype); },
          [&](const ops::Add& o) { return g.add(x(o.lhs), x(o.rhs)); },
          [&](const ops::Sub& o) { return g.sub(x(o.lhs), x(o.rhs)); },
          [&](const ops::Div& o) { return g.div(x(o.lhs), x(o.rhs)); },
          [&](const ops::Mul& o) { return g.mul(x(o.lhs), x(o.rhs)); },
          [&](const ops::Greater& o) { return g.greater(x(o.lhs), x(o.rhs)); },
          [&](const ops::Compare& o) { return g.compare(x(o.lhs), x(o.rhs), o.kind); },
          [&](const ops::Where& o) { return g.where_select(x(o.condition), x(o.on_true), x(o.on_false)); },
          [&](const ops::Region& o) { return reemit_region(s, node, *o.node); },
          [&](const ops::Sum& o) { return g.sum(x(o.input)); },
          [&](const ops::SumAxis& o) { return g.sum_axis(x(o.input), signed_axis(o.axis)); },
          [&](const ops::ExtremumAxis& o) {
            // The extremum kind and the axis are kept from the source op, so a max along axis 1
            // stays a max along axis 1.
            return g.extremum_axis(x(o.input), signed_axis(o.axis), o.kind);
          },
          [&](const ops::Matmul& o) { return g.matmul(x(o.lhs), x(o.rhs)); },
          [&](const ops::Solve& o) { return g.solve(x(o.matrix), x(o.rhs)); },
          [&](const ops::Cholesky& o) { return g.cholesky(x(o.input)); },
          [&](const ops::CholeskyAd& o) {
            // A CholeskyAd node has a variable number of operands. Each one is translated in its
            // source order, and the vector is moved into the builder.
            std::vector<NodeId> inputs;
            inputs.reserve(o.inputs.size());
            for (const NodeId input : o.inputs) inputs.push_back(x(input));
            return g.cholesky_ad(std::move(inputs), o.kind);
          },
          [&](const ops::Triangular& o) { return g.triangular(x(o.input), o.lower); },
          [&](const ops::Linalg& o) { return g.linalg(x(o.input), o.kind); },
          [&](const ops::Sqrt& o) { return g.sqrt(x(o.input)); },
          [&](const ops::SqrtDerivative& o) { return g.sqrt_derivative(x(o.input), o.order); },
          [&](const ops::Reshape& o) { return g.reshape(x(o.input), node.shape); },
          [&](const ops::Mean& o) { return g.mean(x(o.input)); },
          [&](const ops::MeanAxis& o) { return g.mean_axis(x(o.input), signed_axis(o.axis)); },
          [&](const ops::Powi& o) { return g.powi(x(o.input), o.exponent); },
          [&](const ops::Transpose& o) { return g.transpose(x(o.input), signed_axes(o.axes)); },
          [&](const ops::UnaryMath& o) { return g.unary_math(x(o.input), o.kind); },
          [&](const ops::BinaryMath& o) { return g.binary_math(x(o.lhs), x(o.rhs), o.kind); },
          [&](const ops::StopGradient& o) { return g.stop_gradient(x(o.input)); },
          [&](const ops::CumSum& o) { return g.cumsum(x(o.input), signed_axis(o.axis), o.reverse); },
          [&](const ops::Concat& o) {
            // Concat operands are translated in order, because their order fixes where each input
            // lands along the axis.
            std::vector<NodeId> inputs;
            inputs.reserve(o.inputs.size());
            for (const NodeId input : o.inputs) inputs.push_back(x(input));
            return g.concat(inputs, signed_axis(o.axis));
          },
          [&](const ops::Slice& o) { return g.slice(x(o.input), o.axis, o.start, o.length); },
          [&](const ops::PadSlice& o) { return g.pad_slice(x(o.input), node.shape, o.axis, o.start); },
          [&](const ops::Gather& o) { return g.gather(x(o.input), o.indices, o.axis); },
          [&](const ops::ScatterAdd& o) { return g.scatter_add(x(o.base), x(o.updates), o.indices, o.axis); },
          [&](const ops::Broadcast& o) { return g.broadcast_to(x(o.input), node.shape); },
          [&](const ops::Custom& o) { return reemit_custom(s, o); },
      },
      node.op);
}

}  // namespace morvex::autodiff
