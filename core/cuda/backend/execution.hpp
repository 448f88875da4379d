// Running a compiled CUDA plan on host inputs.
//
// Every run goes through `execute_retaining_inner`: it locks the plan's state and holds
// the lock to the end (readback and conversion included), hands the previous run's
// intermediate buffers back to the pool, and runs the plan in one of three ways: the
// matmul-bias-tanh epilogue kernel when the plan has one, else the whole-plan element-wise
// kernel when the module holds it (the two fast paths, fast_paths.hpp), else the device
// interpreter. On a fast path the inputs are checked, uploaded into pooled buffers (a retained input whose
// slot holds a buffer keeps its device value), the one kernel launched, the output read back when asked, and
// the non-retained inputs returned to the pool.
//
// Between runs the state keeps retained inputs, constants, the values still live when the
// last run ended (at least its outputs, readable with `computed_node_to_host` until the
// next run) and the pool's free buffers. A failure leaves the slots as the run left them;
// the next run starts normally.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cuda/backend/execution_plan.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The output when `readback` is set, nothing otherwise.
template <class T>
Result<std::optional<DynamicTensor>> execute_retaining_inner(const ExecutionPlan<T>& plan,
                                                             const TensorInputs& inputs,
                                                             const RetainedInputs& retained, bool readback);

// `execute_retaining_inner` for a caller that already holds the plan's state lock and
// passes the locked state.
template <class T>
Result<std::optional<DynamicTensor>> execute_locked(const ExecutionPlan<T>& plan, ExecutionState<T>& state,
                                                    const TensorInputs& inputs, const RetainedInputs& retained,
                                                    bool readback);

// The output of a run without retained inputs; "CUDA execution did not materialize an
// output" when the run gives none.
template <class T>
Result<DynamicTensor> execute(const ExecutionPlan<T>& plan, const TensorInputs& inputs);

// One value per entry of `output_node_ids`. The state lock is held from the run through
// the last readback, so runs from other threads cannot recycle the outputs in between.
// "CUDA multi-output node {} was not evaluated", "failed to copy CUDA multi-output node
// {}: {}".
template <class T>
Result<std::vector<DynamicTensor>> execute_many(const ExecutionPlan<T>& plan, const TensorInputs& inputs);

// The value node `id` held when the last run ended: "CUDA node {} does not exist" (checked
// before locking), "CUDA node {} has not been evaluated" (also for a value freed after its
// last use), "failed to copy CUDA node {} to host: {}".
template <class T>
Result<DynamicTensor> computed_node_to_host(const ExecutionPlan<T>& plan, NodeId id);

// The first Input node named `name`; "CUDA plan has no input {}" with the quoted name.
template <class T>
Result<NodeId> input_node_id(const ExecutionPlan<T>& plan, std::string_view name);

// Last run's values go back to the pool: every slot below both counts but those of Input
// and Constant nodes, which keep their buffers from run to run.
template <class T>
void hand_back(const NodeList& nodes, ExecutionState<T>& state);

// Every Input node has an entry of its shape, in id order: "missing input {}", "input {}
// has shape {}, expected {}". Dtypes are not checked: values are converted on upload.
Result<void> validate_program_inputs(const TensorExecutionPlan& plan, const TensorInputs& inputs);
// The same, the Input nodes walked in name order beside `inputs` (the plan's tables); a
// failure is reported as the check in id order reports it.
Result<void> validate_program_inputs(const TensorExecutionPlan& plan, const PlanTables& tables,
                                     const TensorInputs& inputs);

// Device values of node `id` as a host tensor of the node's dtype and shape (bool: 1 for
// every value unequal to 0, NaN included); "CUDA readback node {} is missing" beyond the
// nodes.
template <class T>
Result<DynamicTensor> host_tensor(const TensorExecutionPlan& plan, NodeId id, std::vector<T> values);

}  // namespace morvex::cuda::backend
