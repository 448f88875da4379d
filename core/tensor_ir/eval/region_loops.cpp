#include "tensor_ir/eval/region_loops.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex {

namespace {

// A float64 value stored as element 0 of `elements`, converted as `into_dtype` converts it.
void store_scalar(const FusedProgram::OutputSpan& elements, double value) {
  std::visit(Overloaded{
                 [&](std::span<double> e) { e[0] = value; },
                 [&](std::span<float> e) { e[0] = round_to_f32(value); },
                 [&](std::span<std::uint8_t> e) { e[0] = to_bool_byte(value); },
             },
             elements);
}

// A new storage of `count` elements of `dtype`.
HostTensorStorage storage_of(TensorDType dtype, std::size_t count) {
  switch (dtype) {
    case TensorDType::F64: return HostTensorStorage::of(std::vector<double>(count));
    case TensorDType::F32: return HostTensorStorage::of(std::vector<float>(count));
    case TensorDType::Bool: return HostTensorStorage::of(std::vector<std::uint8_t>(count));
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

// The elements of a storage this loop alone holds, as a fused program writes them.
FusedProgram::OutputSpan writable(HostTensorStorage& storage) {
  switch (storage.kind()) {
    case StorageKind::F64: return std::span<double>(storage.f64_mut());
    case StorageKind::F32: return std::span<float>(storage.f32_mut());
    case StorageKind::Bool: return std::span<std::uint8_t>(storage.bools_mut());
  }
  MORVEX_UNREACHABLE("unknown storage kind");
}

// The named inputs of the iterations of one loop walked through the evaluator, in one map
// made at the first iteration: the external values (sharing storage), the carry and the
// index, each replacing an entry of the same name. Later iterations replace the carry's
// value and write the index into its scalar, so the map and its names are made once.
class IterationInputs {
 public:
  // The map of the first iteration, from the plan's own rule.
  explicit IterationInputs(TensorInputs first, const std::string& carry_name, const std::string& index_name)
      : inputs_(std::move(first)), carry_(inputs_.find(carry_name)), index_(inputs_.find(index_name)) {
    MORVEX_ASSERT(carry_ != inputs_.end() && index_ != inputs_.end(),
                  "a loop's inputs without carry or index");
  }
  // It keeps positions in its own map.
  IterationInputs(const IterationInputs&) = delete;
  IterationInputs& operator=(const IterationInputs&) = delete;

  const TensorInputs& map() const { return inputs_; }
  // On to iteration `index` with `carry`.
  void advance(DynamicTensor carry, std::size_t index) {
    carry_->second = std::move(carry);
    // The index as the plan makes it: a float64 scalar holding the nearest float64 (a
    // storage that the body handed on as its value is copied first).
    store_scalar(writable(index_->second.storage), static_cast<double>(index));
  }

 private:
  TensorInputs inputs_;
  TensorInputs::iterator carry_;
  TensorInputs::iterator index_;
};

// A loop body whose whole value is one fused element-wise region over the body's inputs
// (a chain of arithmetic and math on the carry, the index and external values) runs that
// region's program directly, once per iteration, reading its inputs where they are: no
// input map, no value table, no walk over the body's nodes. That walk costs several
// hundred nanoseconds per iteration, far more than the arithmetic of a small carry. The
// program computes exactly what the walk would; when its NaN watch gives up on an
// iteration, that iteration runs through the walk instead.
//
// Everything an iteration needs is made once per loop: the input views, the program's
// frame and cursors, the index value and two carry buffers, one read while the program
// writes the other. Once both buffers exist an iteration allocates nothing.
class FusedLoopBody {
 public:
  // Nothing when the body is not such a region, or when the carry or an external value
  // does not have the dtype of the body input it binds (the walk converts those).
  static std::optional<FusedLoopBody> make(const TensorExecutionPlan& body, const std::string& carry_name,
                                           const std::string& index_name, const DynamicTensor& carry,
                                           const TensorInputs& externals) {
    const CpuFusionPlan* fusion = body.cpu_fusion.get();
    if (fusion == nullptr || fusion->regions.size() != 1 || body.output_node_ids.size() != 1 ||
        fusion->role(body.output_node_id) != FusionRoleKind::Root) {
      return std::nullopt;
    }
    const NodeList& nodes = *body.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (fusion->role(id) == FusionRoleKind::Node && !std::holds_alternative<ops::Input>(nodes[id].op)) {
        return std::nullopt;
      }
    }
    FusedLoopBody fused;
    fused.program_ = &fusion->regions.front().program;
    const std::vector<fusion::InputSlot>& slots = fused.program_->inputs;
    fused.views_.resize(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const fusion::InputSlot& slot = slots[k];
      const auto* input = slot.node < nodes.size() ? std::get_if<ops::Input>(&nodes[slot.node].op) : nullptr;
      if (input == nullptr) return std::nullopt;
      if (input->name == carry_name) {
        if (carry.dtype != slot.dtype) return std::nullopt;
        fused.carry_slots_.push_back(k);
      } else if (input->name == index_name) {
        // The index as the walk stores it: the nearest float64, converted to the input's dtype.
        fused.index_ = Buffer(storage_of(slot.dtype, 1));
        fused.index_slots_.push_back(k);
      } else {
        const auto value = externals.find(input->name);
        if (value == externals.end() || value->second.dtype != slot.dtype) return std::nullopt;
        fused.views_[k] = fusion::InputView::of(value->second);
      }
    }
    fused.frame_ = fused.program_->new_frame();
    // Cursors only for a body that reads an input broadcast.
    const bool broadcasts = std::ranges::any_of(slots, [](const fusion::InputSlot& slot) {
      return slot.access.kind == fusion::Access::Kind::Broadcast;
    });
    fused.cursors_.assign(broadcasts ? slots.size() : 0, 0);
    fused.count_ = fused.program_->count;
    fused.dtype_ = fused.program_->dtype;
    return fused;
  }

  // Runs iterations lower .. upper - 1 on `carry`; an iteration the program declines runs
  // through `walk(carry, index)`. Every input is checked against its slot before the first
  // iteration, with the messages of a run.
  template <class Walk>
  Result<DynamicTensor> run(DynamicTensor carry, std::size_t lower, std::size_t upper, Walk&& walk) {
    const Shape shape = carry.shape;
    // The carry is read from `carry` until the program first writes a buffer; from then
    // on from buffer `current`.
    std::optional<std::size_t> current;
    for (const std::size_t k : index_slots_) views_[k] = fusion::InputView{{}, &*index_.storage};
    for (std::size_t i = lower; i < upper; ++i) {
      const HostTensorStorage& read = current ? *buffers_[*current].storage : carry.storage;
      for (const std::size_t k : carry_slots_) views_[k] = fusion::InputView{shape, &read};
      if (index_.storage) store_scalar(index_.elements, static_cast<double>(i));
      if (i == lower) {
        for (std::size_t k = 0; k < views_.size(); ++k) MORVEX_TRY(program_->check_input(k, views_[k]));
      }
      Buffer& target = buffers_[current == std::size_t{0} ? 1 : 0];
      if (!target.storage) target = Buffer(storage_of(dtype_, count_));
      if (program_->run_into(views_, frame_, cursors_, target.elements)) {
        current = &target - buffers_.data();
        continue;
      }
      // Declined: this iteration walks the body, on the carry taken out of its buffer.
      DynamicTensor walked_from =
          current ? DynamicTensor{std::move(buffers_[*current]).take(), shape, dtype_} : std::move(carry);
      carry = MORVEX_TRY(walk(std::move(walked_from), i));
      current.reset();
    }
    if (!current) return carry;
    return DynamicTensor{std::move(buffers_[*current]).take(), shape, dtype_};
  }

 private:
  FusedLoopBody() = default;

  // A storage only this loop holds, and its elements as the program writes them (valid
  // while the storage is held here: nobody else shares it, so it is never copied).
  struct Buffer {
    std::optional<HostTensorStorage> storage;
    FusedProgram::OutputSpan elements;

    Buffer() = default;
    explicit Buffer(HostTensorStorage made) : storage(std::move(made)), elements(writable(*storage)) {}
    HostTensorStorage take() && { return *std::exchange(storage, std::nullopt); }
  };

  const FusedProgram* program_ = nullptr;
  std::vector<fusion::InputView> views_;
  std::vector<std::size_t> carry_slots_;
  std::vector<std::size_t> index_slots_;
  // The index's value, in the dtype of the input that reads it, when the body reads it.
  Buffer index_;
  std::vector<double> frame_;
  std::vector<std::size_t> cursors_;
  std::array<Buffer, 2> buffers_;
  std::size_t count_ = 0;
  TensorDType dtype_ = TensorDType::F64;
};

// The per-step outputs of a scan, stacked as float64 along a new leading axis while the
// steps run: each output is widened into one buffer and dropped, so the steps' values do
// not pile up until the end. The buffer is reserved for every step at once, except that an
// enormous range reserves at most `kReservedElements` and grows by doubling (never past the
// whole), so that it fails or runs step by step instead of on one allocation.
class StackedOutputs {
 public:
  static constexpr std::size_t kReservedElements = std::size_t{1} << 22;

  StackedOutputs(std::size_t steps, Shape step_shape) : steps_(steps), step_shape_(std::move(step_shape)) {
    step_elements_ = element_count(step_shape_).value_or(0);
    total_ = steps_ <= kMaxStorageElements / std::max<std::size_t>(step_elements_, 1)
                 ? steps_ * step_elements_
                 : kMaxStorageElements;
    values_.reserve(std::min(total_, kReservedElements));
  }

  void append(const DynamicTensor& output) {
    MORVEX_ASSERT(output.shape == step_shape_ && output.storage.size() == step_elements_,
                  "a scan step output of another shape than the first");
    if (values_.size() + step_elements_ > values_.capacity()) {
      values_.reserve(std::min(std::max(2 * values_.capacity(), values_.size() + step_elements_), total_));
    }
    output.storage.visit([&](auto elements) {
      if constexpr (std::is_same_v<typename decltype(elements)::value_type, double>) {
        values_.insert(values_.end(), elements.begin(), elements.end());
      } else {
        for (const auto element : elements) values_.push_back(read_f64(element));
      }
    });
  }

  // The stacked value: [steps] followed by the step shape.
  DynamicTensor finish() && {
    Shape shape{steps_};
    shape.insert(shape.end(), step_shape_.begin(), step_shape_.end());
    return DynamicTensor{HostTensorStorage::of(std::move(values_)), std::move(shape), TensorDType::F64};
  }

 private:
  std::size_t steps_;
  Shape step_shape_;
  std::size_t step_elements_ = 0;
  std::size_t total_ = 0;
  std::vector<double> values_;
};

}  // namespace

Result<DynamicTensor> evaluate(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape carry_shape = MORVEX_TRY(plan.carry_shape());
  if (carry.shape != carry_shape) {
    return fail(format("fori initial carry shape {} does not match {}", carry.shape, carry_shape));
  }
  if (plan.lower == plan.upper) return carry;
  // Construction fixed the body's output to the carry's shape and dtype, so nothing is
  // checked per iteration; the evaluator checks the inputs the body reads.
  const TensorExecutionPlan& body = plan.body.plan;
  const auto walk = [&](DynamicTensor from, std::size_t i) -> Result<DynamicTensor> {
    return execute_cpu(body, MORVEX_TRY(plan.body_inputs(std::move(from), i, externals)));
  };
  if (std::optional<FusedLoopBody> fused =
          FusedLoopBody::make(body, plan.carry_name, plan.index_name, carry, externals)) {
    return fused->run(std::move(carry), plan.lower, plan.upper, walk);
  }
  IterationInputs inputs(MORVEX_TRY(plan.body_inputs(std::move(carry), plan.lower, externals)),
                         plan.carry_name, plan.index_name);
  for (std::size_t i = plan.lower;;) {
    DynamicTensor next = MORVEX_TRY(execute_cpu(body, inputs.map()));
    if (++i == plan.upper) return next;
    inputs.advance(std::move(next), i);
  }
}

Result<DynamicTensor> evaluate(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals) {
  MORVEX_TRY(check_external_values("while loop", plan.external_captures, externals));
  const auto carry_capture = plan.body.captures.find(plan.carry_name);
  if (carry_capture == plan.body.captures.end()) return fail("while loop carry capture is missing");
  if (carry.shape != carry_capture->second) {
    return fail(format("while loop carry shape {} does not match {}", carry.shape, carry_capture->second));
  }
  // One map for the whole loop: the external values are copied once, and each iteration
  // replaces the carry's entry.
  TensorInputs values = externals;
  const auto carry_entry = values.insert_or_assign(plan.carry_name, std::move(carry)).first;
  while (true) {
    bool again = false;
    {
      const DynamicTensor predicate = MORVEX_TRY(execute_cpu(plan.predicate.plan, values));
      again = MORVEX_TRY(tensor_scalar_predicate(predicate));
    }
    if (!again) return std::move(carry_entry->second);
    carry_entry->second = MORVEX_TRY(execute_cpu(plan.body.plan, values));
  }
}

Result<TensorScanEvaluation> evaluate(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                      const TensorInputs& externals) {
  MORVEX_TRY(plan.validate(carry, externals));
  if (plan.lower == plan.upper) return fail("scan requires at least one output");
  const std::size_t steps = plan.upper - plan.lower;
  std::optional<StackedOutputs> outputs;
  IterationInputs inputs(MORVEX_TRY(plan.inputs(std::move(carry), plan.lower, externals)), plan.carry_name,
                         plan.index_name);
  for (std::size_t i = plan.lower;;) {
    std::vector<DynamicTensor> step = MORVEX_TRY(evaluate_many(plan.body.plan, inputs.map()));
    MORVEX_ASSERT(step.size() == 2, "a scan body returns the carry and one output");
    if (!outputs) outputs.emplace(steps, step[1].shape);
    outputs->append(step[1]);
    if (++i == plan.upper) return TensorScanEvaluation{std::move(step[0]), std::move(*outputs).finish()};
    inputs.advance(std::move(step[0]), i);
  }
}

}  // namespace morvex
