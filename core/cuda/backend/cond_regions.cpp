/*
 * Runs one Cond node of a device program: run_cond_node finds the node's compiled branch pair,
 * reads the predicate back to the host, gathers the capture buffers from slots below the node and
 * takes the node's output buffer, then hands all of it to execute_region. execute_region runs the
 * chosen branch plan under the branch's state lock and returns that same buffer holding the
 * result. check_captures validates the named captures against a branch plan's Input nodes. All
 * three are instantiated for float and double only.
 */
#include "cuda/backend/cond_regions.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

#include "cuda/backend/execution.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

template <class T>
Result<driver::DeviceBuffer<T>> execute_region(const ExecutionPlan<T>& branch,
                                               const NamedBuffers<T>& captures,
                                               driver::DeviceBuffer<T> output) {
  const std::shared_ptr<const driver::Stream> stream = branch.context->default_stream();
  // The guard lives until return, so the whole run, the constant copy and the removal of the
  // result from its slot happen under the branch lock.
  auto locked = branch.state->lock();
  if (!locked) return fail("CUDA Cond region state lock is poisoned");
  ExecutionState<T>& state = **locked;
  const TensorExecutionPlan& plan = branch.plan;
  const NodeList& nodes = *plan.nodes;
  // A slot list of the wrong length is replaced whole, dropping what it held; one of the right
  // length is kept between runs.
  if (state.slots.size() != nodes.size()) state.slots = Slots<T>(nodes.size());
  // This runs before the caller's buffer goes into the result slot, so leftovers from an earlier
  // run are dealt with and the new output is not among them.
  hand_back(nodes, state);

  const NodeId result = plan.output_node_id;
  // A Constant node's slot holds the branch's resident value, so the caller's buffer is kept aside
  // instead of displacing it.
  const bool constant_result = std::holds_alternative<ops::Constant>(nodes[result].op);
  // A constant result keeps its own buffer; the caller's receives a copy of it.
  std::optional<driver::DeviceBuffer<T>> aside;
  if (constant_result) {
    aside = std::move(output);
  } else {
    // Placed before the run so the interpreter writes the result into the caller's buffer.
    state.slots[result] = std::move(output);
  }

  InterpreterContext<T> context = interpreter_context(branch, stream);
  context.captures = captures;
  MORVEX_TRY(execute_device_program(plan, {}, context, state.slots, state.pool, {}, false));

  if (constant_result) {
    const driver::DeviceBuffer<T>* constant = MORVEX_TRY(slot_value<T>(state.slots, result));
    // Only the copy leaves; the constant stays in its slot for later runs.
    if (Result<void> copied = aside->copy_from(*constant); !copied) {
      return fail(format("failed to copy the CUDA Cond region constant output: {}", copied.error()));
    }
    return std::move(*aside);
  }
  // Taking the buffer out leaves the slot empty, so the branch keeps no reference to a buffer now
  // owned by the caller.
  std::optional<driver::DeviceBuffer<T>> produced = std::exchange(state.slots[result], std::nullopt);
  if (!produced) return fail("CUDA Cond region did not produce its output");
  return std::move(*produced);
}

template <class T>
Result<void> run_cond_node(const InterpreterContext<T>& context, NodeId id, const RegionNode& region,
                           const region::Cond& cond, Slots<T>& slots, BufferPool<T>& pool,
                           std::uint64_t count) {
  const CondBranches<T>* branches = nullptr;
  if (context.cond_branches != nullptr) {
    if (const auto found = context.cond_branches->find(id); found != context.cond_branches->end()) {
      branches = &found->second;
    }
  }
  // A null branch map and an id absent from it fail alike.
  if (branches == nullptr) return fail(format("CUDA Cond node {} has no compiled regions", id));
  // The operands, all below the node.
  const std::span<const Slot<T>> operands =
      std::span<const Slot<T>>(slots).first(std::min<std::size_t>(id, slots.size()));
  const driver::DeviceBuffer<T>* predicate = MORVEX_TRY(slot_value<T>(operands, cond.predicate));
  // The one point of the node where the host waits for the device.
  Result<std::vector<T>> values = predicate->read();
  if (!values) return fail(format("failed to read CUDA Cond node {} predicate: {}", id, values.error()));
  // Fails unless the predicate has exactly one finite element; nonzero selects the first branch.
  const bool holds = MORVEX_TRY(text::scalar_predicate(std::span<const T>(*values)));
  NamedBuffers<T> captures;
  for (const auto& [name, node] : region.captures)
    captures.emplace(name, MORVEX_TRY(slot_value<T>(operands, node)));
  // Checked only after the captures, so a capture failure is reported first.
  if (id >= slots.size()) return fail(format("CUDA Cond node {} is missing its buffer", id));
  std::optional<driver::DeviceBuffer<T>> output = std::exchange(slots[id], std::nullopt);
  // An empty slot falls back to a fresh pool buffer of `count` elements.
  if (!output) output = MORVEX_TRY(take_buffer(context.stream, pool, count, id));
  // If the branch fails, the early return leaves slots[id] empty, since its buffer was moved into
  // execute_region.
  slots[id] =
      MORVEX_TRY(execute_region(holds ? *branches->first : *branches->second, captures, std::move(*output)));
  return {};
}

template <class T>
Result<void> check_captures(const TensorExecutionPlan& plan, const NamedBuffers<T>& captures) {
  // Nodes are checked in id order and the first unbound or mis-sized capture is the error
  // returned.
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input == nullptr) continue;
    const auto capture = captures.find(input->name);
    if (capture == captures.end()) {
      return fail(format("CUDA Cond region capture {} is not bound", quoted_name(input->name)));
    }
    const std::size_t count = MORVEX_TRY(element_count(node.shape));
    // A capture for an Input of shape [2, 3] must hold exactly 6 elements.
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
  template Result<void> check_captures(const TensorExecutionPlan&, const NamedBuffers<T>&);                \
  template Result<void> run_cond_node(const InterpreterContext<T>&, NodeId, const RegionNode&,             \
                                      const region::Cond&, Slots<T>&, BufferPool<T>&, std::uint64_t);
MORVEX_CUDA_COND_REGION_INSTANCES(float)
MORVEX_CUDA_COND_REGION_INSTANCES(double)
#undef MORVEX_CUDA_COND_REGION_INSTANCES

}  // namespace morvex::cuda::backend
