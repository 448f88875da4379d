/*
 * Runs a loop body plan whose two outputs are the next carry and a per-step output, as a list of
 * entries computed in node order: fused regions, float64 scalar sums, and programs of single
 * nodes, each reading the carry, the index, a fixed input, the next carry or an earlier entry.
 * `make` resolves each input's source once and declines any plan that does not fit.
 * `bind_fixed_views` points every slot once, and `compute` re-points only the slots reading the
 * carry or the next carry at each step. When the carry's program can run many steps itself,
 * `prepare_chunks` enables blocks: `run_block` runs them through the root program, alternating
 * between the two buffers that do not hold the entering carry. `steps_done` then stages each
 * step's output as float64 from the lane rows it is handed.
 */
#include "tensor_ir/eval/fused_scan_body.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/host_storage/in_order_sum.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

// Declines unless the body has a fusion plan, exactly two valid outputs and, as output 0, the root
// of a fused region; that root's program writes the next carry straight into a carry buffer.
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
  scan.carry_root_ = body.output_node_ids[0];
  // The source of node `id`'s value, when a step has one: an input, the next carry or an
  // entry made before it.
  const auto source_of = [&](NodeId id) -> std::optional<Source> {
    // An input named neither carry nor index must be among `externals`; its storage is pointed at,
    // not copied, so `externals` must outlive the scan.
    if (const auto* input = std::get_if<ops::Input>(&nodes[id].op)) {
      if (input->name == carry_name) return Source{Source::Kind::Carry};
      if (input->name == index_name) return Source{Source::Kind::Index};
      const auto value = externals.find(input->name);
      if (value == externals.end()) return std::nullopt;
      return Source{Source::Kind::Fixed, &value->second.storage};
    }
    // The carry root is checked before the entries so that reading it gives the buffer being
    // written this step, not an entry value; it never gets a value of its own.
    if (id == scan.carry_root_) return Source{Source::Kind::NextCarry};
    for (std::size_t k = 0; k < scan.entries_.size(); ++k) {
      if (scan.entries_[k].id == id) return Source{Source::Kind::Entry, nullptr, k};
    }
    return std::nullopt;
  };
  scan.carry_dtype_ = carry.dtype;
  scan.carry_count_ = *carry_count;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    const FusionRoleKind role = fusion->role(id);
    // Members of a region are computed inside their root's program, and inputs are read through
    // sources, so neither becomes an entry.
    if (role == FusionRoleKind::Member) continue;
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      if (input->name == index_name) {
        // The index is stored as a one-element scalar of the node's dtype and rewritten at every
        // step, so only scalar index nodes are accepted.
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
      const std::optional<Source> operand = source_of(sum->input);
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
        // A slot may read only a node before its own, which is already an entry when this runs;
        // anything else, or an input missing from `externals`, declines the whole body.
        const std::optional<Source> source = slot.node < id ? source_of(slot.node) : std::nullopt;
        if (!source) return std::nullopt;
        // Only these slots change between steps; `per_step` lists them so `compute` re-points
        // nothing else.
        if (source->kind == Source::Kind::Carry || source->kind == Source::Kind::NextCarry) {
          entry.per_step.push_back(entry.sources.size());
        }
        entry.sources.push_back(*source);
        entry.views.push_back(fusion::InputView{nodes[slot.node].shape, nullptr});
      }
      entry.frame = program->new_frame();
      // Cursors are kept only for programs with a broadcast slot, which is the only case they are
      // allocated for here.
      if (std::ranges::any_of(program->inputs, [](const fusion::InputSlot& slot) {
            return slot.access.kind == fusion::Access::Kind::Broadcast;
          })) {
        entry.cursors.assign(program->inputs.size(), 0);
      }
    }
    // The next carry must have the carry's dtype and element count, since it is fed back as the
    // next step's carry.
    if (id == scan.carry_root_) {
      // The next carry: of the carry's dtype and count, so that it enters the next step.
      if (node.dtype != carry.dtype || entry.program->count != scan.carry_count_) return std::nullopt;
    } else {
      // A sum entry (no program) gets one element, its scalar total.
      entry.value = Buffer(storage_of(node.dtype, entry.program != nullptr ? entry.program->count : 1));
    }
    scan.entries_.push_back(std::move(entry));
  }
  const std::optional<Source> output = source_of(body.output_node_ids[1]);
  if (!output) return std::nullopt;
  scan.output_ = *output;
  // Whether `steps_done` can copy the output's elements as doubles directly, rather than reading
  // and widening them element by element.
  scan.output_f64_ =
      (output->kind == Source::Kind::Entry && nodes[body.output_node_ids[1]].dtype == TensorDType::F64) ||
      (output->kind == Source::Kind::NextCarry && carry.dtype == TensorDType::F64);
  // Checks every slot against a fresh next-carry storage of the carry's dtype and count, so that
  // steps reading it are validated before any run.
  if (!scan.inputs_pass(carry, storage_of(carry.dtype, scan.carry_count_))) return std::nullopt;
  scan.prepare_chunks(nodes[body.output_node_ids[1]]);
  return scan;
}

void FusedScanBody::prepare_chunks(const TensorNode& output) {
  const auto root = std::ranges::find(entries_, carry_root_, &Entry::id);
  const Result<std::size_t> output_count = element_count(output.shape);
  // Blocks stay off (`chunks_` false) for an empty output or a root whose program cannot run
  // steps.
  if (root == entries_.end() || !output_count || *output_count == 0 || !root->program->runs_steps()) {
    return;
  }
  carry_entry_ = static_cast<std::size_t>(root - entries_.begin());
  for (std::size_t k = 0; k < root->sources.size(); ++k) {
    switch (root->sources[k].kind) {
      case Source::Kind::Carry: carry_slots_.push_back(k); break;
      case Source::Kind::Index: carry_reads_index_ = true; break;
      case Source::Kind::Fixed: break;
      // A root reading the next carry or another entry cannot run steps on its own, so blocks stay
      // off.
      case Source::Kind::NextCarry:
      case Source::Kind::Entry: return;
    }
  }
  // The lane-output cases let `steps_done` take each step's output from the lane rows alone,
  // skipping `compute`. A body that is only the root emitting the next carry takes rows 1..count.
  // One emitting the incoming carry takes rows 0..count-1. A float64 body whose other entry sums
  // the next carry takes row totals. Anything else stays `None`.
  if (entries_.size() == 1 && output_.kind == Source::Kind::NextCarry) {
    lane_output_ = LaneOutput::NextCarry;
  } else if (entries_.size() == 1 && output_.kind == Source::Kind::Carry) {
    lane_output_ = LaneOutput::Carry;
  } else if (entries_.size() == 2 && carry_dtype_ == TensorDType::F64 && output_.kind == Source::Kind::Entry &&
             output_.entry != carry_entry_ &&
             entries_[output_.entry].program == nullptr &&
             entries_[output_.entry].sources.front().kind == Source::Kind::NextCarry) {
    lane_output_ = LaneOutput::Sum;
  }
  // A few pages of staged outputs per block, and blocks of at least a few steps.
  constexpr std::size_t kStagedElements = 4096;
  // For example, an output of 100 elements gives blocks of 4096 / 100 = 40 steps, and one of 1000
  // elements gives max(4, 8) = 8.
  block_steps_ = std::max<std::size_t>(kStagedElements / *output_count, 8);
  output_count_ = *output_count;
  chunks_ = true;
}

bool FusedScanBody::inputs_pass(const DynamicTensor& carry, const HostTensorStorage& next) const {
  return std::ranges::all_of(entries_, [&](const Entry& entry) {
    if (entry.program == nullptr) {
      // A sum reads its operand as float64 spans in `compute`, so any other storage kind fails
      // here.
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
      // Sources of the next carry get no storage here (no next buffer is given); `compute` sets
      // them per step through `per_step`.
      entry.views[k].storage = read_from(entry.sources[k], &carry.storage, nullptr);
    }
  }
  bound_ = true;
}

bool FusedScanBody::compute(const HostTensorStorage& carry, Buffer& next, std::size_t index, bool next_ready) {
  // The index is written before any entry runs, so every program in this step reads the same
  // value.
  if (index_) store_scalar(writable(*index_), static_cast<double>(index));
  for (Entry& entry : entries_) {
    // In the block path the chunk loop has already copied the next carry into `next`, so the root
    // is not run again.
    if (next_ready && entry.id == carry_root_) continue;
    if (entry.program == nullptr) {
      // The storages this scan writes are of their nodes' dtype, float64 here.
      const Source& source = entry.sources.front();
      std::span<const double> operand;
      if (source.kind == Source::Kind::NextCarry) {
        operand = std::get<std::span<double>>(next.elements);
      } else if (source.kind == Source::Kind::Entry) {
        operand = std::get<std::span<double>>(entries_[source.entry].value.elements);
      } else {
        // Carry, index and fixed sources are read through storages whose kind is checked here,
        // since only float64 is summed.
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
    // Entries other than the root write into their own value; the root, which has none, writes the
    // next carry buffer.
    const FusedProgram::OutputSpan out = entry.value.storage ? entry.value.elements : next.elements;
    if (!entry.program->run_into(entry.views, entry.frame, entry.cursors, out, entry.bound)) return false;
  }
  return true;
}

// Returns which of the three buffers holds the block's last carry, or nothing when the root
// program fails.
std::optional<std::size_t> FusedScanBody::run_block(const HostTensorStorage& from, std::size_t held,
                                                    std::size_t lower, std::size_t steps) {
  // The two buffers that do not hold `from`, which must stay as it is until the block ran.
  block_.targets = held == 0   ? std::array<std::size_t, 2>{1, 2}
                   : held == 1 ? std::array<std::size_t, 2>{0, 2}
                               : std::array<std::size_t, 2>{0, 1};
  // Steps alternate between the two targets: step s writes `targets[s & 1]`.
  for (const std::size_t k : block_.targets) writable_buffer(k);
  block_.lower = lower;
  block_.steps = steps;
  block_.entering = &from;
  // The first block is the longest: later ones run only after a full one.
  if (lane_output_ == LaneOutput::Sum) {
    // One total per step, each written in place a group at a time: the totals of the
    // block before are overwritten, not cleared.
    staged_.resize(steps);
  } else {
    staged_.clear();
    staged_.reserve(steps * output_count_);
  }
  // The root's fixed views were bound before this; its carry slots are handed the entering storage
  // by `run_steps`.
  Entry& root = entries_[carry_entry_];
  // The hook writes lower + step into the index storage before each step; it is set only when the
  // root reads the index.
  const FusedProgram::StepHook hook =
      carry_reads_index_ ? +[](void* context, std::size_t step) {
        FusedScanBody& scan = *static_cast<FusedScanBody*>(context);
        store_scalar(writable(*scan.index_), static_cast<double>(scan.block_.lower + step));
      }
                         : nullptr;
  const FusedProgram::StepsDone done = +[](void* context, std::size_t first, std::size_t count, const void* rows) {
    return static_cast<FusedScanBody*>(context)->steps_done(first, count, static_cast<const std::byte*>(rows));
  };
  if (!root.program->run_steps(root.views, carry_slots_, from, root.frame, steps, hook, this, done, this)) {
    return std::nullopt;
  }
  // For example, with `held` 0 the targets are {1, 2}, and a 5-step block's last step (4) wrote
  // `targets[0]`, buffer 1.
  return block_.targets[(steps - 1) & 1];
}

namespace {

// Copies the carry's elements from chunk lanes (of their element type) into `elements`.
void copy_lanes(const void* lanes, const FusedProgram::OutputSpan& elements) {
  // Copies as many elements as `elements` holds, so the lanes must hold at least the carry's
  // count.
  std::visit(
      [&](auto into) {
        using E = typename decltype(into)::value_type;
        if constexpr (std::is_same_v<E, double> || std::is_same_v<E, float>) {
          const E* from = static_cast<const E*>(lanes);
          for (std::size_t k = 0; k < into.size(); ++k) into[k] = from[k];
        } else {
          MORVEX_UNREACHABLE("a scan carry of bool elements in the chunk loop");
        }
      },
      elements);
}

// Appends `count` elements of chunk lanes of `dtype` (float64 or float32) to `out`, widened.
void widen_lanes(const void* lanes, TensorDType dtype, std::size_t count, std::vector<double>& out) {
  // Float32 lanes are widened through `read_f64`, so staged outputs are float64 for either carry
  // dtype.
  if (dtype == TensorDType::F32) {
    const float* from = static_cast<const float*>(lanes);
    for (std::size_t k = 0; k < count; ++k) out.push_back(read_f64(from[k]));
  } else {
    const double* from = static_cast<const double*>(lanes);
    for (std::size_t k = 0; k < count; ++k) out.push_back(from[k]);
  }
}

constexpr std::size_t kStepLanes = FusedProgram::kStepLanes;
constexpr std::size_t kStepGroup = FusedProgram::kStepGroup;

}  // namespace

// Called by `run_steps` for steps `first` to `first + count - 1` of the block. `rows` holds count
// + 1 rows: row 0 is the carry entering step `first`, and row j + 1 is the carry that step writes.
bool FusedScanBody::steps_done(std::size_t first, std::size_t count, const std::byte* rows) {
  const std::size_t row_bytes = kStepLanes * (carry_dtype_ == TensorDType::F32 ? sizeof(float) : sizeof(double));
  // Row j: the carry entering step first + j, which step first + j - 1 wrote.
  const auto row = [&](std::size_t j) -> const void* { return rows + j * row_bytes; };
  switch (lane_output_) {
    case LaneOutput::None:
      for (std::size_t j = 0; j < count; ++j) {
        const std::size_t step = first + j;
        Buffer& next = buffers_[block_.targets[step & 1]];
        // The carry step `first + j` wrote goes into its alternating buffer so that `compute` can
        // run the remaining entries over it.
        copy_lanes(row(j + 1), next.elements);
        if (!compute(*block_.entering, next, block_.lower + step, true)) return false;
        // Either path appends the output's elements for this step in step order, `output_count_`
        // per step.
        if (output_f64_) {
          const Buffer& out = output_.kind == Source::Kind::Entry ? entries_[output_.entry].value : next;
          const std::span<const double> elements = std::get<std::span<double>>(out.elements);
          staged_.insert(staged_.end(), elements.begin(), elements.end());
        } else {
          read_from(output_, block_.entering, &*next.storage)->visit([&](auto elements) {
            for (const auto element : elements) staged_.push_back(read_f64(element));
          });
        }
        // The carry this step wrote becomes the carry read by the next step's non-root entries.
        block_.entering = &*next.storage;
      }
      // The last step wrote its carry into its buffer already.
      return true;
    case LaneOutput::NextCarry:
      for (std::size_t j = 0; j < count; ++j) widen_lanes(row(j + 1), carry_dtype_, carry_count_, staged_);
      break;
    case LaneOutput::Carry:
      for (std::size_t j = 0; j < count; ++j) widen_lanes(row(j), carry_dtype_, carry_count_, staged_);
      break;
    case LaneOutput::Sum:
      // The row of the carry leaving step `first + j` is totalled in place into `staged_[first +
      // j]`, which `run_block` sized to the block's steps.
      sum_rows_in_order<kStepLanes, kStepGroup>(reinterpret_cast<const double*>(row(1)), carry_count_,
                                                entries_[carry_entry_].program->isa,
                                                std::span<double>(staged_).subspan(first, count));
      break;
  }
  // Only the block's last carry leaves the lanes.
  if (first + count == block_.steps) copy_lanes(row(count), buffers_[block_.targets[(block_.steps - 1) & 1]].elements);
  return true;
}

}  // namespace morvex::eval_detail
