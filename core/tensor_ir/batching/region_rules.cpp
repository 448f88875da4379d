// The batching rules of region nodes that depend on a mapped value: one entry for
// conditionals and one for the loop kinds, reached through one dispatch over the region
// kinds. A batched region runs its bodies once for the whole batch; until bodies can be
// batched, both entries refuse the node with the unsupported-operation form naming its
// kind. Region nodes that read nothing mapped never come here: the walk copies them.
#include "support/overloaded.hpp"
#include "tensor_ir/batching/batching_run.hpp"

namespace morvex::batching {

namespace {

using Batched = Result<BatchedValue, BatchingError>;

Batched push_batched_cond(BatchingRun&, const TensorNode& node, const RegionNode&) {
  return fail(no_batching_rule(tensor_op_name(node.op)));
}

Batched push_batched_loop(BatchingRun&, const TensorNode& node, const RegionNode&) {
  return fail(no_batching_rule(tensor_op_name(node.op)));
}

}  // namespace

Batched push_batched_region(BatchingRun& run, const TensorNode& node, const RegionNode& region) {
  return std::visit(
      Overloaded{
          [&](const region::Cond&) { return push_batched_cond(run, node, region); },
          [&](const OneOf<region::While, region::Fori, region::ForiJvp, region::ForiVjp, region::ForiVjpJvp,
                          region::Scan, region::ScanVjp, region::ScanVjpJvp> auto&) {
            return push_batched_loop(run, node, region);
          },
      },
      region.kind);
}

}  // namespace morvex::batching
