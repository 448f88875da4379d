// A host-driven loop group as a compiled plan keeps it: the loop's host-driven form, its
// region programs compiled for the device in the parent plan's context, whether each may
// be recorded as a CUDA graph, and the stream such recordings use.
//
// The back end compiles one per host-driven loop group while it compiles the parent plan,
// for the group's first member, and files it under that node. Each region program is a
// full compiled plan with its own module, state and pool, whose budget is unlimited: a
// loop's step buffers come back every step, so the pool keeps whatever it is handed.
// Nothing in a compiled loop changes afterwards but the region plans' own state, behind
// their locks.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/lowering.hpp"

namespace morvex::cuda::backend {

// What one execution of a host-driven loop hands the interpreter: one owned buffer per
// node it computed, in the order of the loop group's members.
template <class T>
using LoopResults = std::vector<std::pair<NodeId, driver::DeviceBuffer<T>>>;

template <class T>
struct HostLoop {
  host_loops::HostLoopKind kind;
  // In the order of the kind's region programs.
  std::vector<ExecutionPlan<T>> plans;
  // One per plan.
  std::vector<bool> capturable;
  // A non-blocking stream of the parent context, present exactly when some plan is
  // capturable; it only records graphs.
  std::shared_ptr<const driver::Stream> capture_stream;

  // Lowers node `node`'s operation (`host_loop_ir`, whose message passes), compiles each
  // region program in `context` ("CUDA loop node {} region cannot lower: {}"), lifts each
  // region pool's budget ("CUDA loop region state lock is poisoned") and creates the
  // capture stream when needed ("failed to create the CUDA loop node {} capture stream:
  // {}"), in that order: a lowering error comes before any device work.
  static Result<HostLoop> compile(const Backend& backend, std::shared_ptr<const driver::Context> context,
                                  NodeId node, const TensorOp& op);

  // Runs the loop for node `node` of the parent `plan`, reading the parent's `values`
  // (never writing them: every initial carry is copied first) and issuing all its work on
  // `stream`: the node's value, and for a grouped kind one value per group member.
  // Failures: "CUDA host-driven loop node has no captures" for a node that is not a loop
  // region, "CUDA host-driven loop node {} does not match its compiled regions" for a
  // node or member of another kind, the kinds' own messages (host_loops/loop_kinds.hpp)
  // and those of the runner, which pass unchanged. Nothing of a failed run reaches the
  // caller. The caller holds the parent plan's state lock; each region run takes its
  // region plan's.
  Result<LoopResults<T>> execute(const TensorExecutionPlan& plan, NodeId node, std::span<const Slot<T>> values,
                                 const std::shared_ptr<const driver::Stream>& stream) const;
};

// Whether a region program may be recorded as a CUDA graph and relaunched: not when it
// runs a fast path, holds Cond branches or host loops of its own, or has a Region, Solve,
// Cholesky, CholeskyAd, Triangular or Linalg node. A plan without nodes is capturable.
template <class T>
bool graph_capturable(const ExecutionPlan<T>& plan);

}  // namespace morvex::cuda::backend
