// The evaluator's element-wise values and in-place shortcuts.
//
// A node evaluated on its own runs the eager tensor's lane loops (eager/lanes.hpp) when
// its operands' elements line up with its own (each operand holds the node's element
// count, or one element that stands for every lane): each element is computed by the
// same scalar function (elementwise/scalar.hpp) as the host reference operation and
// stored once, in the node's dtype, straight into new storage, with no float64 vector in
// between. Broadcast operands take the reference operation, whose float64 result the
// store step converts; both roads give the same bits.
//
// A shortcut writes a node's value over its dying operand only while the operand's
// storage has no other holder and already is of the node's dtype; storage that anyone
// else holds (the caller's input, a constant of the plan, another node's value sharing
// it) is never copied here: the node is then computed into new storage instead.
#include <limits>
#include <type_traits>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

namespace {

// The operand as lanes of a result of `count` elements: its whole slice when it holds
// that many elements (and exactly its shape's count), one value standing for every lane
// when it holds one element, nothing otherwise (the operand is broadcast).
std::optional<eager::Lanes> lanes_for(const DynamicTensor& x, std::size_t count) {
  const std::size_t size = x.storage.size();
  const Result<std::size_t> own = element_count(x.shape);
  if (!own || *own != size) return std::nullopt;
  if (size == count) return eager::lanes_of(x.storage);
  if (size == 1) return eager::lanes::Scalar{x.storage.at(0)};
  return std::nullopt;
}

// The element count of the node's result, when it has one that storage can hold.
std::optional<std::size_t> result_count(const TensorNode& node) {
  const Result<std::size_t> count = storage_count(node.shape);
  if (!count) return std::nullopt;
  return *count;
}

DynamicTensor made(const TensorNode& node, HostTensorStorage storage) {
  return DynamicTensor{std::move(storage), node.shape, node.dtype};
}

// An integer power the scalar operation refuses (the reference operation reports it).
bool refused(const scalar::UnaryOp& op) {
  const auto* powi = std::get_if<scalar::unary::Powi>(&op);
  return powi != nullptr &&
         powi->exponent > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

DynamicTensor take(ValueTable& values, NodeId x) {
  DynamicTensor value = std::move(*values[x]);
  values[x].reset();
  return value;
}

// Whether a dying operand's storage may hold the node's value: nobody else holds it, it
// is of the node's dtype and shape already.
bool writable_for(const DynamicTensor& operand, const TensorNode& node) {
  return operand.shape == node.shape && operand.storage.kind() == storage_kind_of(node.dtype) &&
         operand.storage.use_count() == 1;
}

// Reshape and StopGradient: the value itself under the node's shape.
Result<std::optional<DynamicTensor>> reuse_reshaped(const TensorNode& node, NodeId x, ValueTable& values) {
  const DynamicTensor* held = MORVEX_TRY(operand(values, x));
  const std::size_t count = MORVEX_TRY(element_count(node.shape));
  if (count != held->storage.size()) {
    return fail(format("cannot reshape tensor with {} elements to shape {}", held->storage.size(), node.shape));
  }
  DynamicTensor value = take(values, x);
  value.shape = node.shape;
  return value;
}

Result<std::optional<DynamicTensor>> reuse_unary(const TensorNode& node, NodeId x, const scalar::UnaryOp& op,
                                                 ValueTable& values) {
  const DynamicTensor* held = MORVEX_TRY(operand(values, x));
  if (!writable_for(*held, node)) return std::nullopt;
  DynamicTensor value = take(values, x);
  eager::unary_lanes_into(op, eager::lanes_of(value.storage), value.storage);
  value.dtype = node.dtype;
  return value;
}

// The left operand dies here (read once, or twice when it is also the right one).
Result<std::optional<DynamicTensor>> reuse_binary(const TensorNode& node, NodeId l, NodeId r,
                                                  ValueTable& values, const scalar::BinaryOp& op) {
  const DynamicTensor* lhs = MORVEX_TRY(operand(values, l));
  const DynamicTensor* rhs = MORVEX_TRY(operand(values, r));
  if (!writable_for(*lhs, node)) return std::nullopt;
  // Views of both operands' elements, taken while both are in the table; they stay valid
  // when the left value moves out (its vector does not move).
  const eager::Lanes left = eager::lanes_of(lhs->storage);
  const std::optional<eager::Lanes> right = lanes_for(*rhs, lhs->storage.size());
  if (!right) return std::nullopt;
  DynamicTensor value = take(values, l);
  eager::binary_lanes_into(op, left, *right, value.storage);
  return value;
}

}  // namespace

Result<DynamicTensor> unary_value(const TensorNode& node, const scalar::UnaryOp& op, const DynamicTensor& x) {
  // A cast to the dtype the value already has shares it.
  if (std::holds_alternative<scalar::unary::Cast>(op) && x.storage.kind() == storage_kind_of(node.dtype))
    return x;
  if (const std::optional<std::size_t> count = result_count(node); count && !refused(op)) {
    if (const std::optional<eager::Lanes> lanes = lanes_for(x, *count); lanes && x.storage.size() == *count) {
      return made(node, eager::unary_lanes(op, *lanes, *count, node.dtype));
    }
  }
  return x.apply(op);
}

Result<DynamicTensor> binary_value(const TensorNode& node, const scalar::BinaryOp& op,
                                   const DynamicTensor& lhs, const DynamicTensor& rhs) {
  if (const std::optional<std::size_t> count = result_count(node)) {
    const std::optional<eager::Lanes> a = lanes_for(lhs, *count);
    const std::optional<eager::Lanes> b = a ? lanes_for(rhs, *count) : std::nullopt;
    if (b) return made(node, eager::binary_lanes(op, *a, *b, *count, node.dtype));
  }
  return lhs.apply(rhs, op);
}

Result<DynamicTensor> where_value(const TensorNode& node, const DynamicTensor& condition,
                                  const DynamicTensor& on_true, const DynamicTensor& on_false) {
  if (const std::optional<std::size_t> count = result_count(node)) {
    const std::optional<eager::Lanes> c = lanes_for(condition, *count);
    const std::optional<eager::Lanes> t = c ? lanes_for(on_true, *count) : std::nullopt;
    const std::optional<eager::Lanes> f = t ? lanes_for(on_false, *count) : std::nullopt;
    if (f) return made(node, eager::select_lanes(*c, *t, *f, *count, node.dtype));
  }
  return condition.where_select(on_true, on_false);
}

Result<DynamicTensor> sum_value(const TensorNode& node, const DynamicTensor& x, bool mean) {
  const std::size_t count = x.storage.size();
  const std::optional<eager::Lanes> lanes = lanes_for(x, count);
  if (!lanes || !node.shape.empty()) return mean ? x.mean_all() : x.sum_all();
  double value = eager::sum_lanes(*lanes, count);
  if (mean) {
    value = scalar::apply(scalar::kLaneF64, scalar::binary::Mul{}, value, 1.0 / static_cast<double>(count));
  }
  return made(node, eager::store({value}, node.dtype));
}

Result<DynamicTensor> elementwise_operation(const TensorNode& node,
                                            std::span<const DynamicTensor* const> operands) {
  using R = Result<DynamicTensor>;
  const auto count = [&](std::size_t expected) {
    MORVEX_ASSERT(operands.size() == expected, "an element-wise operation given another number of operands");
  };
  const auto unary = [&](const auto& o) -> R {
    count(1);
    return unary_value(node, scalar_op_of(o), *operands[0]);
  };
  const auto binary = [&](const auto& o) -> R {
    count(2);
    return binary_value(node, scalar_op_of(o), *operands[0], *operands[1]);
  };
  const auto cases = Overloaded{
      [&](const OneOf<ops::Cast, ops::Sqrt, ops::SqrtDerivative, ops::Powi, ops::UnaryMath> auto& o) -> R {
        return unary(o);
      },
      [&](const OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Compare, ops::BinaryMath> auto& o)
          -> R { return binary(o); },
      [&](const ops::Where&) -> R {
        count(3);
        return where_value(node, *operands[0], *operands[1], *operands[2]);
      },
      [&](const OneOf<ops::Sum, ops::Mean> auto&) -> R {
        count(1);
        return sum_value(node, *operands[0], std::holds_alternative<ops::Mean>(node.op));
      },
  };
  // The cases above are exactly the operations the op list marks `lone`: one added to
  // either and not the other fails to compile.
  return std::visit(
      [&]<class Record>(const Record& o) -> R {
        constexpr bool lone = op_runs_lone(op_code_of<Record>);
        static_assert(lone == std::is_invocable_v<decltype(cases), const Record&>,
                      "the element-wise cases differ from the op list's lone column");
        if constexpr (lone) {
          return cases(o);
        } else {
          MORVEX_UNREACHABLE("an operation that is not element-wise");
        }
      },
      node.op);
}

Result<std::optional<DynamicTensor>> reuse_forward(const NodeList& nodes, NodeId id, ValueTable& values) {
  using R = Result<std::optional<DynamicTensor>>;
  const TensorNode& node = nodes[id];
  // Only the operations listed here have a shortcut; every other node is computed anew.
  return std::visit(
      Overloaded{
          [&](const ops::Reshape& o) -> R { return reuse_reshaped(node, o.input, values); },
          [&](const ops::StopGradient& o) -> R { return reuse_reshaped(node, o.input, values); },
          [&](const ops::UnaryMath& o) -> R { return reuse_unary(node, o.input, scalar_op_of(o), values); },
          [&](const OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul> auto& o) -> R {
            return reuse_binary(node, o.lhs, o.rhs, values, scalar_op_of(o));
          },
          // Every other operation is computed into new storage.
          [](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Greater,
                         ops::Compare, ops::Where, ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis,
                         ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular,
                         ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Mean, ops::MeanAxis, ops::Powi,
                         ops::Transpose, ops::BinaryMath, ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice,
                         ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom> auto&) -> R {
            return std::nullopt;
          },
      },
      node.op);
}

}  // namespace morvex::eval_detail
