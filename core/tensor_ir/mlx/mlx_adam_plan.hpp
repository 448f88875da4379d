// The MLX target of this build: the message every MLX entry fails with, and the MLX
// counterpart of the resident Adam optimizer plan.
//
// The target name "mlx" is recognised everywhere a target is named, but this build has no
// MLX back end. `MlxAdamPlan::with_config` always fails, so no plan is ever made by it,
// and each of its operations fails with the same message whenever it is reached. No
// argument is inspected, so no argument can make another error come first.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::mlx {

// "MLX backend is unavailable: build morvex on macOS with mlx feature on".
std::string_view unavailable_message();

class MlxAdamPlan {
 public:
  // Takes over the compiled plan, the map of parameter name to gradient node and the set
  // of retained names, and releases them; the trainer's further settings are only read.
  template <class... TrainerSettings>
  static Result<MlxAdamPlan> with_config(TensorExecutionPlan /*plan*/,
                                         std::map<std::string, NodeId, std::less<>> /*gradients*/,
                                         std::set<std::string, std::less<>> /*retained*/,
                                         const TrainerSettings&... /*settings*/) {
    return fail(std::string(unavailable_message()));
  }

  Result<void> set_learning_rate(float rate);
  Result<DynamicTensor> loss() const;
  Result<void> step();
  Result<DynamicTensor> parameter(std::string_view name) const;
};

}  // namespace morvex::mlx
