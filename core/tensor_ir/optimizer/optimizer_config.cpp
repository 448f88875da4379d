/*
 * Checks optimizer settings rule by rule and returns the first one broken. It also builds a config
 * from a trainer's separate arguments: the optimizer name decides whether Adam settings exist, and
 * then the same checks run on the result.
 */
#include "tensor_ir/optimizer/optimizer_config.hpp"

#include <cmath>

#include "support/format.hpp"

namespace morvex::device_optimizer {

namespace {

// +0, -0 and every positive finite value, subnormals included.
bool finite_nonnegative(double value) { return std::isfinite(value) && value >= 0.0; }
// Unlike finite_nonnegative, both zeros fail here, since neither -0 nor +0 compares greater than
// 0.0.
bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }
// 0 <= value < 1; -0 passes, NaN does not.
bool unit_interval(double value) { return value >= 0.0 && value < 1.0; }

}  // namespace

Result<void> validate(const DeviceOptimizerConfig& config) {
  if (!finite_nonnegative(config.learning_rate))
    return fail("device optimizer learning_rate must be finite and nonnegative");
  if (config.clip_norm && !positive_finite(*config.clip_norm))
    return fail("device optimizer clip_norm must be positive and finite");
  // Plain SGD returns here, so the Adam fields of an SGD config are never examined.
  if (!config.adam) return {};
  const DeviceAdamSettings& adam = *config.adam;
  if (!unit_interval(adam.beta1) || !unit_interval(adam.beta2))
    return fail("device Adam beta1 and beta2 must be in [0, 1)");
  if (!positive_finite(adam.epsilon)) return fail("device Adam epsilon must be positive and finite");
  if (!finite_nonnegative(adam.weight_decay))
    return fail("device AdamW weight_decay must be finite and nonnegative");
  return {};
}

Result<DeviceOptimizerConfig> trainer_optimizer_config(std::string_view optimizer, double learning_rate,
                                                       double beta1, double beta2, double epsilon,
                                                       double weight_decay, std::optional<double> clip_norm) {
  // Adam settings start absent and are filled only for the exact text "adam", so "sgd" passes its
  // four Adam numbers to nothing.
  DeviceOptimizerConfig config{learning_rate, clip_norm, std::nullopt};
  if (optimizer == "adam") {
    config.adam = DeviceAdamSettings{beta1, beta2, epsilon, weight_decay};
  } else if (optimizer != "sgd") {
    return fail(format("device optimizer must be \"adam\" or \"sgd\", got {}", quoted_name(optimizer)));
  }
  MORVEX_TRY(validate(config));
  return config;
}

}  // namespace morvex::device_optimizer
