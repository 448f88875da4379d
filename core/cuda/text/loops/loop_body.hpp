// Loop-body expressions: one node of a loop body (or of an element-wise derivative plan)
// as one self-contained float expression, for device loops that run every step of a loop
// inside one kernel, one thread per carry element.
//
// The walk binds every node it meets to a temporary of a `ScalarExpressionBuilder`
// (operands before users, each node once per half context) and closes them into an
// immediately invoked lambda. The three entry points differ in how body inputs read:
// fori bodies ("carry", "loop_index", "capture_{k}[offset]"), scan bodies (a carry text of
// the caller's, per half in packed-halves scans) and element-wise plans whose inputs the
// caller binds. Each has an inner form that works on a builder the caller owns, for
// kernels that evaluate several nodes into one expression. The kernel text around the
// expressions belongs to the loop kernels.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cuda/text/scalar_text.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// Body input name -> capture slot k, read by the kernel as "capture_{k}".
using CaptureSlots = std::map<std::string, std::size_t, std::less<>>;

// How one named input of an element-wise plan reads: capture k at the input's offset in
// the target shape, or a text the caller has formed, used verbatim.
struct ElementwiseInput {
  struct Capture {
    std::size_t slot;
  };
  struct Expression {
    std::string text;
  };
  std::variant<Capture, Expression> binding;

  static ElementwiseInput capture(std::size_t slot) { return {Capture{slot}}; }
  static ElementwiseInput expression(std::string text) { return {Expression{std::move(text)}}; }
};
using ElementwiseBindings = std::map<std::string, ElementwiseInput, std::less<>>;

// Node `node` of a fori body: the carry reads "carry", the index "loop_index", capture
// inputs "capture_{k}[offset of the input in `target`]".
Result<std::string> fori_body_expression(const TensorForiExecutionPlan& plan, NodeId node,
                                         const CaptureSlots& slots, std::span<const std::size_t> target);
// The walk of `fori_body_expression` on the caller's builder; the node's temporary.
Result<std::string> fori_body_expression_inner(const TensorForiExecutionPlan& plan, NodeId node,
                                               const CaptureSlots& slots, std::span<const std::size_t> target,
                                               ScalarExpressionBuilder& builder);

// Node `node` of a scan body: the carry reads `carry_text` ("{carry_text}_{h}" in half h),
// captures are read at the lane of the half; Concat and Slice follow the packed-pair
// rules in a half context.
Result<std::string> scan_body_expression_in_half(const TensorScanExecutionPlan& plan, NodeId node,
                                                 const CaptureSlots& slots,
                                                 std::span<const std::size_t> target,
                                                 std::string_view carry_text,
                                                 std::optional<HalfContext> half);
Result<std::string> scan_body_expression_in_half_inner(const TensorScanExecutionPlan& plan, NodeId node,
                                                       const CaptureSlots& slots,
                                                       std::span<const std::size_t> target,
                                                       std::string_view carry_text,
                                                       std::optional<HalfContext> half,
                                                       ScalarExpressionBuilder& builder);

// Node `node` of an element-wise plan whose inputs read as `bindings` say; capture
// offsets use `index_text` for the flat index.
Result<std::string> elementwise_plan_expression_with_index(const TensorExecutionPlan& plan, NodeId node,
                                                           const ElementwiseBindings& bindings,
                                                           std::span<const std::size_t> target,
                                                           std::string_view index_text);
Result<std::string> elementwise_plan_expression_with_index_inner(const TensorExecutionPlan& plan, NodeId node,
                                                                 const ElementwiseBindings& bindings,
                                                                 std::span<const std::size_t> target,
                                                                 std::string_view index_text,
                                                                 ScalarExpressionBuilder& builder);

// The host reading of a conditional predicate: exactly one finite value, true when not
// equal to zero (-0.0 is false). "conditional predicate must be scalar, got {n} elements",
// "conditional predicate must be finite".
template <std::floating_point T>
Result<bool> scalar_predicate(std::span<const T> values) {
  if (values.size() != 1) {
    return fail(format("conditional predicate must be scalar, got {} elements", values.size()));
  }
  if (!std::isfinite(values[0])) return fail("conditional predicate must be finite");
  return values[0] != T(0);
}

}  // namespace morvex::cuda::text
