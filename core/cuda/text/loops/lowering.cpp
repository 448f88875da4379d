#include "cuda/text/loops/lowering.hpp"

#include <optional>
#include <variant>

#include "cuda/text/loops/loop_kernels.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

namespace {

// What a loop kind's test answers: nothing when the loop becomes one kernel, else why not.
using KindTest = Result<void>;

// The answer of every loop kind whose device kernel this build does not write.
KindTest no_device_loop(RegionKindCode kind) {
  return fail(format("CUDA {} device loops are not available yet", region_kind_display_name(kind)));
}

// One case per region kind; nothing for a conditional, which is no loop.
std::optional<KindTest> kind_test(const RegionNode& node) {
  return std::visit(
      Overloaded{
          [](const region::Cond&) -> std::optional<KindTest> { return std::nullopt; },
          [](const region::While&) -> std::optional<KindTest> {
            return fail("while_loop has a data-dependent trip count");
          },
          // The counted-loop kinds lower when their kernel generates.
          [&](const OneOf<region::Fori, region::ForiJvp, region::ForiVjp, region::ForiVjpJvp> auto&)
              -> std::optional<KindTest> { return fori_loop_lowering(node); },
          [](const region::Scan&) -> std::optional<KindTest> { return no_device_loop(RegionKindCode::Scan); },
          [](const region::ScanVjp&) -> std::optional<KindTest> {
            return no_device_loop(RegionKindCode::ScanVjp);
          },
          [](const region::ScanVjpJvp&) -> std::optional<KindTest> {
            return no_device_loop(RegionKindCode::ScanVjpJvp);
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
