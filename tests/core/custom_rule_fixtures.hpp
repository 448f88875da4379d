// Custom rules for the suites, built from small graphs through `TensorCustomRule::create`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A two-output rule named `name` over one float64 operand "x" of `shape`: forward
// (sin x, cos x) with the residual x; backward 2 * ct0 + tanh(res) * ct1 (neither the
// true derivative); tangent 5 * tx for both outputs, reading the primal outputs through
// inputs "y0" and "y1" (adding 0 times each) when `reads_outputs`.
inline std::shared_ptr<const TensorCustomRule> pair_rule(std::string name, const Shape& shape,
                                                         bool reads_outputs) {
  constexpr TensorDType F64 = TensorDType::F64;
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", shape, F64);
  const std::vector<NodeId> outputs{*forward.sin(x), *forward.cos(x), x};
  TensorIr backward;
  const NodeId res = *backward.input_typed("res", shape, F64);
  const NodeId ct0 = *backward.input_typed("ct0", shape, F64);
  const NodeId ct1 = *backward.input_typed("ct1", shape, F64);
  const NodeId dx = *backward.add(*backward.mul(ct0, backward.scalar_constant(2.0)),
                                  *backward.mul(*backward.tanh(res), ct1));
  TensorIr graph;
  (void)*graph.input_typed("x", shape, F64);
  NodeId t0 = *graph.mul(*graph.input_typed("tx", shape, F64), graph.scalar_constant(5.0));
  NodeId t1 = t0;
  std::vector<std::string> output_names;
  if (reads_outputs) {
    const NodeId zero = graph.scalar_constant(0.0);
    t0 = *graph.add(t0, *graph.mul(*graph.input_typed("y0", shape, F64), zero));
    t1 = *graph.add(t0, *graph.mul(*graph.input_typed("y1", shape, F64), zero));
    output_names = {"y0", "y1"};
  }
  TensorCustomTangent tangent =
      TensorCustomTangent{std::move(graph), {"tx"}, {t0, t1}, {}}.with_output_inputs(std::move(output_names));
  auto rule =
      TensorCustomRule::create(std::move(name), std::move(forward), {"x"}, 2, outputs, std::move(backward),
                               {"res"}, {"ct0", "ct1"}, {dx}, std::move(tangent), false);
  return std::make_shared<const TensorCustomRule>(std::move(rule.value()));
}

// Some valid rule named `name`, for suites that only carry or print one.
inline std::shared_ptr<const TensorCustomRule> named_rule(std::string name) {
  return scaled_sine_rule(std::move(name), {}, 1.0, false);
}

}  // namespace morvex::custom_test
