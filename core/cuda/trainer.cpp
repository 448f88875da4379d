/*
 * Runs a compiled value-and-gradient plan on the device and steps its parameters there. make
 * splits the named parameters into trainable ones, which are plan inputs whose gradient output
 * node is known, and frozen ones kept on the host. It also adds the loss cotangent seed and fixes
 * the set of inputs whose device buffers persist. step, loss and parameters each take the
 * trainer's lock, then merge the call's inputs through bind before using the plan. Frozen
 * parameters change only by host-side weight decay after a step.
 */
#include "cuda/trainer.hpp"

#include <cmath>
#include <limits>

#include "cuda/value_and_grad.hpp"
#include "support/format.hpp"
#include "tensor_ir/optimizer/adam_element.hpp"

namespace morvex::cuda {

Result<std::unique_ptr<Trainer>> Trainer::make(std::shared_ptr<const Executable> executable,
                                               std::span<const std::string> names, TensorInputs inputs,
                                               std::span<const std::string> retained_names,
                                               device_optimizer::DeviceOptimizerConfig config) {
  std::unique_ptr<Trainer> trainer(new Trainer());
  const TensorExecutionPlan& plan = executable->plan();
  // Output 0 is the loss, so names[k] maps to plan output k + 1.
  MORVEX_ASSERT(plan.output_node_ids.size() == names.size() + 1,
                "a value-and-gradient plan has the loss and one gradient per parameter");
  GradientNodes& outputs = trainer->gradient_outputs_;
  for (std::size_t k = 0; k < names.size(); ++k) outputs.insert_or_assign(names[k], plan.output_node_ids[k + 1]);
  // The parameters the compiled plan has no input for move to the frozen ones in name
  // order, so a missing value is reported for the first such name of that order.
  for (auto at = outputs.begin(); at != outputs.end();) {
    // A parameter the compiled plan has no input for is not removed from the device plan; it is
    // moved from the gradient map to the host-side frozen map.
    if (plan.input_shape(at->first)) {
      ++at;
      continue;
    }
    const auto value = inputs.find(at->first);
    if (value == inputs.end()) return fail(format("Trainer parameter {} has no value", quoted_name(at->first)));
    trainer->frozen_.insert_or_assign(at->first, value->second);
    // erase returns the next entry, so the walk goes on without skipping or revisiting a name.
    at = outputs.erase(at);
  }
  if (inputs.contains(kLossCotangentName))
    return fail(format("Trainer reserves input name {}", quoted_name(kLossCotangentName)));
  // Binding the seed to a scalar 1.0 makes the run produce plain gradients; a caller value under
  // that name is refused above rather than silently replaced.
  inputs.insert_or_assign(std::string(kLossCotangentName), MORVEX_TRY(DynamicTensor::make({}, {1.0})));
  trainer->retained_.insert(retained_names.begin(), retained_names.end());
  trainer->retained_.insert(std::string(kLossCotangentName));
  // Every trainable parameter and the seed join the caller's retained names, so their device
  // buffers survive between runs.
  for (const auto& [name, node] : trainer->gradient_outputs_) trainer->retained_.insert(name);
  trainer->plan_ = std::move(executable);
  trainer->config_ = config;
  trainer->inputs_ = std::move(inputs);
  return trainer;
}

// With retained {"w", seed, "x"} and trainable "w", passing {"w"} returns retained_ unchanged and
// the device keeps w. Passing {"x"} makes the call use {"w", seed}, so x is uploaded fresh for
// that call only.
const RetainedInputs& Trainer::bind(const TensorInputs* inputs) {
  if (inputs == nullptr) return retained_;
  bool uploads_retained = false;
  for (const auto& [name, value] : *inputs) {
    inputs_.insert_or_assign(name, value);
    uploads_retained = uploads_retained || (!gradient_outputs_.contains(name) && retained_.contains(name));
  }
  if (!uploads_retained) return retained_;
  // A data input given to the call is uploaded for it, whatever was resident; the
  // trainable parameters are in `retained_` and stay.
  call_retained_ = retained_;
  for (const auto& [name, value] : *inputs) {
    if (!gradient_outputs_.contains(name)) call_retained_.erase(name);
  }
  return call_retained_;
}

Result<void> Trainer::step(const TensorInputs* inputs) {
  const std::lock_guard lock(mutex_);
  const RetainedInputs& retained = bind(inputs);
  MORVEX_TRY(plan_->execute_retaining(inputs_, retained, false));
  MORVEX_TRY(plan_->optimizer_step(gradient_outputs_, config_));
  // Frozen parameters decay only under Adam with a nonzero weight decay, and only after the device
  // step has succeeded.
  if (config_.adam && config_.adam->weight_decay != 0.0 && !frozen_.empty()) decay_frozen_parameters();
  return {};
}

// The AdamW update of a parameter whose gradient and moments are zero, with the bias
// corrections of a first step: only the decoupled decay moves it.
void Trainer::decay_frozen_parameters() {
  const device_optimizer::DeviceAdamSettings& adam = *config_.adam;
  const device_optimizer::AdamCoefficients<double> c{
      config_.learning_rate, adam.beta1,         adam.beta2,         1.0 - adam.beta1, 1.0 - adam.beta2,
      adam.epsilon,          1.0 - adam.beta1, 1.0 - adam.beta2, adam.weight_decay};
  for (auto& [name, value] : frozen_) {
    device_optimizer::F64Arith arith;
    // The tensor's data is moved out and the tensor is reassigned below, so value is never read in
    // its moved-from state.
    std::vector<double> decayed = std::move(value.data()).into_vec();
    for (double& p : decayed) p = device_optimizer::adam_element(arith, c, p, 0.0, 0.0, 0.0).parameter;
    Result<DynamicTensor> replaced =
        DynamicTensor::from_storage(value.shape, HostTensorStorage::from_f64(std::move(decayed), value.dtype));
    MORVEX_ASSERT(replaced.has_value(), "a decayed parameter keeps its shape");
    value = std::move(*replaced);
  }
}

Result<DynamicTensor> Trainer::loss(const TensorInputs* inputs) {
  const std::lock_guard lock(mutex_);
  const RetainedInputs& retained = bind(inputs);
  return plan_->execute_primary_retaining(inputs_, retained);
}

Result<std::vector<std::pair<std::string, DynamicTensor>>> Trainer::parameters() const {
  const std::lock_guard lock(mutex_);
  // The device is queried for a non-finite clipped norm only when clipping is configured and there
  // are frozen values it could affect.
  const bool nonfinite = config_.clip_norm && !frozen_.empty() && MORVEX_TRY(plan_->nonfinite_clip_seen());
  std::map<std::string, DynamicTensor, std::less<>> merged;
  for (const auto& [name, node] : gradient_outputs_)
    merged.insert_or_assign(name, MORVEX_TRY(plan_->retained_input_to_host(name)));
  for (const auto& [name, value] : frozen_) {
    if (!nonfinite) {
      merged.insert_or_assign(name, value);
      continue;
    }
    DynamicTensor nan = MORVEX_TRY(DynamicTensor::filled(value.shape, std::numeric_limits<double>::quiet_NaN()));
    // The NaN tensor is built in double and then converted, so it takes the frozen parameter's own
    // dtype.
    merged.insert_or_assign(name, std::move(nan).into_dtype(value.dtype));
  }
  // merged is ordered by name, so the result lists trainable and frozen parameters together in
  // byte order.
  return std::vector<std::pair<std::string, DynamicTensor>>(std::make_move_iterator(merged.begin()),
                                                            std::make_move_iterator(merged.end()));
}

double Trainer::learning_rate() const {
  const std::lock_guard lock(mutex_);
  return config_.learning_rate;
}

Result<void> Trainer::set_learning_rate(double rate) {
  // The check comes before the lock and before any write, so a rejected rate leaves config_
  // untouched; NaN fails isfinite, while -0.0 passes because -0.0 < 0.0 is false.
  if (!std::isfinite(rate) || rate < 0.0) return fail("CUDA Adam learning_rate must be finite and nonnegative");
  const std::lock_guard lock(mutex_);
  config_.learning_rate = rate;
  return {};
}

Result<std::uint64_t> Trainer::device_buffer_count() const {
  const std::lock_guard lock(mutex_);
  return plan_->device_buffer_count();
}

}  // namespace morvex::cuda
