// The copy nodes of a recorded loop region over parameter records of the test's own:
// which node a binding's addresses find, how a found node leaves the list, and when a
// retarget reaches the driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda/backend/host_loops/graph_copies.hpp"

namespace morvex::cuda::backend::host_loops {
namespace cuda_graph_copies_test_local {

using driver::MemcpyNodeParams;
using driver::RawGraphNode;

// A device-to-device copy of `bytes` from src + src_x to dst + dst_x.
MemcpyNodeParams copy(driver::DevicePtr src, std::size_t src_x, driver::DevicePtr dst, std::size_t dst_x,
                      std::size_t bytes = 16) {
  MemcpyNodeParams params;
  params.src_memory_type = 2;
  params.dst_memory_type = 2;
  params.src_device = src;
  params.src_x_in_bytes = src_x;
  params.dst_device = dst;
  params.dst_x_in_bytes = dst_x;
  params.width_in_bytes = bytes;
  params.height = 1;
  params.depth = 1;
  return params;
}

RawGraphNode node(std::uintptr_t n) { return static_cast<RawGraphNode>(n); }

std::vector<RawGraphNode> nodes_of(const std::vector<CopyCandidate>& candidates) {
  std::vector<RawGraphNode> out;
  for (const auto& [n, params] : candidates) out.push_back(n);
  return out;
}

TEST(CudaGraphCopies, TheFirstNodeWithBothAddressesIsTakenAndTheLastFillsItsPlace) {
  std::vector<CopyCandidate> candidates{
      {node(1), copy(0x100, 0, 0x200, 0)},
      // The same addresses as offsets: still the same source and destination.
      {node(2), copy(0x0F0, 0x10, 0x1F8, 0x8, 64)},
      {node(3), copy(0x100, 0, 0x300, 0)},
      {node(4), copy(0x300, 0, 0x200, 0)},
  };
  // Two nodes match; the first in list order wins, whatever else differs.
  Result<GraphCopy> first = take_graph_copy(candidates, 0x100, 0x200, 4);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->node, node(1));
  EXPECT_EQ(first->params, copy(0x100, 0, 0x200, 0));
  EXPECT_EQ(first->elements, 4u);
  EXPECT_EQ(nodes_of(candidates), (std::vector<RawGraphNode>{node(4), node(2), node(3)}));
  // One node never serves two bindings: the second match is the other node.
  Result<GraphCopy> second = take_graph_copy(candidates, 0x100, 0x200, 16);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->node, node(2));
  EXPECT_EQ(second->params.src_x_in_bytes, 0x10u);
  EXPECT_EQ(nodes_of(candidates), (std::vector<RawGraphNode>{node(4), node(3)}));
  // The last candidate taken leaves the list empty behind it.
  ASSERT_TRUE(take_graph_copy(candidates, 0x100, 0x300, 4).has_value());
  EXPECT_EQ(nodes_of(candidates), (std::vector<RawGraphNode>{node(4)}));

  // A source alone or a destination alone does not match.
  for (const auto& [source, destination] : {std::pair<driver::DevicePtr, driver::DevicePtr>{0x300, 0x300},
                                            {0x200, 0x200}, {0x200, 0x300}}) {
    Result<GraphCopy> none = take_graph_copy(candidates, source, destination, 4);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "a CUDA loop graph lacks a recorded binding copy");
  }
  std::vector<CopyCandidate> empty;
  EXPECT_FALSE(take_graph_copy(empty, 0x100, 0x200, 4).has_value());
  EXPECT_EQ(nodes_of(candidates), (std::vector<RawGraphNode>{node(4)}));
}

// The driver sees a retarget only when the new parameters differ from the stored ones in
// some member; a refused update keeps the stored parameters.
TEST(CudaGraphCopies, ARetargetReachesTheDriverOnlyWhenSomethingChanged) {
  struct Update {
    std::vector<MemcpyNodeParams> seen;
    std::optional<std::string> refusal;
    Result<void> operator()(RawGraphNode target, const MemcpyNodeParams& params) {
      EXPECT_EQ(target, node(7));
      seen.push_back(params);
      if (refusal) return fail(*refusal);
      return {};
    }
  };
  Update update;
  GraphCopy input{copy(0x100, 0, 0x200, 0), node(7), 4};
  // Unchanged source, no destination: nothing.
  ASSERT_TRUE(input.retarget(update, 0x100, std::nullopt).has_value());
  EXPECT_TRUE(update.seen.empty());
  // A new source moves the source only.
  ASSERT_TRUE(input.retarget(update, 0x400, std::nullopt).has_value());
  ASSERT_EQ(update.seen.size(), 1u);
  EXPECT_EQ(input.params, copy(0x400, 0, 0x200, 0));
  EXPECT_EQ(update.seen.back(), input.params);
  ASSERT_TRUE(input.retarget(update, 0x400, 0x200).has_value());
  EXPECT_EQ(update.seen.size(), 1u);

  // The same address as a device pointer plus an offset is recorded anew with offset 0.
  GraphCopy output{copy(0x100, 0, 0x1F0, 0x10), node(7), 4};
  ASSERT_TRUE(output.retarget(update, std::nullopt, 0x200).has_value());
  EXPECT_EQ(update.seen.size(), 2u);
  EXPECT_EQ(output.params, copy(0x100, 0, 0x200, 0));

  update.refusal = "CUDA_ERROR_INVALID_VALUE: invalid argument";
  Result<void> refused = output.retarget(update, std::nullopt, 0x500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "failed to retarget a CUDA loop graph copy: CUDA_ERROR_INVALID_VALUE: invalid argument");
  EXPECT_EQ(output.params, copy(0x100, 0, 0x200, 0));
}

}  // namespace cuda_graph_copies_test_local
}  // namespace morvex::cuda::backend::host_loops
