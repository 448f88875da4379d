#include "tensor_ir/eval/region_loops.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/format.hpp"
#include "support/interrupt.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace {

using eval_detail::FusedLoopBody;
using eval_detail::FusedPlanSteps;
using eval_detail::store_scalar;
using eval_detail::writable;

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


// The per-step outputs of a scan, stacked as float64 along a new leading axis while the
// steps run: each output is widened into one buffer and dropped, so the steps' values do
// not pile up until the end. The trip count and the step shape are known before the first
// step, so the buffer is allocated for every step at once: outputs that cannot fit fail
// before any step has run, naming the elements of the result (`dtype`), instead of
// running while a growing buffer eats the memory. A buffer larger than the machine's
// physical memory is refused outright, where the system would still promise its
// addresses.
class StackedOutputs {
 public:
  // `total` elements in all: `steps` times those of `step_shape`.
  StackedOutputs(std::size_t steps, Shape step_shape, std::size_t total, TensorDType dtype)
      : steps_(steps), step_shape_(std::move(step_shape)), step_elements_(total / std::max<std::size_t>(steps, 1)) {
    // At most `kMaxStorageElements`, so the byte count cannot overflow.
    if (!fits_physical_memory(total * sizeof(double))) {
      throw_allocation_failure(total, dtype);
    }
    allocating(total, dtype, [&] { values_.reserve(total); });
  }

  void append(const DynamicTensor& output) {
    MORVEX_ASSERT(output.shape == step_shape_ && output.storage.size() == step_elements_ &&
                      values_.size() + step_elements_ <= values_.capacity(),
                  "a scan step output of another shape than the body's");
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
  std::size_t step_elements_;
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
    interrupt::check();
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
    interrupt::check();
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
  // The stacked outputs are sized by the trip count: a range whose outputs no storage can
  // hold is refused before the first step rather than after growing towards the limit.
  const Shape stacked_shape = MORVEX_TRY(plan.output_shape());
  const std::size_t stacked = MORVEX_TRY(storage_count(stacked_shape));
  const std::size_t steps = plan.upper - plan.lower;
  const TensorExecutionPlan& body = plan.body.plan;
  StackedOutputs outputs(steps, Shape(stacked_shape.begin() + 1, stacked_shape.end()), stacked,
                         (*body.nodes)[body.output_node_ids.at(1)].dtype);
  // Each step on the body's step program (the carry varying, the external values bound
  // once) when it serves the step, else through the walk over one map of named inputs,
  // made at the first step walked.
  std::optional<FusedPlanSteps> fast;
  if (plan.body.plan.output_node_ids.size() == 2) {
    fast = FusedPlanSteps::make(plan.body.plan, externals, plan.index_name,
                                std::span<const std::string>(&plan.carry_name, 1));
  }
  std::optional<IterationInputs> walked;
  std::vector<DynamicTensor> step;
  for (std::size_t i = plan.lower;;) {
    interrupt::check();
    std::array<DynamicTensor, 1> varying{std::move(carry)};
    if (!fast || !fast->run(varying, i, step)) {
      if (walked) {
        walked->advance(std::move(varying[0]), i);
      } else {
        walked.emplace(MORVEX_TRY(plan.inputs(std::move(varying[0]), i, externals)), plan.carry_name,
                       plan.index_name);
      }
      step = MORVEX_TRY(evaluate_many(plan.body.plan, walked->map()));
    }
    MORVEX_ASSERT(step.size() == 2, "a scan body returns the carry and one output");
    outputs.append(step[1]);
    if (++i == plan.upper) return TensorScanEvaluation{std::move(step[0]), std::move(outputs).finish()};
    carry = std::move(step[0]);
    if (fast) fast->give_back(step);
  }
}

}  // namespace morvex

