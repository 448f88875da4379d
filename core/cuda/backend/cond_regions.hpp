// The run of a Cond node's branch plan on the device.
//
// A branch plan is compiled in its parent's context and keeps its own state (slots and
// pool) under its own lock, always taken after the parent's. Its Input nodes are named
// after the Cond node's captures and bind from the parent's buffers by name, copied into
// the branch's own slots, so the branch never writes a buffer of the parent. The branch
// writes its result straight into the buffer the caller hands in (the Cond node's own),
// which goes back to the caller; a result that is a branch constant is copied into it, the
// constant staying resident in the branch.
#pragma once

#include <cstdint>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/device_program.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "support/result.hpp"

namespace morvex::cuda::backend {

// Runs `branch` with `captures` bound to its inputs and returns `output` holding the
// branch result (an element count of the branch output). Failures: "CUDA Cond region
// state lock is poisoned", the interpreter's messages, "CUDA operand node {} is missing
// its buffer" and "failed to copy the CUDA Cond region constant output: {}" for a constant
// result, "CUDA Cond region did not produce its output". After a failure `output` is
// freed, or waits in the branch's result slot until its next run hands it to the branch
// pool.
template <class T>
Result<driver::DeviceBuffer<T>> execute_region(const ExecutionPlan<T>& branch,
                                               const NamedBuffers<T>& captures,
                                               driver::DeviceBuffer<T> output);

// The Cond node `id` of an interpreter run (of `count` elements): the predicate read back
// from its slot picks the first branch (nonzero) or the second, which runs on the
// buffers of the node's captures and writes into the buffer of slot `id` (one from the
// pool when the slot is empty), left in that slot. Failures: "CUDA Cond node {} has no
// compiled regions", "CUDA operand node {} is missing its buffer", "failed to read CUDA
// Cond node {} predicate: {}", the predicate's ("conditional predicate must be scalar, got
// {} elements", "conditional predicate must be finite"), "CUDA Cond node {} is missing its
// buffer", `take_buffer`'s and `execute_region`'s. Only the chosen branch is touched.
template <class T>
Result<void> run_cond_node(const InterpreterContext<T>& context, NodeId id, const RegionNode& region,
                           const region::Cond& cond, Slots<T>& slots, BufferPool<T>& pool,
                           std::uint64_t count);

// Every Input node of `plan`, in id order, has a capture of its element count: "CUDA
// Cond region capture {} is not bound", "CUDA Cond region capture {} has {} elements,
// expected shape {}" (quoted name).
template <class T>
Result<void> check_captures(const TensorExecutionPlan& plan, const NamedBuffers<T>& captures);

}  // namespace morvex::cuda::backend
