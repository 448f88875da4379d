// The loss of a training plan without its gradients, the resident parameters read back,
// and the device buffers a plan holds.
//
// A training plan computes the loss (its primary output) and the gradients in one run and
// keeps its parameters resident in its Input slots. To evaluate the loss alone, a plan of
// several outputs compiles once, in its own context, a second plan of the primary output
// only, and keeps it in its `primary_plan` cache. That plan has no inputs of its own
// between calls: for the length of a run it is lent the training plan's input buffers,
// which it only reads, and hands them back however the run ends, so the loss costs the
// primary plan's kernels alone and copies no parameter. The gradient part of the training
// plan is not run and its value slots other than the inputs stay as they were.
//
// Lock order, outer to inner: the primary-plan cache, the training plan's state, the
// primary plan's state. All device work goes to the shared context's default stream, so
// a loss evaluated after an optimizer step sees the updated parameters.
#pragma once

#include <cstdint>
#include <string_view>

#include "cuda/backend/execution_plan.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The primary output for `inputs`. A plan of one output runs whole through the retaining
// run ("CUDA execution did not materialize an output" when it gives none). A plan of
// several outputs first checks every input against the plan ("missing input {}", "input
// {} has shape {}, expected {}"), retained ones included; then compiles the primary plan
// when the cache is empty (a failure leaves it empty, so the next call tries again);
// uploads each input into the training plan's slot unless it is retained and its slot
// holds a buffer (uploaded buffers stay); and runs the primary plan on those buffers.
template <class T>
Result<DynamicTensor> execute_primary_retaining(const ExecutionPlan<T>& plan, const TensorInputs& inputs,
                                                const RetainedInputs& retained);

// The current device value of input `name`, after whatever work is queued on the stream:
// "CUDA plan has no input {}", "CUDA input {} has not been initialized", "failed to copy
// CUDA input {} to host: {}" (names quoted).
template <class T>
Result<DynamicTensor> retained_input_to_host(const ExecutionPlan<T>& plan, std::string_view name);

// Buffers in the value slots and in the pool of the plan and of its cached primary plan.
// Adam moments, optimizer scalars and library workspaces are not counted.
template <class T>
Result<std::uint64_t> device_buffer_count(const ExecutionPlan<T>& plan);

}  // namespace morvex::cuda::backend
