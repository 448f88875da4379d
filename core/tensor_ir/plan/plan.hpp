// The compiled form of a graph with chosen outputs.
//
// `compile_plan` keeps only the nodes the outputs need, elides identities,
// folds constants, merges equal constants and identical operations, renumbers densely
// and attaches the CPU fusion plan and the schedules of the evaluator's walks. A plan
// never changes after compilation; its node list, input map, fusion plan and walks are
// shared, so cloning it costs four reference counts. Evaluators, region nodes,
// executables and the CUDA back end all hold plans.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/walk_schedule.hpp"

namespace morvex {

// Named input values of a plan, ordered by name. Values are read, never changed: the
// evaluator holds further references to their storage and copies before writing.
using TensorInputs = std::map<std::string, DynamicTensor, std::less<>>;

// A named input value lent by the caller for one run, in no particular order and with
// distinct names: the caller keeps the name and the value alive and unchanged until the
// run returns. A run that needs a `TensorInputs` copies them (`tensor_inputs`).
struct LentInput {
  std::string_view name;
  const DynamicTensor* value;
};

// The lent values as named values of a run, sharing their storage.
TensorInputs tensor_inputs(std::span<const LentInput> lent);

struct TensorExecutionPlan {
  std::shared_ptr<const NodeList> nodes;
  // One entry per `Input` node of `nodes`, keyed by its name.
  std::shared_ptr<const InputMap> input_nodes;
  // The first entry of `output_node_ids`.
  NodeId output_node_id = 0;
  // The compiled ids of the requested outputs, in request order, duplicates kept.
  std::vector<NodeId> output_node_ids;
  // True only for a single output whose whole dependency cone is element-wise.
  bool fused_elementwise_output = false;
  std::shared_ptr<const CpuFusionPlan> cpu_fusion;
  // The evaluator's walks over `nodes` with `cpu_fusion`, decided at compilation.
  std::shared_ptr<const PlanWalks> walks;

  Result<TensorDType> node_dtype(NodeId id) const;
  Result<TensorDType> input_dtype(std::string_view name) const;
  Result<Shape> input_shape(std::string_view name) const;
  Result<TensorDType> output_dtype() const;
  Result<Shape> output_shape() const;
};

// A plan together with the compiled ids of its outputs (equal to `output_node_ids`).
struct CompiledPlan {
  TensorExecutionPlan plan;
  std::vector<NodeId> output_ids;
};

std::string debug_string(const TensorExecutionPlan& plan);

// The plan of the nodes of `graph` that `outputs` need (at least one output; duplicates
// allowed), pruned, folded, deduplicated and renumbered, with the compiled output ids.
// With `region` set the graph is a region body and its custom-rule nodes are kept.
Result<CompiledPlan> compile_plan(const TensorIr& graph, std::span<const NodeId> outputs, bool region);
// One output, outside a region body.
Result<TensorExecutionPlan> compile_cpu(const TensorIr& graph, NodeId output);
// One output of a region body (a loop body, a branch, a predicate).
Result<TensorExecutionPlan> compile_region(const TensorIr& graph, NodeId output);
// Several outputs of a region body.
Result<CompiledPlan> compile_region_many(const TensorIr& graph, std::span<const NodeId> outputs);

// Whether node `first` of `a` and node `second` of `b` are one computation: compiling both
// lists into one plan, with the inputs of equal name, shape, dtype and weak flag taken as
// one input, makes them one node. Compilation keeps every value, so the two then compute
// the same bits whenever those inputs are bound to the same values. False too for nodes
// the compiler never merges (regions, custom calls, Cholesky derivatives) and for lists it
// cannot compile.
bool same_computation(const NodeList& a, NodeId first, const NodeList& b, NodeId second);

// True when the single output's whole dependency cone consists of element-wise
// operations the fused element-wise kernel can run (inputs, scalar constants and the
// arithmetic, comparison and math kinds it supports).
bool elementwise_output_flag(const NodeList& nodes, std::span<const NodeId> outputs);

}  // namespace morvex
