/*
 * Gives every MLX operation in this build the same failure: a fixed message, returned as an error
 * by each plan operation, which ignores its arguments.
 */
#include "tensor_ir/mlx/mlx_adam_plan.hpp"

namespace morvex::mlx {

namespace {

// Copies the message into the failure result that each operation returns.
std::unexpected<std::string> unavailable() { return fail(std::string(unavailable_message())); }

}  // namespace

std::string_view unavailable_message() {
  return "MLX backend is unavailable: build morvex on macOS with mlx feature on";
}

Result<void> MlxAdamPlan::set_learning_rate(float) { return unavailable(); }

Result<DynamicTensor> MlxAdamPlan::loss() const { return unavailable(); }

Result<void> MlxAdamPlan::step() { return unavailable(); }

Result<DynamicTensor> MlxAdamPlan::parameter(std::string_view) const { return unavailable(); }

}  // namespace morvex::mlx
