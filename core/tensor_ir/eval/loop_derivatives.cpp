#include "tensor_ir/eval/loop_derivatives.hpp"

namespace morvex {

namespace {

// Every run fails alike until loop bodies can be differentiated; the arguments are
// dropped on return.
std::unexpected<std::string> unavailable() { return fail("loop derivatives are not available yet"); }

}  // namespace

Result<std::pair<DynamicTensor, DynamicTensor>> jvp_with(const TensorForiExecutionPlan&, DynamicTensor,
                                                         DynamicTensor, const TensorInputs&,
                                                         const TensorInputs&) {
  return unavailable();
}

Result<std::pair<DynamicTensor, TensorForiVjpEvaluation>> value_and_vjp_with(const TensorForiExecutionPlan&,
                                                                             DynamicTensor,
                                                                             const TensorInputs&,
                                                                             DynamicTensor) {
  return unavailable();
}

Result<TensorForiVjpJvpEvaluation> jvp(const TensorForiVjpJvpExecutionPlan&, DynamicTensor, DynamicTensor,
                                       DynamicTensor, DynamicTensor, const TensorInputs&,
                                       const TensorInputs&) {
  return unavailable();
}

Result<TensorScanVjpEvaluation> vjp(const TensorScanExecutionPlan&, DynamicTensor, const TensorInputs&,
                                    DynamicTensor, DynamicTensor) {
  return unavailable();
}

Result<TensorScanVjpJvpEvaluation> jvp(const TensorScanVjpJvpExecutionPlan&, DynamicTensor, DynamicTensor,
                                       const TensorInputs&, const TensorInputs&, DynamicTensor, DynamicTensor,
                                       DynamicTensor, DynamicTensor) {
  return unavailable();
}

}  // namespace morvex
