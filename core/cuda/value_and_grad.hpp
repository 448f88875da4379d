// The program a device trainer compiles: the loss and the gradient of the loss with
// respect to each named parameter, computed in one run.
//
// The gradients are the reverse-mode transform's, seeded by one new scalar Input,
// "__morvex_loss_cotangent", of the loss's dtype; a run that binds it to 1 gets plain
// gradients. The source graph is only read, so a caller may pass an O(1) snapshot of a
// trace graph taken under its lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::cuda {

inline constexpr std::string_view kLossCotangentName = "__morvex_loss_cotangent";

// The target named in the builder's messages and the seed's name: the CUDA trainer's by
// default; the MLX trainer builds the same program under its own names.
struct ValueAndGradNaming {
  std::string_view target = "CUDA";
  std::string_view seed = kLossCotangentName;
};

struct ScalarValueAndGrad {
  // The reverse-mode graph: every input of the source, plus the seed.
  TensorIr graph;
  // The loss value, then the gradient of each parameter in the order of `names`.
  std::vector<NodeId> outputs;
  // The parameter names as given; `names[k]` belongs to `outputs[k + 1]`.
  std::vector<std::string> names;
};

// Fails, in this order: "{target} value-and-grad requires at least one parameter name";
// "{target} value-and-grad requires a scalar output, got shape {}"; the transform's message (among
// them a source that already has an input named as the seed); then per parameter in the
// given order "duplicate parameter name {}", the bool-input refusal of the source, and
// "parameter {} is not declared in the loss trace" (names quoted). A float input the loss
// does not read is a valid parameter whose gradient is zeros of its shape.
Result<ScalarValueAndGrad> build_scalar_value_and_grad_program(const TensorIr& source, NodeId loss,
                                                               std::vector<std::string> parameters,
                                                               ValueAndGradNaming naming = {});

}  // namespace morvex::cuda
