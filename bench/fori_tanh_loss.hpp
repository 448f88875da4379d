// The loss of the loop derivative benchmarks (loop_hvp_bench.py, batched_loop_grad_bench.py
// and their drivers): a fori loop of `steps` steps over a float64 carry c of `width`
// elements, started at input x, with the body tanh(c * w + 0.5) - c * 0.5 over a capture
// of input w, and loss = sum(c_n * c_n).
#pragma once

#include <cstddef>

#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_builders.hpp"

struct ForiTanhLoss {
  morvex::TensorIr graph;
  morvex::NodeId loss;
};

inline morvex::Result<ForiTanhLoss> fori_tanh_loss(std::size_t steps, std::size_t width) {
  constexpr auto F64 = morvex::TensorDType::F64;
  morvex::TensorIr body;
  const morvex::NodeId c = MORVEX_TRY(body.input_typed("c", {width}, F64));
  const morvex::NodeId w = MORVEX_TRY(body.input_typed("w", {width}, F64));
  const morvex::NodeId t =
      MORVEX_TRY(body.tanh(MORVEX_TRY(body.add(MORVEX_TRY(body.mul(c, w)), body.scalar_constant(0.5)))));
  const morvex::NodeId next = MORVEX_TRY(body.sub(t, MORVEX_TRY(body.mul(c, body.scalar_constant(0.5)))));
  const auto loop = MORVEX_TRY(morvex::TensorForiExecutionPlan::make(
      0, steps, MORVEX_TRY(morvex::compile_region(body, next)), "c", "i"));
  ForiTanhLoss out;
  const morvex::NodeId x = MORVEX_TRY(out.graph.input_typed("x", {width}, F64));
  const morvex::NodeId wx = MORVEX_TRY(out.graph.input_typed("w", {width}, F64));
  const morvex::NodeId carry = MORVEX_TRY(morvex::regions::fori(out.graph, x, loop, {{"w", wx}}));
  out.loss = MORVEX_TRY(out.graph.sum(MORVEX_TRY(out.graph.mul(carry, carry))));
  return out;
}
