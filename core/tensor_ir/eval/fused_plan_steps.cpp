#include "tensor_ir/eval/fused_plan_steps.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/op_traits.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex::eval_detail {

namespace {

// Whether `value` is what binding it to input node `node` gives without a conversion.
bool binds_as_is(const DynamicTensor& value, const TensorNode& node) {
  if (value.shape != node.shape || value.dtype != node.dtype ||
      value.storage.kind() != storage_kind_of(node.dtype)) {
    return false;
  }
  const Result<std::size_t> count = element_count(value.shape);
  return count && value.storage.size() == *count;
}

// The fused program of node `id` of `nodes` on its own, its operands read as inputs; none
// for an operation that does not fuse. The planner makes no region of one operation (it
// gains nothing in a single walk), but a run repeated per step gains its frame and views.
std::optional<FusedProgram> single_node_program(const NodeList& nodes, NodeId id) {
  if (!op_is_fusable(nodes[id].op)) return std::nullopt;
  fusion::ProgramBuilder builder(nodes, id);
  builder.translate(id);
  if (builder.fallback()) return std::nullopt;
  return std::move(builder).finish();
}

}  // namespace

void FusedPlanSteps::add_region(NodeId id, const FusedProgram& program, std::shared_ptr<const FusedProgram> owned,
                                bool output) {
  if (output) output_regions_.push_back(regions_.size());
  entries_.push_back({id, Kind::Region, regions_.size()});
  Region region{id, &program, std::move(owned),
                std::vector<fusion::InputView>(program.inputs.size()), program.new_frame(), {}, std::nullopt};
  const bool broadcasts = std::ranges::any_of(program.inputs, [](const fusion::InputSlot& slot) {
    return slot.access.kind == fusion::Access::Kind::Broadcast;
  });
  if (broadcasts) region.cursors.assign(program.inputs.size(), 0);
  regions_.push_back(std::move(region));
}

std::optional<FusedPlanSteps> FusedPlanSteps::make(const TensorExecutionPlan& plan, const TensorInputs& fixed,
                                                   std::string_view index_name,
                                                   std::span<const std::string> varying) {
  const NodeList& nodes = *plan.nodes;
  const CpuFusionPlan* fusion = plan.cpu_fusion.get();
  FusedPlanSteps steps;
  steps.plan_ = &plan;
  steps.values_.resize(nodes.size());
  const auto is_output = [&](NodeId id) {
    return std::ranges::find(plan.output_node_ids, id) != plan.output_node_ids.end();
  };
  // Whether a node's value is the same at every run (computed here, once).
  std::vector<bool> fixed_value(nodes.size(), false);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    const FusionRoleKind role = fusion != nullptr ? fusion->role(id) : FusionRoleKind::Node;
    if (role == FusionRoleKind::Member) continue;
    if (role == FusionRoleKind::Root) {
      const FusedRegion& region = fusion->regions[fusion->roles[id].region];
      if (region.program.dtype != node.dtype || region.program.shape != node.shape) return std::nullopt;
      steps.add_region(id, region.program, nullptr, is_output(id));
      continue;
    }
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      if (input->name == index_name) {
        if (!node.shape.empty()) return std::nullopt;
        steps.entries_.push_back({id, Kind::Index});
        steps.values_[id] = DynamicTensor{storage_of(node.dtype, 1), {}, node.dtype};
        continue;
      }
      if (const auto named = std::ranges::find(varying, input->name); named != varying.end()) {
        const auto position = static_cast<std::size_t>(named - varying.begin());
        // A run moves each varying value into its one node.
        if (std::ranges::any_of(steps.entries_, [&](const Entry& entry) {
              return entry.kind == Kind::Varying && entry.position == position;
            })) {
          return std::nullopt;
        }
        steps.entries_.push_back({id, Kind::Varying, position});
        continue;
      }
      const auto value = fixed.find(input->name);
      if (value == fixed.end() || !binds_as_is(value->second, node)) return std::nullopt;
      steps.values_[id] = value->second;
      fixed_value[id] = true;
      continue;
    }
    if (std::holds_alternative<ops::Region>(node.op)) return std::nullopt;
    bool reads_fixed_values_only = true;
    for_each_operand(node.op, [&](NodeId operand) {
      reads_fixed_values_only = reads_fixed_values_only && operand < id && fixed_value[operand];
    });
    if (!reads_fixed_values_only) {
      std::optional<FusedProgram> program = single_node_program(nodes, id);
      if (program && program->dtype == node.dtype && program->shape == node.shape) {
        auto owned = std::make_shared<const FusedProgram>(std::move(*program));
        steps.add_region(id, *owned, owned, is_output(id));
      } else {
        steps.entries_.push_back({id, Kind::Operation});
      }
      continue;
    }
    Result<DynamicTensor> value = evaluate_operation(nodes, id, Values(steps.values_.data(), id), fixed,
                                                     steps.caches_);
    if (!value) return std::nullopt;
    convert_for_store(*value, node);
    steps.values_[id] = std::move(*value);
    fixed_value[id] = true;
  }
  for (const NodeId id : plan.output_node_ids) {
    if (id >= nodes.size()) return std::nullopt;
    const bool kept = fixed_value[id] || std::ranges::any_of(steps.entries_, [&](const Entry& entry) {
                        return entry.id == id && entry.kind == Kind::Index;
                      });
    // A region's value listed as an output is handed out; the region takes a spare or a
    // new storage at the next run.
    steps.per_run_outputs_.push_back(!kept);
  }
  return steps;
}

bool FusedPlanSteps::run_region(const Entry& entry) {
  Region& region = regions_[entry.position];
  const std::vector<fusion::InputSlot>& slots = region.program->inputs;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const NodeId node = slots[k].node;
    if (node >= entry.id || !values_[node]) return false;
    region.views[k] = fusion::InputView::of(*values_[node]);
  }
  if (!checked_) {
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!region.program->check_input(k, region.views[k])) return false;
    }
  }
  // The value of the previous run, else a spare, else a new storage. `writable` copies a
  // storage someone else still holds (an output the caller kept) before it is written.
  std::optional<DynamicTensor>& value = values_[entry.id];
  if (!value) {
    if (region.spare) {
      value = std::move(region.spare);
      region.spare.reset();
    } else {
      const TensorNode& node = (*plan_->nodes)[entry.id];
      value = DynamicTensor{storage_of(node.dtype, region.program->count), node.shape, node.dtype};
    }
  }
  return region.program->run_into(region.views, region.frame, region.cursors, writable(value->storage));
}

void FusedPlanSteps::recycle(DynamicTensor value) {
  if (value.storage.use_count() != 1) return;
  for (const std::size_t r : output_regions_) {
    Region& region = regions_[r];
    const TensorNode& node = (*plan_->nodes)[region.id];
    if (!region.spare && value.shape == node.shape && value.dtype == node.dtype &&
        value.storage.kind() == storage_kind_of(node.dtype) && value.storage.size() == region.program->count) {
      region.spare = std::move(value);
      return;
    }
  }
}

void FusedPlanSteps::give_back(std::vector<DynamicTensor>& outputs) {
  for (DynamicTensor& value : outputs) recycle(std::move(value));
  outputs.clear();
}

void FusedPlanSteps::trim() {
  for (Region& region : regions_) {
    values_[region.id].reset();
    region.spare.reset();
  }
}

void FusedPlanSteps::release(std::span<DynamicTensor> varying, bool hand_back) {
  for (const Entry& entry : entries_) {
    std::optional<DynamicTensor>& value = values_[entry.id];
    switch (entry.kind) {
      case Kind::Varying:
        if (value) {
          if (hand_back) {
            varying[entry.position] = std::move(*value);
          } else {
            recycle(std::move(*value));
          }
        }
        value.reset();
        break;
      case Kind::Operation: value.reset(); break;
      case Kind::Region:  // kept for the next run (an output's was moved out)
      case Kind::Index: break;
    }
  }
}

bool FusedPlanSteps::run(std::span<DynamicTensor> varying, std::size_t index, std::vector<DynamicTensor>& outputs) {
  const NodeList& nodes = *plan_->nodes;
  const auto give_up = [&] {
    release(varying, true);
    return false;
  };
  for (const Entry& entry : entries_) {
    const TensorNode& node = nodes[entry.id];
    switch (entry.kind) {
      case Kind::Varying:
        if (entry.position >= varying.size() || !binds_as_is(varying[entry.position], node)) return give_up();
        values_[entry.id] = std::move(varying[entry.position]);
        break;
      case Kind::Index:
        store_scalar(writable(values_[entry.id]->storage), static_cast<double>(index));
        break;
      case Kind::Region:
        if (!run_region(entry)) return give_up();
        break;
      case Kind::Operation: {
        Result<DynamicTensor> value =
            evaluate_operation(nodes, entry.id, Values(values_.data(), entry.id), no_inputs_, caches_);
        if (!value) return give_up();
        convert_for_store(*value, node);
        values_[entry.id] = std::move(*value);
        break;
      }
    }
  }
  checked_ = true;
  const std::vector<NodeId>& ids = plan_->output_node_ids;
  if (std::ranges::any_of(ids, [&](NodeId id) { return !values_[id]; })) return give_up();
  outputs.clear();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::optional<DynamicTensor>& value = values_[ids[k]];
    const bool last = std::find(ids.begin() + static_cast<std::ptrdiff_t>(k) + 1, ids.end(), ids[k]) == ids.end();
    if (per_run_outputs_[k] && last) {
      outputs.push_back(std::move(*value));
      value.reset();
    } else {
      outputs.push_back(*value);
    }
  }
  release(varying, false);
  return true;
}

}  // namespace morvex::eval_detail
