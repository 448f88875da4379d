// The methods that `Tensor` and `TraceTensor` both have, each declared once: its name,
// parameters and documentation, with the body left open. Each class binds its own body,
//
//   constexpr auto kSum = shared_methods::kSum<&sum_method>;
//
// so the two classes give every such method one text signature and one docstring, and the
// declaration is still checked against each body at compile time. Methods whose
// documentation differs between the classes (astype, stop_gradient, fmod, atan2, the
// conversions) are declared by each class itself.
#pragma once

#include "python/binding/function.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex::py::shared_methods {

// ---- element-wise functions of one operand ------------------------------------------

// The unary math function of `Kind`, under its printed name ("exp", "tanh", ...).
template <UnaryMathKind Kind, auto F>
inline constexpr auto kUnaryMath = method<F>(kind_name(Kind).data(), {}, "");
template <auto F>
inline constexpr auto kSqrt = method<F>("sqrt", {}, "");
template <auto F>
inline constexpr auto kIsnan = method<F>("isnan", {}, "");
template <auto F>
inline constexpr auto kIsfinite = method<F>("isfinite", {}, "");
template <auto F>
inline constexpr auto kAbs = method<F>("abs", {}, "");
template <auto F>
inline constexpr auto kRelu = method<F>("relu", {}, "");
template <auto F>
inline constexpr auto kSigmoid = method<F>("sigmoid", {}, "");
template <auto F>
inline constexpr auto kSoftplus = method<F>("softplus", {}, "");
template <auto F>
inline constexpr auto kPowi = method<F>("powi", {{"exponent"}}, "");
template <auto F>
inline constexpr auto kLogicalNot = method<F>("logical_not", {}, "");

// ---- element-wise functions of two operands -----------------------------------------

template <auto F>
inline constexpr auto kAdd = method<F>("add", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kSub = method<F>("sub", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kMul = method<F>("mul", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kDiv = method<F>("div", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kGt = method<F>("gt", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kGreater =
    method<F>("greater", {{"rhs"}},
              "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
              "returning a 0/1 float mask).");
template <auto F>
inline constexpr auto kGreaterEqual = method<F>("greater_equal", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kLess = method<F>("less", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kLessEqual = method<F>("less_equal", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kEqual = method<F>("equal", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kNotEqual = method<F>("not_equal", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kLogicalAnd = method<F>("logical_and", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kLogicalOr = method<F>("logical_or", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kMaximum = method<F>("maximum", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kMinimum = method<F>("minimum", {{"rhs"}}, "");

// ---- reductions -----------------------------------------------------------------------

template <auto F>
inline constexpr auto kSum = method<F>("sum", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kMean = method<F>("mean", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kMax = method<F>("max", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kMin = method<F>("min", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kProd = method<F>("prod", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kNorm = method<F>("norm", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kAny = method<F>("any", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kAll = method<F>("all", {{"axis", "None"}, {"keepdims", "False"}}, "");
template <auto F>
inline constexpr auto kCumsum = method<F>("cumsum", {{"axis", "None"}, {"reverse", "False"}}, "");

// ---- shape and selection --------------------------------------------------------------

template <auto F>
inline constexpr auto kReshape = method<F>("reshape", {{"*shape"}}, "");
template <auto F>
inline constexpr auto kBroadcastTo = method<F>("broadcast_to", {{"shape"}}, "");
template <auto F>
inline constexpr auto kTranspose = method<F>("transpose", {{"axes", "None"}}, "");
template <auto F>
inline constexpr auto kGather = method<F>("gather", {{"indices"}, {"axis", "0"}}, "");
template <auto F>
inline constexpr auto kScatterAdd = method<F>("scatter_add", {{"indices"}, {"updates"}, {"axis", "0"}}, "");
template <auto F>
inline constexpr auto kTril = method<F>("tril", {}, "");
template <auto F>
inline constexpr auto kTriu = method<F>("triu", {}, "");

// ---- matrices ---------------------------------------------------------------------------

template <auto F>
inline constexpr auto kMatmul = method<F>("matmul", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kSolve = method<F>("solve", {{"rhs"}}, "");
template <auto F>
inline constexpr auto kSolveTriangular = method<F>("solve_triangular",
                                                   {{"rhs"}, {"lower", "True"}, {"transpose", "False"}}, "");
template <auto F>
inline constexpr auto kCholesky = method<F>("cholesky", {}, "");
template <auto F>
inline constexpr auto kLinalg =
    method<F>("_linalg", {{"kind"}},
              "One output of a dense decomposition of each matrix (`kind` is a\n"
              "`morvex_core` `LinalgKind` name); the backing op of `morvex.linalg`.");

}  // namespace morvex::py::shared_methods
