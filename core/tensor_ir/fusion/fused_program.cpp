#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex {

// The planner builds no regions yet, so no program exists to be run.
Result<std::optional<DynamicTensor>> FusedProgram::evaluate(std::span<const std::optional<DynamicTensor>>) const {
  MORVEX_ASSERT(false, "fused programs are not built yet");
  return std::optional<DynamicTensor>();
}

}  // namespace morvex
