// The derivative programs of a single-output traced program: its forward-mode tangent
// along one input, and its reverse-mode gradients, one program per input, all over one
// new graph. Each holds the source graph's lock for the transform.
#include <map>

#include "python/compiler/compiler.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::py {

Result<TensorTraceResult> symbolic_jvp_result(const TensorTraceResult& traced, std::string_view input_name) {
  autodiff::SymbolicJvp jvp = MORVEX_TRY(traced.graph->with(
      [&](TensorIr& ir) { return autodiff::symbolic_jvp(ir, traced.output.node, input_name); }));
  const NodeId tangent = jvp.tangent;
  GraphHandle graph = std::make_shared<TraceGraph>(kPoisonedGraphMessage, std::move(jvp.graph));
  Shape shape = MORVEX_TRY(graph->with([&](TensorIr& ir) { return ir.node_shape(tangent); }));
  return TensorTraceResult{graph, TraceTensor{traced.output.batch_axis, std::move(shape), graph, tangent}};
}

Result<std::map<std::string, TensorTraceResult, std::less<>>> symbolic_vjp_results(
    const TensorTraceResult& traced, std::string cotangent_name) {
  autodiff::SymbolicVjp vjp = MORVEX_TRY(traced.graph->with([&](TensorIr& ir) {
    return autodiff::symbolic_vjp(ir, traced.output.node, std::move(cotangent_name));
  }));
  const autodiff::GradientMap gradients = std::move(vjp.gradients);
  GraphHandle graph = std::make_shared<TraceGraph>(kPoisonedGraphMessage, std::move(vjp.graph));
  return graph->with([&](TensorIr& ir) -> Result<std::map<std::string, TensorTraceResult, std::less<>>> {
    std::map<std::string, TensorTraceResult, std::less<>> results;
    for (const auto& [name, node] : gradients) {
      results.emplace(name,
                      TensorTraceResult{graph, TraceTensor{traced.output.batch_axis,
                                                           MORVEX_TRY(ir.node_shape(node)), graph, node}});
    }
    return results;
  });
}

}  // namespace morvex::py
