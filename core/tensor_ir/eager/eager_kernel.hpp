// The eager kernels: the element-wise arithmetic, comparisons, selection, math functions,
// sums, means and matrix products of the eager tensor, computed straight on host storage
// without building a graph.
//
// `evaluate(kernel, operands)` checks the operand count and dtypes against the kernel
// (no promotion: the caller brings the operands to one dtype), then answers with the
// lane loops (lanes.hpp) when every operand of rank one or more has the same shape, with
// the blocked matrix product for two matrices, and otherwise with the reference
// operations of `DynamicTensor`. Every path computes each element in float64 with the
// scalar functions of elementwise/scalar.hpp and rounds once, when it stores the result, so all of
// them give the bits that the graph evaluator gives for the same operation.
//
// Operands are borrowed for one call; results are new values whose storage kind matches
// their dtype. Nothing is kept between calls and nothing is shared but the operands'
// storages, which are only read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "support/result.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::eager {

// ---- kernels ---------------------------------------------------------------------------
namespace kernel {
struct Add {};
struct Sub {};
struct Mul {};
struct Div {};
struct Greater {};  // 1 or 0 in the operands' float dtype
struct Compare {
  TensorComparison kind;  // a bool result
};
struct Where {};  // condition, on_true, on_false
struct Sqrt {};
struct UnaryMath {
  UnaryMathKind kind;
};
struct BinaryMath {
  BinaryMathKind kind;
};
struct Sum {};
struct SumAxis {
  std::size_t axis;  // non-negative: callers resolve negative axes
};
struct Mean {};
struct MeanAxis {
  std::size_t axis;
};
struct Matmul {};
}  // namespace kernel

using EagerKernel =
    std::variant<kernel::Add, kernel::Sub, kernel::Mul, kernel::Div, kernel::Greater, kernel::Compare, kernel::Where,
                 kernel::Sqrt, kernel::UnaryMath, kernel::BinaryMath, kernel::Sum, kernel::SumAxis, kernel::Mean,
                 kernel::MeanAxis, kernel::Matmul>;

// The variant name, followed by the payload's debug form in parentheses: "Add",
// "Compare(Greater)", "UnaryMath(Exp)", "SumAxis(1)".
std::string debug_string(const EagerKernel& kernel);

// ---- operands --------------------------------------------------------------------------
namespace operand {
// A tensor: row-major extents (empty for rank 0) and a storage holding exactly their
// element count; its dtype is the storage's.
struct Tensor {
  std::span<const std::size_t> shape;
  const HostTensorStorage* storage = nullptr;
};
// A number standing for a rank-0 value of `dtype`. The lane loops use `value` as it is,
// the reference operations convert it to `dtype` first, so callers pass a value `dtype`
// represents (a number meeting a float32 tensor is rounded to float32 beforehand).
struct Scalar {
  double value;
  TensorDType dtype;
};
}  // namespace operand

using EagerOperand = std::variant<operand::Tensor, operand::Scalar>;

inline EagerOperand tensor_operand(std::span<const std::size_t> shape, const HostTensorStorage& storage) {
  return operand::Tensor{shape, &storage};
}

TensorDType operand_dtype(const EagerOperand& operand);

// The operand as a host value: a tensor shares its storage (only the shape is copied)
// and fails with the length check of `DynamicTensor::from_storage`; a scalar becomes a
// rank-0 value of its dtype.
Result<DynamicTensor> to_tensor(const EagerOperand& operand);

// ---- evaluation ------------------------------------------------------------------------

// The kernel's value of the operands (lhs, rhs; condition, on_true, on_false; or the one
// input). Fails with "eager kernel {} does not accept these operand dtypes" (the debug
// form) when the count or the dtypes do not fit, and otherwise with the messages of the
// reference operations (broadcasting, matrix shapes, axes). Callers treat any failure as
// "not served here" and take the graph path, which reports the user's error.
Result<DynamicTensor> evaluate(const EagerKernel& kernel, std::span<const EagerOperand> operands);

// The lane path of `evaluate`, after its dtype check fixed `output`: the value when every
// operand of rank one or more has one shape (rank-0 tensors and scalars stand for every
// lane), nothing otherwise. It also declines an addition, subtraction, multiplication or
// division whose first and second operand both hold a NaN, and always declines Sqrt,
// SumAxis, MeanAxis and Matmul.
std::optional<DynamicTensor> evaluate_lanes(const EagerKernel& kernel, std::span<const EagerOperand> operands,
                                            TensorDType output);

}  // namespace morvex::eager
