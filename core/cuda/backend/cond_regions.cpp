#include "cuda/backend/cond_regions.hpp"

#include <utility>
#include <variant>

#include "cuda/backend/device_program.hpp"
#include "cuda/backend/execution.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

template <class T>
Result<driver::DeviceBuffer<T>> execute_region(const ExecutionPlan<T>& branch,
                                               const NamedBuffers<T>& captures,
                                               driver::DeviceBuffer<T> output) {
  const std::shared_ptr<const driver::Stream> stream = branch.context->default_stream();
  auto locked = branch.state->lock();
  if (!locked) return fail("CUDA Cond region state lock is poisoned");
  ExecutionState<T>& state = **locked;
  const TensorExecutionPlan& plan = branch.plan;
  const NodeList& nodes = *plan.nodes;
  if (state.slots.size() != nodes.size()) state.slots = Slots<T>(nodes.size());
  hand_back(nodes, state);

  const NodeId result = plan.output_node_id;
  const bool constant_result = std::holds_alternative<ops::Constant>(nodes[result].op);
  // A constant result keeps its own buffer; the caller's receives a copy of it.
  std::optional<driver::DeviceBuffer<T>> aside;
  if (constant_result) {
    aside = std::move(output);
  } else {
    state.slots[result] = std::move(output);
  }

  InterpreterContext<T> context = interpreter_context(branch, stream);
  context.captures = captures;
  MORVEX_TRY(execute_device_program(plan, {}, context, state.slots, state.pool, {}, false));

  if (constant_result) {
    const driver::DeviceBuffer<T>* constant = MORVEX_TRY(slot_value<T>(state.slots, result));
    if (Result<void> copied = aside->copy_from(*constant); !copied) {
      return fail(format("failed to copy the CUDA Cond region constant output: {}", copied.error()));
    }
    return std::move(*aside);
  }
  std::optional<driver::DeviceBuffer<T>> produced = std::exchange(state.slots[result], std::nullopt);
  if (!produced) return fail("CUDA Cond region did not produce its output");
  return std::move(*produced);
}

template <class T>
Result<void> check_captures(const TensorExecutionPlan& plan, const NamedBuffers<T>& captures) {
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input == nullptr) continue;
    const auto capture = captures.find(input->name);
    if (capture == captures.end()) {
      return fail(format("CUDA Cond region capture {} is not bound", quoted_name(input->name)));
    }
    const std::size_t count = MORVEX_TRY(element_count(node.shape));
    if (capture->second->len() != count) {
      return fail(format("CUDA Cond region capture {} has {} elements, expected shape {}",
                         quoted_name(input->name), capture->second->len(), node.shape));
    }
  }
  return {};
}

#define MORVEX_CUDA_COND_REGION_INSTANCES(T)                                                               \
  template Result<driver::DeviceBuffer<T>> execute_region(const ExecutionPlan<T>&, const NamedBuffers<T>&, \
                                                          driver::DeviceBuffer<T>);                        \
  template Result<void> check_captures(const TensorExecutionPlan&, const NamedBuffers<T>&);
MORVEX_CUDA_COND_REGION_INSTANCES(float)
MORVEX_CUDA_COND_REGION_INSTANCES(double)
#undef MORVEX_CUDA_COND_REGION_INSTANCES

}  // namespace morvex::cuda::backend
