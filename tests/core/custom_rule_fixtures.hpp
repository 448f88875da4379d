// Custom rules for the suites, built from small graphs through `TensorCustomRule::create`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tensor_ir/custom/custom_rule.hpp"

namespace morvex::custom_test {

// A rule named `name` over one float64 operand "x" of `shape`, whose derivative differs
// from the true one on purpose, so a test sees whose derivative a transform used: forward
// sin(x) with the residual cos(x) (input "r" of the backward graph, which reads nothing of
// it); backward `scale * ct`; with `with_tangent`, the tangent `scale * tx`. The true
// derivative of the forward graph would be cos(x).
inline std::shared_ptr<const TensorCustomRule> scaled_sine_rule(std::string name, const Shape& shape,
                                                                double scale, bool with_tangent) {
  constexpr TensorDType F64 = TensorDType::F64;
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", shape, F64);
  const NodeId y = *forward.sin(x);
  const NodeId residual = *forward.cos(x);
  TensorIr backward;
  (void)*backward.input_typed("r", shape, F64);
  const NodeId ct = *backward.input_typed("ct", shape, F64);
  const NodeId dx = *backward.mul(ct, backward.scalar_constant(scale));
  std::optional<TensorCustomTangent> tangent;
  if (with_tangent) {
    TensorIr graph;
    (void)*graph.input_typed("x", shape, F64);
    const NodeId tx = *graph.input_typed("tx", shape, F64);
    const NodeId out = *graph.mul(tx, graph.scalar_constant(scale));
    tangent = TensorCustomTangent{std::move(graph), {"tx"}, {out}, {}};
  }
  auto rule = TensorCustomRule::create(std::move(name), std::move(forward), {"x"}, 1, {y, residual},
                                       std::move(backward), {"r"}, {"ct"}, {dx}, std::move(tangent), false);
  return std::make_shared<const TensorCustomRule>(std::move(rule.value()));
}

// Some valid rule named `name`, for suites that only carry or print one.
inline std::shared_ptr<const TensorCustomRule> named_rule(std::string name) {
  return scaled_sine_rule(std::move(name), {}, 1.0, false);
}

}  // namespace morvex::custom_test
