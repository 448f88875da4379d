// The device interpreter's scan nodes: a forward scan group (its Carry node and its
// Outputs node) is one launch of the scan's kernel at the member reached first, and so is
// a ScanVjp group (one member per gradient) at its first member, its producer.
//
// The launching member writes its own result into its slot (the buffer already there or
// one from the pool) and the other result into a pooled buffer that it files in the run's
// scan cache (loop_run.hpp); the other member moves that buffer into its slot without any
// device work. When the other member is not in the plan, the filed result stays until the
// run ends and is freed then. A ScanVjp producer takes its carry tape from the pool and
// gives it back once the launch is queued, reduces its capture gradients and files every
// other member's result in the run's Scan VJP cache. A scan without steps copies its initial carry and launches
// nothing.
#pragma once

#include <cstdint>

#include "cuda/backend/device_loops/loop_run.hpp"
#include "support/result.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::backend {

// Whether `region` is one of the scan kinds run here.
bool is_scan_loop(const RegionNode& region);

// Runs scan node `id`: its value ends in slot `id`. The caller then releases the node's
// dead operands. Failures: "CUDA Scan node {} is missing its buffer slot", "CUDA Scan group
// {} has no cached {} result" ("Carry" or "Outputs"), "CUDA Scan node {} unexpectedly owns
// a result buffer before cache reuse", "CUDA Scan node {} launch exceeds u32 element
// count", "failed to load CUDA Scan node {} kernel: {}", "failed to copy CUDA Scan node {}:
// {}", "CUDA Scan VJP group {} reached node {} before its producer", "CUDA Scan VJP group
// {} has no cached result for node {}", "CUDA Scan VJP carry tape size overflowed usize",
// "CUDA Scan VJP node {} launch exceeds u32 element count", or those of the shapes, the pool
// and the launch.
template <class T>
Result<void> run_scan_loop(LoopNodeRun<T>& run, NodeId id, const RegionNode& region);

}  // namespace morvex::cuda::backend
