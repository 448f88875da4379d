#include "tensor_ir/eval/fused_scan_body.hpp"

#include <algorithm>
#include <utility>

#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

std::optional<FusedScanBody> FusedScanBody::make(const TensorExecutionPlan& body,
                                                 const std::string& carry_name, const std::string& index_name,
                                                 const DynamicTensor& carry, const TensorInputs& externals) {
  const CpuFusionPlan* fusion = body.cpu_fusion.get();
  const NodeList& nodes = *body.nodes;
  if (fusion == nullptr || body.output_node_ids.size() != 2 ||
      std::ranges::any_of(body.output_node_ids, [&](NodeId id) { return id >= nodes.size(); }) ||
      fusion->role(body.output_node_ids[0]) != FusionRoleKind::Root) {
    return std::nullopt;
  }
  const Result<std::size_t> carry_count = element_count(carry.shape);
  if (!carry_count) return std::nullopt;
  FusedScanBody scan;
  scan.body_ = &body;
  scan.carry_name_ = &carry_name;
  scan.index_name_ = &index_name;
  scan.externals_ = &externals;
  scan.carry_root_ = body.output_node_ids[0];
  scan.carry_dtype_ = carry.dtype;
  scan.carry_count_ = *carry_count;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    const FusionRoleKind role = fusion->role(id);
    if (role == FusionRoleKind::Member) continue;
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      if (input->name == index_name) {
        if (!node.shape.empty()) return std::nullopt;
        scan.index_ = storage_of(node.dtype, 1);
      }
      continue;
    }
    Entry entry{id};
    if (role == FusionRoleKind::Root) {
      entry.program = &fusion->regions[fusion->roles[id].region].program;
    } else if (const auto* sum = std::get_if<ops::Sum>(&node.op)) {
      if (node.dtype != TensorDType::F64 || !node.shape.empty() ||
          nodes[sum->input].dtype != TensorDType::F64) {
        return std::nullopt;
      }
      const std::optional<Source> operand = scan.source_of(sum->input);
      if (!operand) return std::nullopt;
      entry.sources.push_back(*operand);
    } else if (std::optional<FusedProgram> single = single_node_program(nodes, id)) {
      entry.owned = std::make_shared<const FusedProgram>(std::move(*single));
      entry.program = entry.owned.get();
    } else {
      return std::nullopt;
    }
    if (const FusedProgram* program = entry.program) {
      if (program->dtype != node.dtype || program->shape != node.shape) return std::nullopt;
      for (const fusion::InputSlot& slot : program->inputs) {
        const std::optional<Source> source = slot.node < id ? scan.source_of(slot.node) : std::nullopt;
        if (!source) return std::nullopt;
        if (source->kind == Source::Kind::Carry || source->kind == Source::Kind::NextCarry) {
          entry.per_step.push_back(entry.sources.size());
        }
        entry.sources.push_back(*source);
        entry.views.push_back(fusion::InputView{nodes[slot.node].shape, nullptr});
      }
      entry.frame = program->new_frame();
      if (std::ranges::any_of(program->inputs, [](const fusion::InputSlot& slot) {
            return slot.access.kind == fusion::Access::Kind::Broadcast;
          })) {
        entry.cursors.assign(program->inputs.size(), 0);
      }
    }
    if (id == scan.carry_root_) {
      // The next carry: of the carry's dtype and count, so that it enters the next step.
      if (node.dtype != carry.dtype || entry.program->count != scan.carry_count_) return std::nullopt;
    } else {
      entry.value = Buffer(storage_of(node.dtype, entry.program != nullptr ? entry.program->count : 1));
    }
    scan.entries_.push_back(std::move(entry));
  }
  const std::optional<Source> output = scan.source_of(body.output_node_ids[1]);
  if (!output) return std::nullopt;
  scan.output_ = *output;
  scan.output_f64_ =
      (output->kind == Source::Kind::Entry && nodes[body.output_node_ids[1]].dtype == TensorDType::F64) ||
      (output->kind == Source::Kind::NextCarry && carry.dtype == TensorDType::F64);
  if (!scan.inputs_pass(carry, storage_of(carry.dtype, scan.carry_count_))) return std::nullopt;
  return scan;
}

std::optional<FusedScanBody::Source> FusedScanBody::source_of(NodeId id) const {
  const TensorNode& node = (*body_->nodes)[id];
  if (const auto* input = std::get_if<ops::Input>(&node.op)) {
    if (input->name == *carry_name_) return Source{Source::Kind::Carry};
    if (input->name == *index_name_) return Source{Source::Kind::Index};
    const auto value = externals_->find(input->name);
    if (value == externals_->end()) return std::nullopt;
    return Source{Source::Kind::Fixed, &value->second.storage};
  }
  if (id == carry_root_) return Source{Source::Kind::NextCarry};
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    if (entries_[k].id == id) return Source{Source::Kind::Entry, nullptr, k};
  }
  return std::nullopt;
}

bool FusedScanBody::inputs_pass(const DynamicTensor& carry, const HostTensorStorage& next) const {
  return std::ranges::all_of(entries_, [&](const Entry& entry) {
    if (entry.program == nullptr) {
      return read_from(entry.sources.front(), &carry.storage, &next)->kind() == StorageKind::F64;
    }
    for (std::size_t k = 0; k < entry.sources.size(); ++k) {
      const fusion::InputView view{entry.views[k].shape, read_from(entry.sources[k], &carry.storage, &next)};
      if (!entry.program->check_input(k, view)) return false;
    }
    return true;
  });
}

void FusedScanBody::bind_fixed_views(const DynamicTensor& carry) {
  for (Entry& entry : entries_) {
    if (entry.program == nullptr) continue;
    for (std::size_t k = 0; k < entry.sources.size(); ++k) {
      entry.views[k].storage = read_from(entry.sources[k], &carry.storage, nullptr);
    }
  }
  bound_ = true;
}

bool FusedScanBody::compute(const HostTensorStorage& carry, Buffer& next, std::size_t index) {
  if (index_) store_scalar(writable(*index_), static_cast<double>(index));
  for (Entry& entry : entries_) {
    if (entry.program == nullptr) {
      // The storages this scan writes are of their nodes' dtype, float64 here.
      const Source& source = entry.sources.front();
      std::span<const double> operand;
      if (source.kind == Source::Kind::NextCarry) {
        operand = std::get<std::span<double>>(next.elements);
      } else if (source.kind == Source::Kind::Entry) {
        operand = std::get<std::span<double>>(entries_[source.entry].value.elements);
      } else {
        const HostTensorStorage& value = *read_from(source, &carry, &*next.storage);
        if (value.kind() != StorageKind::F64) return false;
        operand = *value.f64();
      }
      std::get<std::span<double>>(entry.value.elements)[0] = sum_in_order(operand);
      continue;
    }
    for (const std::size_t k : entry.per_step) {
      entry.views[k].storage = read_from(entry.sources[k], &carry, &*next.storage);
    }
    const FusedProgram::OutputSpan out = entry.value.storage ? entry.value.elements : next.elements;
    if (!entry.program->run_into(entry.views, entry.frame, entry.cursors, out, entry.bound)) return false;
  }
  return true;
}

}  // namespace morvex::eval_detail
