// The derivatives of the element-wise math operations (UnaryMath, BinaryMath), built as
// graph nodes: the derivative factor of each unary kind and how it meets an incoming
// cotangent or tangent, the partials of pow, atan2 and fmod with their guards, the
// cotangent and tangent rules of both operations, and the factors of integer powers and
// of the square root's derivatives, which both transforms share.
//
// Everything is built from elementary nodes in the graph being built; nothing is
// evaluated, except that a constant operand is read back (`scalar_constant_value`) to fold
// or skip a term. Constants appended here are weak float64 scalars, so they take the dtype
// of the value they meet, unless a function says otherwise. x is the operand, y the
// operation's own value, g the incoming cotangent, dx the incoming tangent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "support/result.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::autodiff {

// The derivative of a unary kind as a factor f and the form in which it meets g.
struct UnaryChain {
  enum class Form : std::uint8_t {
    Zero,         // no derivative: applying it builds nothing
    Multiply,     // g * f
    NegMultiply,  // 0 - g * f
    Divide,       // g / f
  };
  Form form = Form::Zero;
  NodeId factor = 0;  // unused by Zero
};

// Appends the factor of `kind` at x. Exp, Tanh and every kind from Tan on form it from the
// value y, which must then be given ("the {kind} derivative is formed from its value",
// before anything is appended); from Tan on a constant 1 is appended first, used or not.
Result<UnaryChain> unary_math_chain(TensorIr& graph, UnaryMathKind kind, NodeId x,
                                    std::optional<NodeId> value);

// `chain` applied to g; nothing for a zero derivative.
Result<std::optional<NodeId>> apply_unary_chain(TensorIr& graph, const UnaryChain& chain, NodeId g);

// scale * 2/sqrt(pi) * exp(-x^2), the derivative of erf (scale 1) and erfc (scale -1).
Result<NodeId> erf_derivative(TensorIr& graph, NodeId x, double scale);

struct Atan2Partials {
  NodeId a;  // d atan2(a, b) / da = b / (a^2 + b^2)
  NodeId b;  // d atan2(a, b) / db = -a / (a^2 + b^2)
};

// Both partials of atan2, computed on (a, b) scaled by 1 / (|a| + |b|) so that no square
// overflows; where |a| + |b| is zero or infinite both are zero.
Result<Atan2Partials> atan2_partials(TensorIr& graph, NodeId a, NodeId b);

// p * x^(p - 1), 0 where x = 0 and p < 1 (instead of an infinity); a constant p folds its
// guard and p - 1.
Result<NodeId> pow_base_derivative(TensorIr& graph, NodeId x, NodeId p);

// x^p * ln x, 0 where x <= 0; a constant x folds ln x (or the whole partial, when x <= 0).
Result<NodeId> pow_exponent_derivative(TensorIr& graph, NodeId x, NodeId p);

// -round((x - r) / y), the partial of r = fmod(x, y) with respect to y.
Result<NodeId> fmod_y_partial(TensorIr& graph, NodeId x, NodeId y, NodeId r);

// Takes the contribution of operand 0 (lhs) or 1 (rhs); may fail.
using BinaryContribution = std::function<Result<void>(std::size_t operand, NodeId contribution)>;

// Which operands of a BinaryMath node want a contribution.
struct WantedOperands {
  bool lhs = true;
  bool rhs = true;
};

// The cotangent rule of BinaryMath node y = kind(a, b): hands each wanted operand's
// contribution to `contribute`, a's first, each before b's is built; a failure of
// `contribute` ends the rule at once. Atan2 builds both partials even when neither operand
// is wanted.
Result<void> binary_math_vjp(TensorIr& graph, BinaryMathKind kind, NodeId a, NodeId b, NodeId y, NodeId g,
                             WantedOperands wanted, const BinaryContribution& contribute);

// y = kind(x) and its tangent, the factor applied to dx; no tangent for the kinds without
// a derivative (floor, ceil, round).
struct UnaryJvp {
  NodeId value;
  std::optional<NodeId> tangent;
};

// Appends y and its tangent. Log1p, Expm1, Erf and Erfc build their factor from x before
// y; every other kind builds y first and forms its factor from it where it reads it.
Result<UnaryJvp> unary_math_jvp(TensorIr& graph, UnaryMathKind kind, NodeId x, NodeId dx);

// y = kind(a, b) and its tangent along (da, db). Pow skips the term of a tangent that is a
// constant zero (`scalar_constant_value` reads 0 or -0), and both terms give one constant 0;
// Atan2 builds both partials and both terms before y; Fmod is da - round((a - y)/b) db.
Result<ValueTangent> binary_math_jvp(TensorIr& graph, BinaryMathKind kind, NodeId a, NodeId da, NodeId b,
                                     NodeId db);

// k * x^(k - 1), the derivative factor of x^k for an exponent k >= 1: the constant k,
// x^(k - 1) (also for k = 1), then their product.
Result<NodeId> powi_factor(TensorIr& graph, NodeId x, std::uint32_t exponent);

// The derivative of sqrt_derivative(x, order), sqrt itself being order 0: the derivative of
// the next order. The largest order fails with "sqrt derivative order overflows u32".
Result<NodeId> next_sqrt_derivative(TensorIr& graph, NodeId x, std::uint32_t order);

}  // namespace morvex::autodiff
