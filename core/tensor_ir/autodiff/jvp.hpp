// Forward-mode differentiation (the Jacobian-vector product) of a graph.
//
// From a source graph and requested outputs, the transform builds a NEW graph that
// computes every requested value together with its tangent, the directional derivative
// along the tangents that a seed gives the inputs. The source graph is only read, and
// nothing is evaluated: one pass over the source ids upward re-emits each node an output
// reaches through the typed builders and appends its tangent beside it by the node's rule
// (jvp_rules.cpp), recording a (value, tangent) pair per source node. Every emitted node
// has a tangent node; a zero tangent is materialised. On any error the new graph is
// dropped and only the message is returned.
//
// Over the graph of a reverse-mode derivative, the transform gives second derivatives
// (forward over reverse: Hessian-vector products).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// Input name -> the name of its tangent Input, in byte-wise order of the input names.
using TangentInputs = std::map<std::string, std::string, std::less<>>;

struct SymbolicJvp {
  TensorIr graph;
  NodeId value;    // the requested output's value in `graph`
  NodeId tangent;  // its tangent in `graph`
};

struct SymbolicJvpMany {
  TensorIr graph;
  // One entry per requested output, in request order (an output requested twice is
  // listed twice).
  std::vector<NodeId> values;
  std::vector<NodeId> tangents;
};

// What a seed is asked about: a non-bool Input of the source graph and its value node in
// the graph being built.
struct SeedInput {
  std::string_view name;
  const Shape& shape;
  TensorDType dtype;
  NodeId value;
};

// Decides the tangent of each non-bool Input, right after the Input's value was made: a
// tangent node (it may append nodes; the Input then counts as differentiated), none (the
// tangent is zeros like the value), or an error. Bool Inputs never reach a seed: their
// tangent is a float64 zero.
using JvpSeed = std::function<Result<std::optional<NodeId>>(TensorIr& graph, const SeedInput& input)>;

// The Inputs named by the map's keys get a new Input named by its value (the source
// Input's shape, the value's dtype) as their tangent; every other Input none.
JvpSeed named_tangent_seed(TangentInputs tangent_inputs);
// No Input gets a tangent.
JvpSeed zero_seed();

// One output; the Input named `input_name` gets a tangent of ones, every other Input zeros.
// "input {} does not exist" when no Input has that name (after the graph was built).
Result<SymbolicJvp> symbolic_jvp(const TensorIr& source, NodeId output, std::string_view input_name);

// One output; each listed input's tangent is a new Input of the given name, directly
// after the input in the new graph. The pairs are checked in byte order of the input
// names: the input exists, is not bool, and its tangent name is new and used once. The
// inputs named by `unreached` get their tangent inputs like the others, but no derivative
// of the caller reaches them (a conditional's branch inputs bound to values that depend on
// no seeded input): a custom call whose rule serves no derivative does not refuse for them.
Result<SymbolicJvp> symbolic_jvp_with_tangent_inputs(const TensorIr& source, NodeId output,
                                                     const TangentInputs& tangent_inputs,
                                                     const InputNames* unreached = nullptr);

// Several outputs, checked and seeded as `symbolic_jvp_with_tangent_inputs`.
Result<SymbolicJvpMany> symbolic_jvp_many_with_tangent_inputs(const TensorIr& source,
                                                              std::span<const NodeId> outputs,
                                                              const TangentInputs& tangent_inputs);

// The transform itself. Inputs are always re-created, in source order; every other node
// is emitted only when an output reaches it. `unreached` as above.
Result<SymbolicJvpMany> symbolic_jvp_many_with_seed(const TensorIr& source, std::span<const NodeId> outputs,
                                                    const JvpSeed& seed,
                                                    const InputNames* unreached = nullptr);

// Fails with "cannot differentiate with respect to bool input {}; bool values have no
// tangent" when an Input named `input_name` is bool; an unknown name passes.
Result<void> ensure_differentiable_input(const TensorIr& source, std::string_view input_name);

}  // namespace morvex::autodiff
