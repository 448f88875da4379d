// Reverse-mode differentiation (the vector-Jacobian product) of a graph.
//
// From a source graph and requested outputs, each with a cotangent seed, the transform
// builds a NEW graph that recomputes every kept source value and, from the seeds, the
// gradient of every floating-point input of the source graph. The source graph is only
// read. Nothing is evaluated: derivative nodes are appended through the typed builders,
// and loops are handed to the rules of their region kinds rather than unrolled.
//
// The run: checks, re-emission of the kept source nodes in ascending id order (an id
// table from source id to new id), seeding of the requested outputs, one sweep over the
// source ids downward in which each node holding a cotangent contributes to its operands'
// cotangents by its rule (vjp_rules.cpp), and the collection of the inputs' gradients. On
// any error the new graph is dropped and only the message is returned.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// How one requested output is seeded: with ones of its shape and dtype, or with a new
// Input node of that name, shape and dtype that the caller binds later.
struct SymbolicCotangent {
  std::optional<std::string> name;

  static SymbolicCotangent ones() { return {}; }
  static SymbolicCotangent named(std::string name) { return {std::move(name)}; }
};

struct VjpRequest {
  NodeId output;
  SymbolicCotangent cotangent;
};

// Input name -> gradient node, in byte-wise name order.
using GradientMap = std::map<std::string, NodeId, std::less<>>;

struct SymbolicVjpMany {
  // One entry per source node id: the new id of its value, `kAbsentNode` for a node
  // dropped by pruning.
  std::vector<NodeId> values;
  // One seed node per request, in request order (never a sum of seeds).
  std::vector<NodeId> cotangent_inputs;
  TensorIr graph;
  // One entry for every non-bool Input node of the source graph (of those named by `wrt`,
  // when given); zeros for an input no output depends on.
  GradientMap gradients;
};

struct SymbolicVjp {
  TensorIr graph;
  NodeId value;            // the requested output in `graph`
  NodeId cotangent_input;  // the named cotangent Input node
  GradientMap gradients;
};

// One output seeded by a named cotangent input, with pruning. The inputs named by
// `unreached` get gradients like the others, but no derivative of the caller reaches them
// (a conditional's branch inputs bound to values that depend on no differentiated input):
// a custom call whose rule serves no derivative does not refuse for them.
Result<SymbolicVjp> symbolic_vjp(const TensorIr& source, NodeId output, std::string cotangent_name,
                                 const InputNames* unreached = nullptr);

// Several outputs, every source node re-emitted. With `wrt`, only the gradients of the
// inputs it names are wanted: the others are not returned, and a custom call whose rule
// serves no derivative refuses only where one of its operands depends on a wanted input.
Result<SymbolicVjpMany> symbolic_vjp_many(const TensorIr& source, std::span<const VjpRequest> requests,
                                          const InputNames* wrt = nullptr);

// With `prune`, source nodes that no output reaches (inputs excepted) are not re-emitted;
// `unreached` as for `symbolic_vjp`.
Result<SymbolicVjpMany> symbolic_vjp_many_impl(const TensorIr& source, std::span<const VjpRequest> requests,
                                               bool prune, const InputNames* wrt = nullptr,
                                               const InputNames* unreached = nullptr);

}  // namespace morvex::autodiff
