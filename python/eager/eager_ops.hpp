// The eager operation core: how the methods and operators of `Tensor` compute.
//
// An operation that has an eager kernel (tensor_ir/eager) runs it first, on the operands'
// storage, and sets the result's weak flag by its own rule; whatever the kernel refuses
// (dtypes it does not take, shapes its loops and reference operations do not combine)
// is silently handed to the evaluation bridge, which records the same traced builder a
// traced program records and reports that program's result or message. Operands of
// different dtypes therefore always meet by the graph's promotion rules.
//
// The operand coercion of the method and operator layer lives here too: the tensors,
// numbers and tracers a Python operand may be, in the order the operations test them.
// An operation whose other operand is a tracer records itself in the tracer's graph and
// returns the tracer (`EagerOrTraced`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "python/binding/ref.hpp"
#include "python/eager/traced_binary.hpp"
#include "python/tensor/tensor.hpp"
#include "support/failure.hpp"
#include "tensor_ir/eager/eager_kernel.hpp"

namespace morvex::py {

// An eager result, or a traced one when the other operand was a tracer.
using EagerOrTraced = std::variant<PyTensor, TraceTensor>;

// A new `Tensor` or `TraceTensor` object.
Ref to_object(EagerOrTraced value);

// The kernel of a named operation of two operands (Add, Sub, Mul, Div, Greater, or the
// BinaryMath of pow, atan2 and fmod).
eager::EagerKernel named_kernel(NamedBinary op);

// Two tensors: the kernel when one is given and the dtypes agree (weak when both operands
// are, never for a comparison), else the traced operation on the bridge.
Result<PyTensor> binary_op(const PyTensor& lhs, const PyTensor& rhs, const std::optional<eager::EagerKernel>& kernel,
                           const TracedBinary& traced);

// A tensor and a Python number, the number on the left when `number_on_left`: the named
// operation ("add", "sub", "mul", "div", "pow", "atan2", "fmod", "greater") on the
// kernel with the number in the tensor's dtype (float64 tensors and strong float32 ones;
// the result keeps the tensor's weak flag), else on the bridge with the number as a weak
// float64 constant.
Result<PyTensor> scalar_arithmetic(const PyTensor& tensor, std::string_view name, bool number_on_left, double value);

// The math function of `kind`: the kernel for float tensors, the bridge otherwise.
Result<PyTensor> unary_math(const PyTensor& tensor, UnaryMathKind kind);

// The sum (mean when `mean`) over every axis (no `axes`) or over the axes given as
// written: the kernel for a float tensor and no axes or one axis in range, reshaped when
// `keepdims`; the bridge otherwise.
Result<PyTensor> reduction(const PyTensor& tensor, const std::optional<std::vector<std::int64_t>>& axes, bool keepdims,
                           bool mean);

// The same storage under another shape of the same element count; "cannot reshape tensor
// with {} elements to shape {}" otherwise.
Result<PyTensor> try_reshape(const PyTensor& tensor, Shape shape);

// A weak float64 rank-0 tensor (a Python number standing as a tensor) as a scalar of
// `target`, when it meets a strong operand of a float dtype; none otherwise.
std::optional<eager::operand::Scalar> scalar_cast_to(const PyTensor& tensor, bool other_weak, TensorDType target);

// on_true where the mask holds, else on_false, with broadcasting.
Result<PyTensor> try_where(const PyTensor& mask, const PyTensor& on_true, const PyTensor& on_false);

// The tensors joined along `axis`, through the bridge; "concat requires at least one
// tensor" for none.
Result<PyTensor> try_concat(std::span<const PyTensor> tensors, std::size_t axis);

// The tensors stacked along a new `axis` (normalised against rank + 1), through the
// bridge; "stack requires at least one tensor" for none and "stack requires tensors with
// identical shapes" when a shape differs from the first (dtypes may differ).
Result<PyTensor> try_stack(std::span<const PyTensor> tensors, std::int64_t axis);

// The square root: the kernel for float tensors, the bridge otherwise.
Result<PyTensor> try_sqrt(const PyTensor& tensor);

// isnan (`isnan`; the kernel x != x first for float tensors) or isfinite (the bridge): a
// bool tensor, never weak.
Result<PyTensor> try_classify(const PyTensor& tensor, bool isnan);

// The reductions that run on the bridge only, over the axes as written (none: every
// axis): maximum or minimum, product, 2-norm, and any or all of a bool tensor.
using ReductionAxesArg = std::optional<std::vector<std::int64_t>>;
Result<PyTensor> try_extrema_axes(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims, bool maximum);
Result<PyTensor> try_prod_axes(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims);
Result<PyTensor> try_norm(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims);
Result<PyTensor> try_any_all(const PyTensor& tensor, const ReductionAxesArg& axes, bool keepdims, bool any);

// The running sum along `axis` (none: over the flattened tensor), through the bridge.
Result<PyTensor> try_cumsum(const PyTensor& tensor, std::optional<std::int64_t> axis, bool reverse);

// fmod or atan2 (`op`) of a tensor and a number on the right: the kernel with the number
// in the tensor's dtype (float64 tensors and strong float32 ones), else the bridge; a
// bool tensor is refused with the bool message naming the operation.
Result<PyTensor> try_math_scalar(const PyTensor& tensor, NamedBinary op, double value);

// The integer power, through the bridge.
Result<PyTensor> try_powi(const PyTensor& tensor, std::uint32_t exponent);
// Unary minus of a bool tensor: the bool refusal naming "negative", through the bridge.
Result<PyTensor> try_negative(const PyTensor& tensor);
// Logical not, through the bridge.
Result<PyTensor> try_logical_not(const PyTensor& tensor);

// `object` as a tensor sharing its storage, or the TypeError "{name} expects a Tensor
// operand, got {type}".
Result<PyTensor, Failure> tensor_operand(PyObject* object, std::string_view name);

// The traced path of an operation whose other operand is a tracer: self captured as a
// constant of the tracer's graph (on the left when `self_on_left`) and the operation
// recorded there; none, with nothing recorded, for any other operand.
std::optional<Result<EagerOrTraced, Failure>> traced_path(const PyTensor& self, PyObject* other,
                                                          const TracedBinary& op, bool self_on_left);

// self op other for a named operation: a tracer (the traced path), a tensor or a number;
// anything else is the TypeError "expected Tensor or numeric scalar operand" ("... divisor"
// for div). fmod and atan2 refuse a number on a bool tensor (`try_math_scalar`).
Result<EagerOrTraced, Failure> arithmetic_operand(const PyTensor& self, PyObject* other, NamedBinary op);

// self compared with a tracer, a tensor or a number; anything else is the TypeError
// "expected Tensor or numeric scalar operand".
Result<EagerOrTraced, Failure> compare_operand(const PyTensor& self, PyObject* other, TensorComparison kind);

// Logical and (`and_op`) or or of self and a tracer or a tensor.
Result<EagerOrTraced, Failure> logical_operand(const PyTensor& self, PyObject* other, bool and_op);

// The matrix product of self and a tracer or a tensor.
Result<EagerOrTraced, Failure> matmul_operand(const PyTensor& self, PyObject* other);

// An operation of self and a tracer (the traced path) or a tensor (always the bridge) that
// takes no number: solve and the triangular solve; anything else is the TypeError
// "{name} expects a Tensor operand, got {type}".
Result<EagerOrTraced, Failure> tensor_only_operand(const PyTensor& self, PyObject* other, std::string_view name,
                                                   const TracedBinary& traced);

// ---- shape, selection and linear algebra, all through the bridge ----------------------

Result<PyTensor> try_broadcast_to(const PyTensor& tensor, const Shape& shape);
// The axes as given (wrapped by the builder), or all reversed without them.
Result<PyTensor> try_transpose(const PyTensor& tensor, std::optional<std::vector<std::int64_t>> axes);
// Slices `positions` (already wrapped and checked) of `axis` (in range).
Result<PyTensor> try_gather(const PyTensor& tensor, std::vector<std::size_t> positions, std::size_t axis);
// `base` with slice k of `updates` added at positions[k] along `axis` (in range).
Result<PyTensor> try_scatter_add(const PyTensor& base, const PyTensor& updates, std::vector<std::size_t> positions,
                                 std::size_t axis);
// The lower (`lower`) or upper triangle of every matrix, diagonal kept.
Result<PyTensor> try_triangular(const PyTensor& tensor, bool lower);
// The lower Cholesky factor of every matrix of a float stack [..., n, n], each matrix
// checked for symmetry first and its factor for a positive diagonal after.
Result<PyTensor> try_cholesky(const PyTensor& tensor);
// One output of a dense decomposition of every matrix, by its kind's name.
Result<PyTensor> try_linalg(const PyTensor& tensor, std::string_view kind);

// Whether the object is a `Tensor` or a `TraceTensor` (subclasses included).
bool is_array_operand(PyObject* object);

}  // namespace morvex::py
