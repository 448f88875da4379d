// The loop drivers of the host-driven loop kinds: how one execution of a loop node steps
// through its region programs with a `HostRun`.
//
// `HostLoop<T>::execute` (loop_kinds.cpp) sets up the run, finds the node's loop group and
// its captures, and hands a `LoopCall` to the driver of the loop's kind. The forward kinds
// walk their steps once: a while loop reads its predicate back once per iteration, the
// counted loops and scans never wait for the device. The reverse kinds (reverse_kinds.cpp)
// record the states entering each step on a `DeviceTape`, walk the steps backwards with
// the loop's reverse program, carrying the cotangent and one running sum per captured
// input, and hand one gradient to each member of the loop group.
//
// Bindings: a step binds the carry (and its tangent or cotangents) and a one-element view
// of the loop index by name, over name maps that hold the node's captures (and their
// tangents), which a region copies at its first run only. Every initial carry and seed is
// copied into the run's own buffers first, so the parent plan's values are only read; a
// scan's output cotangents are read in place, one step's window at a time. Every
// temporary comes from and goes back to the run's pool, which frees them when the run is
// dropped; the buffers of the result belong to the caller.
#pragma once

#include <cstddef>
#include <span>

#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/host_run.hpp"
#include "cuda/backend/host_loops/lowering.hpp"
#include "cuda/backend/host_loops/region_binding.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::backend::host_loops {

// One execution of a loop node, as each kind's driver sees it.
template <class T>
struct LoopCall {
  HostRun<T>& run;
  const TensorExecutionPlan& plan;
  NodeId node;
  const RegionNode& region;
  std::span<const Slot<T>> values;
  // The node's captures by name: the first name map of every region run.
  const NamedBuffers<T>& captures;
  // The node's loop group, ascending: the node alone for an ungrouped kind.
  std::span<const NodeId> members;
};

// The forward kinds. A node of another region kind: `mismatch(node)`.
// While: region 0 (the predicate) before each iteration, read back on the run's stream
// ("failed to read CUDA While node {} predicate: {}", then the predicate's own checks),
// region 1 (the body) while it holds; no iteration limit.
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::While& kind);
// Fori: the body once per index value.
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::Fori& kind);
// ForiJvp: the forward-mode step once per index value; the node's value is the carry's
// tangent. A capture tangent the step needs and the node lacks: "CUDA loop JVP lacks
// tangent capture {}".
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiJvp& kind);
// Scan: each step writes the next carry and its window of the stacked outputs straight
// into their buffers; each member gets the result its target names, once ("CUDA Scan
// group repeats target Carry" or "... Outputs" for a second one).
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::Scan& kind);

// The reverse kinds (reverse_kinds.cpp). Each member of the group gets the gradient its
// target names: the carry's, or the running sum of a capture's (zeros of the member's
// own size when the reverse program has none), a later member naming the same target a
// copy of the earlier one's. ForiVjpJvp: "CUDA Fori VJP JVP has no cotangent tangent";
// ScanVjpJvp: "CUDA Scan VJP JVP has no tangent input for {}".
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiVjp& kind);
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ScanVjp& kind);
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiVjpJvp& kind);
template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ScanVjpJvp& kind);

// One step of a forward-mode counted loop from `state` (the carry, then its tangent):
// region 0 over the carry, the index view at `step` and, when `tangent_inputs` names the
// carry's tangent input, the carry's tangent; its outputs (next carry, next tangent).
template <class T>
Result<LoopState<T>> forward_jvp_step(HostRun<T>& run, const LoopNames& names, const TangentInputs& tangent_inputs,
                                      std::span<const NamedBuffers<T>* const> maps, const LoopIndex<T>& index,
                                      std::size_t step, const LoopState<T>& state);

// The region record of kind `Record` of node `id`, or `mismatch(id)`.
template <class Record>
Result<const Record*> region_record(const TensorExecutionPlan& plan, NodeId id) {
  MORVEX_ASSERT(id < plan.nodes->size(), "a loop node outside its plan");
  const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[id].op);
  const Record* record = region == nullptr ? nullptr : std::get_if<Record>(&region->node->kind);
  if (record == nullptr) return fail(mismatch(id));
  return record;
}

}  // namespace morvex::cuda::backend::host_loops
