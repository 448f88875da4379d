#include "tensor_ir/plan/strided_chains.hpp"

#include <algorithm>
#include <cmath>

namespace morvex {

namespace {

using Way = StridedChain::Way;

// The evenly stepped positions of a gather or scatter-add, when its list is held so.
const IndexSequence::Steps* steps_of(const IndexList& indices) {
  return indices && indices->stepped() ? &*indices->stepped() : nullptr;
}

// Whether `base` is a broadcast of the scalar +0.0: the zeros a cotangent is scattered into.
bool zero_base(const NodeList& nodes, NodeId base) {
  const auto* broadcast = std::get_if<ops::Broadcast>(&nodes[base].op);
  if (broadcast == nullptr) return false;
  const auto* constant = std::get_if<ops::ScalarConstant>(&nodes[broadcast->input].op);
  return constant != nullptr && constant->value == 0.0 && !std::signbit(constant->value);
}

// Whether `small` is `large` with the extent along `axis` replaced by `extent`, and those
// positions, `first` + k * `step` for k below it, lie within `large`'s extent: the shapes
// of a link that maps the smaller value's positions into the larger one's.
bool maps_into(const Shape& small, const Shape& large, std::size_t axis, std::size_t first, std::int64_t step,
               std::size_t extent) {
  if (small.size() != large.size() || axis >= large.size() || small[axis] != extent || extent == 0)
    return false;
  for (std::size_t a = 0; a < large.size(); ++a) {
    if (a != axis && small[a] != large[a]) return false;
  }
  // The last position, unless it lies beyond the signed range (no extent reaches that far).
  const std::optional<std::size_t> last = IndexSequence::Steps{first, step, extent}.last();
  return first < large[axis] && last && *last < large[axis];
}

// One link of a chain: node `node` maps positions along `axis` between its value and that
// of `operand` (the smaller value's k-th position is `first` + k * `step` in the larger).
struct Link {
  NodeId node;
  NodeId operand;
  std::size_t axis;
  std::size_t first;
  std::int64_t step;
  // A scatter-add's base: zeros the link adds its elements to.
  std::optional<NodeId> zeros;
};

// The link of `way` node `id` makes, when it is one whose shapes fit (a node the builders
// did not check is left to the operation's own checks).
std::optional<Link> link_of(const NodeList& nodes, NodeId id, Way way) {
  const TensorNode& node = nodes[id];
  // An operand's shape, when it comes before the node and has its dtype.
  const auto shape_of = [&](NodeId x) -> const Shape* {
    return x < id && nodes[x].dtype == node.dtype ? &nodes[x].shape : nullptr;
  };
  if (way == Way::Select) {
    if (const auto* slice = std::get_if<ops::Slice>(&node.op)) {
      const Shape* from = shape_of(slice->input);
      if (from == nullptr || !maps_into(node.shape, *from, slice->axis, slice->start, 1, slice->length)) {
        return std::nullopt;
      }
      return Link{id, slice->input, slice->axis, slice->start, 1, std::nullopt};
    }
    if (const auto* gather = std::get_if<ops::Gather>(&node.op)) {
      const IndexSequence::Steps* s = steps_of(gather->indices);
      const Shape* from = shape_of(gather->input);
      if (s == nullptr || from == nullptr ||
          !maps_into(node.shape, *from, gather->axis, s->first, s->step, s->count)) {
        return std::nullopt;
      }
      return Link{id, gather->input, gather->axis, s->first, s->step, std::nullopt};
    }
    return std::nullopt;
  }
  // Zeros and additions are float arithmetic: a bool cotangent is never placed.
  if (node.dtype != TensorDType::F64 && node.dtype != TensorDType::F32) return std::nullopt;
  if (const auto* pad = std::get_if<ops::PadSlice>(&node.op)) {
    const Shape* from = shape_of(pad->input);
    if (from == nullptr || from->size() != node.shape.size() || pad->axis >= from->size() ||
        !maps_into(*from, node.shape, pad->axis, pad->start, 1, (*from)[pad->axis])) {
      return std::nullopt;
    }
    return Link{id, pad->input, pad->axis, pad->start, 1, std::nullopt};
  }
  if (const auto* scatter = std::get_if<ops::ScatterAdd>(&node.op)) {
    const IndexSequence::Steps* s = steps_of(scatter->indices);
    const Shape* from = shape_of(scatter->updates);
    const Shape* base = shape_of(scatter->base);
    if (s == nullptr || from == nullptr || base == nullptr || *base != node.shape ||
        !zero_base(nodes, scatter->base) ||
        !maps_into(*from, node.shape, scatter->axis, s->first, s->step, s->count)) {
      return std::nullopt;
    }
    return Link{id, scatter->updates, scatter->axis, s->first, s->step, scatter->base};
  }
  return std::nullopt;
}

}  // namespace

std::vector<StridedChain> find_strided_chains(const NodeList& nodes, std::span<const std::size_t> reads,
                                              const std::vector<bool>& kept, const CpuFusionPlan* fusion) {
  const std::size_t n = nodes.size();
  const auto alone = [&](NodeId id) {
    return id < n && reads[id] == 1 && !kept[id] &&
           (fusion == nullptr || fusion->role(id) == FusionRoleKind::Node);
  };
  std::vector<bool> taken(n, false);
  std::vector<StridedChain> chains;
  for (NodeId end = n; end-- > 0;) {
    if (taken[end] || (fusion != nullptr && fusion->role(end) != FusionRoleKind::Node)) continue;
    for (const Way way : {Way::Select, Way::Place}) {
      std::optional<Link> top = link_of(nodes, end, way);
      if (!top) continue;
      // The links from the end down, while each is read by the one above alone. Every
      // link keeps the rank and maps along one of its axes (`maps_into`).
      std::vector<Link> links{*top};
      while (alone(links.back().operand)) {
        std::optional<Link> below = link_of(nodes, links.back().operand, way);
        if (!below) break;
        links.push_back(*below);
      }
      StridedChain chain;
      chain.way = way;
      chain.end = end;
      chain.source = links.back().operand;
      const std::size_t rank = nodes[end].shape.size();
      chain.offsets.assign(rank, 0);
      chain.steps.assign(rank, 1);
      // From the source up, each link's map composed with those below it: a Select reads
      // its larger operand at offset + step * (first + k * s), a Place writes its operand's
      // position p at first + p * s. Every link maps into its larger value's extent, so the
      // composed map stays within the larger value's and its offsets, taken modulo 2^64,
      // are those positions.
      for (auto link = links.rbegin(); link != links.rend(); ++link) {
        std::size_t& offset = chain.offsets[link->axis];
        std::int64_t& step = chain.steps[link->axis];
        if (way == Way::Select) {
          offset += link->first * static_cast<std::size_t>(step);
        } else {
          offset = link->first + offset * static_cast<std::size_t>(link->step);
        }
        step *= link->step;
        if (link->zeros) {
          chain.adds_zero = true;
          if (alone(*link->zeros)) chain.members.push_back(*link->zeros);
        }
        if (link->node != end) chain.members.push_back(link->node);
      }
      std::ranges::sort(chain.members);
      for (const NodeId member : chain.members) taken[member] = true;
      chains.push_back(std::move(chain));
      break;
    }
  }
  return chains;
}

}  // namespace morvex
