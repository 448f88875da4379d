/*
 * Looks up whether a math kind runs in the element-wise kernel, and folds a unary kind at one
 * constant through the float64 host arithmetic of scalar.hpp.
 */
#include "tensor_ir/elementwise/elementwise.hpp"

#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex {

namespace {
#define MORVEX_KERNEL_COLUMN(name, printed, in_kernel) in_kernel,
constexpr bool kUnaryInKernel[] = {MORVEX_UNARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
constexpr bool kBinaryInKernel[] = {MORVEX_BINARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
#undef MORVEX_KERNEL_COLUMN
}  // namespace

bool in_elementwise_kernel(UnaryMathKind kind) { return kUnaryInKernel[static_cast<std::size_t>(kind)]; }
bool in_elementwise_kernel(BinaryMathKind kind) { return kBinaryInKernel[static_cast<std::size_t>(kind)]; }

std::optional<double> fold_scalar(UnaryMathKind kind, double x) {
  // NaN fails x > 0.0 as well, so log of NaN, 0 or a negative number stays unfolded.
  if (kind == UnaryMathKind::Log && !(x > 0.0)) return std::nullopt;
  return scalar::apply(scalar::kHostF64, scalar::unary::Math{kind}, x);
}

}  // namespace morvex
