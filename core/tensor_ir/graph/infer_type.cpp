// The type rules, one case per operation in variant order.
#include "tensor_ir/graph/infer_type.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/graph_messages.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

using namespace graph_messages;

namespace {

// Bounds-checks an id against the list and returns a pointer into it; every other helper here
// reaches nodes through this, so each missing operand fails with the same "node {} does not exist"
// message.
Result<const TensorNode*> lookup(const NodeList& nodes, NodeId id) {
  if (id >= nodes.size()) return fail(missing_node(id));
  return &nodes[id];
}

Result<Shape> shape_of(const NodeList& nodes, NodeId id) { return MORVEX_TRY(lookup(nodes, id))->shape; }

// Both operands looked up (lhs first), their shapes broadcast.
Result<Shape> broadcast_pair(const NodeList& nodes, NodeId lhs, NodeId rhs) {
  // The left operand is looked up before the right, so when both ids are missing the message names
  // `lhs`.
  const TensorNode* left = MORVEX_TRY(lookup(nodes, lhs));
  const TensorNode* right = MORVEX_TRY(lookup(nodes, rhs));
  return broadcast_shape(left->shape, right->shape);
}

// The decimal text of a + b, exact even where the sum passes the machine word, so that a
// message about an overflowing slice names the end the caller asked for.
std::string exact_sum(std::size_t a, std::size_t b) {
  // 128 bits hold the sum of any two 64-bit values, so the addition cannot wrap: for a = 2^64 - 1
  // and b = 2 the text is 18446744073709551617, not the wrapped 1.
  __extension__ using Wide = unsigned __int128;
  Wide sum = static_cast<Wide>(a) + b;
  std::string digits;
  // Digits are produced lowest first and each is inserted at the front; the do-while writes one
  // digit even for a zero sum, giving "0" rather than an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
    sum /= 10;
  } while (sum != 0);
  return digits;
}

// The static axis of a gather or scatter; `word` names the operation in the message.
Result<void> require_axis_below_rank(std::string_view word, const Shape& shape, std::size_t axis) {
  if (axis < shape.size()) return {};
  return fail(format("{} axis {} is out of bounds for shape {}", word, axis, shape));
}

// The static positions of a gather or scatter: a list (a caller may pass none), at
// least one position, each below `extent`.
Result<void> check_indices(std::string_view word, const IndexList& indices, std::size_t axis,
                           std::size_t extent) {
  // A null list is tested before `empty()` and `first_at_or_beyond` dereference it.
  if (indices == nullptr) return fail(format("{} indices are missing", word));
  if (indices->empty()) return fail(format("{} indices must not be empty", word));
  // Only the first out-of-range position is reported; for stepped positions this is found from the
  // first and last without walking them.
  if (const std::optional<std::size_t> index = indices->first_at_or_beyond(extent)) {
    return fail(
        format("{} index {} is out of bounds for axis {} with extent {}", word, *index, axis, extent));
  }
  return {};
}

Result<Shape> input_shape(const NodeList& nodes, NodeId input) { return shape_of(nodes, input); }

Result<Shape> reduced(const NodeList& nodes, NodeId input, std::size_t axis) {
  const Shape shape = MORVEX_TRY(shape_of(nodes, input));
  return reduced_shape(shape, axis);
}

Result<Shape> slice_shape(const NodeList& nodes, const ops::Slice& o) {
  // The shape is taken by value because the sliced axis is overwritten in the copy below.
  Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  std::size_t stop = 0;
  // The end is computed with an overflow check: start 2 and length 3 on shape {4, 6} along axis 1
  // give stop 5 <= 6 and the result {4, 3}; start 5 and length 3 give stop 8 and fail as "invalid
  // slice [5..8)". A length of 0 passes whenever start is within the extent.
  const bool overflows = __builtin_add_overflow(o.start, o.length, &stop);
  if (overflows || o.axis >= shape.size() || stop > shape[o.axis]) {
    return fail(format("invalid slice [{}..{}) on axis {} for shape {}", o.start, exact_sum(o.start, o.length),
                       o.axis, shape));
  }
  shape[o.axis] = o.length;
  return shape;
}

Result<Shape> pad_slice_shape(const NodeList& nodes, const ops::PadSlice& o, const Shape& target) {
  const Shape source = MORVEX_TRY(shape_of(nodes, o.input));
  // The `fits &&` chain matters: `source[o.axis]` on the next lines is read only once equal ranks
  // and an axis below the rank are known. Example: source {4, 3} into target {4, 6} along axis 1
  // at start 2 gives 3 + 2 = 5 <= 6, so the target is returned.
  bool fits = source.size() == target.size() && o.axis < target.size();
  for (std::size_t i = 0; fits && i < target.size(); ++i) fits = i == o.axis || source[i] == target[i];
  std::size_t stop = 0;
  fits = fits && !__builtin_add_overflow(source[o.axis], o.start, &stop) && stop <= target[o.axis];
  if (!fits) return fail(format("cannot pad tensor shape {} into {} along axis {}", source, target, o.axis));
  return target;
}

Result<Shape> concat_shape_of(const NodeList& nodes, const ops::Concat& o) {
  // An empty list is refused here, before `concat_shape` is handed no shapes.
  if (o.inputs.empty()) return fail("concat requires at least one input");
  std::vector<Shape> shapes;
  shapes.reserve(o.inputs.size());
  // Every input is looked up in order, so the first missing id is the one reported; the axis
  // itself is judged by `concat_shape`.
  for (const NodeId id : o.inputs) shapes.push_back(MORVEX_TRY(shape_of(nodes, id)));
  return concat_shape(shapes, o.axis);
}

Result<Shape> gather_shape(const NodeList& nodes, const ops::Gather& o) {
  Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  // The axis is checked before `shape[o.axis]` is read as the extent. Example: input {5, 2}, axis
  // 0, positions {4, 0, 4} give {3, 2}; repeated positions each count.
  MORVEX_TRY(require_axis_below_rank("gather", shape, o.axis));
  MORVEX_TRY(check_indices("gather", o.indices, o.axis, shape[o.axis]));
  shape[o.axis] = o.indices->size();
  return shape;
}

Result<Shape> scatter_shape(const NodeList& nodes, const ops::ScatterAdd& o) {
  Shape base = MORVEX_TRY(shape_of(nodes, o.base));
  const Shape updates = MORVEX_TRY(shape_of(nodes, o.updates));
  // Both shapes are looked up before the axis check, so a missing `updates` node fails ahead of a
  // bad axis.
  MORVEX_TRY(require_axis_below_rank("scatter", base, o.axis));
  MORVEX_TRY(check_indices("scatter", o.indices, o.axis, base[o.axis]));
  // Updates must match the base except along the axis, where they have one slice per position:
  // base {5, 2} with 3 positions on axis 0 needs updates {3, 2}. The result keeps the base shape.
  Shape expected = base;
  expected[o.axis] = o.indices->size();
  if (updates != expected) {
    return fail(format("scatter updates shape {} is incompatible with base shape {}, axis {}, and {} indices",
                       updates, base, o.axis, o.indices->size()));
  }
  return base;
}

Result<Shape> transpose_shape(const NodeList& nodes, const ops::Transpose& o) {
  const Shape source = MORVEX_TRY(shape_of(nodes, o.input));
  // The permutation is checked against the source rank before its entries index the source.
  // Example: source {2, 3, 4} with axes {2, 0, 1} gives {4, 2, 3}.
  MORVEX_TRY(validate_permutation(o.axes, source.size()));
  Shape shape(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) shape[i] = source[o.axes[i]];
  return shape;
}

Result<Shape> reshape_shape(const NodeList& nodes, const ops::Reshape& o, const Shape& target) {
  const Shape source = MORVEX_TRY(shape_of(nodes, o.input));
  // The new shape is counted first, so a zero extent there is reported as such.
  const std::size_t count = MORVEX_TRY(element_count(target));
  const std::size_t source_count = MORVEX_TRY(element_count(source));
  // Only element counts are compared, not the extents: {2, 6} reshapes to {3, 4} since both hold
  // 12.
  if (count != source_count) return fail(format("cannot reshape tensor shape {} to {}", source, target));
  return target;
}

Result<Shape> broadcast_target(const NodeList& nodes, const ops::Broadcast& o, const Shape& target) {
  const Shape source = MORVEX_TRY(shape_of(nodes, o.input));
  // Broadcasting the source against the target and requiring the result to equal the target keeps
  // the target from growing: {3, 1} to {2, 3, 4} gives {2, 3, 4} and passes, while {4} to {1}
  // yields {4} and fails.
  const Shape result = MORVEX_TRY(broadcast_shape(source, target));
  if (result != target) return fail(format("cannot broadcast tensor shape {} to {}", source, target));
  return target;
}

Result<Shape> extremum_shape(const NodeList& nodes, const ops::ExtremumAxis& o) {
  const Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  // The empty-extent test runs only for an axis within the rank; any other axis is left for
  // `reduced_shape` to judge.
  if (o.axis < shape.size() && shape[o.axis] == 0) {
    return fail("max/min reduction requires a non-empty reduced axis");
  }
  return reduced_shape(shape, o.axis);
}

Result<Shape> cumsum_shape(const NodeList& nodes, const ops::CumSum& o) {
  Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  // A cumulative sum keeps every extent, so the shape is returned unchanged once the axis is in
  // range.
  if (o.axis >= shape.size()) return fail(format("cumsum axis {} is out of bounds for {}", o.axis, shape));
  return shape;
}

Result<Shape> cholesky_shape(const NodeList& nodes, const ops::Cholesky& o) {
  const Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  const std::size_t rank = shape.size();
  // Batch axes are accepted: only the rank and the squareness are tested.
  if (rank < 2 || shape[rank - 2] != shape[rank - 1]) {
    return fail(format("cholesky reference tracing requires a square unbatched rank-2 tensor, got {}", shape));
  }
  return shape;
}

Result<Shape> triangular_shape(const NodeList& nodes, const ops::Triangular& o) {
  const Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
  // Only the rank is tested; the last two axes need not be equal, since the projection keeps a
  // triangle of any rectangle.
  if (shape.size() < 2) return fail(format("triangular projection requires at least rank two, got {}", shape));
  return shape;
}

// The arity first (so an empty list fails here), then every operand in order: it exists
// and has the first operand's shape. Dtypes are not compared: the node takes the first
// operand's, and its evaluation converts the others.
Result<Shape> cholesky_ad_shape(const NodeList& nodes, const ops::CholeskyAd& o) {
  // The kind is judged before its arity is read from `cholesky_ad_arity`.
  MORVEX_TRY(require_listed(o.kind));
  if (o.inputs.size() != cholesky_ad_arity(o.kind)) return fail("invalid Cholesky derivative arity");
  Shape shape = MORVEX_TRY(shape_of(nodes, o.inputs.front()));
  for (const NodeId input : o.inputs) {
    // The loop starts at the first operand again, which compares with itself, so the first operand
    // is also checked to exist.
    if (MORVEX_TRY(lookup(nodes, input))->shape != shape) return fail("Cholesky derivative operand shape mismatch");
  }
  return shape;
}

Result<Shape> powi_shape(const NodeList& nodes, const ops::Powi& o) {
  // Stored exponents stay within the signed 32-bit range that the evaluators and the
  // generated kernels take; the exponent is judged before the input is looked up.
  if (!powi_exponent_supported(o.exponent)) return fail("powi exponent must fit in a signed 32-bit integer");
  return shape_of(nodes, o.input);
}

}  // namespace

// Dispatches on the op's alternative and returns its result shape. `declared` is read by the
// Input, Region, Reshape, PadSlice and Broadcast cases only, the ones whose shape the node holds
// rather than derives. Each case looks up operands in field order, so the first missing id is the
// one reported.
Result<Shape> infer_shape(const NodeList& nodes, const TensorOp& op, const Shape& declared) {
  using R = Result<Shape>;
  return std::visit(
      Overloaded{
          [&](const ops::Input&) -> R {
            // The count is only computed to check that the declared shape can be counted; its
            // value is dropped and the declared shape is returned as given.
            MORVEX_TRY(element_count(declared));
            return declared;
          },
          [&](const ops::ScalarConstant&) -> R { return Shape{}; },
          [&](const ops::Constant& o) -> R { return o.value.tensor().shape; },
          [&](const ops::Cast& o) { return input_shape(nodes, o.input); },
          [&](const ops::Add& o) { return broadcast_pair(nodes, o.lhs, o.rhs); },
          [&](const ops::Sub& o) { return broadcast_pair(nodes, o.lhs, o.rhs); },
          [&](const ops::Div& o) { return broadcast_pair(nodes, o.lhs, o.rhs); },
          [&](const ops::Mul& o) { return broadcast_pair(nodes, o.lhs, o.rhs); },
          [&](const ops::Greater& o) { return broadcast_pair(nodes, o.lhs, o.rhs); },
          [&](const ops::Compare& o) -> R {
            MORVEX_TRY(require_listed(o.kind));
            return broadcast_pair(nodes, o.lhs, o.rhs);
          },
          [&](const ops::Where& o) -> R {
            // All three operands are looked up before any broadcast, then the condition is
            // broadcast with the true branch and that result with the false branch.
            const TensorNode* condition = MORVEX_TRY(lookup(nodes, o.condition));
            const TensorNode* on_true = MORVEX_TRY(lookup(nodes, o.on_true));
            const TensorNode* on_false = MORVEX_TRY(lookup(nodes, o.on_false));
            const Shape partial = MORVEX_TRY(broadcast_shape(condition->shape, on_true->shape));
            return broadcast_shape(partial, on_false->shape);
          },
          // A region's result shape comes from its compiled bodies, which hold it.
          [&](const ops::Region&) -> R { return declared; },
          [&](const ops::Sum& o) -> R {
            // The lookup only checks that the operand exists; a full sum is a scalar whatever the
            // input shape.
            MORVEX_TRY(lookup(nodes, o.input));
            return Shape{};
          },
          [&](const ops::SumAxis& o) { return reduced(nodes, o.input, o.axis); },
          [&](const ops::ExtremumAxis& o) -> R {
            MORVEX_TRY(require_listed(o.kind));
            return extremum_shape(nodes, o);
          },
          [&](const ops::Matmul& o) -> R {
            const Shape lhs = MORVEX_TRY(shape_of(nodes, o.lhs));
            const Shape rhs = MORVEX_TRY(shape_of(nodes, o.rhs));
            return matmul_shape(lhs, rhs);
          },
          [&](const ops::Solve& o) -> R {
            const Shape matrix = MORVEX_TRY(shape_of(nodes, o.matrix));
            const Shape rhs = MORVEX_TRY(shape_of(nodes, o.rhs));
            return solve_shape(matrix, rhs);
          },
          [&](const ops::Cholesky& o) { return cholesky_shape(nodes, o); },
          [&](const ops::CholeskyAd& o) { return cholesky_ad_shape(nodes, o); },
          [&](const ops::Triangular& o) { return triangular_shape(nodes, o); },
          [&](const ops::Linalg& o) -> R {
            // The kind is judged before the input is looked up, so an unlisted kind is reported
            // even when the input is missing too.
            MORVEX_TRY(require_listed(o.kind));
            const Shape shape = MORVEX_TRY(shape_of(nodes, o.input));
            return linalg::output_shape(o.kind, shape);
          },
          [&](const ops::Sqrt& o) { return input_shape(nodes, o.input); },
          [&](const ops::SqrtDerivative& o) { return input_shape(nodes, o.input); },
          [&](const ops::Reshape& o) { return reshape_shape(nodes, o, declared); },
          [&](const ops::Mean& o) -> R {
            // As with `Sum`, the operand is only checked for existence before the scalar shape is
            // returned.
            MORVEX_TRY(lookup(nodes, o.input));
            return Shape{};
          },
          [&](const ops::MeanAxis& o) { return reduced(nodes, o.input, o.axis); },
          [&](const ops::Powi& o) { return powi_shape(nodes, o); },
          [&](const ops::Transpose& o) { return transpose_shape(nodes, o); },
          [&](const ops::UnaryMath& o) -> R {
            MORVEX_TRY(require_listed(o.kind));
            return input_shape(nodes, o.input);
          },
          [&](const ops::BinaryMath& o) -> R {
            MORVEX_TRY(require_listed(o.kind));
            return broadcast_pair(nodes, o.lhs, o.rhs);
          },
          [&](const ops::StopGradient& o) { return input_shape(nodes, o.input); },
          [&](const ops::CumSum& o) { return cumsum_shape(nodes, o); },
          [&](const ops::Concat& o) { return concat_shape_of(nodes, o); },
          [&](const ops::Slice& o) { return slice_shape(nodes, o); },
          [&](const ops::PadSlice& o) { return pad_slice_shape(nodes, o, declared); },
          [&](const ops::Gather& o) { return gather_shape(nodes, o); },
          [&](const ops::ScatterAdd& o) { return scatter_shape(nodes, o); },
          [&](const ops::Broadcast& o) { return broadcast_target(nodes, o, declared); },
          [&](const ops::Custom& o) { return input_shape(nodes, o.value); },
      },
      op);
}

// Takes the dtype of the first value operand and requires every value operand to share it; the
// node is weak only when all of them are. Example: two weak float64 operands give weak float64,
// while a weak float64 beside a strong float32 fails as mismatched, since unifying is left to the
// builders.
Result<DerivedType> derive_value_type(const NodeList& nodes, const TensorOp& op) {
  const std::vector<NodeId> operands = value_operands(op);
  const std::string_view word = tensor_op_name(op);
  if (operands.empty()) return fail(format("{} has no value operand to derive a dtype from", word));
  const TensorDType dtype = MORVEX_TRY(lookup(nodes, operands.front()))->dtype;
  // The bool test reads only the first operand's dtype; a later operand of another dtype then
  // fails in the loop as a mismatch.
  if (dtype == TensorDType::Bool && !op_admits_bool(op_code(op))) return fail(bool_operand(word));
  bool weak = true;
  for (const NodeId id : operands) {
    const TensorNode& operand = *MORVEX_TRY(lookup(nodes, id));
    if (operand.dtype != dtype) return fail(mismatched_dtypes(word, dtype, operand.dtype));
    weak = weak && operand.weak;
  }
  return DerivedType{dtype, weak};
}

namespace {

// The dtype rule of a comparison: bool, weak false, over operands of one dtype.
Result<DerivedType> comparison_type(const NodeList& nodes, const ops::Compare& o) {
  const TensorDType lhs = MORVEX_TRY(lookup(nodes, o.lhs))->dtype;
  const TensorDType rhs = MORVEX_TRY(lookup(nodes, o.rhs))->dtype;
  // The comparison kind's own name is the message word. The result is never weak, whatever the
  // operands are.
  if (lhs != rhs) return fail(mismatched_dtypes(kind_name(o.kind), lhs, rhs));
  return DerivedType{TensorDType::Bool, false};
}

}  // namespace

// Derives the full node type: the shape comes first, so a shape error is reported before any dtype
// error. `declared` supplies the dtype and weak flag where the node holds them rather than
// deriving them.
Result<NodeType> infer_type(const NodeList& nodes, const TensorOp& op, const TensorNode& declared) {
  // The shape is moved into the returned type once the dtype is known.
  Shape shape = MORVEX_TRY(infer_shape(nodes, op, declared.shape));
  using R = Result<DerivedType>;
  // Taken as they stand for scalar constants, regions and casts, whose type is stored on the node
  // rather than derived.
  const DerivedType given{declared.dtype, declared.weak};
  const auto derived = [&]() -> R { return derive_value_type(nodes, op); };
  // std::visit needs a case for every alternative, so an op added to the variant without a case
  // here does not compile.
  const DerivedType type = MORVEX_TRY(std::visit(
      Overloaded{
          [&](const ops::Input&) -> R { return DerivedType{declared.dtype, false}; },
          [&](const ops::ScalarConstant&) -> R { return given; },
          [&](const ops::Constant& o) -> R { return DerivedType{o.value.tensor().dtype, declared.weak}; },
          [&](const ops::Cast& o) -> R {
            // A cast keeps its declared type, but its input must still exist.
            MORVEX_TRY(lookup(nodes, o.input));
            return given;
          },
          [&](const ops::Compare& o) { return comparison_type(nodes, o); },
          [&](const ops::Region&) -> R { return given; },
          [&](const ops::CholeskyAd& o) -> R {
            // This reads the first operand's dtype only; the others are neither compared nor
            // required to match, and the result is never weak.
            return DerivedType{MORVEX_TRY(lookup(nodes, o.inputs.front()))->dtype, false};
          },
          [&](const ops::Custom& o) -> R {
            // A custom node copies both the dtype and the weak flag of its value operand directly,
            // without going through `derive_value_type`.
            const TensorNode* value = MORVEX_TRY(lookup(nodes, o.value));
            return DerivedType{value->dtype, value->weak};
          },
          // Every other operation takes the type of its value operands.
          [&](const OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Where, ops::Sum, ops::SumAxis,
                         ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky, ops::Triangular, ops::Linalg,
                         ops::Sqrt, ops::SqrtDerivative, ops::Reshape, ops::Mean, ops::MeanAxis, ops::Powi,
                         ops::Transpose, ops::UnaryMath, ops::BinaryMath, ops::StopGradient, ops::CumSum,
                         ops::Concat, ops::Slice, ops::PadSlice, ops::Gather, ops::ScatterAdd,
                         ops::Broadcast> auto&) { return derived(); },
      },
      op));
  // The weak flag comes from the derived type: for an `Input` it is always false, even when the
  // declared node was marked weak.
  return NodeType{std::move(shape), type.dtype, type.weak};
}

}  // namespace morvex
