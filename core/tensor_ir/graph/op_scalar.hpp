// The scalar operation (elementwise/scalar.hpp) that each element-wise operation record applies to
// every element.
//
// One overload per record that computes its elements by a unary or binary scalar
// operation; `Where` is the scalar `select` and has no descriptor. Folding and the fusion
// program builder name operations only through these, so a graph operation means the
// same scalar operation everywhere. A record that a pass treats as element-wise but that
// has no overload here fails to compile in that pass.
#pragma once

#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex {

constexpr scalar::unary::Cast scalar_op_of(const ops::Cast&) { return {}; }
constexpr scalar::binary::Add scalar_op_of(const ops::Add&) { return {}; }
constexpr scalar::binary::Sub scalar_op_of(const ops::Sub&) { return {}; }
constexpr scalar::binary::Div scalar_op_of(const ops::Div&) { return {}; }
constexpr scalar::binary::Mul scalar_op_of(const ops::Mul&) { return {}; }
constexpr scalar::binary::Greater scalar_op_of(const ops::Greater&) { return {}; }
constexpr scalar::binary::Compare scalar_op_of(const ops::Compare& o) { return {o.kind}; }
// A square root is the derivative of order 0.
constexpr scalar::unary::SqrtDerivative scalar_op_of(const ops::Sqrt&) { return {0}; }
constexpr scalar::unary::SqrtDerivative scalar_op_of(const ops::SqrtDerivative& o) { return {o.order}; }
constexpr scalar::unary::Powi scalar_op_of(const ops::Powi& o) { return {o.exponent}; }
constexpr scalar::unary::Math scalar_op_of(const ops::UnaryMath& o) { return {o.kind}; }
constexpr scalar::binary::Math scalar_op_of(const ops::BinaryMath& o) { return {o.kind}; }

}  // namespace morvex
