/*
 * Evaluates traced graphs eagerly on concrete tensors. `enter_operands` captures each PyTensor
 * into a fresh graph, and the caller then builds a result node on those operands.
 * `evaluate_result` or `evaluate_fused_result` computes that node inside `graph->with`, under an
 * interrupt scope enabled by `may_run_long`. The fused path first tries a fused kernel that reads
 * the original tensors directly. It falls back to the generic evaluator when there is no kernel or
 * the kernel returns no value.
 */
#include "python/tensor_trace/eager_bridge.hpp"

#include "python/binding/interrupts.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"

namespace morvex::py {

Result<EagerGraph> enter_operands(std::span<const PyTensor* const> tensors) {
  EagerGraph entered{new_graph(), {}};
  entered.operands.reserve(tensors.size());
  // Operands keep the order of `tensors`; the first capture failure returns at once and the rest
  // are not captured.
  for (const PyTensor* tensor : tensors) entered.operands.push_back(MORVEX_TRY(capture_tensor(entered.graph, *tensor)));
  return entered;
}

Result<PyTensor> evaluate_result(const GraphHandle& graph, const TraceTensor& result) {
  return graph->with([&](TensorIr& ir) -> Result<PyTensor> {
    // Interruption is enabled only when `may_run_long` reports that the graph's nodes may exceed
    // `kInterruptibleElements`.
    const InterruptScope interruptible(may_run_long(ir.nodes(), kInterruptibleElements));
    DynamicTensor value = MORVEX_TRY(evaluate(ir, result.node, TensorInputs{}));
    // The result node's weak flag is carried onto the returned PyTensor.
    const bool weak = MORVEX_TRY(ir.node_weak(result.node));
    return PyTensor::from_dynamic(std::move(value), weak);
  });
}

Result<std::optional<DynamicTensor>> run_fused_kernel(const FusedKernel& kernel,
                                                      std::span<const PyTensor* const> tensors) {
  std::vector<std::optional<fusion::InputView>> operands;
  operands.reserve(tensors.size());
  // Each view pairs the tensor's shape with the address of its storage, so every tensor must stay
  // alive until `kernel.evaluate` returns.
  for (const PyTensor* tensor : tensors) operands.emplace_back(fusion::InputView{tensor->shape, &tensor->storage});
  return kernel.evaluate(operands);
}

Result<FusedEvaluation> evaluate_fused_result(const GraphHandle& graph, const TraceTensor& result,
                                              std::span<const NodeId> operand_nodes,
                                              std::span<const PyTensor* const> tensors) {
  return graph->with([&](TensorIr& ir) -> Result<FusedEvaluation> {
    const InterruptScope interruptible(may_run_long(ir.nodes(), kInterruptibleElements));
    const bool weak = MORVEX_TRY(ir.node_weak(result.node));
    std::optional<FusedKernel> kernel = fused_kernel(ir, result.node, operand_nodes);
    if (kernel) {
      const TensorNode& node = ir.nodes()[result.node];
      std::optional<DynamicTensor> value =
          MORVEX_TRY(allocating(node.shape, node.dtype, [&] { return run_fused_kernel(*kernel, tensors); }));
      if (value) return FusedEvaluation{PyTensor::from_dynamic(std::move(*value), weak), std::move(kernel)};
    }
    // No kernel, or one that declined (kept all the same: it serves other operands).
    DynamicTensor value = MORVEX_TRY(evaluate(ir, result.node, TensorInputs{}));
    // The kernel is returned even on this path, empty or declined, along with the evaluator's
    // value.
    return FusedEvaluation{PyTensor::from_dynamic(std::move(value), weak), std::move(kernel)};
  });
}

}  // namespace morvex::py
