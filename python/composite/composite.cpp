/*
 * Builds each composite formula declared in the header as a chain of traced primitive steps, each
 * unwrapped with `MORVEX_TRY` so that the first failure returns its message. `selection_mask`
 * gives maximum and minimum their shared NaN rule and bool path, and `where_number` records the
 * scalar used for selection. `abs` and `exp_negative_abs` feed sigmoid, softplus and relu.
 */
#include "python/composite/composite.hpp"

#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "tensor_ir/graph/graph_messages.hpp"

namespace morvex::py::composite {
namespace {

// Reads the dtype first, so a bool operand is refused before anything is appended.
Result<void> refuse_bool(const TraceTensor& x, std::string_view word) {
  if (MORVEX_TRY(trace_dtype(x)) == TensorDType::Bool) return fail(graph_messages::bool_operand(word));
  return {};
}

// The mask that selects x in a maximum or minimum: for a bool x the 0/1 mask of
// `bool_mask` (its comparison casts x to the other operand's dtype), otherwise the
// comparison of `compare` or isnan(x), so a NaN in x is always selected.
template <class BoolMask, class Compare>
Result<TraceTensor> selection_mask(const TraceTensor& x, BoolMask&& bool_mask, Compare&& compare) {
  // A bool x cannot be NaN, so it skips `nan_or` and uses the 0/1 Greater node, which casts x to
  // the other operand's dtype.
  if (MORVEX_TRY(trace_dtype(x)) == TensorDType::Bool) return bool_mask();
  const TraceTensor chosen = MORVEX_TRY(compare());
  return nan_or(x, chosen);
}

// Where(mask, x, v), with v recorded as a constant of its own.
Result<TraceTensor> where_number(const TraceTensor& mask, const TraceTensor& x, double v) {
  // A new constant is recorded on each call, separate from the one the comparison used.
  const TraceTensor s = MORVEX_TRY(scalar_tensor(x, v));
  return where_tensor(mask, x, s);
}

}  // namespace

Result<TraceTensor> nan_or(const TraceTensor& x, const TraceTensor& c) {
  // `classify_tensor(x, true)` gives isnan(x), and `logical_tensor` with false combines it by
  // "or", as in the formula in the header.
  const TraceTensor n = MORVEX_TRY(classify_tensor(x, true));
  return logical_tensor(n, c, false);
}

// x = NaN, y = 1: the mask is true through isnan, giving NaN. x = 2, y = 2: 2 > 2 is false, so y
// is taken.
Result<TraceTensor> maximum(const TraceTensor& x, const TraceTensor& y) {
  const TraceTensor mask = MORVEX_TRY(selection_mask(
      x, [&] { return binary(x, y, "greater"); },
      [&] { return compare_tensor(x, y, TensorComparison::Greater); }));
  return where_tensor(mask, x, y);
}

// x = 1, y = NaN: 1 < NaN is false and isnan(1) is false, so y is taken and the NaN wins; a NaN in
// x wins through the mask.
Result<TraceTensor> minimum(const TraceTensor& x, const TraceTensor& y) {
  const TraceTensor mask = MORVEX_TRY(selection_mask(
      x, [&] { return binary(y, x, "greater"); },
      [&] { return compare_tensor(y, x, TensorComparison::Greater); }));
  return where_tensor(mask, x, y);
}

// x = -1, v = 0: -1 > 0 is false, giving the constant 0. A tie also selects the constant, in x's
// dtype.
Result<TraceTensor> maximum_scalar(const TraceTensor& x, double v) {
  const TraceTensor mask = MORVEX_TRY(selection_mask(
      x, [&] { return scalar_binary(x, "greater", v); },
      [&] { return compare_scalar(x, TensorComparison::Greater, v); }));
  return where_number(mask, x, v);
}

Result<TraceTensor> minimum_scalar(const TraceTensor& x, double v) {
  // `scalar_left_binary` puts v on the left, so this is v > x; x = 3, v = 5 selects x, giving 3.
  const TraceTensor mask = MORVEX_TRY(selection_mask(
      x, [&] { return scalar_left_binary(x, "greater", v); },
      [&] { return compare_scalar(x, TensorComparison::Less, v); }));
  return where_number(mask, x, v);
}

Result<TraceTensor> abs(const TraceTensor& x) {
  MORVEX_TRY(refuse_bool(x, "abs"));
  const TraceTensor positive = MORVEX_TRY(scalar_binary(x, "greater", 0.0));
  // The number is on the left, so this is 0 - x: x = -2 gives 2 where `positive` is false.
  const TraceTensor negated = MORVEX_TRY(scalar_left_binary(x, "sub", 0.0));
  return where_tensor(positive, x, negated);
}

Result<TraceTensor> exp_negative_abs(const TraceTensor& x) {
  const TraceTensor magnitude = MORVEX_TRY(abs(x));
  const TraceTensor negated = MORVEX_TRY(scalar_binary(magnitude, "mul", -1.0));
  return exp_tensor(negated);
}

Result<TraceTensor> sigmoid(const TraceTensor& x) {
  MORVEX_TRY(refuse_bool(x, "sigmoid"));
  // x = 2: e ≈ 0.135, d ≈ 1.135, p ≈ 0.881. x = -2: n ≈ 0.135 / 1.135 ≈ 0.119. Both branches are
  // recorded for every element, and the Where picks between them.
  const TraceTensor e = MORVEX_TRY(exp_negative_abs(x));
  const TraceTensor d = MORVEX_TRY(scalar_binary(e, "add", 1.0));
  const TraceTensor p = MORVEX_TRY(scalar_left_binary(d, "div", 1.0));
  const TraceTensor n = MORVEX_TRY(binary(e, d, "div"));
  const TraceTensor positive = MORVEX_TRY(compare_scalar(x, TensorComparison::Greater, 0.0));
  return where_tensor(positive, p, n);
}

Result<TraceTensor> softplus(const TraceTensor& x) {
  MORVEX_TRY(refuse_bool(x, "softplus"));
  // x = -3: m = 0 and e ≈ 0.0498, so l ≈ 0.0486 is the result; for x = 3 the result is 3 + 0.0486.
  const TraceTensor m = MORVEX_TRY(maximum_scalar(x, 0.0));
  const TraceTensor e = MORVEX_TRY(exp_negative_abs(x));
  const TraceTensor l = MORVEX_TRY(log1p_tensor(e));
  return binary(m, l, "add");
}

Result<TraceTensor> relu(const TraceTensor& x) {
  MORVEX_TRY(refuse_bool(x, "relu"));
  return maximum_scalar(x, 0.0);
}

}  // namespace morvex::py::composite
