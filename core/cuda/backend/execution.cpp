/*
 * Runs a compiled plan against host inputs and reads results back. Each entry point either locks
 * the plan's state or receives it already locked. run_locked then returns the previous run's
 * intermediate buffers to the pool and picks a route: run_fast_path, which uploads the inputs
 * itself and issues one kernel, or the device interpreter. Slots indexed by node id carry values
 * between these steps and between runs. Output slots stay filled after a run, so execute_many and
 * computed_node_to_host can read them afterwards.
 */
#include "cuda/backend/execution.hpp"

#include <algorithm>
#include <variant>

#include "cuda/backend/device_program.hpp"
#include "cuda/backend/fast_paths.hpp"
#include "cuda/backend/real.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// Node-kind tests on the op variant; input_name is valid only for a node where is_input holds,
// since std::get throws on any other alternative.
bool is_input(const TensorNode& node) { return std::holds_alternative<ops::Input>(node.op); }
bool is_constant(const TensorNode& node) { return std::holds_alternative<ops::Constant>(node.op); }
const std::string& input_name(const TensorNode& node) { return std::get<ops::Input>(node.op).name; }

// The epilogue or the whole-plan element-wise kernel, as one launch.
template <class T>
Result<std::optional<DynamicTensor>> run_fast_path(const ExecutionPlan<T>& compiled, ExecutionState<T>& state,
                                                   const std::shared_ptr<const driver::Stream>& stream,
                                                   const TensorInputs& inputs, const RetainedInputs& retained,
                                                   bool readback) {
  const TensorExecutionPlan& plan = compiled.plan;
  const NodeList& nodes = *plan.nodes;
  MORVEX_TRY(validate_program_inputs(plan, inputs));
  // A state whose slot count differs from the plan's node count gets a fresh set of slots, so
  // every NodeId below nodes.size() indexes a slot in the loops that follow.
  if (state.slots.size() != nodes.size()) state.slots = Slots<T>(nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!is_input(nodes[id])) continue;
    const std::string& name = input_name(nodes[id]);
    // A retained input whose slot already holds a buffer keeps its device value and skips the
    // upload; a retained input with an empty slot is uploaded like any other.
    if (retained.contains(name) && state.slots[id]) continue;
    // The find cannot miss here, because validate_program_inputs above has already failed the run
    // for any Input node with no entry of its name.
    const MaybeOwned<T> values = Real<T>::host_values(inputs.find(name)->second.storage);
    MORVEX_TRY(upload_input(stream, state.slots[id], state.pool, values.span(), name));
  }
  const NodeId output = plan.output_node_id;
  // n is the output's element count, e.g. 6 for shape [2, 3]; both kernels launch one thread per
  // element over it.
  const std::uint64_t n = MORVEX_TRY(element_count(MORVEX_TRY(plan.output_shape())));
  // The epilogue is tested first, so a plan carrying both an epilogue and fused_elementwise takes
  // the epilogue kernel.
  if (compiled.epilogue) {
    MORVEX_TRY(execute_matmul_bias_tanh_program(stream, *compiled.module, state.slots, state.pool,
                                                *compiled.epilogue, output, n));
  } else {
    MORVEX_TRY(execute_fused_elementwise_program(stream, *compiled.module, plan, state.slots, state.pool,
                                                 output, n));
  }
  std::optional<std::vector<T>> values;
  if (readback) {
    // The copy happens before the inputs are released below, while the output slot still holds the
    // kernel's result.
    Result<std::vector<T>> read = state.slots[output]->read();
    if (!read) {
      return fail(format(compiled.epilogue ? "failed to copy CUDA epilogue output: {}"
                                           : "failed to copy CUDA fused output to host: {}",
                         read.error()));
    }
    values = std::move(*read);
  }
  // Only non-retained inputs go back to the pool; retained ones keep their buffers for the next
  // run's skip above, and the output slot stays filled for later reads.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (is_input(nodes[id]) && !retained.contains(input_name(nodes[id]))) {
      MORVEX_TRY(release_value(state.slots, state.pool, id));
    }
  }
  if (!values) return std::optional<DynamicTensor>();
  return std::optional<DynamicTensor>(MORVEX_TRY(host_tensor(plan, output, std::move(*values))));
}

// One run with the state lock held by the caller.
template <class T>
Result<std::optional<DynamicTensor>> run_locked(const ExecutionPlan<T>& compiled, ExecutionState<T>& state,
                                                const std::shared_ptr<const driver::Stream>& stream,
                                                const TensorInputs& inputs, const RetainedInputs& retained,
                                                bool readback) {
  // This runs before either path, so slots filled by an earlier run (other than inputs and
  // constants) are recycled before this run takes buffers from the pool.
  hand_back(*compiled.plan.nodes, state);
  if (compiled.epilogue || compiled.fused_elementwise) {
    return run_fast_path(compiled, state, stream, inputs, retained, readback);
  }
  return execute_device_program(compiled.plan, inputs, interpreter_context(compiled, stream), state.slots,
                                state.pool, retained, readback);
}

// The whole buffer in slot `id` as a host tensor, or the failure `missing` / `copy_failed`.
template <class T>
Result<DynamicTensor> read_slot(const TensorExecutionPlan& plan, const ExecutionState<T>& state, NodeId id,
                                std::string_view missing, std::string_view copy_failed) {
  // Out-of-range ids and empty slots share the `missing` message, formatted with the id alone;
  // `copy_failed` receives the id and then the driver's error.
  if (id >= state.slots.size() || !state.slots[id]) return fail(format(missing, id));
  Result<std::vector<T>> values = state.slots[id]->read();
  if (!values) return fail(format(copy_failed, id, values.error()));
  return host_tensor(plan, id, std::move(*values));
}

}  // namespace

template <class T>
void hand_back(const NodeList& nodes, ExecutionState<T>& state) {
  // Taking the smaller count lets a state sized for a different node list be handed back without
  // indexing past either.
  const std::size_t count = std::min(nodes.size(), state.slots.size());
  for (NodeId id = 0; id < count; ++id) {
    if (is_input(nodes[id]) || is_constant(nodes[id])) continue;
    // std::exchange leaves the slot empty, so a repeated hand_back on the same state finds nothing
    // left to recycle.
    if (std::optional<driver::DeviceBuffer<T>> buffer = std::exchange(state.slots[id], std::nullopt)) {
      state.pool.recycle(std::move(*buffer));
    }
  }
}

// Walks the nodes in id order and stops at the first Input node that is absent or mis-shaped, so
// with several bad inputs the lowest-id one is reported.
Result<void> validate_program_inputs(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  for (const TensorNode& node : *plan.nodes) {
    if (!is_input(node)) continue;
    const std::string& name = input_name(node);
    const auto found = inputs.find(name);
    if (found == inputs.end()) return fail(format("missing input {}", quoted_name(name)));
    if (found->second.shape != node.shape) {
      return fail(
          format("input {} has shape {}, expected {}", quoted_name(name), found->second.shape, node.shape));
    }
  }
  return {};
}

Result<void> validate_program_inputs(const TensorExecutionPlan& plan, const PlanTables& tables,
                                     const TensorInputs& inputs) {
  const NodeList& nodes = *plan.nodes;
  // `at` only moves forward: each name in tables.inputs_by_name is searched from where the
  // previous one was found, which relies on both sequences being in name order.
  auto at = inputs.begin();
  for (const NodeId id : tables.inputs_by_name) {
    const std::string& name = input_name(nodes[id]);
    at = seek_name(inputs, at, name);
    // On any miss or mismatch the whole check is redone in id order, so the message reported is
    // the one the id-order check gives, not the first failure met in name order.
    if (at == inputs.end() || at->first != name || at->second.shape != nodes[id].shape)
      return validate_program_inputs(plan, inputs);
  }
  return {};
}

template <class T>
Result<DynamicTensor> host_tensor(const TensorExecutionPlan& plan, NodeId id, std::vector<T> values) {
  const NodeList& nodes = *plan.nodes;
  if (id >= nodes.size()) return fail(format("CUDA readback node {} is missing", id));
  const TensorNode& node = nodes[id];
  return DynamicTensor::from_storage(node.shape, Real<T>::host_storage(std::move(values), node.dtype));
}

template <class T>
Result<std::optional<DynamicTensor>> execute_retaining_inner(const ExecutionPlan<T>& compiled,
                                                             const TensorInputs& inputs,
                                                             const RetainedInputs& retained, bool readback) {
  // The stream is fetched before locking; the guard in `state` is held until run_locked, readback
  // and host conversion included, has returned.
  const std::shared_ptr<const driver::Stream> stream = compiled.context->default_stream();
  auto state = MORVEX_TRY(compiled.state->lock());
  return run_locked(compiled, *state, stream, inputs, retained, readback);
}

template <class T>
Result<std::optional<DynamicTensor>> execute_locked(const ExecutionPlan<T>& compiled, ExecutionState<T>& state,
                                                    const TensorInputs& inputs, const RetainedInputs& retained,
                                                    bool readback) {
  // The passed state is used as given; nothing here checks that it is the one guarded by
  // compiled.state.
  return run_locked(compiled, state, compiled.context->default_stream(), inputs, retained, readback);
}

template <class T>
Result<DynamicTensor> execute(const ExecutionPlan<T>& compiled, const TensorInputs& inputs) {
  // With an empty retained set every input is uploaded fresh and released after the run; readback
  // is forced, so a missing output becomes the failure below.
  std::optional<DynamicTensor> output = MORVEX_TRY(execute_retaining_inner(compiled, inputs, {}, true));
  if (!output) return fail("CUDA execution did not materialize an output");
  return std::move(*output);
}

template <class T>
Result<std::vector<DynamicTensor>> execute_many(const ExecutionPlan<T>& compiled,
                                                const TensorInputs& inputs) {
  // A single-output plan takes the execute route, which reads plan.output_node_id during the run;
  // with zero outputs the loop below reads nothing and an empty vector follows the run.
  if (compiled.plan.output_node_ids.size() == 1)
    return std::vector<DynamicTensor>{MORVEX_TRY(execute(compiled, inputs))};
  const std::shared_ptr<const driver::Stream> stream = compiled.context->default_stream();
  auto state = MORVEX_TRY(compiled.state->lock());
  // Readback is off because read_slot below copies each output from its slot afterwards; an output
  // the run never filled fails with the "not evaluated" message.
  MORVEX_TRY(run_locked(compiled, *state, stream, inputs, {}, false));
  std::vector<DynamicTensor> outputs;
  outputs.reserve(compiled.plan.output_node_ids.size());
  for (const NodeId id : compiled.plan.output_node_ids) {
    outputs.push_back(
        MORVEX_TRY(read_slot(compiled.plan, *state, id, "CUDA multi-output node {} was not evaluated",
                             "failed to copy CUDA multi-output node {}: {}")));
  }
  return outputs;
}

template <class T>
Result<DynamicTensor> computed_node_to_host(const ExecutionPlan<T>& compiled, NodeId id) {
  if (id >= compiled.plan.nodes->size()) return fail(format("CUDA node {} does not exist", id));
  auto state = MORVEX_TRY(compiled.state->lock());
  return read_slot(compiled.plan, *state, id, "CUDA node {} has not been evaluated",
                   "failed to copy CUDA node {} to host: {}");
}

template <class T>
Result<NodeId> input_node_id(const ExecutionPlan<T>& compiled, std::string_view name) {
  // With tables, a map lookup by name; without, a linear scan in id order that returns the first
  // matching Input node. A miss in either branch falls through to the failure below.
  if (compiled.tables) {
    const auto& inputs = compiled.tables->input_nodes;
    if (const auto found = inputs.find(name); found != inputs.end()) return found->second;
  } else {
    const NodeList& nodes = *compiled.plan.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (is_input(nodes[id]) && input_name(nodes[id]) == name) return id;
    }
  }
  return fail(format("CUDA plan has no input {}", quoted_name(name)));
}

#define MORVEX_CUDA_EXECUTION_INSTANCES(T)                                                                \
  template Result<std::optional<DynamicTensor>> execute_retaining_inner(                                  \
      const ExecutionPlan<T>&, const TensorInputs&, const RetainedInputs&, bool);                         \
  template Result<std::optional<DynamicTensor>> execute_locked(                                           \
      const ExecutionPlan<T>&, ExecutionState<T>&, const TensorInputs&, const RetainedInputs&, bool);     \
  template Result<DynamicTensor> execute(const ExecutionPlan<T>&, const TensorInputs&);                   \
  template Result<std::vector<DynamicTensor>> execute_many(const ExecutionPlan<T>&, const TensorInputs&); \
  template Result<DynamicTensor> computed_node_to_host(const ExecutionPlan<T>&, NodeId);                  \
  template Result<NodeId> input_node_id(const ExecutionPlan<T>&, std::string_view);                       \
  template Result<DynamicTensor> host_tensor(const TensorExecutionPlan&, NodeId, std::vector<T>);         \
  template void hand_back(const NodeList&, ExecutionState<T>&);
// Only float and double are instantiated, and the definitions live in this file, so any other T
// fails to link.
MORVEX_CUDA_EXECUTION_INSTANCES(float)
MORVEX_CUDA_EXECUTION_INSTANCES(double)
#undef MORVEX_CUDA_EXECUTION_INSTANCES

}  // namespace morvex::cuda::backend
