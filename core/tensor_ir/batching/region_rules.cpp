// The batching rules of region nodes that depend on a mapped value, reached through one
// dispatch over the region kinds: conditionals go to the conditional rule, every loop kind
// to the loop rules (batching/batched_regions.hpp). Region nodes that read nothing
// mapped never come here: the walk copies them.
#include "support/overloaded.hpp"
#include "tensor_ir/batching/batched_regions.hpp"
#include "tensor_ir/batching/batching_run.hpp"

namespace morvex::batching {

Result<BatchedValue, BatchingError> push_batched_region(BatchingRun& run, const TensorNode& node,
                                                        const RegionNode& region) {
  return std::visit(
      Overloaded{
          [&](const region::Cond&) { return region_batching::push_batched_cond(run, node); },
          [&](const OneOf<region::While, region::Fori, region::ForiJvp, region::ForiVjp, region::ForiVjpJvp,
                          region::Scan, region::ScanVjp, region::ScanVjpJvp> auto&) {
            return region_batching::push_batched_loop(run, node);
          },
      },
      region.kind);
}

}  // namespace morvex::batching
