#include "tensor_ir/eval/region_loops.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex {

namespace {

// A loop body whose whole value is one fused element-wise region over the body's inputs
// (a chain of arithmetic and math on the carry, the index and external values) runs that
// region's program directly, once per iteration, reading its inputs where they are: no
// input map, no value table, no walk over the body's nodes. That walk costs several
// hundred nanoseconds per iteration, far more than the arithmetic of a small carry. The
// program computes exactly what the walk would; when its NaN watch gives up on an
// iteration, that iteration runs through the walk instead.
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
    for (const fusion::InputSlot& slot : fused.program_->inputs) {
      const auto* input = slot.node < nodes.size() ? std::get_if<ops::Input>(&nodes[slot.node].op) : nullptr;
      if (input == nullptr) return std::nullopt;
      if (input->name == carry_name) {
        if (carry.dtype != slot.dtype) return std::nullopt;
        fused.slots_.push_back({Slot::Carry, nullptr});
      } else if (input->name == index_name) {
        fused.index_dtype_ = slot.dtype;
        fused.slots_.push_back({Slot::Index, nullptr});
      } else {
        const auto value = externals.find(input->name);
        if (value == externals.end() || value->second.dtype != slot.dtype) return std::nullopt;
        fused.slots_.push_back({Slot::External, &value->second});
      }
    }
    return fused;
  }

  // The next carry, or nothing when the program gave up on this iteration.
  Result<std::optional<DynamicTensor>> step(const DynamicTensor& carry, std::size_t index) {
    if (index_dtype_) {
      // The index as the walk stores it: the nearest float64, converted to the input's dtype.
      index_ = MORVEX_TRY(DynamicTensor::make({}, {static_cast<double>(index)})).into_dtype(*index_dtype_);
    }
    struct Context {
      const FusedLoopBody* body;
      const DynamicTensor* carry;
    };
    const Context context{this, &carry};
    return program_->run(&context, [](const void* c, std::size_t k) {
      const auto& ctx = *static_cast<const Context*>(c);
      const Slot& slot = ctx.body->slots_[k];
      switch (slot.kind) {
        case Slot::Carry:
          return fusion::InputView::of(*ctx.carry);
        case Slot::Index:
          return fusion::InputView::of(*ctx.body->index_);
        case Slot::External:
          return fusion::InputView::of(*slot.external);
      }
      MORVEX_UNREACHABLE("an input slot of a fused loop body without a kind");
    });
  }

 private:
  FusedLoopBody() = default;

  // Where the value of an input slot of the program comes from.
  struct Slot {
    enum Kind { Carry, Index, External } kind;
    const DynamicTensor* external;  // the external value (External only)
  };

  const FusedProgram* program_ = nullptr;
  std::vector<Slot> slots_;
  std::optional<TensorDType> index_dtype_;
  std::optional<DynamicTensor> index_;  // this iteration's index, when the body reads it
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
  std::optional<FusedLoopBody> fused = FusedLoopBody::make(body, plan.carry_name, plan.index_name, carry, externals);
  for (std::size_t i = plan.lower; i < plan.upper; ++i) {
    if (fused) {
      std::optional<DynamicTensor> next = MORVEX_TRY(fused->step(carry, i));
      if (next) {
        carry = std::move(*next);
        continue;
      }
    }
    const TensorInputs inputs = MORVEX_TRY(plan.body_inputs(std::move(carry), i, externals));
    carry = MORVEX_TRY(execute_cpu(body, inputs));
  }
  return carry;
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
  // The outputs are kept apart and stacked once at the end. The reservation is capped so
  // that an enormous range fails (or runs) step by step instead of on one allocation.
  constexpr std::size_t kReservedSteps = 1 << 16;
  std::vector<DynamicTensor> outputs;
  outputs.reserve(std::min(plan.upper - plan.lower, kReservedSteps));
  for (std::size_t i = plan.lower; i < plan.upper; ++i) {
    const TensorInputs inputs = MORVEX_TRY(plan.inputs(std::move(carry), i, externals));
    std::vector<DynamicTensor> step = MORVEX_TRY(evaluate_many(plan.body.plan, inputs));
    MORVEX_ASSERT(step.size() == 2, "a scan body returns the carry and one output");
    carry = std::move(step[0]);
    outputs.push_back(std::move(step[1]));
  }
  DynamicTensor stacked = MORVEX_TRY(stack_scan_outputs(std::move(outputs)));
  return TensorScanEvaluation{std::move(carry), std::move(stacked)};
}

}  // namespace morvex
