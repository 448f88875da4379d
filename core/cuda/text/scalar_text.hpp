// Element-wise arithmetic as CUDA C text.
//
// Given one operation and a way to name its operands, `elementwise_formula` writes
// the float expression of one element of the node. Around it: the literal form of a
// floating constant, the n-th derivative of the square root, a builder that binds
// sub-expressions to temporaries and closes them into one lambda expression, and the
// statement lines of a fused element-wise graph (one `const float` per node), which the
// whole-plan and fusion-region kernels wrap.
//
// All text is written for float32 (`1.0f`, `sqrtf`, booleans as 1.0f and 0.0f); the
// float64 program is a rewrite of this text. Pure string work: every function returns
// text or a finished message.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::cuda::text {

// The outcome of a formula: the expression text, nothing when the operation has no
// element-wise expression (each caller words that refusal itself), or the message of an
// operand provider.
using Formula = Result<std::optional<std::string>>;

// Names operand `position` (0 = lhs, condition or input; 1 = rhs or on_true; 2 = on_false)
// whose node id is `id`: its expression text, or a message.
template <class P>
concept OperandProvider = requires(P provider, std::size_t position, NodeId id) {
  { provider(position, id) } -> std::convertible_to<Result<std::string>>;
};

namespace detail {

std::string_view comparison_operator(TensorComparison kind);
std::string_view unary_function(UnaryMathKind kind);
std::string_view binary_function(BinaryMathKind kind);

template <class P>
Formula infix(std::string_view symbol, NodeId lhs, NodeId rhs, P& operand) {
  const std::string a = MORVEX_TRY(operand(0, lhs));
  const std::string b = MORVEX_TRY(operand(1, rhs));
  return format("({} {} {})", a, symbol, b);
}

template <class P>
Formula comparison(std::string_view symbol, NodeId lhs, NodeId rhs, P& operand) {
  const std::string a = MORVEX_TRY(operand(0, lhs));
  const std::string b = MORVEX_TRY(operand(1, rhs));
  return format("(({} {} {}) ? 1.0f : 0.0f)", a, symbol, b);
}

}  // namespace detail

// The n-th derivative of sqrt at the expression `x` (inserted verbatim): 0 at zero, a
// quiet NaN for negative arguments, c * powf(x, 0.5 - n) otherwise.
std::string sqrt_derivative_expression(std::string_view x, std::uint32_t order);

// The expression of one element of `op`, its operands named by `operand` in position
// order; the first provider failure is returned unchanged.
template <OperandProvider P>
Formula elementwise_formula(const TensorOp& op, P&& operand) {
  using namespace detail;
  return std::visit(
      Overloaded{
          [&](const ops::Add& o) { return infix("+", o.lhs, o.rhs, operand); },
          [&](const ops::Sub& o) { return infix("-", o.lhs, o.rhs, operand); },
          [&](const ops::Div& o) { return infix("/", o.lhs, o.rhs, operand); },
          [&](const ops::Mul& o) { return infix("*", o.lhs, o.rhs, operand); },
          [&](const ops::Greater& o) { return comparison(">", o.lhs, o.rhs, operand); },
          [&](const ops::Compare& o) {
            return comparison(comparison_operator(o.kind), o.lhs, o.rhs, operand);
          },
          [&](const ops::Where& o) -> Formula {
            const std::string c = MORVEX_TRY(operand(0, o.condition));
            const std::string t = MORVEX_TRY(operand(1, o.on_true));
            const std::string f = MORVEX_TRY(operand(2, o.on_false));
            return format("(({} != 0.0f) ? {} : {})", c, t, f);
          },
          [&](const ops::Sqrt& o) -> Formula { return format("sqrtf({})", MORVEX_TRY(operand(0, o.input))); },
          [&](const ops::SqrtDerivative& o) -> Formula {
            return sqrt_derivative_expression(MORVEX_TRY(operand(0, o.input)), o.order);
          },
          [&](const ops::Powi& o) -> Formula {
            return format("morvex_powi({}, {}U)", MORVEX_TRY(operand(0, o.input)), o.exponent);
          },
          [&](const ops::UnaryMath& o) -> Formula {
            return format("{}({})", unary_function(o.kind), MORVEX_TRY(operand(0, o.input)));
          },
          [&](const ops::BinaryMath& o) -> Formula {
            const std::string a = MORVEX_TRY(operand(0, o.lhs));
            const std::string b = MORVEX_TRY(operand(1, o.rhs));
            return format("{}({}, {})", binary_function(o.kind), a, b);
          },
          // No element-wise expression; no operand is requested. Listed one by one so a
          // new operation has to be placed.
          []<OneOf<ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Region, ops::Sum,
                   ops::SumAxis, ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd,
                   ops::Triangular, ops::Linalg, ops::Reshape, ops::Mean, ops::MeanAxis, ops::Transpose,
                   ops::StopGradient, ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice, ops::Gather,
                   ops::ScatterAdd, ops::Broadcast, ops::Custom>
                 R>(const R&) -> Formula { return std::optional<std::string>(); },
      },
      op);
}

// The formula of a loop body: as `elementwise_formula`, except that erfc has none
// (decided before any operand is named), so a loop body holding it is not lowered.
template <OperandProvider P>
Formula loop_formula(const TensorOp& op, P&& operand) {
  if (const auto* unary = std::get_if<ops::UnaryMath>(&op); unary != nullptr && unary->kind == UnaryMathKind::Erfc) {
    return std::optional<std::string>();
  }
  return elementwise_formula(op, operand);
}

// The expression of a node of a fused graph (`dag_statements`): the same table.
template <OperandProvider P>
Formula scalar_expression(const TensorOp& op, P&& operand) {
  return elementwise_formula(op, operand);
}

// The formula of a per-node kernel, whose operands are the texts of `operands` by
// position; a position beyond the list fails with "CUDA node {} reads a missing operand {}".
Formula node_formula(NodeId id, const TensorOp& op, std::span<const std::string> operands);

// The literal of a floating constant: the shortest round-trip decimal D (plain with at
// least one fractional digit for zero and 1e-4 <= |v| < 1e16, else exponent form such as
// 1e-5 or 1.5e16), then "Df" when v is a float32 value and "((float)D)" otherwise. The
// value is not checked for finiteness; callers reject non-finite constants first.
std::string scalar_literal(double value);

// Half of a packed pair in a scan body: half index and half width.
struct HalfContext {
  std::size_t half = 0;
  std::size_t width = 0;
  auto operator<=>(const HalfContext&) const = default;
};

// Binds the sub-expressions of one loop-body expression to temporaries
// "morvex_body_value_{n}" (numbered in emission order) and closes them into one
// immediately invoked lambda, so the finished expression stands anywhere a float does and
// temporaries of different expressions never collide. `values` memoises a node per half
// context, so a node used twice is computed once per expression.
class ScalarExpressionBuilder {
 public:
  using Key = std::pair<NodeId, std::optional<HalfContext>>;

  // Appends "const float {name} = {expression};" and records the node under the name.
  std::string emit(NodeId node, std::optional<HalfContext> context, std::string_view expression);
  // The temporary already holding the node in that context, if any.
  const std::string* find(NodeId node, std::optional<HalfContext> context) const;
  // "([&]() -> float { {statements} return {result}; }())", statements joined by "\n".
  std::string finish(std::string_view result) const;

  const std::vector<std::string>& statements() const { return statements_; }

 private:
  std::map<Key, std::string> values_;
  std::vector<std::string> statements_;
};

// The statement lines of the fused element-wise graph that computes `out`: one
// "        const float morvex_value_{id} = {expression};\n" per node reached from `out`
// in id order, then "        output[index] = morvex_value_{out};\n".
//
// Without `region_inputs` (the whole-plan kernel) Input nodes are read as
// "input_{id}[morvex_offset_{id}(index)]". With them (a fusion-region kernel, ids
// ascending) each listed node is read as "input_{id}[morvex_region_{out}_offset_{id}(index)]"
// whatever its operation and its operands are not visited; every other reached node must
// be a scalar constant or a CUDA-fusable operation. Fails with the first message in id
// order (a missing node, a non-finite constant, an operation the kernel cannot compute).
Result<std::string> dag_statements(const NodeList& nodes, NodeId out,
                                   std::optional<std::span<const NodeId>> region_inputs);

// Guards the one conversion the generated code leaves out: a Cast is copied unchanged,
// which is exact because a bool operand already holds 1.0f or 0.0f and the builders turn
// a float into bool with a comparison, never with a Cast. Throws `InternalError` for a
// Cast to bool from a non-bool node.
void assert_cast_is_alias(const NodeList& nodes, NodeId id);

}  // namespace morvex::cuda::text
