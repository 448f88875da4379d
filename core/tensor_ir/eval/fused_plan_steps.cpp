/*
 * Turns a tensor execution plan into a reusable list of steps for running the plan many times,
 * where some inputs stay fixed and others vary from run to run. `make` walks the nodes in order
 * and sorts each one into an entry kind. Operations that read only fixed values are evaluated
 * once, at that point. Every other node becomes a per-run step: a fused region, a copy, a sum, a
 * reshape, a matmul, a transpose or a generic operation. `values_` holds one optional value per
 * node id and is shared by all steps. `compute` runs the entries in node order and `release` then
 * lets go of the per-run values. `run` hands outputs out. `run_keeping_outputs` keeps them, which
 * lets `run_warm` later take the `run_flat` path that only reruns regions. `run_joined` runs a
 * block of region-only steps at once through `JoinedSteps`.
 */
#include "tensor_ir/eval/fused_plan_steps.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/fusion/joined_steps.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/host_storage/in_order_sum.hpp"
#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

namespace {

// Whether `value` is what binding it to input node `node` gives without a conversion.
// The same, for a node of `count` elements.
bool binds_as_is(const DynamicTensor& value, const TensorNode& node, std::size_t count) {
  // Takes the element count from the caller, usually an entry's count stored by `make`, so that a
  // run does not compute it from the shape again. The storage size is tested first.
  return value.storage.size() == count && value.dtype == node.dtype &&
         value.storage.kind() == storage_kind_of(node.dtype) && same_shape(value.shape, node.shape);
}

// Used when a fixed input is bound at make time, where no count has been stored yet.
bool binds_as_is(const DynamicTensor& value, const TensorNode& node) {
  if (!same_shape(value.shape, node.shape) || value.dtype != node.dtype ||
      value.storage.kind() != storage_kind_of(node.dtype)) {
    return false;
  }
  // A shape whose element count cannot be computed never binds.
  const Result<std::size_t> count = element_count(value.shape);
  return count && value.storage.size() == *count;
}

// Whether `shape` is that of a `rows` x `columns` matrix, compared in place: a step must not
// build a shape to compare with.
bool is_matrix(const Shape& shape, std::size_t rows, std::size_t columns) {
  // For example, shape {3, 4} is a 3 x 4 matrix, while {4, 3} and {3, 4, 1} are not.
  return shape.size() == 2 && shape[0] == rows && shape[1] == columns;
}

// `writable` into `elements`, the float64 case constructed in place (a copy of a variant
// just returned through memory stalls the next read of it).
void set_writable(FusedProgram::OutputSpan& elements, HostTensorStorage& storage) {
  // After this, `elements` refers to the elements of `storage`. A call that puts a different
  // storage behind a region's value, such as a swap or a new allocation, has to call this again so
  // that the region writes there.
  if (storage.kind() == StorageKind::F64) {
    elements.emplace<std::span<double>>(storage.f64_mut());
  } else {
    elements = writable(storage);
  }
}

// The varying value at `position` of a run's list of values or of pointers to them.
DynamicTensor& at(std::span<DynamicTensor> varying, std::size_t position) { return varying[position]; }
DynamicTensor& at(std::span<DynamicTensor* const> varying, std::size_t position) { return *varying[position]; }

}  // namespace

// Gives a fused program for the one node `id`, or nullopt when its op is not fusable or the
// builder falls back. In either nullopt case the caller picks another entry kind.
std::optional<FusedProgram> single_node_program(const NodeList& nodes, NodeId id) {
  if (!op_is_fusable(nodes[id].op)) return std::nullopt;
  fusion::ProgramBuilder builder(nodes, id);
  builder.translate(id);
  if (builder.fallback()) return std::nullopt;
  return std::move(builder).finish();
}

// `program` must outlive the region. `owned` keeps a single-node program alive, and it is null for
// a program that the plan's fusion regions own.
void FusedPlanSteps::add_region(NodeId id, const FusedProgram& program, std::shared_ptr<const FusedProgram> owned) {
  // The entry's position is taken before the push, so it is the index that the new region gets in
  // `regions_`.
  entries_.push_back({id, Kind::Region, regions_.size()});
  Region region{id, &program, std::move(owned), std::vector<fusion::InputView>(program.inputs.size()), {},
                program.new_frame(), {}};
  const bool broadcasts = std::ranges::any_of(program.inputs, [](const fusion::InputSlot& slot) {
    return slot.access.kind == fusion::Access::Kind::Broadcast;
  });
  // Broadcast cursors are given only to programs that have a broadcast input; the others keep an
  // empty list.
  if (broadcasts) region.cursors.assign(program.inputs.size(), 0);
  regions_.push_back(std::move(region));
}

// The index name is tested first, so it wins over a varying or fixed input with the same name. A
// false return makes `make` fail as a whole.
bool FusedPlanSteps::add_input(NodeId id, const ops::Input& input, const TensorInputs& fixed,
                               std::string_view index_name, std::span<const std::string> varying,
                               std::vector<bool>& fixed_value) {
  const TensorNode& node = (*plan_->nodes)[id];
  if (input.name == index_name) {
    // The loop index is stored as a single scalar, so an index input with any other shape cannot
    // be bound.
    if (!node.shape.empty()) return false;
    entries_.push_back({id, Kind::Index});
    // One element with an empty shape; `compute` and `run_flat` overwrite it with the index at
    // each run.
    values_[id] = DynamicTensor{storage_of(node.dtype, 1), {}, node.dtype};
    return true;
  }
  if (const auto named = std::ranges::find(varying, input.name); named != varying.end()) {
    const auto position = static_cast<std::size_t>(named - varying.begin());
    // A run moves each varying value into its one node.
    if (std::ranges::any_of(entries_, [&](const Entry& entry) {
          return entry.kind == Kind::Varying && entry.position == position;
        })) {
      return false;
    }
    // The position is the name's index in `varying`. A count that cannot be computed is stored as
    // 0, so any non-empty value for this node fails its check at run time.
    entries_.push_back({id, Kind::Varying, position, element_count(node.shape).value_or(0)});
    return true;
  }
  const auto value = fixed.find(input.name);
  // A fixed value is bound only when it needs no conversion. It is stored once and listed in
  // `fixed_inputs_` so that `made_for` can compare it later.
  if (value == fixed.end() || !binds_as_is(value->second, node)) return false;
  values_[id] = value->second;
  fixed_value[id] = true;
  fixed_inputs_.push_back(id);
  return true;
}

// Tries the specialised kinds in a fixed order and falls back to a generic `Operation`, which is
// evaluated through `evaluate_operation` at each run. Each specialised kind requires its operands
// to come before `id`, so their values exist when the step runs in node order.
void FusedPlanSteps::add_per_run_operation(NodeId id) {
  const NodeList& nodes = *plan_->nodes;
  if (std::optional<Copy> copy = copy_of(nodes, id)) {
    entries_.push_back({id, Kind::Copy, copies_.size()});
    copies_.push_back(std::move(*copy));
    return;
  }
  // Only a float64 sum down to a scalar, of a float64 operand, gets its own step.
  if (const auto* sum = std::get_if<ops::Sum>(&nodes[id].op);
      sum != nullptr && nodes[id].dtype == TensorDType::F64 && nodes[id].shape.empty() && sum->input < id &&
      nodes[sum->input].dtype == TensorDType::F64) {
    entries_.push_back({id, Kind::Sum});
    return;
  }
  if (const auto* reshape = std::get_if<ops::Reshape>(&nodes[id].op); reshape != nullptr && reshape->input < id) {
    // The count is the element count of the reshaped node, checked against the input's storage
    // size at each run.
    entries_.push_back({id, Kind::Reshape, 0, element_count(nodes[id].shape).value_or(0)});
    return;
  }
  if (const auto* product = std::get_if<ops::Matmul>(&nodes[id].op);
      product != nullptr && float64_matrices(id, {product->lhs, product->rhs})) {
    entries_.push_back({id, Kind::Matmul});
    return;
  }
  // Only a plain swap of the two axes of a float64 matrix is handled here; other permutations fall
  // through.
  if (const auto* transpose = std::get_if<ops::Transpose>(&nodes[id].op);
      transpose != nullptr && transpose->axes == std::vector<std::size_t>{1, 0} &&
      float64_matrices(id, {transpose->input})) {
    entries_.push_back({id, Kind::Transpose});
    return;
  }
  std::optional<FusedProgram> program = single_node_program(nodes, id);
  // A single-node program whose dtype or shape differs from the node's is not used, because the
  // value it writes would not bind as the node.
  if (program && program->dtype == nodes[id].dtype && program->shape == nodes[id].shape) {
    auto owned = std::make_shared<const FusedProgram>(std::move(*program));
    add_region(id, *owned, owned);
  } else {
    entries_.push_back({id, Kind::Operation});
  }
}

// Classifies node `id` and updates `fixed_value` for it, which later nodes read. Returns false
// when the plan cannot be turned into steps, and `make` then gives up.
bool FusedPlanSteps::add_node(NodeId id, const TensorInputs& fixed, std::string_view index_name,
                              std::span<const std::string> varying, std::vector<bool>& fixed_value) {
  const TensorNode& node = (*plan_->nodes)[id];
  const CpuFusionPlan* fusion = plan_->cpu_fusion.get();
  // Without a fusion plan, every node is treated as a plain node.
  const FusionRoleKind role = fusion != nullptr ? fusion->role(id) : FusionRoleKind::Node;
  // A member's value is computed inside its root's program, so it gets no entry and no value here.
  if (role == FusionRoleKind::Member) return true;
  if (role == FusionRoleKind::Root) {
    const FusedRegion& region = fusion->regions[fusion->roles[id].region];
    if (region.program.dtype != node.dtype || region.program.shape != node.shape) return false;
    add_region(id, region.program, nullptr);
    return true;
  }
  if (const auto* input = std::get_if<ops::Input>(&node.op)) {
    return add_input(id, *input, fixed, index_name, varying, fixed_value);
  }
  // Nested region nodes are not supported by this step list.
  if (std::holds_alternative<ops::Region>(node.op)) return false;
  bool reads_fixed_values_only = true;
  // An operand at or after `id` counts as not fixed. For example, with x fixed, y = x * 2 is
  // evaluated here once and marked fixed, while z = y + v with v varying becomes a per-run step.
  for_each_operand(node.op, [&](NodeId operand) {
    reads_fixed_values_only = reads_fixed_values_only && operand < id && fixed_value[operand];
  });
  if (!reads_fixed_values_only) {
    add_per_run_operation(id);
    return true;
  }
  // Evaluated now, once, against the values stored so far; the result is converted to the node's
  // stored form just as a per-run operation would be.
  Result<DynamicTensor> value =
      evaluate_operation(*plan_->nodes, id, Values(values_.data(), id), fixed, caches_);
  if (!value) return false;
  convert_for_store(*value, node);
  values_[id] = std::move(*value);
  fixed_value[id] = true;
  return true;
}

// Decides, for each output position, whether `run` moves the value out or copies it, and which
// outputs can take a recycled storage. Returns false only for an output id outside the node list.
bool FusedPlanSteps::mark_outputs(const std::vector<bool>& fixed_value) {
  const std::vector<NodeId>& outputs = plan_->output_node_ids;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const NodeId id = outputs[k];
    if (id >= plan_->nodes->size()) return false;
    // Fixed values and the index must stay bound for later runs, so they are always copied out and
    // never moved.
    const bool kept = fixed_value[id] || std::ranges::any_of(entries_, [&](const Entry& entry) {
                        return entry.id == id && entry.kind == Kind::Index;
                      });
    // A region's value listed as an output is handed out; the region takes a spare or a
    // new storage at the next run.
    const bool last = std::find(outputs.begin() + static_cast<std::ptrdiff_t>(k) + 1, outputs.end(), id) ==
                      outputs.end();
    // For a repeated output id, only the last position moves the value. For example, with outputs
    // {5, 7, 5}, position 0 gets a copy and position 2 gets the value itself.
    moved_outputs_.push_back(!kept && last);
    // A value made into a storage of its own takes a spare at the next run.
    const bool own_storage = std::ranges::any_of(entries_, [&](const Entry& entry) {
      return entry.id == id && entry.kind != Kind::Varying && entry.kind != Kind::Index &&
             entry.kind != Kind::Operation && entry.kind != Kind::Reshape;
    });
    // Only outputs that a region, copy, sum, matmul or transpose writes are listed, because those
    // steps take a spare through `value_to_write`.
    if (!kept && last && own_storage) {
      spare_outputs_.push_back(id);
      spare_counts_.push_back(element_count((*plan_->nodes)[id].shape).value_or(0));
    }
  }
  return true;
}

// Binds each region slot that reads a fixed value once, here. Every other slot is listed in
// `per_run_slots` and rebound at each run. A slot reading a node at or after its region breaks
// node order and fails the bind.
bool FusedPlanSteps::bind_fixed_views(const std::vector<bool>& fixed_value) {
  for (Region& region : regions_) {
    const std::vector<fusion::InputSlot>& slots = region.program->inputs;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const NodeId node = slots[k].node;
      if (node >= region.id) return false;
      if (fixed_value[node]) {
        // The view refers to the value held in `values_`, which is sized once in `make` and never
        // resized afterwards.
        region.views[k] = fusion::InputView::of(*values_[node]);
      } else {
        // At most `slots.size() - k` slots remain to be listed, so the reserve covers them all.
        if (region.per_run_slots.empty()) region.per_run_slots.reserve(slots.size() - k);
        region.per_run_slots.push_back(k);
      }
    }
  }
  return true;
}

// Returns nullopt when any node, output or region input cannot be turned into a step. `varying`
// gives the names of the values that change per run, in the order that runs pass them.
std::optional<FusedPlanSteps> FusedPlanSteps::make(const TensorExecutionPlan& plan, const TensorInputs& fixed,
                                                   std::string_view index_name,
                                                   std::span<const std::string> varying, std::size_t lent) {
  const NodeList& nodes = *plan.nodes;
  FusedPlanSteps steps;
  steps.plan_ = &plan;
  // The last `lent` varying positions are always handed back to the caller's list on release
  // instead of being recycled. For example, with three varying values and lent 1, `lent_from_` is
  // 2; with lent 5 it is clamped to 0, so every position is handed back.
  steps.lent_from_ = varying.size() - std::min(lent, varying.size());
  steps.values_.resize(nodes.size());
  // Room for every entry and region at once: a step program is made once per loop run, and
  // the lists growing step by step would cost that run an allocation per doubling.
  const CpuFusionPlan* fusion = plan.cpu_fusion.get();
  // This counts an upper bound for regions: every root and every non-input node, although fixed
  // operations and the specialised kinds never become regions.
  std::size_t entries = 0, regions = 0;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const FusionRoleKind role = fusion != nullptr ? fusion->role(id) : FusionRoleKind::Node;
    if (role == FusionRoleKind::Member) continue;
    ++entries;
    if (role == FusionRoleKind::Root || !std::holds_alternative<ops::Input>(nodes[id].op)) ++regions;
  }
  steps.entries_.reserve(entries);
  steps.regions_.reserve(regions);
  steps.moved_outputs_.reserve(plan.output_node_ids.size());
  steps.spare_outputs_.reserve(plan.output_node_ids.size());
  steps.spare_counts_.reserve(plan.output_node_ids.size());
  // Whether a node's value is the same at every run (computed here, once).
  std::vector<bool> fixed_value(nodes.size(), false);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!steps.add_node(id, fixed, index_name, varying, fixed_value)) return std::nullopt;
  }
  if (!steps.mark_outputs(fixed_value)) return std::nullopt;
  // The varying values are let go last: a reshape or an operation's value may share a
  // varying value's storage, and a storage nobody else holds any more can serve a later run.
  steps.released_entries_.reserve(steps.entries_.size());
  // This runs two passes: the operation and reshape entries are released first, then the varying
  // entries.
  for (const bool varying_entries : {false, true}) {
    for (std::size_t e = 0; e < steps.entries_.size(); ++e) {
      const Kind kind = steps.entries_[e].kind;
      if ((kind == Kind::Varying) == varying_entries &&
          (kind == Kind::Varying || kind == Kind::Operation || kind == Kind::Reshape)) {
        steps.released_entries_.push_back(e);
      }
    }
  }
  if (!steps.bind_fixed_views(fixed_value)) return std::nullopt;
  // `flat_` holds when every step is a varying value, the index or a region. A warm run can then
  // skip `compute` and only rerun the regions.
  steps.flat_ = std::ranges::all_of(steps.entries_, [](const Entry& entry) {
    return entry.kind == Kind::Varying || entry.kind == Kind::Index || entry.kind == Kind::Region;
  });
  // The flat lists are built even when `flat_` is false; `bind_joined` and `run_flat` read them
  // only once the steps are flat.
  for (const Entry& entry : steps.entries_) {
    if (entry.kind == Kind::Varying) steps.flat_varying_.push_back({entry.id, entry.position, entry.count});
    if (entry.kind == Kind::Index) steps.flat_indexes_.push_back(entry.id);
    if (entry.kind == Kind::Region) steps.flat_regions_.push_back({entry.id, entry.position});
  }
  // For a flat program, records which region slots read a varying value directly, together with
  // that value's position. `run_flat` can then point those views at the caller's values without
  // walking the entries. Slots that read another region keep the view set in `run_region`, since a
  // kept region's value stays in place.
  for (std::size_t r = 0; steps.flat_ && r < steps.regions_.size(); ++r) {
    const Region& region = steps.regions_[r];
    for (const std::size_t k : region.per_run_slots) {
      const NodeId node = region.program->inputs[k].node;
      const auto entry = std::ranges::find(steps.entries_, node, &Entry::id);
      if (entry != steps.entries_.end() && entry->kind == Kind::Varying) {
        steps.varying_slots_.push_back({r, k, entry->position});
      }
    }
  }
  return steps;
}

// Tells whether these steps can be reused for `plan` with `fixed`. That is the case only for the
// same plan object, where each bound fixed input is found again by name with the same storage
// identity, dtype and shape.
bool FusedPlanSteps::made_for(const TensorExecutionPlan& plan, const TensorInputs& fixed) const {
  if (plan_ != &plan) return false;
  return std::ranges::all_of(fixed_inputs_, [&](NodeId id) {
    const DynamicTensor& bound = *values_[id];
    const auto value = fixed.find(std::get<ops::Input>((*plan_->nodes)[id].op).name);
    return value != fixed.end() && value->second.storage.identity() == bound.storage.identity() &&
           value->second.dtype == bound.dtype && same_shape(value->second.shape, bound.shape);
  });
}

bool FusedPlanSteps::fixed_values_held_elsewhere() const {
  // A fixed value whose storage has a use count above one is also held by something other than
  // these steps. With no fixed inputs at all, this returns true.
  return std::ranges::all_of(fixed_inputs_, [&](NodeId id) { return values_[id]->storage.use_count() > 1; });
}

// Describes a float64 slice, concat or pad as a copy plan. For each outer index, the parts are
// written one after another: part `p` copies `run` elements starting at `o * stride + offset` of
// its operand. Example: concat of shapes [2, 3, 2] and [2, 1, 2] on axis 1 into [2, 4, 2] gives
// outer 2 and inner 2. The strides and runs are 6 and 2, and (6 + 2) * 2 = 16 is the count.
std::optional<FusedPlanSteps::Copy> FusedPlanSteps::copy_of(const NodeList& nodes, NodeId id) {
  const TensorNode& node = nodes[id];
  if (node.dtype != TensorDType::F64) return std::nullopt;
  const auto count_of = [](const Shape& shape, std::size_t from, std::size_t to) -> std::optional<std::size_t> {
    const Result<std::size_t> count = element_count(std::span(shape).subspan(from, to - from));
    return count ? std::optional(*count) : std::nullopt;
  };
  // The operands and the axis, each operand a float64 node below `id` of the node's rank.
  std::vector<NodeId> operands;
  std::size_t axis = 0;
  if (const auto* pad = std::get_if<ops::PadSlice>(&node.op)) {
    return padded_copy_of(nodes, id, *pad);
  }
  if (const auto* slice = std::get_if<ops::Slice>(&node.op)) {
    operands = {slice->input};
    axis = slice->axis;
  } else if (const auto* concat = std::get_if<ops::Concat>(&node.op)) {
    operands = concat->inputs;
    axis = concat->axis;
  } else {
    return std::nullopt;
  }
  const std::size_t rank = node.shape.size();
  // An axis beyond the rank, or a concat with no operands, cannot be copied this way.
  if (axis >= rank || operands.empty()) return std::nullopt;
  const std::optional<std::size_t> outer = count_of(node.shape, 0, axis);
  const std::optional<std::size_t> inner = count_of(node.shape, axis + 1, rank);
  const std::optional<std::size_t> count = count_of(node.shape, 0, rank);
  if (!outer || !inner || !count) return std::nullopt;
  Copy copy;
  copy.outer = *outer;
  copy.count = *count;
  std::size_t total = 0;
  for (const NodeId operand : operands) {
    if (operand >= id) return std::nullopt;
    const TensorNode& from = nodes[operand];
    if (from.dtype != TensorDType::F64 || from.shape.size() != rank) return std::nullopt;
    for (std::size_t a = 0; a < rank; ++a) {
      if (a != axis && from.shape[a] != node.shape[a]) return std::nullopt;
    }
    const std::optional<std::size_t> size = count_of(from.shape, 0, rank);
    if (!size) return std::nullopt;
    // The stride is the number of elements the operand holds per outer index, so that consecutive
    // outer indexes step over a whole slab.
    const std::size_t stride = from.shape[axis] * *inner;
    copy.parts.push_back({operand, *size, stride, 0, stride});
  }
  if (const auto* slice = std::get_if<ops::Slice>(&node.op)) {
    const std::size_t extent = nodes[slice->input].shape[axis];
    // Compared as `length > extent - start` after `start <= extent` has been checked, so no sum
    // can overflow. Example: input [2, 5, 2] sliced on axis 1 from 1 for 3 gives offset 2 and run
    // 6 out of stride 10.
    if (slice->start > extent || slice->length > extent - slice->start || slice->length != node.shape[axis]) {
      return std::nullopt;
    }
    copy.parts.front().offset = slice->start * *inner;
    copy.parts.front().run = slice->length * *inner;
  }
  for (const Copy::Part& part : copy.parts) total += part.run;
  // The parts must fill the output exactly. For example, concat operands whose extents along the
  // axis do not add up to the node's extent are refused here.
  if (total * copy.outer != copy.count) return std::nullopt;
  return copy;
}

// Example: a [2, 3, 2] input padded on axis 1 from 1 into [2, 6, 2] gives inner 2. For each of the
// 2 outer indexes, that is 2 zeros, 6 copied elements, then (6 - 1 - 3) * 2 = 4 zeros, which
// totals 24, the count.
std::optional<FusedPlanSteps::Copy> FusedPlanSteps::padded_copy_of(const NodeList& nodes, NodeId id,
                                                                   const ops::PadSlice& pad) {
  const TensorNode& node = nodes[id];
  const Shape& target = node.shape;
  if (pad.input >= id || pad.axis >= target.size()) return std::nullopt;
  const TensorNode& from = nodes[pad.input];
  if (from.dtype != TensorDType::F64 || from.shape.size() != target.size()) return std::nullopt;
  for (std::size_t a = 0; a < target.size(); ++a) {
    if (a != pad.axis && from.shape[a] != target[a]) return std::nullopt;
  }
  const std::size_t extent = from.shape[pad.axis];
  // The target extent must hold the start plus the whole input, tested without adding anything so
  // that no overflow can occur.
  if (pad.start > target[pad.axis] || extent > target[pad.axis] - pad.start) return std::nullopt;
  const Result<std::size_t> outer = element_count(std::span(target).first(pad.axis));
  const Result<std::size_t> inner = element_count(std::span(target).subspan(pad.axis + 1));
  const Result<std::size_t> count = element_count(target);
  const Result<std::size_t> size = element_count(from.shape);
  if (!outer || !inner || !count || !size) return std::nullopt;
  // Per outer index: the zeros before the operand's rows, the rows, the zeros after them.
  const std::size_t before = pad.start * *inner, rows = extent * *inner;
  const std::size_t after = (target[pad.axis] - pad.start - extent) * *inner;
  Copy copy;
  copy.outer = *outer;
  copy.count = *count;
  // Zero parts are added only when they are non-empty. Their size and stride stay 0, since no
  // operand is read for them.
  if (before != 0) copy.parts.push_back({pad.input, 0, 0, 0, before, true});
  copy.parts.push_back({pad.input, *size, rows, 0, rows});
  if (after != 0) copy.parts.push_back({pad.input, 0, 0, 0, after, true});
  return copy;
}

// Fails, leaving the output untouched, when an operand is missing, not float64 storage, or sized
// differently from what `make` saw.
bool FusedPlanSteps::run_copy(const Entry& entry) {
  const Copy& copy = copies_[entry.position];
  for (const Copy::Part& part : copy.parts) {
    if (part.zeros) continue;
    const std::optional<DynamicTensor>& value = values_[part.operand];
    if (!value || value->storage.kind() != StorageKind::F64 || value->storage.size() != part.size) return false;
  }
  // A storage someone else still holds is copied before it is written.
  std::vector<double>& out = value_to_write(entry.id, copy.count).storage.f64_mut();
  // `at` walks the output contiguously; the parts themselves jump through their operands by
  // stride.
  std::size_t at = 0;
  for (std::size_t o = 0; o < copy.outer; ++o) {
    for (const Copy::Part& part : copy.parts) {
      if (part.zeros) {
        std::fill_n(out.data() + at, part.run, 0.0);
      } else {
        const double* from = values_[part.operand]->storage.f64()->data();
        std::copy_n(from + o * part.stride + part.offset, part.run, out.data() + at);
      }
      at += part.run;
    }
  }
  return true;
}

// Returns the value already held for `id` when there is one, which is the storage kept from the
// last run. Otherwise it takes the most recently recycled spare with the same dtype and shape, and
// failing that it allocates `count` elements.
DynamicTensor& FusedPlanSteps::value_to_write(NodeId id, std::size_t count) {
  std::optional<DynamicTensor>& value = values_[id];
  if (value) return *value;
  const TensorNode& node = (*plan_->nodes)[id];
  for (auto spare = spares_.rbegin(); spare != spares_.rend(); ++spare) {
    if (spare->dtype == node.dtype && same_shape(spare->shape, node.shape)) {
      value = std::move(*spare);
      // `std::next(spare).base()` is the forward iterator to the same element as `spare`.
      spares_.erase(std::next(spare).base());
      return *value;
    }
  }
  value = DynamicTensor{storage_of(node.dtype, count), node.shape, node.dtype};
  return *value;
}

// The sum is added up in element order by `sum_in_order` and written as the scalar output.
bool FusedPlanSteps::run_sum(const Entry& entry) {
  const auto& sum = std::get<ops::Sum>((*plan_->nodes)[entry.id].op);
  const std::optional<DynamicTensor>& operand = values_[sum.input];
  if (!operand || operand->storage.kind() != StorageKind::F64) return false;
  const double total = sum_in_order(std::span<const double>(*operand->storage.f64()));
  // The node is float64, so its storage holds doubles, and the one element is the whole result.
  std::get<std::span<double>>(writable(value_to_write(entry.id, 1).storage))[0] = total;
  return true;
}

// Tells whether node `id` and each operand are float64 rank-2 nodes, with each operand coming
// before `id`.
bool FusedPlanSteps::float64_matrices(NodeId id, std::initializer_list<NodeId> operands) const {
  const NodeList& nodes = *plan_->nodes;
  const auto matrix = [&](NodeId node) {
    return node <= id && nodes[node].dtype == TensorDType::F64 && nodes[node].shape.size() == 2;
  };
  return matrix(id) && std::ranges::all_of(operands, [&](NodeId operand) { return operand < id && matrix(operand); });
}

// Multiplies two float64 matrices at run time, checking the actual shapes and sizes again.
// Example: a 2 x 3 lhs times a 3 x 4 rhs gives dims m = 2, k = 3, n = 4, and an 8-element output
// whose node shape must be {2, 4}.
bool FusedPlanSteps::run_matmul(const Entry& entry) {
  const NodeList& nodes = *plan_->nodes;
  const auto& product = std::get<ops::Matmul>(nodes[entry.id].op);
  const std::optional<DynamicTensor>& lhs = values_[product.lhs];
  const std::optional<DynamicTensor>& rhs = values_[product.rhs];
  if (!lhs || !rhs || lhs->storage.kind() != StorageKind::F64 || rhs->storage.kind() != StorageKind::F64 ||
      lhs->shape.size() != 2 || rhs->shape.size() != 2 || lhs->shape[1] != rhs->shape[0]) {
    return false;
  }
  const MatmulDims dims{lhs->shape[0], lhs->shape[1], rhs->shape[1]};
  if (!is_matrix(nodes[entry.id].shape, dims.m, dims.n) || lhs->storage.size() != dims.m * dims.k ||
      rhs->storage.size() != dims.k * dims.n) {
    return false;
  }
  // `DynamicTensor::matmul` of one pair of matrices: the products added onto zeros.
  const std::span<double> out = std::get<std::span<double>>(writable(value_to_write(entry.id, dims.m * dims.n).storage));
  std::fill(out.begin(), out.end(), 0.0);
  matmul_host_float_block(*lhs->storage.f64(), *rhs->storage.f64(), out, dims);
  return true;
}

// Shares the input's storage instead of copying it, so `release` must cut that sharing after each
// run. The count check compares the input's size with the reshaped node's element count.
bool FusedPlanSteps::run_reshape(const Entry& entry) {
  const TensorNode& node = (*plan_->nodes)[entry.id];
  const std::optional<DynamicTensor>& input = values_[std::get<ops::Reshape>(node.op).input];
  // `DynamicTensor::reshape` shares the storage, and storing relabels it with the node's
  // dtype; a value that needs a conversion goes to the walk.
  if (!input || input->storage.kind() != storage_kind_of(node.dtype) ||
      input->storage.size() != entry.count) {
    return false;
  }
  std::optional<DynamicTensor>& value = values_[entry.id];
  // A value kept from an earlier run already has the node's shape, so only its storage and dtype
  // are set again.
  if (value) {
    value->storage = input->storage;
    value->dtype = node.dtype;
  } else {
    value = DynamicTensor{input->storage, node.shape, node.dtype};
  }
  return true;
}

// Writes the transpose in full. Example with a 2 x 3 input: element (1, 2) at index 5 goes to
// out[2 * 2 + 1] = out[5], and element (0, 1) at index 1 goes to out[1 * 2 + 0] = out[2].
bool FusedPlanSteps::run_transpose(const Entry& entry) {
  const NodeList& nodes = *plan_->nodes;
  const auto& transpose = std::get<ops::Transpose>(nodes[entry.id].op);
  const std::optional<DynamicTensor>& input = values_[transpose.input];
  if (!input || input->storage.kind() != StorageKind::F64 || input->shape.size() != 2) return false;
  const std::size_t rows = input->shape[0], columns = input->shape[1];
  if (!is_matrix(nodes[entry.id].shape, columns, rows) || input->storage.size() != rows * columns) return false;
  const std::span<double> out = std::get<std::span<double>>(writable(value_to_write(entry.id, rows * columns).storage));
  const double* from = input->storage.f64()->data();
  for (std::size_t j = 0; j < columns; ++j) {
    for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = from[i * columns + j];
  }
  return true;
}

// Points the per-run slots at this run's values, checks the inputs when needed, and runs the
// program into the node's value.
bool FusedPlanSteps::run_region(const Entry& entry) {
  Region& region = regions_[entry.position];
  const std::vector<fusion::InputSlot>& slots = region.program->inputs;
  for (const std::size_t k : region.per_run_slots) {
    const std::optional<DynamicTensor>& value = values_[slots[k].node];
    if (!value) return false;
    region.views[k] = fusion::InputView::of(*value);
  }
  // Every slot is checked until one whole `compute` has succeeded. After that, the varying values'
  // own checks in `compute` stand in for these.
  if (!checked_) {
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!region.program->check_input(k, region.views[k])) return false;
    }
  }
  // `writable` copies a storage someone else still holds (an output the caller kept)
  // before it is written.
  DynamicTensor& value = value_to_write(entry.id, region.program->count);
  return region.program->run_into(region.views, region.frame, region.cursors, writable(value.storage),
                                  region.bound);
}

// Keeps `value` as a spare only when its storage is held nowhere else and it binds as one of the
// spare outputs. Any other value is simply dropped.
void FusedPlanSteps::recycle(DynamicTensor&& value) {
  // At most one value per output waits: a caller giving back more than runs hand out
  // would otherwise pile them up.
  if (value.storage.use_count() != 1 || spares_.size() >= spare_outputs_.size()) return;
  for (std::size_t k = 0; k < spare_outputs_.size(); ++k) {
    if (binds_as_is(value, (*plan_->nodes)[spare_outputs_[k]], spare_counts_[k])) {
      spares_.push_back(std::move(value));
      return;
    }
  }
}

// Lets a caller return the outputs of `run` so that their storages can serve later runs; the list
// is left empty.
void FusedPlanSteps::give_back(std::vector<DynamicTensor>& outputs) {
  for (DynamicTensor& value : outputs) recycle(std::move(value));
  outputs.clear();
}

// These are the kinds whose value stays in `values_` from one run to the next: regions, copies,
// sums, matmuls and transposes. Fixed values have no entry at all.
bool FusedPlanSteps::kept_between_runs(Kind kind) {
  return kind != Kind::Varying && kind != Kind::Index && kind != Kind::Operation && kind != Kind::Reshape;
}

// Frees the storages kept between runs, along with the spares. Fixed values stay bound, and the
// next run allocates again through `value_to_write` or `run_flat`.
void FusedPlanSteps::trim() {
  // A run ready for `run_flat` stays so: it makes the regions' values again.
  for (const Entry& entry : entries_) {
    if (kept_between_runs(entry.kind)) values_[entry.id].reset();
  }
  spares_.clear();
}

// Counts the bytes of the kept per-run values and the spares; fixed values and the index are left
// out.
std::size_t FusedPlanSteps::kept_bytes() const {
  const auto bytes = [](const HostTensorStorage& storage) {
    return storage.visit([](auto elements) { return elements.size_bytes(); });
  };
  std::size_t total = 0;
  for (const Entry& entry : entries_) {
    if (const std::optional<DynamicTensor>& value = values_[entry.id]; kept_between_runs(entry.kind) && value) {
      total += bytes(value->storage);
    }
  }
  for (const DynamicTensor& spare : spares_) total += bytes(spare.storage);
  return total;
}

// Runs after each run attempt. Each varying value goes back to the caller's slot when `hand_back`
// or `lend` is set, or when its position is at or after `lent_from_`; otherwise it is offered to
// `recycle`. Example with `lent_from_` 2 and neither flag set: position 0 is recycled and position
// 2 is returned.
template <class Varying>
void FusedPlanSteps::release(Varying varying, bool hand_back, bool lend) {
  for (const std::size_t e : released_entries_) {
    const Entry& entry = entries_[e];
    std::optional<DynamicTensor>& value = values_[entry.id];
    switch (entry.kind) {
      case Kind::Varying:
        if (value) {
          if (hand_back || lend || entry.position >= lent_from_) {
            at(varying, entry.position) = std::move(*value);
          } else {
            recycle(std::move(*value));
          }
        }
        value.reset();
        break;
      // A generic operation's value is made afresh at each run.
      case Kind::Operation: value.reset(); break;
      case Kind::Reshape:
        // The value keeps its shape for the next run and lets go of the storage it shares.
        if (value) value->storage = no_storage_;
        break;
      case Kind::Region:  // kept for the next run (an output's was moved out)
      case Kind::Copy:
      case Kind::Sum:
      case Kind::Matmul:
      case Kind::Transpose:
      case Kind::Index: break;
    }
  }
}

template <class Varying>
bool FusedPlanSteps::compute(Varying varying, std::size_t index) {
  const NodeList& nodes = *plan_->nodes;
  for (const Entry& entry : entries_) {
    const TensorNode& node = nodes[entry.id];
    switch (entry.kind) {
      case Kind::Varying:
        // Each varying value is checked against its node and then moved in, which leaves the
        // caller's slot moved-from until `release` hands it back.
        if (entry.position >= varying.size() || !binds_as_is(at(varying, entry.position), node, entry.count)) {
          return false;
        }
        values_[entry.id] = std::move(at(varying, entry.position));
        break;
      case Kind::Index:
        // The index is written as a double into the one-element storage made in `add_input`.
        store_scalar(writable(values_[entry.id]->storage), static_cast<double>(index));
        break;
      case Kind::Region:
        if (!run_region(entry)) return false;
        break;
      case Kind::Copy:
        if (!run_copy(entry)) return false;
        break;
      case Kind::Sum:
        if (!run_sum(entry)) return false;
        break;
      case Kind::Matmul:
        if (!run_matmul(entry)) return false;
        break;
      case Kind::Transpose:
        if (!run_transpose(entry)) return false;
        break;
      case Kind::Reshape:
        if (!run_reshape(entry)) return false;
        break;
      case Kind::Operation: {
        // The operands are already in `values_`, so no named inputs are passed.
        Result<DynamicTensor> value =
            evaluate_operation(nodes, entry.id, Values(values_.data(), entry.id), no_inputs_, caches_);
        if (!value) return false;
        convert_for_store(*value, node);
        values_[entry.id] = std::move(*value);
        break;
      }
    }
  }
  checked_ = true;
  // Fails when an output has no value, for example an output that is a fusion member and so has no
  // entry.
  return std::ranges::none_of(plan_->output_node_ids, [&](NodeId id) { return !values_[id]; });
}

// The warm path assumes that the last `run_keeping_outputs` left every region's value and
// `elements` in place. Varying values are read through views that point at the caller's tensors
// and are never moved in.
bool FusedPlanSteps::run_flat(std::span<DynamicTensor* const> varying, std::size_t index) {
  const NodeList& nodes = *plan_->nodes;
  // Only the varying values can be other than at the last run: the regions' values are
  // held here (an output the caller shares is copied below before it is written).
  for (const FlatVarying& given : flat_varying_) {
    if (given.position >= varying.size() || !binds_as_is(*varying[given.position], nodes[given.id], given.count)) {
      return false;
    }
  }
  for (const VaryingSlot& slot : varying_slots_) {
    regions_[slot.region].views[slot.slot] = fusion::InputView::of(*varying[slot.position]);
  }
  // The index's value is read by regions only: written before they run, as in node order.
  for (const NodeId id : flat_indexes_) store_scalar(writable(values_[id]->storage), static_cast<double>(index));
  // Regions run in node order, so a region reading an earlier region's value sees this run's
  // result.
  for (const FlatRegion& flat : flat_regions_) {
    Region& region = regions_[flat.position];
    std::optional<DynamicTensor>& value = values_[flat.id];
    if (!value) [[unlikely]] {
      // Let go by `trim`: a new storage, in the same place, where the views reading it look.
      const TensorNode& node = nodes[flat.id];
      value = DynamicTensor{storage_of(node.dtype, region.program->count), node.shape, node.dtype};
      set_writable(region.elements, value->storage);
    }
    // `writable` copies a storage someone else still holds (an output the caller kept, or
    // a varying value sharing it) before it is written; the views reading it point at the
    // value, not at its elements.
    HostTensorStorage& out = value->storage;
    if (out.use_count() != 1) [[unlikely]] set_writable(region.elements, out);
    if (!region.program->run_into(region.views, region.frame, region.cursors, region.elements, region.bound)) {
      return false;
    }
  }
  return true;
}

// Swaps the storage of output `k` with `value`'s storage, with no copy. Both storages must be held
// by their one owner and match in dtype, shape, kind and size.
bool FusedPlanSteps::exchange_output(std::size_t k, DynamicTensor& value) {
  // Only a value made per run into a storage of its own may change hands.
  const std::vector<NodeId>& ids = plan_->output_node_ids;
  if (!keeps_outputs() || k >= ids.size()) return false;
  std::optional<DynamicTensor>& kept = values_[ids[k]];
  if (!kept || value.dtype != kept->dtype || !same_shape(value.shape, kept->shape) ||
      value.storage.kind() != kept->storage.kind() || value.storage.size() != kept->storage.size() ||
      value.storage.use_count() != 1 || kept->storage.use_count() != 1) {
    return false;
  }
  // The views reading the output point at its value, whose storage they find at each run.
  value.storage.swap(kept->storage);
  if (output_regions_.empty()) {
    // Which region writes each output, looked up once: a reverse sweep exchanges an output
    // at every step.
    output_regions_.reserve(ids.size());
    for (const NodeId id : ids) {
      const auto entry = std::ranges::find(entries_, id, &Entry::id);
      // `regions_.size()` marks an output that no region writes, which needs no retargeting.
      output_regions_.push_back(entry != entries_.end() && entry->kind == Kind::Region ? entry->position
                                                                                         : regions_.size());
    }
  }
  if (const std::size_t region = output_regions_[k]; region < regions_.size()) {
    // The region wrote into the old storage, so its `elements` is pointed at the new one.
    set_writable(regions_[region].elements, kept->storage);
  }
  return true;
}

// Works only after a `run_keeping_outputs` that left the steps flat. A failed flat run clears
// `flat_ready_`, so the caller has to go through `run_keeping_outputs` again.
bool FusedPlanSteps::run_warm(std::span<DynamicTensor* const> varying, std::size_t index,
                              std::vector<const DynamicTensor*>& outputs) {
  MORVEX_ASSERT(keeps_outputs(), "a step program whose outputs are not its own storages keeps them");
  if (!flat_ready_) return false;
  if (!run_flat(varying, index)) {
    flat_ready_ = false;
    return false;
  }
  outputs.clear();
  // These are pointers to the values held here; the next run writes over them.
  for (const NodeId id : plan_->output_node_ids) outputs.push_back(&*values_[id]);
  return true;
}

// Runs the full `compute` while keeping every output. It returns pointers to the outputs and lends
// every varying value back to the caller's list.
bool FusedPlanSteps::run_keeping_outputs(std::span<DynamicTensor* const> varying, std::size_t index,
                                         std::vector<const DynamicTensor*>& outputs) {
  MORVEX_ASSERT(keeps_outputs(), "a step program whose outputs are not its own storages keeps them");
  outputs.clear();
  flat_ready_ = false;
  if (!compute(varying, index)) {
    // On failure, the varying values moved in so far are handed back to the caller.
    release(varying, true);
    return false;
  }
  for (const NodeId id : plan_->output_node_ids) outputs.push_back(&*values_[id]);
  release(varying, false, true);
  // When the program is flat, each region's `elements` is pointed at its kept storage so that
  // `run_flat` can write straight into it.
  flat_ready_ = flat_;
  if (flat_ready_) {
    for (const Entry& entry : entries_) {
      if (entry.kind == Kind::Region) set_writable(regions_[entry.position].elements, values_[entry.id]->storage);
    }
  }
  return true;
}

// `lend` gives every varying value back to the caller's list; without it, positions before
// `lent_from_` are recycled.
bool FusedPlanSteps::run(std::span<DynamicTensor> varying, std::size_t index, std::vector<DynamicTensor>& outputs,
                         bool lend) {
  // Outputs are handed out: the next run that keeps them goes through `compute`.
  flat_ready_ = false;
  if (!compute(varying, index)) {
    release(varying, true);
    return false;
  }
  const std::vector<NodeId>& ids = plan_->output_node_ids;
  outputs.clear();
  outputs.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::optional<DynamicTensor>& value = values_[ids[k]];
    // A moved output leaves its slot empty, so the region that makes it takes a spare or a new
    // storage at the next run.
    if (moved_outputs_[k]) {
      outputs.push_back(std::move(*value));
      value.reset();
    } else {
      outputs.push_back(*value);
    }
  }
  release(varying, false, lend);
  return true;
}

// Holds a bound joined run, along with the carry output and summed list it was bound for, so that
// a later call asking for the same outputs reuses it.
struct FusedPlanSteps::Joined {
  fusion::JoinedSteps steps;
  std::size_t carry_output;
  std::vector<std::size_t> summed;
  // For each summed output, the index of the region part that computes it.
  std::vector<std::size_t> summed_parts;
  // The node of each of the two varying values, and its element count.
  std::array<NodeId, 2> varying;
  std::array<std::size_t, 2> counts;
  // The sums of the block under way, added into here and written back once it succeeded.
  std::vector<std::vector<double>> totals;
};

// Defined here, where `Joined` is a complete type.
void FusedPlanSteps::JoinedDeleter::operator()(Joined* joined) const { delete joined; }

// Binds the flat regions as parts of one `JoinedSteps`. This needs a program with no index, at
// least one region, and exactly two varying values: position 0 is carried from step to step and
// position 1 changes at each step. The carry output and the summed outputs must each be written by
// a region and be float64.
bool FusedPlanSteps::bind_joined(std::size_t carry_output, std::span<const std::size_t> summed) {
  if (!flat_ || !flat_indexes_.empty() || flat_regions_.empty()) return false;
  const NodeList& nodes = *plan_->nodes;
  const std::vector<NodeId>& outputs = plan_->output_node_ids;
  std::array<NodeId, 2> varying{};
  std::array<std::size_t, 2> counts{};
  std::array<bool, 2> seen{};
  for (const FlatVarying& given : flat_varying_) {
    // A varying position beyond 1, or one seen twice, cannot be carried or fed per step.
    if (given.position >= 2 || seen[given.position]) return false;
    seen[given.position] = true;
    varying[given.position] = given.id;
    counts[given.position] = given.count;
  }
  if (!seen[0] || !seen[1]) return false;
  // The part computing node `id`, in the order the regions run.
  const auto part_of = [&](NodeId id) -> std::optional<std::size_t> {
    const auto found = std::ranges::find(flat_regions_, id, &FlatRegion::id);
    if (found == flat_regions_.end()) return std::nullopt;
    return static_cast<std::size_t>(found - flat_regions_.begin());
  };
  if (carry_output >= outputs.size()) return false;
  const std::optional<std::size_t> carry_part = part_of(outputs[carry_output]);
  if (!carry_part) return false;
  const TensorNode& carry_node = nodes[outputs[carry_output]];
  const TensorNode& carried_node = nodes[varying[0]];
  // The carry output becomes the next step's carried input, so it must have the carried value's
  // shape.
  if (carry_node.dtype != TensorDType::F64 || carried_node.dtype != TensorDType::F64 ||
      !same_shape(carry_node.shape, carried_node.shape)) {
    return false;
  }
  std::vector<std::size_t> summed_parts;
  for (const std::size_t k : summed) {
    if (k >= outputs.size()) return false;
    const std::optional<std::size_t> part = part_of(outputs[k]);
    // A summed output may not be the carry itself.
    if (!part || *part == *carry_part || nodes[outputs[k]].dtype != TensorDType::F64) return false;
    summed_parts.push_back(*part);
  }

  std::vector<fusion::JoinedPart> parts;
  for (const FlatRegion& flat : flat_regions_) {
    const Region& region = regions_[flat.position];
    fusion::JoinedPart part{region.program, {}, region.frame};
    for (std::size_t slot = 0; slot < region.program->inputs.size(); ++slot) {
      const NodeId read = region.program->inputs[slot].node;
      fusion::JoinedSlot joined;
      const auto varying_slot = std::ranges::find_if(varying_slots_, [&](const VaryingSlot& at) {
        return at.region == flat.position && at.slot == slot;
      });
      // Slots reading varying 0 become the carry, and those reading varying 1 the per-step input.
      // Slots reading a region's output read that part. Any other slot reads the fixed storage its
      // view was bound to.
      if (varying_slot != varying_slots_.end()) {
        if (varying_slot->position >= 2) return false;
        joined.kind =
            varying_slot->position == 0 ? fusion::JoinedSlot::Kind::Carry : fusion::JoinedSlot::Kind::PerStep;
      } else if (const std::optional<std::size_t> earlier = part_of(read)) {
        joined.kind = fusion::JoinedSlot::Kind::Part;
        joined.index = *earlier;
      } else {
        joined.storage = region.views[slot].storage;
        if (joined.storage == nullptr) return false;
      }
      part.slots.push_back(joined);
    }
    parts.push_back(std::move(part));
  }
  std::optional<fusion::JoinedSteps> steps = fusion::JoinedSteps::bind(parts, *carry_part, 1);
  // Both varying values must hold exactly as many elements as one step handles.
  if (!steps || steps->count() != counts[0] || steps->count() != counts[1]) return false;
  joined_.reset(new Joined{std::move(*steps),
                           carry_output,
                           std::vector<std::size_t>(summed.begin(), summed.end()),
                           std::move(summed_parts),
                           varying,
                           counts,
                           {}});
  joined_->totals.resize(summed.size());
  return true;
}

// Runs `entering.size()` steps at once, carrying `carried` through them and adding each summed
// output into `sums`. When no binding can be made for a request, `joined_refused_` makes every
// later call fail at once.
bool FusedPlanSteps::run_joined(DynamicTensor& carried, std::span<const DynamicTensor> entering,
                                std::size_t carry_output, std::span<const std::size_t> summed,
                                std::span<const std::span<double>> sums) {
  if (!flat_ready_ || joined_refused_ || entering.empty() || summed.size() != sums.size()) return false;
  if (!joined_ || joined_->carry_output != carry_output || !std::ranges::equal(joined_->summed, summed)) {
    joined_.reset();
    if (!bind_joined(carry_output, summed)) {
      joined_refused_ = true;
      return false;
    }
  }
  Joined& joined = *joined_;
  const NodeList& nodes = *plan_->nodes;
  if (!binds_as_is(carried, nodes[joined.varying[0]], joined.counts[0])) return false;
  for (const DynamicTensor& value : entering) {
    if (!binds_as_is(value, nodes[joined.varying[1]], joined.counts[1])) return false;
  }
  const std::size_t count = joined.steps.count();
  for (std::size_t j = 0; j < sums.size(); ++j) {
    if (sums[j].size() != count) return false;
    // The totals start from the caller's sums and are written back only on success.
    joined.totals[j].assign(sums[j].begin(), sums[j].end());
  }
  struct Block {
    Joined* joined;
    std::span<const DynamicTensor> entering;
  } block{&joined, entering};
  // The unary plus turns the capture-less lambda into a plain function pointer; the block reaches
  // it through `context`.
  const fusion::JoinedSteps::Between between = +[](void* context, std::size_t s, fusion::JoinedSteps& steps) {
    const Block& at = *static_cast<const Block*>(context);
    const std::size_t n = at.entering.size();
    // Before step `s > 0`, the summed outputs of the previous step are added into the totals.
    if (s > 0) {
      for (std::size_t j = 0; j < at.joined->totals.size(); ++j) {
        add_elements(at.joined->totals[j], steps.value(at.joined->summed_parts[j]).data());
      }
    }
    // The entering values are fed last to first. With three of them, step 0 reads entering[2],
    // step 1 reads entering[1] and step 2 reads entering[0].
    if (s < n) steps.set_per_step(0, *at.entering[n - 1 - s].storage.f64());
    return true;
  };
  // The final carry is staged here, so `carried` changes only after every check has passed.
  std::array<double, FusedProgram::kStepLanes> last{};
  const std::span<double> final_carry(last.data(), count);
  if (!joined.steps.run(*carried.storage.f64(), final_carry, entering.size(), between, &block)) return false;
  // A NaN sum may hold other bits than the steps one by one would give it: those decide.
  for (const std::vector<double>& total : joined.totals) {
    // A NaN total refuses the whole block, and the caller's sums and carry stay as they were.
    if (std::ranges::any_of(total, [](double v) { return std::isnan(v); })) return false;
  }
  for (std::size_t j = 0; j < sums.size(); ++j) std::ranges::copy(joined.totals[j], sums[j].begin());
  std::ranges::copy(final_carry, carried.storage.f64_mut().begin());
  return true;
}

}  // namespace morvex::eval_detail
