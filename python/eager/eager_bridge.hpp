// The eager evaluation bridge: one operation on eager tensors, recorded by the traced
// builders on a private graph whose operands are constants and evaluated at once by the
// CPU evaluator. Eager results, dtypes, weak flags and messages are therefore those of a
// compiled program: nothing is computed a second time for eager values.
//
// A private graph is a new trace graph that no trace frame knows; tensor i enters it as
// constant node i, sharing the tensor's storage and keeping its weak flag. The graph is
// locked only for the operand entries, inside each builder the operation calls, and
// around the evaluation, and it is freed when the call returns, on every path. The
// fused form compiles the operation's result node into a fused kernel where the fusion
// planner makes one (the composite cache keeps those).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex::py {

// The tensors entered into a new private graph, their tracers in order.
struct EagerGraph {
  GraphHandle graph;
  std::vector<TraceTensor> operands;
};
Result<EagerGraph> enter_operands(std::span<const PyTensor* const> tensors);

// Whether evaluating these nodes is worth giving up the interpreter lock: a loop or
// conditional, a decomposition, solve or Cholesky factor, a matrix product or any value
// of `kReleaseElements` elements or more. Smaller work keeps the lock, as handing it to
// a busy thread and waiting to get it back would cost more than the work.
inline constexpr std::size_t kReleaseElements = std::size_t{1} << 14;
bool worth_releasing_gil(std::span<const TensorNode> nodes);

// The evaluated value of `result` in its private graph, with the weak flag of its node.
Result<PyTensor> evaluate_result(const GraphHandle& graph, const TraceTensor& result);

// Runs `op(tracers)` (a Result<TraceTensor>) on the tensors entered in a private graph and
// evaluates its result; the first failure is the outcome.
template <class Op>
Result<PyTensor> evaluate_eager_all(std::span<const PyTensor* const> tensors, Op&& op) {
  EagerGraph entered = MORVEX_TRY(enter_operands(tensors));
  Result<TraceTensor> result = std::forward<Op>(op)(std::span<const TraceTensor>(entered.operands));
  entered.operands.clear();
  if (!result) return fail(std::move(result).error());
  return evaluate_result(entered.graph, *result);
}

// `evaluate_eager_all` with an operation of exactly N tracers; another number of tensors
// fails with "eager operand count mismatch".
template <std::size_t N, class Op>
Result<PyTensor> evaluate_eager(std::span<const PyTensor* const> tensors, Op&& op) {
  return evaluate_eager_all(tensors, [&](std::span<const TraceTensor> tracers) -> Result<TraceTensor> {
    if (tracers.size() != N) return fail("eager operand count mismatch");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return op(tracers[I]...);
    }(std::make_index_sequence<N>{});
  });
}

// The value of a formula on the tensors, its weak flag, and the fused kernel of its
// result node when the fusion planner makes one whose outside inputs are all operands.
struct FusedEvaluation {
  PyTensor value;
  std::optional<FusedKernel> kernel;
};

// Runs `kernel` on the tensors (in operand order): a value, nothing when it declined (a
// NaN watch), or its message.
Result<std::optional<DynamicTensor>> run_fused_kernel(const FusedKernel& kernel,
                                                      std::span<const PyTensor* const> tensors);

Result<FusedEvaluation> evaluate_fused_result(const GraphHandle& graph, const TraceTensor& result,
                                              std::span<const NodeId> operand_nodes,
                                              std::span<const PyTensor* const> tensors);

// The formula on a private graph, evaluated through its fused kernel where one exists
// (the graph when the kernel declines; the kernel is still returned), else by the graph.
template <class Formula>
Result<FusedEvaluation> evaluate_eager_fused(std::span<const PyTensor* const> tensors, Formula&& formula) {
  EagerGraph entered = MORVEX_TRY(enter_operands(tensors));
  std::vector<NodeId> nodes;
  for (const TraceTensor& operand : entered.operands) nodes.push_back(operand.node);
  Result<TraceTensor> result = std::forward<Formula>(formula)(std::span<const TraceTensor>(entered.operands));
  entered.operands.clear();
  if (!result) return fail(std::move(result).error());
  return evaluate_fused_result(entered.graph, *result, nodes, tensors);
}

}  // namespace morvex::py
