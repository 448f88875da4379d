/*
 * Implements the module functions `where`, `concat`, `stack` and `einsum`. Each checks whether
 * every operand is an eager `Tensor` and, if so, computes at once through the eager operations.
 * Otherwise it takes the first `TraceTensor` as the anchor, converts every operand relative to it,
 * and records a traced operation. `judged` and `traced_sequence` make the refusal of unsupported
 * operands the same for all four functions. `init_array_functions` binds the four through the
 * `function` descriptors at the end.
 */
#include "python/array_functions/array_functions.hpp"

#include <array>
#include <string>
#include <string_view>

#include "python/binding/errors.hpp"
#include "python/binding/registration.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/trace_tensor_class/operands.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

constexpr const char* kWhereOperands =
    "where expects a Tensor or TraceTensor mask with Tensor, TraceTensor, or numeric scalar branches";
constexpr const char* kEinsumOperands = "einsum expects two Tensor or TraceTensor operands";

using Converted = Result<std::optional<TraceTensor>, Failure>;

// ---- eager halves ---------------------------------------------------------------------
//
// Operands that are all eager tensors (and numbers for the branches of `where`) are
// computed at once by the eager operation core.

Result<Ref, Failure> eager_result(Result<PyTensor> value) {
  // A failed eager computation is passed on as the failure; a value is wrapped as a new Python
  // `Tensor`.
  if (!value) return fail(std::move(value).error());
  return make_tensor(std::move(*value));
}

// A `where` branch: the tensor itself, or a number as a weak float64 rank-0 tensor.
Result<PyTensor> eager_branch(PyObject* branch) {
  if (const PyTensor* tensor = as_tensor(branch)) return *tensor;
  // The number is dereferenced without a check because `where_function` reaches here only after
  // `is_eager_branch` has accepted each non-tensor branch as a number.
  PyTensor scalar = MORVEX_TRY(PyTensor::full({}, *extract_scalar(branch)));
  scalar.weak = true;
  return scalar;
}

Result<Ref, Failure> eager_where(const PyTensor& mask, PyObject* on_true, PyObject* on_false) {
  // The true branch is converted first; if it fails, the false branch is never looked at.
  const PyTensor when_true = MORVEX_TRY(eager_branch(on_true));
  const PyTensor when_false = MORVEX_TRY(eager_branch(on_false));
  return eager_result(try_where(mask, when_true, when_false));
}

Result<Ref, Failure> eager_matmul(const PyTensor& lhs, const PyTensor& rhs) {
  return eager_result(binary_op(lhs, rhs, eager::kernel::Matmul{}, TracedBinary{traced_binary::Matmul{}}));
}

// The items as eager tensors (sharing their storage) when every one is a `Tensor`, also
// when there is none.
std::optional<std::vector<PyTensor>> eager_items(const Sequence& items) {
  // An empty sequence gives an empty vector, not none, so `stack` and `concat` of no items take
  // the eager path and leave the judgement to the eager operation.
  std::vector<PyTensor> tensors;
  for (Py_ssize_t i = 0; i < items.size(); ++i) {
    const PyTensor* tensor = as_tensor(items[i]);
    // One item that is not a `Tensor` sends the whole sequence to the traced path; the tensors
    // gathered so far are dropped.
    if (tensor == nullptr) return std::nullopt;
    tensors.push_back(*tensor);
  }
  return tensors;
}

// A `where` branch of the eager path: a tensor, or a number (which enters as a weak
// float64 scalar).
bool is_eager_branch(PyObject* branch) {
  if (as_tensor(branch) != nullptr) return true;
  // A `TraceTensor` never counts as a number here, so a tracer branch always sends `where` to the
  // traced path.
  return as_trace_tensor(branch) == nullptr && extract_scalar(branch).has_value();
}

// The first `TraceTensor` among the objects.
const TraceTensor* anchor_of(std::span<PyObject* const> objects) {
  // First in argument order: `where(tensor, tracer_a, tracer_b)` anchors on `tracer_a`.
  for (PyObject* object : objects) {
    if (const TraceTensor* tracer = as_trace_tensor(object)) return tracer;
  }
  return nullptr;
}

// Conversions made before any is judged: an unsupported kind (none) is reported before
// a failure, and failures in operand order.
template <std::size_t N>
Result<std::array<TraceTensor, N>, Failure> judged(std::array<Converted, N> converted, const char* refused) {
  // First pass: an operand that converted without error but to none raises the function's
  // TypeError, even when an earlier operand failed. For example, a failed mask conversion with a
  // list as `on_false` reports the TypeError.
  for (const Converted& operand : converted) {
    if (operand && !*operand) return fail(type_error(refused));
  }
  std::array<TraceTensor, N> out;
  // Second pass: the first failure in operand order is returned. Every success holds a tracer,
  // because the first pass refused the nones.
  for (std::size_t i = 0; i < N; ++i) out[i] = *MORVEX_TRY(std::move(converted[i]));
  return out;
}

// A `where` branch of the traced path: an array operand, else a number as a weak scalar
// constant of the anchor's graph.
Converted traced_branch(const TraceTensor& anchor, PyObject* branch) {
  Converted operand = traced_operand(anchor, branch);
  // A conversion failure or a tracer is returned as it is; only none, meaning not an array, goes
  // on to the number check.
  if (!operand || *operand) return operand;
  const std::optional<double> value = extract_scalar(branch);
  // Neither an array nor a number: the none is kept so that `judged` reports the refusal.
  if (!value) return operand;
  // The number becomes a constant in the anchor's graph; a failure to create it is returned.
  return std::optional<TraceTensor>(MORVEX_TRY(scalar_tensor(anchor, *value)));
}

// The equation without its white space (the Unicode White_Space characters).
std::string without_white_space(std::string_view text) {
  const auto white = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The text is UTF-8 as the interpreter encodes it: the lead byte gives the length.
    const auto lead = static_cast<unsigned char>(text[i]);
    // For example, the bytes E2 80 83 give a length of 3. The lead contributes 0xE2 & 0x0F = 0x2,
    // and the continuation bytes make it (0x2 << 6 | 0x00) << 6 | 0x03 = 0x2003, a white-space
    // character that is dropped.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    // The bound on `i + k` stops at the end of a truncated sequence; `substr` then clamps to the
    // bytes that remain, and `i` steps past the end, which ends the loop.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Kept characters are copied as their original bytes, not re-encoded from `code`.
    if (!white(code)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// ---- the functions ----------------------------------------------------------------------

Result<Ref, Failure> stack_function(Sequence tensors, std::optional<std::int64_t> axis) {
  if (const std::optional<std::vector<PyTensor>> eager = eager_items(tensors)) {
    return eager_result(try_stack(*eager, axis.value_or(0)));
  }
  // A failed conversion is returned; none means there is no tracer or an item is neither kind of
  // tensor.
  const std::optional<std::vector<TraceTensor>> tracers = MORVEX_TRY(traced_sequence(tensors));
  if (!tracers) return fail(type_error("stack expects only Tensor or TraceTensor operands"));
  return make_trace_tensor(MORVEX_TRY(try_stack(*tracers, axis.value_or(0))));
}

Result<Ref, Failure> concat_function(Sequence matrices, std::size_t axis) {
  if (const std::optional<std::vector<PyTensor>> eager = eager_items(matrices))
    return eager_result(try_concat(*eager, axis));
  const std::optional<std::vector<TraceTensor>> tracers = MORVEX_TRY(traced_sequence(matrices));
  if (!tracers) {
    return fail(type_error("concat expects a sequence containing only Tensor or TraceTensor operands"));
  }
  return make_trace_tensor(MORVEX_TRY(try_concat(*tracers, axis)));
}

Result<Ref, Failure> where_function(PyObject* mask, PyObject* on_true, PyObject* on_false) {
  // The eager path needs the mask itself to be a `Tensor`; a numeric mask is never eager.
  if (const PyTensor* eager_mask = as_tensor(mask);
      eager_mask && is_eager_branch(on_true) && is_eager_branch(on_false)) {
    return eager_where(*eager_mask, on_true, on_false);
  }
  const std::array<PyObject*, 3> operands{mask, on_true, on_false};
  const TraceTensor* anchor = anchor_of(operands);
  // No tracer among the three, for example a `Tensor` mask with a list branch, means the operands
  // are refused.
  if (anchor == nullptr) return fail(type_error(kWhereOperands));
  // The mask goes through `traced_operand`, so unlike the branches it may not be a number.
  const auto [condition, when_true, when_false] = MORVEX_TRY(judged<3>(
      {traced_operand(*anchor, mask), traced_branch(*anchor, on_true), traced_branch(*anchor, on_false)},
      kWhereOperands));
  return make_trace_tensor(MORVEX_TRY(where_tensor(condition, when_true, when_false)));
}

Result<Ref, Failure> einsum_function(std::string equation, Sequence operands) {
  const std::string compact = without_white_space(equation);
  // Both accepted equations are compared after white space is removed, so "ij, jk -> ik" passes.
  if (compact != "ij,jk->ik" && compact != "...ij,...jk->...ik") {
    return fail("einsum currently supports only 'ij,jk->ik' and '...ij,...jk->...ik'");
  }
  // This is checked after the equation, so a wrong equation is reported before a wrong operand
  // count.
  if (operands.size() != 2)
    return fail(type_error("einsum matrix multiplication requires exactly two operands"));
  const std::array<PyObject*, 2> pair{operands[0], operands[1]};
  const PyTensor* lhs = as_tensor(pair[0]);
  const PyTensor* rhs = as_tensor(pair[1]);
  // Both accepted equations lead to the same matmul on either path.
  if (lhs != nullptr && rhs != nullptr) return eager_matmul(*lhs, *rhs);
  const TraceTensor* anchor = anchor_of(pair);
  if (anchor == nullptr) return fail(type_error(kEinsumOperands));
  const auto [left, right] = MORVEX_TRY(
      judged<2>({traced_operand(*anchor, pair[0]), traced_operand(*anchor, pair[1])}, kEinsumOperands));
  return make_trace_tensor(MORVEX_TRY(matmul_tensor(left, right)));
}

// Only `stack` gives a default, the text "0" for `axis`; the docstrings are empty.
constexpr auto kWhere = function<&where_function>("where", {{"mask"}, {"on_true"}, {"on_false"}}, "");
constexpr auto kConcat = function<&concat_function>("concat", {{"matrices"}, {"axis"}}, "");
constexpr auto kStack = function<&stack_function>("stack", {{"tensors"}, {"axis", "0"}}, "");
constexpr auto kEinsum = function<&einsum_function>("einsum", {{"equation"}, {"operands"}}, "");

}  // namespace

Result<std::optional<std::vector<TraceTensor>>, Failure> traced_sequence(const Sequence& items) {
  std::vector<PyObject*> objects;
  // The items are copied into a vector so that `anchor_of` can take them as a span.
  for (Py_ssize_t i = 0; i < items.size(); ++i) objects.push_back(items[i]);
  const TraceTensor* anchor = anchor_of(objects);
  // No tracer is not an error: none is returned, and the caller chooses the message.
  if (anchor == nullptr) return std::optional<std::vector<TraceTensor>>();
  std::vector<TraceTensor> tracers;
  for (PyObject* object : objects) {
    const std::optional<TraceTensor> tracer = MORVEX_TRY(traced_operand(*anchor, object));
    // The first item that is neither a tracer nor a tensor ends the conversion with none; earlier
    // items have already been converted.
    if (!tracer) return std::optional<std::vector<TraceTensor>>();
    tracers.push_back(*tracer);
  }
  return std::optional<std::vector<TraceTensor>>(std::move(tracers));
}

void init_array_functions(PyObject* module) {
  add_function<kWhere>(module);
  add_function<kConcat>(module);
  add_function<kStack>(module);
  add_function<kEinsum>(module);
}

}  // namespace morvex::py
