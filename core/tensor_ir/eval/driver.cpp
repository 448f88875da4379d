// The evaluator's driver: the walk over a node list, value lifetimes and the entry points.
#include <algorithm>
#include <new>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/eval/region_nodes.hpp"

namespace morvex {

namespace {

// The walk over `nodes` as `schedule` decides, with the regions of `fusion` (null: none).
// When a region declines (its NaN watch), the walk starts again without fusion, after its
// values and group results are dropped, following `unfused` or, when that is null, a
// schedule made then for `outputs`.
Result<ValueTable> walk(const NodeList& nodes, const TensorInputs& inputs, const WalkSchedule& schedule,
                        const CpuFusionPlan* fusion, const WalkSchedule* unfused,
                        std::optional<std::span<const NodeId>> outputs) {
  const std::size_t n = nodes.size();
  MORVEX_ASSERT(schedule.size() == n, "a walk schedule made for another node list");
  // Entries after the current node stay empty until it is their turn, so an operand that
  // is not evaluated yet reads as missing, as it would at the end of a growing table.
  ValueTable values(n);
  eval_detail::RegionGroupCaches caches;
  const auto release_after = [&](NodeId id) {
    for (const NodeId x : schedule.releases(id)) values[x].reset();
  };

  // One node's turn: false when a region declined and the walk must start again.
  const auto visit = [&](NodeId i) -> Result<bool> {
    const WalkStep& step = schedule.step(i);
    const eval_detail::Values evaluated(values.data(), i);
    if (step.role == FusionRoleKind::Member) return true;
    if (step.role == FusionRoleKind::Root) {
      const FusedRegion& region = fusion->regions[fusion->roles[i].region];
      std::optional<DynamicTensor> value =
          MORVEX_TRY(allocating(nodes[i].shape, nodes[i].dtype, [&] { return region.program.evaluate(evaluated); }));
      if (!value) return false;
      values[i] = std::move(*value);
      release_after(i);
      return true;
    }

    const TensorNode& node = nodes[i];
    if (step.shares_sweep) {
      // A forward-over-reverse group whose forward sweep serves its partners too.
      if (MORVEX_TRY(eval_detail::start_fori_sweep(nodes, schedule.sweep_partners(i), evaluated, caches))) {
        release_after(i);
        return true;
      }
    } else if (step.may_wait && caches.waiting &&
               caches.waiting->partners->group == *grouped_region(node.op)) {
      // A member of the group waiting for its reverse partner, which gives it its value.
      release_after(i);
      return true;
    }
    if (step.finishes_sweep) {
      const auto released = [&](NodeId member) {
        return std::ranges::find(schedule.releases(member), member) != schedule.releases(member).end();
      };
      MORVEX_TRY(eval_detail::finish_fori_sweep(nodes, values, i, released, caches));
    }
    std::optional<DynamicTensor> value;
    if (step.runs_tangent_partner) {
      // A counted loop and its forward-mode loop in one run, when that gives both their bits.
      value = allocating(node.shape, node.dtype, [&] {
        return eval_detail::evaluate_fori_with_tangent(nodes, schedule.tangent_partners(i), evaluated, caches);
      });
    } else if (step.tangent_partner_ran) {
      value = caches.take_fori_tangent(i);
    }
    if (!value && step.first_operand_dies) value = MORVEX_TRY(eval_detail::reuse_forward(nodes, i, values));
    if (!value) {
      value = MORVEX_TRY(allocating(
          node.shape, node.dtype, [&] { return eval_detail::evaluate_operation(nodes, i, evaluated, inputs, caches); }));
    }
    eval_detail::convert_for_store(*value, node);
    values[i] = std::move(value);
    release_after(i);
    // A group's result is kept until its last node has taken its part.
    if (step.ends_group) caches.release(*grouped_region(node.op));
    return true;
  };
  // While a group's run waits for its reverse partner, the group still comes first in node
  // order: when a later node fails, the group's own failure, if any, is the walk's.
  const auto visit_while_waiting = [&](NodeId i) -> Result<bool> {
    Result<bool> visited = [&]() -> Result<bool> {
      try {
        return visit(i);
      } catch (const std::bad_alloc&) {
        if (Result<void> settled = eval_detail::settle_fori_sweep(nodes, caches); !settled) {
          return fail(std::move(settled).error());
        }
        throw;
      }
    }();
    if (!visited && caches.waiting) MORVEX_TRY(eval_detail::settle_fori_sweep(nodes, caches));
    return visited;
  };

  for (NodeId i = 0; i < n; ++i) {
    interrupt::check();
    if (MORVEX_TRY(caches.waiting ? visit_while_waiting(i) : visit(i))) continue;
    // The NaN watch gave up: results must not depend on fusion, so the whole list is
    // evaluated again node by node.
    ValueTable().swap(values);
    caches = eval_detail::RegionGroupCaches();
    if (unfused != nullptr) return walk(nodes, inputs, *unfused, nullptr, nullptr, outputs);
    const WalkSchedule plain = WalkSchedule::build(nodes, outputs, nullptr);
    return walk(nodes, inputs, plain, nullptr, nullptr, outputs);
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
    return walk(*plan.nodes, inputs, *walks->fused, plan.cpu_fusion.get(), walks->unfused.get(), outputs);
  }
  return evaluate_tensor_nodes_fused(*plan.nodes, inputs, outputs, plan.cpu_fusion.get());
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
  return walk(nodes, inputs, schedule, fusion, nullptr, outputs);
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
  const NodeId output = plan.output_node_id;
  ValueTable values = MORVEX_TRY(walk_plan(plan, inputs, std::span<const NodeId>(&output, 1), false));
  if (output >= values.size() || !values[output]) return fail(format("output node {} has no value", output));
  return std::move(*values[output]);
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
