/*
 * Holds the eager bridge's non-template steps: entering tensors into a private graph as constants,
 * evaluating a result node with the CPU evaluator, and running or building fused kernels.
 * evaluate_result and evaluate_fused_result work inside graph->with, which keeps the graph locked
 * for the evaluation. Each opens an InterruptScope and uses without_gil, giving up the interpreter
 * lock only when worth_releasing_gil or the operands' storage sizes mark the work as large.
 * evaluate_fused_result tries a fused kernel first and falls back to the whole graph, returning
 * the kernel either way.
 */
#include "python/eager/eager_bridge.hpp"

#include "python/binding/gil.hpp"
#include "python/binding/interrupts.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex::py {

bool worth_releasing_gil(std::span<const TensorNode> nodes) {
  for (const TensorNode& node : nodes) {
    const TensorOpCode code = op_code(node.op);
    // These operations count as heavy whatever their shapes.
    if (op_has_region(code) || code == TensorOpCode::Linalg || code == TensorOpCode::Cholesky ||
        code == TensorOpCode::CholeskyAd || code == TensorOpCode::Solve || code == TensorOpCode::Triangular ||
        code == TensorOpCode::Matmul) {
      return true;
    }
    // The element count grows extent by extent: a [128, 128] node reaches 128 * 128 = 16384 =
    // kReleaseElements at its second extent and returns true.
    std::size_t elements = 1;
    for (const std::size_t extent : node.shape) {
      // Both factors below the limit: the product cannot overflow.
      if (extent >= kReleaseElements) return true;
      elements *= extent;
      if (elements >= kReleaseElements) return true;
    }
  }
  return false;
}

Result<EagerGraph> enter_operands(std::span<const PyTensor* const> tensors) {
  EagerGraph entered{new_graph(), {}};
  entered.operands.reserve(tensors.size());
  // Tensor i becomes constant node i, in order. The first capture failure returns early, and the
  // partly built graph is dropped with `entered`.
  for (const PyTensor* tensor : tensors) entered.operands.push_back(MORVEX_TRY(capture_tensor(entered.graph, *tensor)));
  return entered;
}

Result<PyTensor> evaluate_result(const GraphHandle& graph, const TraceTensor& result) {
  // The private graph is reachable from this call alone, so it may stay locked while
  // the interpreter lock is given up.
  return graph->with([&](TensorIr& ir) -> Result<PyTensor> {
    // Interrupt checks are on only when may_run_long judges the nodes heavy against
    // kInterruptibleElements.
    const InterruptScope interruptible(may_run_long(ir.nodes(), kInterruptibleElements));
    DynamicTensor value = MORVEX_TRY(without_gil([&] { return evaluate(ir, result.node, TensorInputs{}); },
                                                 worth_releasing_gil(ir.nodes())));
    const bool weak = MORVEX_TRY(ir.node_weak(result.node));
    return PyTensor::from_dynamic(std::move(value), weak);
  });
}

Result<std::optional<DynamicTensor>> run_fused_kernel(const FusedKernel& kernel,
                                                      std::span<const PyTensor* const> tensors) {
  std::vector<std::optional<fusion::InputView>> operands;
  operands.reserve(tensors.size());
  // Only storage size counts here: at least one operand with 2^14 elements or more releases the
  // lock, and operation kinds are not considered.
  bool large = false;
  for (const PyTensor* tensor : tensors) {
    operands.emplace_back(fusion::InputView{tensor->shape, &tensor->storage});
    large = large || tensor->storage.size() >= kReleaseElements;
  }
  // Tensors are immutable and the caller holds them for the call.
  return without_gil([&] { return kernel.evaluate(operands); }, large);
}

Result<FusedEvaluation> evaluate_fused_result(const GraphHandle& graph, const TraceTensor& result,
                                              std::span<const NodeId> operand_nodes,
                                              std::span<const PyTensor* const> tensors) {
  return graph->with([&](TensorIr& ir) -> Result<FusedEvaluation> {
    const InterruptScope interruptible(may_run_long(ir.nodes(), kInterruptibleElements));
    const bool weak = MORVEX_TRY(ir.node_weak(result.node));
    // The kernel is built only for the result node; the operand nodes mark which of its inputs are
    // the tensors.
    std::optional<FusedKernel> kernel = fused_kernel(ir, result.node, operand_nodes);
    if (kernel) {
      const TensorNode& node = ir.nodes()[result.node];
      // allocating receives the result node's shape and dtype along with the kernel run.
      std::optional<DynamicTensor> value =
          MORVEX_TRY(allocating(node.shape, node.dtype, [&] { return run_fused_kernel(*kernel, tensors); }));
      // Only an engaged value returns here; a declined run (nullopt) falls through to the graph.
      if (value) return FusedEvaluation{PyTensor::from_dynamic(std::move(*value), weak), std::move(kernel)};
    }
    // No kernel, or one that declined (kept all the same: it serves other operands).
    DynamicTensor value = MORVEX_TRY(without_gil([&] { return evaluate(ir, result.node, TensorInputs{}); },
                                                 worth_releasing_gil(ir.nodes())));
    // The kernel may be empty or one that declined; the caller stores it only when engaged.
    return FusedEvaluation{PyTensor::from_dynamic(std::move(value), weak), std::move(kernel)};
  });
}

}  // namespace morvex::py
