// Counted loops as single device kernels: which bodies lower, and the kernels of the loop
// and of its forward mode.
//
// A fori body lowers when it is element-wise over the carry: then each thread owns one
// carry element, keeps it in a register and runs every step itself, so the whole loop is
// one launch. The kernel reads capture k of the node's capture list through parameter
// "capture_{k}" (at the element that broadcasts onto its carry element), the carry as
// `carry` and the step index as `loop_index`, the step converted to float. Bounds are
// literals of the text: a loop with other bounds gets another text.
//
// The forward-mode kernel advances the carry and its tangent together; its step
// expressions come from the body differentiated once, symbolically, with one tangent input
// per body input, compiled into a plan whose two outputs (the next carry and its tangent)
// are emitted as expressions. Tangents of the captures are parameters numbered on after
// the captures.
//
// Every function returns the text (or success) or a finished message. The texts are
// float32; a float64 program is their rewrite.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cuda/text/loops/fori_jvp_names.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// Success when every fused form of the loop can start from its body, else the first
// reason in order: the carry and output shapes ("fori loop carry capture is missing",
// "execution plan output node does not exist", "body output shape does not match carry
// shape"), then node by node: "body input {} is not a declared capture", "body node {} is
// an array constant; fused CUDA device loops read arrays only through captures", "body node
// {} uses unsupported {} operation" (a non-finite scalar constant, erfc, a reshape that
// changes the shape, and every operation that is not element-wise).
Result<void> fori_body_is_lowerable(const TensorForiExecutionPlan& plan);

// Body input name -> position k of the capture list.
CaptureSlots capture_slots(const std::vector<CaptureBinding>& captures);

// The kernel "morvex_node_{id}" of a Fori node over `captures`; parameters
// `fori_kernel_parameters(ForiKernel::Forward, n)`. lower == upper copies the initial carry.
Result<std::string> fori_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                            const std::vector<CaptureBinding>& captures);

// The next carry and next carry tangent expressions of one step, the tangent inputs named
// by `fori_jvp_tangent_names`, captures read from `captures` (slots 0 .. n - 1) and their
// tangents from slots n .. 2n - 1; "CUDA Fori JVP has no capture {}" for a tangent whose
// input the list lacks.
Result<std::pair<std::string, std::string>> fori_jvp_expressions(const TensorForiExecutionPlan& plan,
                                                                 const std::vector<CaptureBinding>& captures);

// The step expressions over the loop's own external captures, the texts dropped.
Result<void> fori_jvp_is_lowerable(const TensorForiExecutionPlan& plan);

// The kernel "morvex_node_{id}" of a ForiJvp node; parameters
// `fori_kernel_parameters(ForiKernel::Jvp, n, n)`; it stores the final carry tangent.
Result<std::string> fori_jvp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                                const std::vector<CaptureBinding>& captures);

// The capture list of a loop's own external captures in name order, each bound to node 0:
// what lowerability checks generate over when no node is at hand.
std::vector<CaptureBinding> trial_captures(const CaptureShapes& external_captures);
std::vector<CaptureBinding> trial_captures(const TensorForiExecutionPlan& plan);

namespace detail {

// "body node {id} is an array constant; fused CUDA device loops read arrays only through
// captures": why no device loop body may hold an array constant.
std::string array_constant_refusal(NodeId id);

// How a fused device loop treats a body node's operation on its own: evaluated per element
// (element-wise operations, finite scalar constants, every unary function but erfc),
// refused (regions, reductions, linear algebra, layout changes, erfc, non-finite scalar
// constants), or judged by the loop kind from the node's inputs and shapes (inputs, array
// constants, reshapes, concatenations, slices).
enum class LoopBodyOp { PerElement, Refused, Judged };
LoopBodyOp loop_body_op(const TensorOp& op);

// The bindings of a fused loop's step expressions: the carry as `carry`, the index as
// `loop_index`, capture k of `captures` as slot k, and for each (input, tangent) of
// `tangents` but `skip` the tangent as `carry_tangent` (the carry's) or as slot n + k (the
// tangent of capture k of n); "CUDA {construct} has no capture {}" for an input that no
// capture binds.
Result<ElementwiseBindings> loop_step_bindings(
    const TensorForiExecutionPlan& plan, const std::vector<CaptureBinding>& captures,
    const std::map<std::string, std::string, std::less<>>& tangents, std::string_view construct,
    std::string_view skip = {});
// The same for a loop whose carry and index inputs are `carry_name` and `index_name`.
Result<ElementwiseBindings> loop_step_bindings(
    std::string_view carry_name, std::string_view index_name, const std::vector<CaptureBinding>& captures,
    const std::map<std::string, std::string, std::less<>>& tangents, std::string_view construct,
    std::string_view skip = {});

// "extern \"C\" __global__ void {name}({parameters}) {", the thread's index and its early
// return at `count`, every line of `body` in order, then "}\n" and `trailing`.
std::string loop_kernel(std::string_view name, std::string_view parameters,
                        const std::vector<std::string>& body, std::string_view trailing = {},
                        std::string_view count = "count");

}  // namespace detail

}  // namespace morvex::cuda::text
