// The shape, selection and linear-algebra methods of `Tensor`: reshape (storage only),
// broadcast_to, transpose and `T`, gather and scatter_add, tril and triu, the solves,
// cholesky and `_linalg` (all on the evaluation bridge). Each converts its arguments,
// makes the checks that need the tensor's rank, runs one operation and wraps the result.
#include "python/binding/errors.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/shared_methods.hpp"
#include "support/format.hpp"
#include "tensor_parts.hpp"

namespace morvex::py {
namespace {

using TensorObject = Native<PyTensor>;

// The positional shape items are parsed together with the storage's element count. Only a parsed
// target reaches try_reshape, and a parse failure returns at once.
Result<Ref, Failure> reshape_method(const TensorObject& self, Positional shape) {
  Shape target = MORVEX_TRY(parse_reshape_args(shape.items.get(), self.value.storage.size()));
  return make_tensor(MORVEX_TRY(try_reshape(self.value, std::move(target))));
}

Result<Ref> broadcast_to_method(const TensorObject& self, Shape shape) {
  return make_tensor(MORVEX_TRY(try_broadcast_to(self.value, shape)));
}

Result<Ref> transpose_method(const TensorObject& self, std::optional<std::vector<std::int64_t>> axes) {
  return make_tensor(MORVEX_TRY(try_transpose(self.value, std::move(axes))));
}

// The getter behind the property T: transpose with no axes, the same result as calling transpose()
// with none.
Result<Ref> transposed(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(try_transpose(self.value, std::nullopt)));
}

// The axis wrapped once by the rank, and the positions along it.
struct AxisPositions {
  // Already wrapped into the tensor's rank, so it can index the shape directly.
  std::size_t axis;
  std::vector<std::size_t> positions;
};

// The axis is wrapped before the indices are parsed, because they are checked against that axis's
// extent. For rank 3, axis -1 wraps to 2 and the indices are parsed against shape[2]. An axis
// outside the rank fails with a message naming both the axis and the rank.
Result<AxisPositions, Failure> axis_positions(const PyTensor& tensor, PyObject* indices, std::int64_t axis) {
  const std::optional<std::size_t> wrapped = wrap_position(axis, tensor.shape.size());
  if (!wrapped) return fail(format("axis {} is out of bounds for rank {}", axis, tensor.shape.size()));
  return AxisPositions{*wrapped, MORVEX_TRY(parse_axis_indices(indices, tensor.shape[*wrapped]))};
}

Result<Ref, Failure> gather_method(const TensorObject& self, PyObject* indices, std::optional<std::int64_t> axis) {
  // An omitted axis means axis 0.
  AxisPositions at = MORVEX_TRY(axis_positions(self.value, indices, axis.value_or(0)));
  return make_tensor(MORVEX_TRY(try_gather(self.value, std::move(at.positions), at.axis)));
}

Result<Ref, Failure> scatter_add_method(const TensorObject& self, PyObject* indices, PyTensor updates,
                                        std::optional<std::int64_t> axis) {
  // The positions are parsed against the axis of self, the base, not against the updates' shape.
  AxisPositions at = MORVEX_TRY(axis_positions(self.value, indices, axis.value_or(0)));
  return make_tensor(MORVEX_TRY(try_scatter_add(self.value, updates, std::move(at.positions), at.axis)));
}

template <bool Lower>
Result<Ref> triangular_method(const TensorObject& self) {
  return make_tensor(MORVEX_TRY(try_triangular(self.value, Lower)));
}

Result<Ref, Failure> solve_method(const TensorObject& self, PyObject* rhs) {
  // tensor_only_operand returns either an eager tensor or, for a tracer rhs, an operation recorded
  // in the tracer's graph; to_object wraps whichever it is.
  Result<EagerOrTraced, Failure> outcome =
      tensor_only_operand(self.value, rhs, "solve", TracedBinary{traced_binary::Solve{}});
  if (!outcome) return fail(std::move(outcome).error());
  return to_object(std::move(*outcome));
}

Result<Ref, Failure> solve_triangular_method(const TensorObject& self, PyObject* rhs, std::optional<bool> lower,
                                             std::optional<bool> transpose) {
  // An omitted lower means a lower-triangular coefficient, and an omitted transpose means no
  // transpose.
  const TracedBinary op{traced_binary::SolveTriangular{lower.value_or(true), transpose.value_or(false)}};
  Result<EagerOrTraced, Failure> outcome = tensor_only_operand(self.value, rhs, "solve_triangular", op);
  if (!outcome) return fail(std::move(outcome).error());
  return to_object(std::move(*outcome));
}

// try_cholesky checks symmetry before factoring and a positive diagonal after.
Result<Ref> cholesky_method(const TensorObject& self) { return make_tensor(MORVEX_TRY(try_cholesky(self.value))); }

Result<Ref> linalg_method(const TensorObject& self, std::string kind) {
  return make_tensor(MORVEX_TRY(try_linalg(self.value, kind)));
}

// The methods that `TraceTensor` has as well are declared once, in shared_methods.hpp.
constexpr auto kReshape = shared_methods::kReshape<&reshape_method>;
// Each constant pairs a declaration with the function above that implements it. tril and triu
// share one template and differ only in Lower.
constexpr auto kBroadcastTo = shared_methods::kBroadcastTo<&broadcast_to_method>;
constexpr auto kTranspose = shared_methods::kTranspose<&transpose_method>;
constexpr auto kGather = shared_methods::kGather<&gather_method>;
constexpr auto kScatterAdd = shared_methods::kScatterAdd<&scatter_add_method>;
constexpr auto kTril = shared_methods::kTril<&triangular_method<true>>;
constexpr auto kTriu = shared_methods::kTriu<&triangular_method<false>>;
constexpr auto kSolve = shared_methods::kSolve<&solve_method>;
constexpr auto kSolveTriangular = shared_methods::kSolveTriangular<&solve_triangular_method>;
constexpr auto kCholesky = shared_methods::kCholesky<&cholesky_method>;
constexpr auto kLinalg = shared_methods::kLinalg<&linalg_method>;

}  // namespace

// This order is the order these methods take in the class's method list, where they follow the
// binary methods.
std::vector<PyMethodDef> structure_methods() {
  return {method_def<kReshape>(), method_def<kBroadcastTo>(), method_def<kTranspose>(), method_def<kGather>(),
          method_def<kScatterAdd>(), method_def<kTril>(), method_def<kTriu>(), method_def<kSolve>(),
          method_def<kSolveTriangular>(), method_def<kCholesky>(), method_def<kLinalg>()};
}

// T is the only property this area adds; tensor_getters appends it after shape, ndim and dtype.
std::vector<PyGetSetDef> structure_getters() {
  return {getter<&transposed>("T", "The tensor with its axes reversed, as `transpose()`.")};
}

}  // namespace morvex::py
