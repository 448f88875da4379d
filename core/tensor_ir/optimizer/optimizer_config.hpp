// The settings of one optimizer that trains parameters in place (plain SGD, Adam, or AdamW,
// each with optional clipping by the global gradient norm), and their checks.
//
// A trainer keeps one `DeviceOptimizerConfig` and hands it to every step; each step checks
// it again with `validate`, so a setting changed between steps (a new learning rate) is
// held to the same rules as the first one.
#pragma once

#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace morvex::device_optimizer {

struct DeviceAdamSettings {
  double beta1 = 0.0;
  double beta2 = 0.0;
  double epsilon = 0.0;
  // Nonzero: decoupled decay (AdamW).
  double weight_decay = 0.0;
};

struct DeviceOptimizerConfig {
  // Step size of the next step.
  double learning_rate = 0.0;
  // Bound of the global gradient norm; absent: no clipping.
  std::optional<double> clip_norm;
  // Absent: plain SGD.
  std::optional<DeviceAdamSettings> adam;
};

// The first rule the settings break, in this order: the learning rate finite and
// nonnegative (-0 passes), the clip bound positive and finite, then for Adam only beta1
// and beta2 in [0, 1), epsilon positive and finite, the weight decay finite and
// nonnegative. NaN breaks every rule.
Result<void> validate(const DeviceOptimizerConfig& config);

// The settings of a trainer's arguments: `optimizer` is exactly "sgd" (the four Adam
// numbers are then ignored, never checked) or "adam"; any other text fails with "device
// optimizer must be \"adam\" or \"sgd\", got {}" (the text quoted). Then `validate`.
Result<DeviceOptimizerConfig> trainer_optimizer_config(std::string_view optimizer, double learning_rate,
                                                       double beta1, double beta2, double epsilon,
                                                       double weight_decay, std::optional<double> clip_norm);

}  // namespace morvex::device_optimizer
