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
#include "support/parallel.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

namespace {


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
    MORVEX_ASSERT(output.shape == step_shape_, "a scan step output of another shape than the body's");
    append(output.storage);
  }
  // The float64 elements of a step output of the step shape.
  void append(std::span<const double> output) {
    MORVEX_ASSERT(output.size() == step_elements_ && values_.size() + step_elements_ <= values_.capacity(),
                  "a scan step output of another shape than the body's");
    // A scalar output per step (the common scan) is one store, not a range copy.
    if (output.size() == 1) {
      values_.push_back(output.front());
    } else {
      values_.insert(values_.end(), output.begin(), output.end());
    }
  }
  // The float64 elements of the outputs of several steps, one after another.
  void append(eval_detail::ScanStepRows rows) {
    const std::span<const double> elements = rows.elements;
    MORVEX_ASSERT(step_elements_ != 0 && elements.size() % step_elements_ == 0 &&
                      values_.size() + elements.size() <= values_.capacity(),
                  "scan step outputs of another shape than the body's");
    values_.insert(values_.end(), elements.begin(), elements.end());
  }
  // The elements of a step output of the step shape.
  void append(const HostTensorStorage& output) {
    output.visit([&](auto elements) {
      if constexpr (std::is_same_v<typename decltype(elements)::value_type, double>) {
        append(std::span<const double>(elements));
      } else {
        MORVEX_ASSERT(elements.size() == step_elements_ && values_.size() + step_elements_ <= values_.capacity(),
                      "a scan step output of another shape than the body's");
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
  eval_detail::BodySteps steps(plan, externals, carry);
  return steps.run(std::move(carry), plan.lower, plan.upper);
}

Result<DynamicTensor> evaluate(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                               const TensorInputs& externals) {
  MORVEX_TRY(check_external_values("while loop", plan.external_captures, externals));
  const auto carry_capture = plan.body.captures.find(plan.carry_name);
  if (carry_capture == plan.body.captures.end()) return fail("while loop carry capture is missing");
  if (carry.shape != carry_capture->second) {
    return fail(format("while loop carry shape {} does not match {}", carry.shape, carry_capture->second));
  }
  const parallel::SteadyAffinity steady;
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
  const TensorExecutionPlan& body = plan.body.plan;
  StackedOutputs outputs(plan.upper - plan.lower, Shape(stacked_shape.begin() + 1, stacked_shape.end()), stacked,
                         (*body.nodes)[body.output_node_ids.at(1)].dtype);
  // Each step on the body's step runner, shared with the counted loop, its output widened
  // into the stacked result as the steps run.
  eval_detail::BodySteps steps(plan, externals, carry, nullptr);
  carry = MORVEX_TRY(steps.run(std::move(carry), plan.lower, plan.upper,
                               [&](const auto& output) { outputs.append(output); }));
  return TensorScanEvaluation{std::move(carry), std::move(outputs).finish()};
}

}  // namespace morvex

