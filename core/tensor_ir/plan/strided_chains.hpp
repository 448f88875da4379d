// Chains of operations that only move elements, which the evaluator's walk runs as one
// strided copy instead of one copy per operation.
//
// A subscript is traced as slices and gathers of evenly stepped positions (`x[::2]`: a
// slice, then a gather of every second position), and its gradient as scatter-adds into
// zeros and padded slices. Each of them alone copies its whole operand; a chain of them
// copies the data once per link. Every link maps positions affinely along one axis, so a
// whole chain is one affine map per axis from the positions of the smaller value to those
// of the larger one: position offset + k * step for the k-th position along the axis.
//
// - Select: slices and stepped gathers over a source. The result is the source read
//   through that map (the source is the larger value), as a strided view is copied.
// - Place: stepped scatter-adds into zeros and padded slices over a source. The result is
//   zeros with the source's elements written at the mapped positions (the result is the
//   larger value); through a scatter-add each element is 0 + u, as the addition gives it
//   (a negative zero comes out positive).
//
// A chain's interior links and a scatter-add's zero base are its members: each is read by
// the next link alone and asked for by nobody, so its value is never made. Every element
// moves as the links would move it, converted as they convert it, so the result has the
// links' bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {

struct StridedChain {
  enum class Way : std::uint8_t { Select, Place };
  Way way = Way::Select;
  // The last link, whose value the chain makes.
  NodeId end = 0;
  // The value the chain reads: the source of a Select, the elements placed by a Place.
  NodeId source = 0;
  // Place through a scatter-add: each placed element is 0 + u.
  bool adds_zero = false;
  // Per axis of the larger value (the source of a Select, the result of a Place): the
  // position of the smaller value's k-th position along the axis is offset + k * step.
  std::vector<std::size_t> offsets;
  std::vector<std::int64_t> steps;
  // The nodes whose values the chain makes unnecessary, in ascending id order.
  std::vector<NodeId> members;
};

// The chains of `nodes`, each ending at a slice, a stepped gather, a padded slice or a
// stepped scatter-add into zeros that is not itself a member of a longer chain (a single
// link is a chain too). `reads[id]` is how many operand places read node `id`, `kept[id]`
// whether it is asked for, and `fusion` (null: none) the regions, whose nodes are never
// members.
std::vector<StridedChain> find_strided_chains(const NodeList& nodes, std::span<const std::size_t> reads,
                                              const std::vector<bool>& kept, const CpuFusionPlan* fusion);

}  // namespace morvex
