// The device-loop kernels of a program's region nodes, and whether a loop node can run as
// one.
//
// A region node's kernel text depends on its kind: none for a conditional (its branches
// are plans of their own) or a while loop (always run from the host); the fused kernel of
// each counted-loop kind and of a scan; for a reverse-mode group, one kernel at its first
// member and nothing at the others: the single-target kernel when a counted loop's or a
// scan's group has one member, else the kernel of the whole group.
//
// Whether a counted-loop node runs as one kernel is decided by generating that kernel
// over the loop's own external captures and dropping the text: the kernel of any node
// judged lowerable then generates, whatever its capture list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::text {

// The kernel text of region node `id` of `nodes`, named `node_kernel_name(id)` (the name
// the loop launchers look up, with the names of its reductions derived from it), or the
// first failure of its generator or of its group's lookup.
Result<std::string> loop_kernel_source(const NodeList& nodes, NodeId id, const RegionNode& region);

// For a counted-loop or scan node of any form: success when it lowers to one
// device kernel, else the reason (the first failure of its generator). Nothing for other
// nodes.
std::optional<Result<void>> device_loop_lowering(const RegionNode& region);

}  // namespace morvex::cuda::text
