// The CPU meaning of every operation: one case per `TensorOp` variant, in variant order.
#include "tensor_ir/eval/operations.hpp"

#include <array>
#include <cmath>
#include <tuple>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/cholesky_ad.hpp"
#include "tensor_ir/eval/region_nodes.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/linalg/linalg.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

namespace {

// Gives the indices behind `list`, or a shared empty sequence when the list holds none; the
// function-local static lives for the whole program, so the returned reference never dangles.
const IndexSequence& index_sequence(const IndexList& list) {
  static const IndexSequence none(std::vector<std::size_t>{});
  return list ? *list : none;
}

// The value bound to an Input node: a copy sharing the storage of `inputs[name]`.
Result<DynamicTensor> bind_input(const TensorNode& node, const std::string& name,
                                 const TensorInputs& inputs) {
  // Fails with bound_input's message (missing name, wrong shape or wrong length) before anything
  // is copied; only a checked value is dereferenced.
  return *MORVEX_TRY(bound_input(node, name, inputs));
}

}  // namespace

Result<const DynamicTensor*> bound_input(const TensorNode& node, const std::string& name,
                                         const TensorInputs& inputs) {
  // A name the caller did not supply becomes a null pointer, so both overloads report its absence
  // through the same message.
  const auto it = inputs.find(name);
  return bound_input(node, name, it == inputs.end() ? nullptr : &it->second);
}

Result<const DynamicTensor*> bound_input(const TensorNode& node, const std::string& name,
                                         const DynamicTensor* found) {
  if (found == nullptr) return fail(format("missing input {}", quoted_name(name)));
  const DynamicTensor& value = *found;
  // Only the shape is compared here; for example, a {2, 3} value for a {3, 2} node fails even
  // though both hold six elements.
  if (value.shape != node.shape) {
    return fail(format("input {} has shape {}, expected {}", quoted_name(name), value.shape, node.shape));
  }
  // A value assembled by hand may hold another number of elements than its shape says;
  // every later reader indexes the storage through the shape.
  const std::size_t count = MORVEX_TRY(element_count(value.shape));
  if (value.storage.size() != count) {
    return fail(format("input {} data length {} does not match shape {} with {} elements", quoted_name(name),
                       value.storage.size(), value.shape, count));
  }
  // The dtype is not compared: the store step converts the value to the node's dtype.
  return &value;
}

namespace {

// One node's operands read from the value table in argument order before the node is
// computed, so that the first missing one is the one reported.
struct OperandReader {
  // Holds only views: the value span and the node reference must outlive the reader, which is
  // built and used within one evaluate_operation call.
  Values values;
  const TensorNode& node;

  template <class Compute, class... Ids>
  Result<DynamicTensor> with(Compute compute, Ids... ids) const {
    std::array<const DynamicTensor*, sizeof...(ids)> read{};
    std::size_t k = 0;
    // MORVEX_TRY returns on the first absent operand, so later ids are never looked up; for
    // example, a Where whose condition has a value but whose on_true has none reports on_true's
    // id, whatever on_false holds.
    for (const NodeId x : {ids...}) read[k++] = MORVEX_TRY(operand(values, x));
    // std::apply unpacks the array into pointer arguments, and each is dereferenced, so compute
    // receives const references in the order the ids were given.
    return std::apply([&](const auto*... operands) { return compute(*operands...); }, read);
  }
  // An element-wise operation (`elementwise_operation`) of the operands `ids`.
  template <class... Ids>
  Result<DynamicTensor> elementwise(Ids... ids) const {
    const auto compute = [&](const auto&... operands) {
      // The operands become pointers again because elementwise_operation takes a span of pointers
      // in the operation's field order.
      const std::array<const DynamicTensor*, sizeof...(ids)> read{&operands...};
      return elementwise_operation(node, read);
    };
    return with(compute, ids...);
  }
};

// The operands of a Cholesky derivative node, each a copy sharing storage.
Result<DynamicTensor> cholesky_ad_value(const ops::CholeskyAd& op, Values values) {
  // Builds a vector of tensors because evaluate_cholesky_ad takes its operands that way; the first
  // absent or out-of-range input ends the call with its id.
  std::vector<DynamicTensor> operands;
  operands.reserve(op.inputs.size());
  for (const NodeId x : op.inputs) {
    if (x >= values.size() || !values[x].has_value()) return fail(format("node {} has no value", x));
    operands.push_back(*values[x]);
  }
  return evaluate_cholesky_ad(op.kind, operands);
}

// The mean along an axis, whose divisor is the extent of the input node's declared shape.
Result<DynamicTensor> mean_axis_value(const NodeList& nodes, const ops::MeanAxis& op,
                                      const DynamicTensor& x) {
  // The divisor comes from the input node's declared shape, not from the shape of `x`.
  const Shape& declared = nodes[op.input].shape;
  // An axis beyond the declared rank divides by 1 instead of indexing past the shape; for example,
  // a declared shape {4, 6} with axis 1 scales the axis sum by 1/6.
  const double extent = op.axis < declared.size() ? static_cast<double>(declared[op.axis]) : 1.0;
  return x.reduce_axis(op.axis, 1.0 / extent);
}

Result<DynamicTensor> concat_value(const ops::Concat& op, Values values) {
  std::vector<const DynamicTensor*> parts;
  parts.reserve(op.inputs.size());
  // Every part must already have a value; the first missing one ends the call before any
  // concatenation is attempted.
  for (const NodeId x : op.inputs) parts.push_back(MORVEX_TRY(operand(values, x)));
  return DynamicTensor::concat(parts, op.axis);
}

}  // namespace

Result<const DynamicTensor*> operand(Values values, NodeId id) {
  // An id past the end of the table and a slot not yet filled give the same message.
  if (id >= values.size() || !values[id].has_value()) {
    return fail(format("node {} has no evaluated value", id));
  }
  return &*values[id];
}

Result<DynamicTensor> evaluate_operation(const NodeList& nodes, NodeId id, Values values,
                                         const TensorInputs& inputs, RegionGroupCaches& caches) {
  using R = Result<DynamicTensor>;
  const TensorNode& node = nodes[id];
  const OperandReader read{values, node};
  // Lets each case below name its computation first and its operand ids after, all read through
  // the same reader.
  const auto with = [&](auto compute, auto... ids) -> R { return read.with(compute, ids...); };
  const auto unary = [&](const auto& o) -> R { return read.elementwise(o.input); };
  const auto binary = [&](const auto& o) -> R { return read.elementwise(o.lhs, o.rhs); };
  // Used by StopGradient and Custom, whose value is their operand's value unchanged.
  const auto shared = [](const DynamicTensor& x) -> R { return x; };
  // Overloaded has no catch-all case, so std::visit needs a viable lambda for every TensorOp
  // alternative; a new variant without a case here does not compile.
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) -> R { return bind_input(node, o.name, inputs); },
          [&](const ops::ScalarConstant& o) -> R { return scalar_constant_value(node.dtype, o.value); },
          [&](const ops::Constant& o) -> R { return o.value.tensor(); },
          [&](const ops::Cast& o) -> R { return unary(o); },
          [&](const ops::Add& o) -> R { return binary(o); },
          [&](const ops::Sub& o) -> R { return binary(o); },
          [&](const ops::Div& o) -> R { return binary(o); },
          [&](const ops::Mul& o) -> R { return binary(o); },
          [&](const ops::Greater& o) -> R { return binary(o); },
          [&](const ops::Compare& o) -> R { return binary(o); },
          [&](const ops::Where& o) -> R { return read.elementwise(o.condition, o.on_true, o.on_false); },
          [&](const ops::Region& o) -> R { return evaluate_region(*o.node, values, caches, nodes); },
          [&](const ops::Sum& o) -> R { return unary(o); },
          [&](const ops::SumAxis& o) -> R {
            // A scale of 1.0 turns reduce_axis into a plain sum along the axis, whereas MeanAxis
            // passes the reciprocal of the extent.
            return with([&](const auto& x) { return x.reduce_axis(o.axis, 1.0); }, o.input);
          },
          [&](const ops::ExtremumAxis& o) -> R {
            return with([&](const auto& x) { return extremum_axis(x, o.axis, o.kind); }, o.input);
          },
          [&](const ops::Matmul& o) -> R {
            return with([](const auto& a, const auto& b) { return a.matmul(b); }, o.lhs, o.rhs);
          },
          [&](const ops::Solve& o) -> R {
            return with([](const auto& a, const auto& b) { return solve(a, b); }, o.matrix, o.rhs);
          },
          [&](const ops::Cholesky& o) -> R {
            return with([](const auto& x) { return cholesky(x); }, o.input);
          },
          [&](const ops::CholeskyAd& o) -> R { return cholesky_ad_value(o, values); },
          [&](const ops::Triangular& o) -> R {
            return with([&](const auto& x) { return x.triangular(o.lower); }, o.input);
          },
          [&](const ops::Linalg& o) -> R {
            return with([&](const auto& x) { return linalg::evaluate(o.kind, x); }, o.input);
          },
          [&](const ops::Sqrt& o) -> R { return unary(o); },
          [&](const ops::SqrtDerivative& o) -> R { return unary(o); },
          [&](const ops::Reshape& o) -> R {
            // The target shape is the node's own shape, so only the element count is taken from
            // the operand.
            return with([&](const auto& x) { return x.reshape(node.shape); }, o.input);
          },
          [&](const ops::Mean& o) -> R { return unary(o); },
          [&](const ops::MeanAxis& o) -> R {
            return with([&](const auto& x) { return mean_axis_value(nodes, o, x); }, o.input);
          },
          [&](const ops::Powi& o) -> R { return unary(o); },
          [&](const ops::Transpose& o) -> R {
            return with([&](const auto& x) { return x.transpose(o.axes); }, o.input);
          },
          [&](const ops::UnaryMath& o) -> R { return unary(o); },
          [&](const ops::BinaryMath& o) -> R { return binary(o); },
          [&](const ops::StopGradient& o) -> R { return with(shared, o.input); },
          [&](const ops::CumSum& o) -> R {
            // The node's dtype is passed so that the running sums are rounded to it at every step,
            // not only by the store step.
            return with([&](const auto& x) { return cumsum(x, o.axis, o.reverse, node.dtype); }, o.input);
          },
          [&](const ops::Concat& o) -> R { return concat_value(o, values); },
          [&](const ops::Slice& o) -> R {
            return with([&](const auto& x) { return x.slice_axis(o.axis, o.start, o.length); }, o.input);
          },
          [&](const ops::PadSlice& o) -> R {
            return with([&](const auto& x) { return pad_slice(x, o.axis, o.start, node.shape); }, o.input);
          },
          [&](const ops::Gather& o) -> R {
            // A node without an index list gathers with the empty sequence from index_sequence.
            return with([&](const auto& x) { return gather(x, index_sequence(o.indices), o.axis); }, o.input);
          },
          [&](const ops::ScatterAdd& o) -> R {
            return with(
                [&](const auto& base, const auto& updates) {
                  // The base and the updates are read in that order, so a missing base is the one
                  // reported when both are absent.
                  return scatter_add(base, updates, index_sequence(o.indices), o.axis, node.dtype);
                },
                o.base, o.updates);
          },
          [&](const ops::Broadcast& o) -> R {
            // The target is the node's declared shape; the operand's own shape only has to
            // broadcast to it.
            return with([&](const auto& x) { return broadcast_to(x, node.shape); }, o.input);
          },
          [&](const ops::Custom& o) -> R { return with(shared, o.value); },
      },
      node.op);
}

}  // namespace morvex::eval_detail

namespace morvex {

Result<bool> tensor_scalar_predicate(const DynamicTensor& value) {
  // Only rank-0 values qualify; a value of shape {1} fails here even though it holds one element.
  if (!value.shape.empty()) {
    return fail(format("conditional predicate must be scalar, got shape {}", value.shape));
  }
  MORVEX_ASSERT(value.storage.size() == 1, "a scalar value holds one element");
  const double x = value.storage.at(0);
  // NaN and infinities are refused instead of being read as true.
  if (!std::isfinite(x)) return fail("conditional predicate must be finite");
  // Any finite nonzero value is true; 0.0 and -0.0 both compare equal to zero and give false.
  return x != 0.0;
}

}  // namespace morvex
