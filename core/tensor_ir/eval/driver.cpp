// The evaluator's driver: the walk over a node list, value lifetimes and the entry points.

#include <array>

#include "partner_runner.hpp"
#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/eval/region_nodes.hpp"

namespace morvex {

namespace {

using Constants = std::span<const std::optional<DynamicTensor>>;

// The walk over `nodes` as `schedule` decides, with the regions of `fusion` (null: none):
// at each node, the partner steps placed there, then the node's own turn (a fused
// region, the node, or nothing for a member of a fused region). When a region declines
// (its NaN watch), the walk starts again without fusion, after its values and group
// results are dropped, following `unfused` or, when that is null, a schedule made then for
// `outputs`. `constants` holds values made at compilation (nothing when empty), which
// nodes with an entry there take instead of computing one.
Result<ValueTable> walk(const NodeList& nodes, const TensorInputs& inputs, const WalkSchedule& schedule,
                        const CpuFusionPlan* fusion, const WalkSchedule* unfused,
                        std::optional<std::span<const NodeId>> outputs, Constants constants) {
  const std::size_t n = nodes.size();
  MORVEX_ASSERT(schedule.size() == n, "a walk schedule made for another node list");
  // Entries after the current node stay empty until it is their turn (or a partner step
  // files them), so an operand that is not evaluated yet reads as missing, as it would at
  // the end of a growing table.
  ValueTable values(n);
  eval_detail::RegionGroupCaches caches;
  const LoopPartners& groups = schedule.loop_partners();
  eval_detail::PartnerRunner runner(nodes, groups);
  auto next_group_step = groups.steps.begin();
  const auto release_after = [&](NodeId id) {
    for (const NodeId x : schedule.releases(id)) values[x].reset();
  };

  // A fused region's turn: false when it declined.
  const auto run_region = [&](NodeId id) -> Result<bool> {
    const FusedRegion& region = fusion->regions[fusion->roles[id].region];
    const eval_detail::Values evaluated(values.data(), id);
    std::optional<DynamicTensor> value = MORVEX_TRY(
        allocating(nodes[id].shape, nodes[id].dtype, [&] { return region.program.evaluate(evaluated); }));
    if (!value) return false;
    values[id] = std::move(*value);
    release_after(id);
    return true;
  };
  // A node's turn: the value a partner step filed for it, or the one computed here, is
  // stored in the node's dtype; a node whose value a waiting group owes gets none now.
  const auto run_node = [&](NodeId id, const WalkStep& step) -> Result<void> {
    const TensorNode& node = nodes[id];
    std::optional<DynamicTensor>& slot = values[id];
    if (!slot) {
      if (runner.owes(id)) {
        release_after(id);
        return {};
      }
      std::optional<DynamicTensor> value;
      if (id < constants.size() && constants[id]) {
        value = *constants[id];
      } else if (step.chain != WalkStep::kNoChain) {
        const StridedChain& chain = schedule.chain(step.chain);
        MORVEX_ASSERT(values[chain.source].has_value(), "a strided chain's source without a value");
        value = MORVEX_TRY(allocating(node.shape, node.dtype, [&] {
          return eval_detail::strided_chain_value(chain, *values[chain.source], node);
        }));
      } else if (step.first_operand_dies) {
        value = MORVEX_TRY(eval_detail::reuse_forward(nodes, id, values));
      }
      if (!value) {
        const eval_detail::Values evaluated(values.data(), id);
        value = MORVEX_TRY(allocating(node.shape, node.dtype, [&] {
          return eval_detail::evaluate_operation(nodes, id, evaluated, inputs, caches);
        }));
      }
      slot = std::move(value);
    }
    eval_detail::convert_for_store(*slot, node);
    release_after(id);
    // A group's result is kept until its last node has taken its part.
    if (step.ends_group) caches.release(*grouped_region(node.op));
    return {};
  };
  // One position of the walk: false when a region declined and the walk must start again.
  const auto turn = [&](NodeId id) -> Result<bool> {
    for (; next_group_step != groups.steps.end() && next_group_step->at == id; ++next_group_step) {
      MORVEX_TRY(runner.run(*next_group_step, values, caches));
    }
    const WalkStep& step = schedule.step(id);
    switch (step.role) {
      case FusionRoleKind::Member: return true;
      case FusionRoleKind::Root: return run_region(id);
      case FusionRoleKind::Node: MORVEX_TRY(run_node(id, step)); return true;
    }
    MORVEX_UNREACHABLE("a walk step outside its roles");
  };

  for (NodeId i = 0; i < n; ++i) {
    // A member of a fused region has no turn of its own (its region runs at the root's):
    // the walk passes it unless a partner step is placed there.
    if (schedule.step(i).role == FusionRoleKind::Member &&
        (next_group_step == groups.steps.end() || next_group_step->at != i)) {
      continue;
    }
    interrupt::check();
    if (MORVEX_TRY(runner.in_order([&] { return turn(i); }))) continue;
    // The NaN watch gave up: results must not depend on fusion, so the whole list is
    // evaluated again node by node.
    ValueTable().swap(values);
    caches = eval_detail::RegionGroupCaches();
    runner.drop_waiting();
    if (unfused != nullptr) return walk(nodes, inputs, *unfused, nullptr, nullptr, outputs, constants);
    const WalkSchedule plain = WalkSchedule::build(nodes, outputs, nullptr);
    return walk(nodes, inputs, plain, nullptr, nullptr, outputs, constants);
  }
  return values;
}

// The walks compiled with the plan, when the plan still has the parts they were made for.
const FusedWalks* compiled_walks(const TensorExecutionPlan& plan, bool every_output) {
  if (plan.walks == nullptr || !plan.walks->made_for(plan.nodes.get(), plan.cpu_fusion.get())) return nullptr;
  return every_output ? &plan.walks->many : &plan.walks->single;
}

// The value table of a plan's walk keeping `outputs`.
Result<ValueTable> walk_plan(const TensorExecutionPlan& plan, const TensorInputs& inputs,
                             std::span<const NodeId> outputs, bool every_output) {
  if (const FusedWalks* walks = compiled_walks(plan, every_output)) {
    return walk(*plan.nodes, inputs, *walks->fused, plan.cpu_fusion.get(), walks->unfused.get(), outputs,
                plan.walks->constants);
  }
  return evaluate_tensor_nodes_fused(*plan.nodes, inputs, outputs, plan.cpu_fusion.get());
}

// The value of a plan that is one element-wise operation over inputs and scalar
// constants (`PlanWalks::lone_operation`), computed as the walk computes it but straight
// from the caller's values and the plan's constants, with no value table and no copies of
// the operands. Inputs are checked in node order, as the walk binds them, with the walk's
// messages; nothing when an input's storage is not of its node's dtype (the walk's store
// step converts it). `find(name)` is the caller's value of that name, or null.
template <class Find>
std::optional<Result<DynamicTensor>> lone_value(const TensorExecutionPlan& plan, Find find) {
  const PlanWalks& walks = *plan.walks;
  const NodeList& nodes = *plan.nodes;
  const NodeId id = *walks.lone_operation;
  std::array<const DynamicTensor*, kLoneOperands + 1> leaves{};
  MORVEX_ASSERT(id < leaves.size(), "a lone operation with too many operands");
  interrupt::check();
  for (NodeId x = 0; x < id; ++x) {
    if (walks.constants[x]) {
      leaves[x] = &*walks.constants[x];
      continue;
    }
    const auto* input = std::get_if<ops::Input>(&nodes[x].op);
    MORVEX_ASSERT(input != nullptr, "a lone operation over another operation");
    const Result<const DynamicTensor*> value = eval_detail::bound_input(nodes[x], input->name, find(input->name));
    if (!value) return fail(value.error());
    if ((*value)->storage.kind() != storage_kind_of(nodes[x].dtype) || (*value)->dtype != nodes[x].dtype) {
      return std::nullopt;
    }
    leaves[x] = *value;
  }
  const TensorNode& node = nodes[id];
  std::array<const DynamicTensor*, kLoneOperands> operands{};
  std::size_t count = 0;
  for_each_operand(node.op, [&](NodeId x) {
    MORVEX_ASSERT(x < id && count < operands.size(), "a lone operation's operand out of place");
    operands[count++] = leaves[x];
  });
  Result<DynamicTensor> value = allocating(node.shape, node.dtype, [&] {
    return eval_detail::elementwise_operation(node,
                                              std::span<const DynamicTensor* const>(operands.data(), count));
  });
  if (value) eval_detail::convert_for_store(*value, node);
  return value;
}

}  // namespace

void release_consumed_values(TensorForwardLastUses& state, ValueTable& values, NodeId id,
                             std::span<const NodeId> consumed) {
  const auto reset = [&](NodeId x) {
    if (x < values.size()) values[x].reset();
  };
  for (const NodeId x : consumed) {
    if (state.count_down(x)) reset(x);
  }
  if (state.unread(id)) reset(id);
}

Result<ValueTable> evaluate_tensor_nodes_fused(const NodeList& nodes, const TensorInputs& inputs,
                                               std::optional<std::span<const NodeId>> outputs,
                                               const CpuFusionPlan* fusion) {
  const WalkSchedule schedule = WalkSchedule::build(nodes, outputs, fusion);
  return walk(nodes, inputs, schedule, fusion, nullptr, outputs, {});
}

Result<DynamicTensor> evaluate(const TensorIr& graph, NodeId id, const TensorInputs& inputs) {
  if (id >= graph.node_count()) return fail(format("node {} does not exist", id));
  ValueTable values = MORVEX_TRY(evaluate_tensor_nodes_fused(graph.nodes(), inputs, std::nullopt, nullptr));
  for (NodeId k = 0; k < values.size(); ++k) {
    if (!values[k]) return fail(format("node {} has no evaluated value", k));
  }
  if (id >= values.size()) return fail(format("output node {} has no value", id));
  return *values[id];
}

Result<DynamicTensor> execute_cpu(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  if (compiled_walks(plan, false) != nullptr && plan.walks->lone_operation) {
    const auto find = [&](const std::string& name) -> const DynamicTensor* {
      const auto it = inputs.find(name);
      return it == inputs.end() ? nullptr : &it->second;
    };
    if (std::optional<Result<DynamicTensor>> value = lone_value(plan, find)) return std::move(*value);
  }
  const NodeId output = plan.output_node_id;
  ValueTable values = MORVEX_TRY(walk_plan(plan, inputs, std::span<const NodeId>(&output, 1), false));
  if (output >= values.size() || !values[output]) return fail(format("output node {} has no value", output));
  return std::move(*values[output]);
}

Result<DynamicTensor> execute_cpu_lent(const TensorExecutionPlan& plan, std::span<const LentInput> inputs) {
  if (compiled_walks(plan, false) != nullptr && plan.walks->lone_operation) {
    // A handful of names: a scan beats building an index.
    const auto find = [&](const std::string& name) -> const DynamicTensor* {
      for (const LentInput& input : inputs) {
        if (input.name == name) return input.value;
      }
      return nullptr;
    };
    if (std::optional<Result<DynamicTensor>> value = lone_value(plan, find)) return std::move(*value);
  }
  return execute_cpu(plan, tensor_inputs(inputs));
}

Result<std::vector<DynamicTensor>> evaluate_many(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  ValueTable values = MORVEX_TRY(walk_plan(plan, inputs, plan.output_node_ids, true));
  // Requests of each id still to be served: all but the last get a copy sharing storage.
  std::vector<std::size_t> pending(values.size(), 0);
  for (const NodeId id : plan.output_node_ids) {
    if (id < values.size()) ++pending[id];
  }
  std::vector<DynamicTensor> results;
  results.reserve(plan.output_node_ids.size());
  for (const NodeId id : plan.output_node_ids) {
    if (id >= values.size() || !values[id]) return fail(format("output node {} has no value", id));
    if (--pending[id] > 0) {
      results.push_back(*values[id]);
    } else {
      results.push_back(std::move(*values[id]));
      values[id].reset();
    }
  }
  return results;
}

}  // namespace morvex
