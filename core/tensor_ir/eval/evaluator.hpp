// The CPU evaluator: runs a node list on host values.
//
// The driver keeps one optional value per node (the `ValueTable`), walks the nodes in id
// order, binds Input nodes to named values, runs each region of a CPU fusion plan as one
// fused program, runs region nodes (conditionals, loops, scans) through their plans and
// computes every other node on the host operations, converting each result to its node's
// dtype. When the caller names the values it wants back, every other
// value is released right after its last reader, so peak memory follows the live values
// and an operand read for the last time can be overwritten in place. What the walk does
// at each node follows a `WalkSchedule` (plan/walk_schedule.hpp): a compiled plan carries
// its schedules, decided once, and a bare node list gets one per call.
//
// The evaluator is a set of free functions over plans and graphs rather than members of
// `TensorExecutionPlan`/`TensorIr`, so the plan compiler does not depend on it; whoever
// evaluates links this library. It changes no field of a plan. Two things outlive a call,
// both tied to a loop plan:
// - the step programs that reverse-mode runs of a counted loop hand on to later runs of the
//   same loop plan (kept_setups.hpp): at most four per loop plan, each held by one run at a
//   time, let go of once no later run can use it, and those of a plan that is gone at the
//   store's next use; taken and handed back under that store's one mutex, held for nothing
//   else but across a fork (the store and its fork handlers are made when the library
//   loads, so a forked child finds both whole and free);
// - the derived plans kept in a loop plan's shared slots (region_plans.hpp), which every
//   copy of the loop plan shares and which live as long as its last copy (the compiled
//   program or graph node holding it). A host run builds the one it needs on first use
//   (the transforms and the device checks fill some of them too), and the built plan, or
//   its failure, answers every later request: the body's reverse-mode and forward-mode
//   plans (`TensorLoopDerivatives::vjp`, `forward_jvp`) and a forward-over-reverse plan's
//   joined reverse step (`steps`), one each; the reverse-mode plans cut down to the
//   gradients of some external captures (`vjp_for`) and the joined steps cut likewise
//   (`steps_for`), one per sorted list of wanted capture names that a run asks for, so
//   at most one per proper subset of the loop's external captures (in practice one per
//   group of derivative nodes that reads a different subset). And each joined step of a
//   counted loop owns one more slot (`TensorForiVjpJvpSteps::with_gradients`): the same
//   joined plan with the reverse-mode plan's gradients after its outputs, for a run whose
//   reverse sweep also serves a reverse-mode run of the loop (loop_vjp_jvp.cpp builds it),
//   at most one per joined step, shared by the joined step's copies and living as long as
//   the joined step: the loop plan's life for the shared and the cut joined steps, one run
//   for the joined step a run makes for itself when the shared one was made from other
//   plans. Each slot, and each of the two lists as a whole, has its own mutex, held while
//   a missing plan is compiled (a run asking for it meanwhile waits, then reads it) and
//   never while a plan runs; a built plan is only read.
// Nothing else is shared between calls, so the evaluator may be re-entered from inside a
// walk (loop bodies evaluate their plans while the enclosing walk is suspended).
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {

// After node `id` has been stored: counts down one use of each id of `consumed` (in
// order) and empties the entry of every value that has lost its last reader and was not
// requested; then empties `id` itself when nobody reads it and nobody asked for it.
void release_consumed_values(TensorForwardLastUses& state, ValueTable& values, NodeId id,
                             std::span<const NodeId> consumed);

// The driver: the value table of `nodes` under `inputs`. With `outputs` set, values are
// released after their last use (outputs are kept); with `fusion` set, its regions run
// as fused programs, and when one declines (the NaN watch) the whole list is evaluated
// again without fusion. The first failure ends the call with its message.
Result<ValueTable> evaluate_tensor_nodes_fused(const NodeList& nodes, const TensorInputs& inputs,
                                               std::optional<std::span<const NodeId>> outputs,
                                               const CpuFusionPlan* fusion);

// The value of node `id` of `graph` (sharing its storage), evaluated without fusion and
// without releasing anything: the eager path's one-operation graphs.
Result<DynamicTensor> evaluate(const TensorIr& graph, NodeId id, const TensorInputs& inputs);

// The value of the plan's `output_node_id`.
Result<DynamicTensor> execute_cpu(const TensorExecutionPlan& plan, const TensorInputs& inputs);
// The same from lent values: a plan of one element-wise operation reads them where they
// lie; any other plan runs on a copy of them as named values.
Result<DynamicTensor> execute_cpu_lent(const TensorExecutionPlan& plan, std::span<const LentInput> inputs);

// One value per entry of the plan's `output_node_ids`, in order; a repeated output id
// yields values sharing one storage.
Result<std::vector<DynamicTensor>> evaluate_many(const TensorExecutionPlan& plan,
                                                 const TensorInputs& inputs);

// The truth value of a conditional's or a while loop's predicate: a finite scalar,
// true when nonzero.
Result<bool> tensor_scalar_predicate(const DynamicTensor& value);

}  // namespace morvex
