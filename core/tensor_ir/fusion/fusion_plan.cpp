#include "tensor_ir/fusion/fusion_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <queue>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace {

constexpr NodeId kNone = std::numeric_limits<NodeId>::max();

// Whether a shape holds exactly one element; a shape with a zero extent, or whose count
// overflows (however the product wraps), does not.
bool single_element(std::span<const std::size_t> shape) {
  const Result<std::size_t> count = element_count(shape);
  return count.has_value() && *count == 1;
}

// The users of every live node, as one flat list with an offset per node: users of v
// are users[begin[v]] .. users[begin[v + 1]], ascending, each user once.
struct UserLists {
  std::vector<std::size_t> begin;
  std::vector<NodeId> users;

  UserLists(const NodeList& nodes, const std::vector<bool>& live) : begin(nodes.size() + 1, 0) {
    std::vector<NodeId> last(nodes.size(), kNone);
    for (NodeId i = 0; i < nodes.size(); ++i) {
      if (!live[i]) continue;
      for_each_operand(nodes[i].op, [&](NodeId v) {
        if (last[v] == i) return;
        last[v] = i;
        ++begin[v + 1];
      });
    }
    for (std::size_t v = 0; v < nodes.size(); ++v) begin[v + 1] += begin[v];
    users.resize(begin.back());
    std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
    std::fill(last.begin(), last.end(), kNone);
    for (NodeId i = 0; i < nodes.size(); ++i) {
      if (!live[i]) continue;
      for_each_operand(nodes[i].op, [&](NodeId v) {
        if (last[v] == i) return;
        last[v] = i;
        users[next[v]++] = i;
      });
    }
  }

  std::span<const NodeId> of(NodeId v) const {
    return std::span<const NodeId>(users).subspan(begin[v], begin[v + 1] - begin[v]);
  }
};

// The working state of one planning run.
class Planner {
 public:
  Planner(const NodeList& nodes, std::span<const NodeId> outputs)
      : nodes_(nodes),
        live_(live_nodes(nodes, outputs)),
        users_(nodes, live_),
        output_(nodes.size(), false),
        owner_(nodes.size(), kNone),
        stamp_(nodes.size(), kNone) {
    for (const NodeId id : outputs) output_[id] = true;
    plan_.roles.resize(nodes.size());
  }

  CpuFusionPlan run() && {
    for (NodeId root = nodes_.size(); root-- > 0;) {
      if (!live_[root] || plan_.roles[root].kind != FusionRoleKind::Node || !op_is_fusable(nodes_[root].op)) {
        continue;
      }
      grow(root);
      try_region(root);
    }
    return std::move(plan_);
  }

 private:
  void queue_operands(NodeId id, NodeId root) {
    for_each_operand(nodes_[id].op, [&](NodeId v) {
      if (stamp_[v] == root) return;
      stamp_[v] = root;
      heap_.push(v);
    });
  }

  bool admissible(NodeId c, NodeId root) const {
    if (plan_.roles[c].kind != FusionRoleKind::Node || output_[c]) return false;
    for (const NodeId u : users_.of(c)) {
      if (owner_[u] != root) return false;
    }
    const TensorNode& node = nodes_[c];
    if (std::holds_alternative<ops::ScalarConstant>(node.op)) return true;
    return op_is_fusable(node.op) && (node.shape == nodes_[root].shape || single_element(node.shape));
  }

  // The candidate region of `root`: users leave the max-heap before their operands, so
  // every consumer of a candidate has been decided when the candidate is.
  void grow(NodeId root) {
    members_.assign(1, root);
    owner_[root] = root;
    queue_operands(root, root);
    while (!heap_.empty()) {
      const NodeId c = heap_.top();
      heap_.pop();
      if (!admissible(c, root)) continue;
      owner_[c] = root;
      members_.push_back(c);
      queue_operands(c, root);
    }
    std::sort(members_.begin(), members_.end());
  }

  void try_region(NodeId root) {
    std::size_t operations = 0;
    for (const NodeId m : members_) {
      if (!std::holds_alternative<ops::ScalarConstant>(nodes_[m].op)) ++operations;
    }
    if (operations < 2) return;

    fusion::ProgramBuilder builder(nodes_, root);
    for (const NodeId m : members_) builder.translate(m);
    if (builder.fallback()) return;
    // A region that only hands an input on unchanged under a no-op root gains nothing.
    if (builder.output_is_loaded_input() && passes_value_through(nodes_[root])) return;

    FusedRegion region{std::move(builder).finish(), {}};
    for (const NodeId m : members_) {
      for_each_operand(nodes_[m].op, [&](NodeId v) { region.consumed.push_back(v); });
      plan_.roles[m] = FusionRole{FusionRoleKind::Member, 0};
    }
    plan_.roles[root] = FusionRole{FusionRoleKind::Root, plan_.regions.size()};
    plan_.regions.push_back(std::move(region));
  }

  // A StopGradient, or a Cast whose operand already has the root's dtype.
  bool passes_value_through(const TensorNode& root) const {
    if (std::holds_alternative<ops::StopGradient>(root.op)) return true;
    if (const auto* cast = std::get_if<ops::Cast>(&root.op)) return nodes_[cast->input].dtype == root.dtype;
    return false;
  }

  const NodeList& nodes_;
  std::vector<bool> live_;
  UserLists users_;
  std::vector<bool> output_;
  // The root whose candidate last took the node, and the root for which it was last
  // queued. Marks of earlier roots never match a later (smaller) root.
  std::vector<NodeId> owner_;
  std::vector<NodeId> stamp_;
  std::priority_queue<NodeId> heap_;
  std::vector<NodeId> members_;
  CpuFusionPlan plan_;
};

}  // namespace

std::vector<bool> live_nodes(const NodeList& nodes, std::span<const NodeId> outputs) {
  std::vector<bool> live(nodes.size(), false);
  for (const NodeId id : outputs) {
    MORVEX_ASSERT(id < nodes.size(), "fusion plan output beyond the node list");
    live[id] = true;
  }
  for (NodeId id = nodes.size(); id-- > 0;) {
    if (!live[id]) continue;
    for_each_operand(nodes[id].op, [&](NodeId v) {
      MORVEX_ASSERT(v < id, "node operand does not precede its user");
      live[v] = true;
    });
  }
  return live;
}

CpuFusionPlan CpuFusionPlan::build(const NodeList& nodes, std::span<const NodeId> outputs) {
  return Planner(nodes, outputs).run();
}

std::string debug_string(const CpuFusionPlan& plan) {
  std::string roles;
  for (const FusionRole& role : plan.roles) {
    if (!roles.empty()) roles += ", ";
    switch (role.kind) {
      case FusionRoleKind::Node: roles += "Node"; break;
      case FusionRoleKind::Member: roles += "Member"; break;
      case FusionRoleKind::Root: roles += format("Root({})", role.region); break;
    }
  }
  return format("CpuFusionPlan { roles: [{}], regions: {} }", roles, plan.regions.size());
}

}  // namespace morvex
