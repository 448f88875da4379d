// The traced element-wise operations of two operands: the named arithmetic operations,
// the comparisons and the logical operations, each of two tracers or of a tracer and a
// Python number (a weak float64 scalar constant, which the builders cast to the other
// operand's dtype, so a number never widens a float32 tracer).
//
// Two-tracer forms lift operands of different graphs first; the scalar forms append the
// scalar constant before the operation is examined, so it stays in the graph when the
// operation then fails. Results of two operands take the merged batch axis, results of
// one keep the tracer's.
#pragma once

#include <string_view>

#include "python/tensor_trace/kinds.hpp"
#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py {

// The named operation (`NamedBinary`'s names) of two tracers.
Result<TraceTensor> binary(const TraceTensor& lhs, const TraceTensor& rhs, std::string_view name);
// The named operation with the number on the right.
Result<TraceTensor> scalar_binary(const TraceTensor& tracer, std::string_view name, double value);
// The named operation with the number on the left (not fmod or atan2).
Result<TraceTensor> scalar_left_binary(const TraceTensor& tracer, std::string_view name, double value);

// A bool comparison of two tracers, or of a tracer with a number on the right.
Result<TraceTensor> compare_tensor(const TraceTensor& lhs, const TraceTensor& rhs, TensorComparison kind);
Result<TraceTensor> compare_scalar(const TraceTensor& tracer, TensorComparison kind, double value);

// Logical and (`and_op`) or or of two bool tracers; logical not of one.
Result<TraceTensor> logical_tensor(const TraceTensor& lhs, const TraceTensor& rhs, bool and_op);
Result<TraceTensor> logical_not_tensor(const TraceTensor& tracer);

}  // namespace morvex::py
