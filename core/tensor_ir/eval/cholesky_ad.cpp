#include "tensor_ir/eval/cholesky_ad.hpp"

#include <string>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/cholesky/cholesky.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex {

Result<DynamicTensor> evaluate_cholesky_ad(CholeskyAdKind kind, std::span<const DynamicTensor> operands) {
  return cholesky::evaluate_with_rules(kind, operands, cholesky_reference);
}

Result<DynamicTensor> cholesky_reference(CholeskyAdKind kind, std::span<const DynamicTensor> operands) {
  MORVEX_ASSERT(!operands.empty(), "a Cholesky derivative reads at least its matrix");
  // The node computes in its matrix's dtype; an operand of another dtype (a float32
  // cotangent of a float64 factor, say) is converted rather than refused by the splice.
  const TensorDType dtype = operands.front().dtype;
  TensorIr graph;
  TensorInputs bindings;
  std::vector<NodeId> inputs;
  inputs.reserve(operands.size());
  for (std::size_t j = 0; j < operands.size(); ++j) {
    std::string name = format("cholesky_argument_{}", j);
    inputs.push_back(MORVEX_TRY(graph.input_typed(name, operands[j].shape, dtype)));
    bindings.insert_or_assign(std::move(name), operands[j].into_dtype(dtype));
  }
  const NodeId value = MORVEX_TRY(autodiff::expanded_cholesky_ad(graph, inputs, kind));
  return evaluate(graph, value, bindings);
}

}  // namespace morvex
