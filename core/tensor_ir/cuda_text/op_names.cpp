/*
 * Maps each tensor operation to the short name that CUDA messages use, by switching on its
 * operation code. Most codes have a fixed name. Compare, Linalg, UnaryMath and BinaryMath take
 * kind_name of the variant's kind, Region takes kind_name of its node's code, and ExtremumAxis
 * picks one of two names by its extremum kind. Each std::get relies on op_code naming the
 * alternative that the variant actually holds.
 */
#include "tensor_ir/cuda_text/op_names.hpp"

#include "support/result.hpp"

namespace morvex {

std::string_view cuda_op_name(const TensorOp& op) {
  // One case per operation in op-list order; no default, so a new operation fails to
  // compile until it has a name here.
  switch (op_code(op)) {
    case TensorOpCode::Input: return "input";
    case TensorOpCode::ScalarConstant: return "constant";
    case TensorOpCode::Constant: return "tensor_constant";
    case TensorOpCode::Cast: return "cast";
    case TensorOpCode::Add: return "add";
    case TensorOpCode::Sub: return "sub";
    case TensorOpCode::Div: return "div";
    case TensorOpCode::Mul: return "mul";
    case TensorOpCode::Greater: return "greater";
    case TensorOpCode::Compare: return kind_name(std::get<ops::Compare>(op).kind);
    case TensorOpCode::Where: return "where";
    // The name comes from the region node's own code, so each region kind reports its own name
    // rather than one shared "region".
    case TensorOpCode::Region: return kind_name(std::get<ops::Region>(op).node->code());
    case TensorOpCode::Sum: return "sum";
    case TensorOpCode::SumAxis: return "sum_axis";
    case TensorOpCode::ExtremumAxis:
      // Any kind other than Max, Min included, yields "min_axis".
      return std::get<ops::ExtremumAxis>(op).kind == TensorExtremum::Max ? "max_axis" : "min_axis";
    case TensorOpCode::Matmul: return "matmul";
    case TensorOpCode::Solve: return "solve";
    case TensorOpCode::Cholesky: return "cholesky";
    case TensorOpCode::CholeskyAd: return "cholesky_ad";
    case TensorOpCode::Triangular: return "triangular";
    case TensorOpCode::Linalg: return kind_name(std::get<ops::Linalg>(op).kind);
    case TensorOpCode::Sqrt: return "sqrt";
    case TensorOpCode::SqrtDerivative: return "sqrt_derivative";
    case TensorOpCode::Reshape: return "reshape";
    case TensorOpCode::Mean: return "mean";
    case TensorOpCode::MeanAxis: return "mean_axis";
    case TensorOpCode::Powi: return "powi";
    case TensorOpCode::Transpose: return "transpose";
    case TensorOpCode::UnaryMath: return kind_name(std::get<ops::UnaryMath>(op).kind);
    case TensorOpCode::BinaryMath: return kind_name(std::get<ops::BinaryMath>(op).kind);
    case TensorOpCode::StopGradient: return "stop_gradient";
    case TensorOpCode::CumSum: return "cumsum";
    case TensorOpCode::Concat: return "concat";
    case TensorOpCode::Slice: return "slice";
    case TensorOpCode::PadSlice: return "pad_slice";
    case TensorOpCode::Gather: return "gather";
    case TensorOpCode::ScatterAdd: return "scatter_add";
    case TensorOpCode::Broadcast: return "broadcast";
    case TensorOpCode::Custom: return "custom";
  }
  // Reached only if op_code yields a value outside the enumerators, since every case above
  // returns. It also keeps control from running off the end of a function that must return a name.
  MORVEX_UNREACHABLE("unknown operation code");
}

}  // namespace morvex
