/*
 * Answers three per-operation questions with exhaustive switches over the operation code: whether
 * a node may join a CPU fused element-wise region, whether it may sit in a whole-program
 * element-wise kernel, and which operands decide its dtype. Each switch names every code and has
 * no default, so a code left out of a switch falls past it to the assertion instead of into a
 * silent answer. Two of the answers also read the record: the Powi exponent for fusion, and the
 * math kind for the kernel.
 */
#include "tensor_ir/op_traits.hpp"

namespace morvex {

// Fusable operations are the per-element ones plus broadcast and stop_gradient. Leaves,
// reductions, linear algebra, layout changes, indexing, regions and custom calls stay out, and so
// does Powi with an exponent above INT32_MAX.
bool op_is_fusable(const TensorOp& op) {
  switch (op_code(op)) {
    case TensorOpCode::Cast:
    case TensorOpCode::Add:
    case TensorOpCode::Sub:
    case TensorOpCode::Div:
    case TensorOpCode::Mul:
    case TensorOpCode::Greater:
    case TensorOpCode::Compare:
    case TensorOpCode::Where:
    case TensorOpCode::Sqrt:
    case TensorOpCode::SqrtDerivative:
    case TensorOpCode::UnaryMath:
    case TensorOpCode::BinaryMath:
    case TensorOpCode::StopGradient:
    case TensorOpCode::Broadcast:
      return true;
    // Fusing an exponent the host operation refuses would turn its failure into a value.
    case TensorOpCode::Powi:
      // For example, exponent 3 fuses, while 2147483648 (INT32_MAX + 1) leaves Powi unfused so
      // that the host operation can refuse it.
      return powi_exponent_supported(std::get<ops::Powi>(op).exponent);
    case TensorOpCode::Input:
    case TensorOpCode::ScalarConstant:
    case TensorOpCode::Constant:
    case TensorOpCode::Region:
    case TensorOpCode::Sum:
    case TensorOpCode::SumAxis:
    case TensorOpCode::ExtremumAxis:
    case TensorOpCode::Matmul:
    case TensorOpCode::Solve:
    case TensorOpCode::Cholesky:
    case TensorOpCode::CholeskyAd:
    case TensorOpCode::Triangular:
    case TensorOpCode::Linalg:
    case TensorOpCode::Reshape:
    case TensorOpCode::Mean:
    case TensorOpCode::MeanAxis:
    case TensorOpCode::Transpose:
    case TensorOpCode::CumSum:
    case TensorOpCode::Concat:
    case TensorOpCode::Slice:
    case TensorOpCode::PadSlice:
    case TensorOpCode::Gather:
    case TensorOpCode::ScatterAdd:
    case TensorOpCode::Custom:
      return false;
  }
  // Only a code outside the enumerators gets here, such as that of a variant left valueless by an
  // exception: its index, cast to the 8-bit code, matches no case.
  MORVEX_ASSERT(false, "unknown operation code");
  return false;
}

// This differs from op_is_fusable: Input and ScalarConstant count as leaves, while Div, Broadcast
// and StopGradient are excluded. The math variants defer to their kind.
bool op_in_elementwise_kernel(const TensorOp& op) {
  switch (op_code(op)) {
    case TensorOpCode::Input:
    case TensorOpCode::ScalarConstant:
    case TensorOpCode::Cast:
    case TensorOpCode::Add:
    case TensorOpCode::Sub:
    case TensorOpCode::Mul:
    case TensorOpCode::Greater:
    case TensorOpCode::Compare:
    case TensorOpCode::Where:
    case TensorOpCode::Sqrt:
    case TensorOpCode::SqrtDerivative:
    case TensorOpCode::Powi:
      return true;
    // A math operation qualifies only when in_elementwise_kernel accepts its kind.
    case TensorOpCode::UnaryMath: return in_elementwise_kernel(std::get<ops::UnaryMath>(op).kind);
    case TensorOpCode::BinaryMath: return in_elementwise_kernel(std::get<ops::BinaryMath>(op).kind);
    case TensorOpCode::Constant:
    case TensorOpCode::Div:
    case TensorOpCode::Region:
    case TensorOpCode::Sum:
    case TensorOpCode::SumAxis:
    case TensorOpCode::ExtremumAxis:
    case TensorOpCode::Matmul:
    case TensorOpCode::Solve:
    case TensorOpCode::Cholesky:
    case TensorOpCode::CholeskyAd:
    case TensorOpCode::Triangular:
    case TensorOpCode::Linalg:
    case TensorOpCode::Reshape:
    case TensorOpCode::Mean:
    case TensorOpCode::MeanAxis:
    case TensorOpCode::Transpose:
    case TensorOpCode::StopGradient:
    case TensorOpCode::CumSum:
    case TensorOpCode::Concat:
    case TensorOpCode::Slice:
    case TensorOpCode::PadSlice:
    case TensorOpCode::Gather:
    case TensorOpCode::ScatterAdd:
    case TensorOpCode::Broadcast:
    case TensorOpCode::Custom:
      return false;
  }
  MORVEX_ASSERT(false, "unknown operation code");
  return false;
}

// For example, Where{condition c, on_true a, on_false b} gives {a, b}, a Custom node gives only
// its value id, and an Input gives an empty list.
std::vector<NodeId> value_operands(const TensorOp& op) {
  switch (op_code(op)) {
    case TensorOpCode::Where: {
      const auto& where = std::get<ops::Where>(op);
      return {where.on_true, where.on_false};
    }
    case TensorOpCode::Custom: return {std::get<ops::Custom>(op).value};
    case TensorOpCode::Input:
    case TensorOpCode::ScalarConstant:
    case TensorOpCode::Constant:
    case TensorOpCode::Cast:
    case TensorOpCode::Add:
    case TensorOpCode::Sub:
    case TensorOpCode::Div:
    case TensorOpCode::Mul:
    case TensorOpCode::Greater:
    case TensorOpCode::Compare:
    case TensorOpCode::Region:
    case TensorOpCode::Sum:
    case TensorOpCode::SumAxis:
    case TensorOpCode::ExtremumAxis:
    case TensorOpCode::Matmul:
    case TensorOpCode::Solve:
    case TensorOpCode::Cholesky:
    case TensorOpCode::CholeskyAd:
    case TensorOpCode::Triangular:
    case TensorOpCode::Linalg:
    case TensorOpCode::Sqrt:
    case TensorOpCode::SqrtDerivative:
    case TensorOpCode::Reshape:
    case TensorOpCode::Mean:
    case TensorOpCode::MeanAxis:
    case TensorOpCode::Powi:
    case TensorOpCode::Transpose:
    case TensorOpCode::UnaryMath:
    case TensorOpCode::BinaryMath:
    case TensorOpCode::StopGradient:
    case TensorOpCode::CumSum:
    case TensorOpCode::Concat:
    case TensorOpCode::Slice:
    case TensorOpCode::PadSlice:
    case TensorOpCode::Gather:
    case TensorOpCode::ScatterAdd:
    case TensorOpCode::Broadcast:
      // Every other code returns all its operand ids, so leaves and constants give none and a
      // Region gives its payload's operand list.
      return tensor_op_inputs(op);
  }
  MORVEX_ASSERT(false, "unknown operation code");
  // Unreachable for any listed code; the empty return keeps the function well-formed after the
  // assertion.
  return {};
}

}  // namespace morvex
