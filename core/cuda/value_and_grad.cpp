/*
 * Builds the device trainer's program from a traced loss by running the symbolic reverse-mode
 * transform once, seeded by a named scalar input. It keeps the loss value as output 0 and appends
 * one gradient node per parameter in the given order. Each parameter is checked in turn before its
 * gradient is taken.
 */
#include "cuda/value_and_grad.hpp"

#include <set>

#include "support/format.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::cuda {

Result<ScalarValueAndGrad> build_scalar_value_and_grad_program(const TensorIr& source, NodeId loss,
                                                               std::vector<std::string> parameters,
                                                               ValueAndGradNaming naming) {
  if (parameters.empty())
    return fail(format("{} value-and-grad requires at least one parameter name", naming.target));
  // node_count is the valid upper bound, so a node id equal to it is reported as missing.
  if (loss >= source.node_count()) return fail(format("node {} does not exist", loss));
  const Shape& shape = source.nodes()[loss].shape;
  if (!shape.empty()) return fail(format("{} value-and-grad requires a scalar output, got shape {}", naming.target, shape));
  autodiff::SymbolicVjp vjp = MORVEX_TRY(autodiff::symbolic_vjp(source, loss, std::string(naming.seed)));
  // outputs starts as just the loss value; gradients are appended in parameter order, and names is
  // filled only once every check has passed.
  ScalarValueAndGrad program{std::move(vjp.graph), {vjp.value}, {}};
  std::set<std::string_view> seen;
  for (const std::string& name : parameters) {
    // seen holds views into the strings of parameters, which stay alive and unmoved until the loop
    // ends.
    if (!seen.insert(name).second) return fail(format("duplicate parameter name {}", quoted_name(name)));
    MORVEX_TRY(autodiff::ensure_differentiable_input(source, name));
    const auto gradient = vjp.gradients.find(name);
    // A name missing from the transform's gradients fails here; the source's input checks are
    // already done by the previous line.
    if (gradient == vjp.gradients.end())
      return fail(format("parameter {} is not declared in the loss trace", quoted_name(name)));
    program.outputs.push_back(gradient->second);
  }
  program.names = std::move(parameters);
  return program;
}

}  // namespace morvex::cuda
