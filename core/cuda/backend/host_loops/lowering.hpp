// The host-driven form of a loop node: the small programs a host loop runs on the device
// once per step, and what the host needs to bind their inputs and read their outputs.
//
// `host_loop_ir` turns a loop region node into its `HostLoopKind` and an ordered list of
// region programs, each an ordinary `TensorExecutionPlan`: bodies taken unchanged from the
// loop plan (sharing its nodes), or derived from the body graph by the symbolic
// transforms and compiled without the region flag. The reverse kinds run a step's
// reverse program with the carry cotangent and one running accumulator per external
// capture as inputs; its outputs are the previous step's carry cotangent (when the carry
// has a gradient) followed by each accumulator plus this step's contribution. The
// forward-over-reverse kinds do the same with the tangents of those gradients.
//
// Everything here is graph work on the host: source plans are never changed and the
// device is not touched. Inputs that a loop adds to a program are named from reserved
// bases ("__morvex_cuda_loop_cotangent", "__morvex_cuda_loop_output_cotangent",
// "__morvex_cuda_loop_accumulator_{p}"), extended by "_" while a name is in use.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::backend::host_loops {

using NameSet = std::set<std::string, std::less<>>;
using autodiff::TangentInputs;

// The bounds and input names of a counted loop or a scan; `upper` is exclusive and never
// below `lower`.
struct LoopNames {
  std::string carry_name;
  std::string index_name;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
};

LoopNames loop_names(std::uint64_t lower, std::uint64_t upper, std::string carry_name,
                     std::string index_name);

// One running sum of a reverse program: the gradient of external capture `result_name`,
// fed back through the input `input_name` of shape `shape`.
struct Accumulator {
  std::string result_name;
  std::string input_name;
  Shape shape;
};

// The inputs and outputs of a reverse program beyond the body's own inputs: the carry
// cotangent input, one accumulator per external capture that has a gradient (in capture
// name order), and whether the outputs begin with the carry's gradient (one output in a
// reverse step, its value and tangent in a forward-over-reverse step).
struct ReverseLayout {
  std::string cotangent_name;
  std::vector<Accumulator> accumulators;
  bool has_carry_gradient = false;
};

// The loop kinds with a host-driven form, in region kind order without Cond; each lists
// its region programs.
namespace kinds {
// Predicate program, body program.
struct While {
  std::string carry_name;
};
// Body program.
struct Fori {
  LoopNames names;
};
// Forward-mode step: outputs next carry, its tangent.
struct ForiJvp {
  LoopNames names;
  // Body input -> the tangent input the step has for it.
  TangentInputs tangent_inputs;
};
// Body program, reverse step.
struct ForiVjp {
  LoopNames names;
  ReverseLayout layout;
};
// Forward-mode step, forward-over-reverse step.
struct ForiVjpJvp {
  LoopNames names;
  // The loop plan's tangent names without the cotangent's: the forward-mode step's.
  TangentInputs step_tangent_inputs;
  TangentInputs tangent_names;
  ReverseLayout layout;
};
// Body program: outputs next carry, the step's output.
struct Scan {
  LoopNames names;
};
// Carry step (the body without its per-step output), reverse step.
struct ScanVjp {
  LoopNames names;
  // The reverse step's input of the per-step output's cotangent.
  std::string output_cotangent;
  ReverseLayout layout;
};
// Forward-mode carry step, forward-over-reverse step.
struct ScanVjpJvp {
  LoopNames names;
  TangentInputs step_tangent_inputs;
  TangentInputs tangent_names;
  ReverseLayout layout;
};
}  // namespace kinds

using HostLoopKind = std::variant<kinds::While, kinds::Fori, kinds::ForiJvp, kinds::ForiVjp,
                                  kinds::ForiVjpJvp, kinds::Scan, kinds::ScanVjp, kinds::ScanVjpJvp>;

struct HostLoopIr {
  HostLoopKind kind;
  // In the order the kind lists them.
  std::vector<TensorExecutionPlan> regions;
};

// The host-driven form of a loop node's operation. A conditional or any other operation
// fails with "{} has no host-driven CUDA loop lowering" ({} its CUDA name: "cond", "add");
// a scan body without exactly two outputs, in a reverse kind, with "scan body must return
// a carry and an output"; the transforms' and the plan compiler's failures pass.
Result<HostLoopIr> host_loop_ir(const TensorOp& op);

// The names of the graph's Input nodes, each once, in byte order.
NameSet graph_input_names(const TensorIr& graph);

// `base`, extended by one "_" at a time while `taken` holds it. The caller records the
// result in `taken`.
std::string fresh_name(std::string base, const NameSet& taken);

// One accumulator per external capture that `gradients` holds, in capture name order: a
// new Input "__morvex_cuda_loop_accumulator_{p}" (p the capture's position among all of
// them, made fresh against `taken`, which records it) of the capture's shape and the
// gradient's dtype, and an output (that input plus the gradient) appended to `outputs`.
// "node {} does not exist" for a gradient node outside the graph.
Result<std::vector<Accumulator>> push_accumulators(TensorIr& graph, const autodiff::GradientMap& gradients,
                                                   const CaptureShapes& captures, NameSet& taken,
                                                   std::vector<NodeId>& outputs);

// The forward-over-reverse step of a reverse graph `vjp` with its `gradients`: the carry
// gradient's value and tangent (when the carry has one), then one accumulator of each
// capture gradient's tangent; tangent inputs named by `tangent_names`.
struct ForwardOverReverse {
  TensorExecutionPlan program;
  bool has_carry_gradient = false;
  std::vector<Accumulator> accumulators;
};
Result<ForwardOverReverse> forward_over_reverse_region(const TensorIr& vjp,
                                                       const autodiff::GradientMap& gradients,
                                                       std::string_view carry_name,
                                                       const CaptureShapes& captures,
                                                       const TangentInputs& tangent_names);

// The element count of a Scan node's per-step output; "CUDA host-driven Scan node is not
// a Scan" for any other operation.
Result<std::uint64_t> scan_output_count(const TensorOp& op);

// "CUDA host-driven loop node {} does not match its compiled regions".
std::string mismatch(NodeId node);

}  // namespace morvex::cuda::backend::host_loops
