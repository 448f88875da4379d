// The device interpreter: a compiled plan run node by node on the GPU, for plans that
// neither fast path serves.
//
// A run hands it the plan, the host inputs, what it needs of the compiled plan (the
// context below), the plan's slots and pool, the retained input names and whether to read
// the output back. It checks the inputs before touching a slot (the host tensors of a
// plan run, the capture buffers of a Cond branch run; a host-driven loop's region run has
// bound every Input itself), sizes the slot vector to the plan (a vector of another
// length is replaced and its buffers freed) and takes each node's use count and the
// plan's fusion regions from the compiled plan's tables (plan_tables.hpp; worked out for
// the run when the context has none); then, node by node in id order, it skips the members of a fused
// region below its root, runs a region's kernel at its root, refuses a node of more than
// 2^32 - 1 elements, binds an Input (uploaded into a pooled buffer, kept resident when
// retained, copied from a Cond capture, or found bound by a loop region's runner), uploads
// a Constant once into a fresh buffer of its own, copies the operand of a Cast, Reshape,
// StopGradient or Custom node into the node's buffer, runs a Cond node's chosen branch
// plan (the predicate read back to the host, the branch writing into the Cond node's own
// buffer), and launches every other node's kernel (node_launch.hpp), a full sum or mean
// over more than 256 elements in two launches. Each value goes into the buffer already in
// its slot or one taken from the pool, and goes back to the pool right after its last
// consumer unless it is an output, a Constant or a retained input. Counted loops and
// their derivative forms that lower run as device loops, one launch per node or per
// reverse-mode group (device_loops/fori_nodes.hpp), whose results for later members wait
// in a table of the run. A loop node with a host-driven loop runs it
// (host_loops/host_loop.hpp): the node keeps its own result ("CUDA host-driven loop node
// {} produced no result" without one) and the results of the group's later members wait in
// the run's ready results, which every node looks in first, so a later member takes its
// value from there and runs nothing; what is still waiting when a run ends is freed. Every
// While node and every scan runs from the host; a While node never reaches the dispatch of
// a validated plan ("CUDA While node {} reached execution without validation"). Solves,
// decompositions and Cholesky derivatives run through the plan's solver and their own
// kernels (solver/linalg_nodes.hpp). A loop node of a kind neither road runs fails with
// "CUDA {op} nodes are not available yet" before any work for it.
//
// A failure ends the run at once with its message; the slots keep what they held then,
// and the plan runner hands the non-resident ones back at the start of the next run.
// Nothing is kept between runs but the slots, the pool and the constant-upload count.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"

namespace morvex::cuda::backend {

template <class T>
struct InterpreterContext {
  std::shared_ptr<const driver::Stream> stream;
  std::shared_ptr<const driver::Module> module;
  const std::map<NodeId, CondBranches<T>>* cond_branches = nullptr;
  const std::map<NodeId, std::shared_ptr<const HostLoop<T>>>* host_loops = nullptr;
  // The compiled plan's tables; without them a run works them out from the plan itself.
  const PlanTables* tables = nullptr;
  // The compiled plan's kernels by node id; without them a run looks each one up.
  const std::vector<std::optional<driver::Function>>* node_kernels = nullptr;
  // Device values of the enclosing plan by input name; empty except for a Cond branch's
  // run, whose Input nodes copy them.
  NamedBuffers<T> captures;
  std::shared_ptr<std::atomic<std::uint64_t>> constant_uploads;
  std::optional<driver::SharedBlasHandle> blas;
  std::optional<SharedSolver<T>> solver;
  // Set by a host-driven loop's region runner, which has put a buffer into the slot of
  // every Input node itself.
  bool inputs_bound = false;
};

// The context of a run of `plan` on `stream`: the plan's module, branch plans, host
// loops, constant-upload count and library handles; no captures, inputs not pre-bound.
template <class T>
InterpreterContext<T> interpreter_context(const ExecutionPlan<T>& plan,
                                          std::shared_ptr<const driver::Stream> stream) {
  InterpreterContext<T> context;
  context.stream = std::move(stream);
  context.module = plan.module;
  context.cond_branches = &plan.cond_branches;
  context.host_loops = &plan.host_loops;
  context.tables = plan.tables.get();
  context.node_kernels = plan.node_kernels.get();
  context.constant_uploads = plan.constant_uploads;
  context.blas = plan.blas;
  context.solver = plan.solver;
  return context;
}

template <class T>
Result<std::optional<DynamicTensor>> execute_device_program(const TensorExecutionPlan& plan,
                                                            const TensorInputs& inputs,
                                                            const InterpreterContext<T>& context,
                                                            Slots<T>& slots, BufferPool<T>& pool,
                                                            const RetainedInputs& retained, bool readback);

}  // namespace morvex::cuda::backend
