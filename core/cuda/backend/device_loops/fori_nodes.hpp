// The device interpreter's counted-loop nodes: Fori, ForiJvp, ForiVjpJvp each one launch
// of its own kernel, and ForiVjp groups one launch per group.
//
// A Fori, ForiJvp or ForiVjpJvp node writes its value into its slot (the buffer already
// there or one from the pool), the reverse kinds through carry tapes taken from the pool
// and given back as soon as the launch is queued.
//
// A ForiVjp group is computed as one step by its first member reached, its producer: one
// tape, one launch of the group's kernel with one carry-sized result per member, the
// capture-gradient reductions, then the producer keeps its own result and files every
// other member's in the run's group results, from which each later member moves its own
// into its slot at its turn without any device work. The filed results belong to one
// interpreter run: a run that ends (also with a failure) frees what is still filed, and the
// next run computes the group again. Failures free, rather than pool, what the failing step
// had taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::backend {

// The results a ForiVjp group's producer filed for its other members, by member node.
template <class T>
struct ForiVjpResults {
  std::map<NodeId, driver::DeviceBuffer<T>> results;
};

// The filed results of one interpreter run, by group key.
template <class T>
using ForiVjpCache = std::map<NodeId, ForiVjpResults<T>>;

// What a loop node of one run works with.
template <class T>
struct LoopNodeRun {
  const TensorExecutionPlan& plan;
  const std::shared_ptr<const driver::Stream>& stream;
  const driver::Module& module;
  Slots<T>& slots;
  BufferPool<T>& pool;
  ForiVjpCache<T>& fori_vjp;
};

// Whether `region` is one of the counted-loop kinds run here.
bool is_fori_loop(const RegionNode& region);

// Runs counted-loop node `id` (of `count` elements, within the 32-bit launch limit): its
// value ends in slot `id`. The caller then releases the node's dead operands. Failures
// name the kind and the node ("CUDA Fori VJP node {} is missing its buffer slot", "failed
// to load CUDA Fori JVP node {} kernel: {}", "CUDA Fori VJP group {} reached node {} before
// its producer", "CUDA Fori VJP group {} has no cached result for node {}", "CUDA Fori VJP
// node {} unexpectedly owns a result buffer before cache reuse", "CUDA Fori VJP carry tape
// size overflowed usize", "CUDA Fori VJP JVP node {} launch exceeds u32 element count", ...)
// or pass from the launches, the group lookup, the pool and the reductions.
template <class T>
Result<void> run_fori_loop(LoopNodeRun<T>& run, NodeId id, const RegionNode& region, std::uint64_t count);

}  // namespace morvex::cuda::backend
