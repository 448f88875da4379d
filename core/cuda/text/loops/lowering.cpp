#include "cuda/text/loops/lowering.hpp"

#include <optional>
#include <variant>

#include "cuda/text/loops/loop_kernels.hpp"
#include "support/overloaded.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

namespace {

// What a loop kind's test answers: nothing when the loop becomes one kernel, else why not.
using KindTest = Result<void>;

// One case per region kind; nothing for a conditional, which is no loop.
std::optional<KindTest> kind_test(const RegionNode& node) {
  return std::visit(
      Overloaded{
          [](const region::Cond&) -> std::optional<KindTest> { return std::nullopt; },
          [](const region::While&) -> std::optional<KindTest> {
            return fail("while_loop has a data-dependent trip count");
          },
          // The counted-loop kinds and scans lower when their kernel generates.
          [&](const OneOf<region::Fori, region::ForiJvp, region::ForiVjp, region::ForiVjpJvp, region::Scan,
                          region::ScanVjp, region::ScanVjpJvp> auto&) -> std::optional<KindTest> {
            return device_loop_lowering(node);
          },
      },
      node.kind);
}

}  // namespace

LoopLowering fused_loop_lowering(const TensorOp& op) {
  const auto* region = std::get_if<ops::Region>(&op);
  if (region == nullptr) return LoopLowering::not_a_loop();
  std::optional<KindTest> test = kind_test(*region->node);
  if (!test) return LoopLowering::not_a_loop();
  if (*test) return LoopLowering::lowerable();
  return LoopLowering::host_driven(std::move(*test).error());
}

}  // namespace morvex::cuda::text
