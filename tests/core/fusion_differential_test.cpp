// Fused evaluation against the unfused reference, bit for bit, on random element-wise
// graphs of mixed dtypes and broadcast shapes with NaN, -0.0 and infinities in the data.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <span>

#include "elementwise_graph_gen.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {
namespace fusion_differential_test_local {

using test::reference_value;
using test::same_value_bits;

bool any_nan_pair(const DynamicTensor& lhs, const DynamicTensor& rhs, const Shape& shape) {
  // Both operands read as broadcast to the member's shape.
  const auto at = [&](const DynamicTensor& x, std::size_t flat) {
    const std::vector<std::size_t> strides = contiguous_strides(x.shape);
    std::size_t rest = flat, index = 0;
    for (std::size_t d = shape.size(); d-- > 0;) {
      const std::size_t coordinate = rest % shape[d];
      rest /= shape[d];
      const std::size_t skip = shape.size() - x.shape.size();
      if (d >= skip && x.shape[d - skip] != 1) index += coordinate * strides[d - skip];
    }
    return x.storage.at(index);
  };
  std::size_t count = 1;
  for (const std::size_t e : shape) count *= e;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isnan(at(lhs, i)) && std::isnan(at(rhs, i))) return true;
  }
  return false;
}

// The members of the region rooted at `root`: the root and, transitively, its operands
// whose role is Member (a member is read only inside its own region).
std::vector<NodeId> region_members(const NodeList& nodes, const CpuFusionPlan& plan, NodeId root) {
  std::vector<bool> in(nodes.size(), false);
  in[root] = true;
  for (NodeId id = root + 1; id-- > 0;) {
    if (!in[id]) continue;
    for_each_operand(nodes[id].op, [&](NodeId v) {
      if (plan.role(v) == FusionRoleKind::Member) in[v] = true;
    });
  }
  std::vector<NodeId> members;
  for (NodeId id = 0; id <= root; ++id) {
    if (in[id]) members.push_back(id);
  }
  return members;
}

struct Tally {
  std::size_t graphs = 0, regions = 0, fused_values = 0, fallbacks = 0, plan_fallbacks = 0;
};

// Checks one compiled plan: the plan's shape invariants, each region's program (both
// instruction-set variants) against the reference, and a fused walk of the whole plan
// against the reference outputs.
void check_plan(const test::GeneratedGraph& generated, Tally& tally) {
  const CompiledPlan compiled = compile_plan(generated.graph, generated.outputs, false).value();
  const NodeList& nodes = *compiled.plan.nodes;
  const CpuFusionPlan& plan = *compiled.plan.cpu_fusion;
  const auto reference = test::reference_values(nodes, generated.inputs);
  ASSERT_TRUE(reference.has_value()) << reference.error();
  ASSERT_EQ(plan.roles.size(), nodes.size());

  std::vector<bool> is_output(nodes.size(), false);
  for (const NodeId id : compiled.output_ids) is_output[id] = true;

  NodeId previous_root = nodes.size();
  std::vector<int> region_of(nodes.size(), -1);
  for (std::size_t r = 0; r < plan.regions.size(); ++r) {
    ++tally.regions;
    const FusedRegion& region = plan.regions[r];
    NodeId root = nodes.size();
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (plan.roles[id].kind == FusionRoleKind::Root && plan.roles[id].region == r) root = id;
    }
    ASSERT_LT(root, previous_root) << "regions are listed in descending root order";
    previous_root = root;

    const std::vector<NodeId> members = region_members(nodes, plan, root);
    std::vector<NodeId> consumed;
    for (const NodeId m : members) {
      EXPECT_EQ(region_of[m], -1) << "regions are disjoint";
      region_of[m] = static_cast<int>(r);
      for_each_operand(nodes[m].op, [&](NodeId v) { consumed.push_back(v); });
      if (m != root) {
        EXPECT_FALSE(is_output[m]) << "an output is never an interior member";
      }
    }
    EXPECT_EQ(region.consumed, consumed);
    EXPECT_EQ(region.program.shape, nodes[root].shape);
    EXPECT_EQ(region.program.dtype, nodes[root].dtype);

    // The region falls back exactly when one of its additions or multiplications has
    // NaN in both operands of some lane.
    bool expect_fallback = false;
    for (const NodeId m : members) {
      const TensorNode& node = nodes[m];
      NodeId lhs = 0, rhs = 0;
      if (const auto* add = std::get_if<ops::Add>(&node.op)) {
        lhs = add->lhs, rhs = add->rhs;
      } else if (const auto* mul = std::get_if<ops::Mul>(&node.op)) {
        lhs = mul->lhs, rhs = mul->rhs;
      } else {
        continue;
      }
      expect_fallback = expect_fallback || any_nan_pair(*(*reference)[lhs], *(*reference)[rhs], node.shape);
    }

    // Both instruction-set variants of the same program.
    fusion::ProgramBuilder builder(nodes, root);
    for (const NodeId m : members) builder.translate(m);
    const FusedProgram portable = std::move(builder).finish(fusion::Isa::Portable);
    for (const FusedProgram* program : {&region.program, &portable}) {
      const auto fused = program->evaluate(*reference);
      ASSERT_TRUE(fused.has_value()) << fused.error();
      if (expect_fallback) {
        EXPECT_FALSE(fused->has_value()) << "region rooted at " << root << " should have given up";
        ++tally.fallbacks;
        continue;
      }
      ASSERT_TRUE(fused->has_value()) << "region rooted at " << root << " gave up without two NaN operands";
      EXPECT_TRUE(same_value_bits(**fused, *(*reference)[root]))
          << "region rooted at " << root << " differs from the unfused value\n"
          << generated.graph.lower_text(regions::lower_text);
      ++tally.fused_values;
    }
  }
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (plan.roles[id].kind != FusionRoleKind::Node) {
      EXPECT_NE(region_of[id], -1);
    }
  }

  // A fused walk as the evaluator does it: members get no value, roots run their
  // program; a region that gives up sends the whole plan back to unfused evaluation.
  std::vector<std::optional<DynamicTensor>> values(nodes.size());
  bool gave_up = false;
  for (NodeId id = 0; id < nodes.size() && !gave_up; ++id) {
    switch (plan.roles[id].kind) {
      case FusionRoleKind::Member: break;
      case FusionRoleKind::Root: {
        auto fused = plan.regions[plan.roles[id].region].program.evaluate(values);
        ASSERT_TRUE(fused.has_value()) << fused.error();
        if (!fused->has_value()) {
          gave_up = true;
          break;
        }
        values[id] = std::move(**fused);
        break;
      }
      case FusionRoleKind::Node: {
        auto value = reference_value(nodes[id], values, generated.inputs);
        ASSERT_TRUE(value.has_value()) << "node " << id << ": " << value.error();
        values[id] = std::move(*value);
        break;
      }
    }
  }
  if (gave_up) {
    ++tally.plan_fallbacks;
    return;
  }
  for (const NodeId id : compiled.output_ids) {
    ASSERT_TRUE(values[id].has_value());
    EXPECT_TRUE(same_value_bits(*values[id], *(*reference)[id])) << "output " << id << " differs";
  }
}

// Checks `rounds` random graphs of 6 to 5 + `operations` operations over `shapes` in turn,
// with data holding NaN at `nan_rate(round)`.
void check_random_plans(std::span<const Shape> shapes, std::uint64_t seed, int rounds, std::size_t operations,
                        double (*nan_rate)(int round), Tally& tally) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    test::GraphGenOptions options;
    options.shape = shapes[static_cast<std::size_t>(round) % shapes.size()];
    options.operations = 6 + rng() % operations;
    options.inputs = 2 + rng() % 4;
    options.nan_rate = nan_rate(round);
    const test::GeneratedGraph generated = test::generate_elementwise_graph(rng, options);
    SCOPED_TRACE("round " + std::to_string(round));
    check_plan(generated, tally);
    if (::testing::Test::HasFatalFailure()) return;
    ++tally.graphs;
  }
}

TEST(FusionDifferential, RandomGraphsAgreeWithUnfusedEvaluation) {
  // Tiles that end inside rows, outer axes that wrap, scalars and single elements.
  const Shape shapes[] = {{7, 50},     {2, 3},    {},           {600},    {3, 1, 130}, {1},
                          {5, 1},      {4, 3, 25}, {2, 3, 4, 5}, {11, 50}, {5, 1, 130}};
  Tally tally;
  check_random_plans(shapes, 20240611, 1500, 24, [](int round) { return round % 5 == 0 ? 0.0 : 0.01; }, tally);
  if (HasFatalFailure()) return;
  // The comparison is only worth something if most regions ran to the end.
  EXPECT_GT(tally.regions, 1500u);
  EXPECT_GT(tally.fused_values, 4 * tally.fallbacks);
  EXPECT_GT(tally.fallbacks, 0u);
}

TEST(FusionDifferential, LongRunsAgreeWithUnfusedEvaluation) {
  // Results of more than 2^15 elements, which run in shorter tiles than small ones; rows
  // of 230 and 34567 end inside tiles.
  const Shape shapes[] = {{300, 230}, {70001}, {2, 1, 34567}};
  Tally tally;
  check_random_plans(shapes, 20261213, 24, 16, [](int round) { return round % 4 == 0 ? 1e-5 : 0.0; }, tally);
  if (HasFatalFailure()) return;
  EXPECT_GT(tally.regions, 24u);
  EXPECT_GT(tally.fused_values, 4 * tally.fallbacks);
}

}  // namespace fusion_differential_test_local
}  // namespace morvex
