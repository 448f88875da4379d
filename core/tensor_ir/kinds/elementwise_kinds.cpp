/*
 * Answers whether the whole-program element-wise kernel computes a math kind, by indexing tables
 * built from the kind lists' third column.
 */
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex {

namespace {
// Each flag lands at its kind's listed position, so the cast index selects it.
#define MORVEX_KERNEL_COLUMN(name, printed, in_kernel) in_kernel,
constexpr bool kUnaryInKernel[] = {MORVEX_UNARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
constexpr bool kBinaryInKernel[] = {MORVEX_BINARY_MATH_KINDS(MORVEX_KERNEL_COLUMN)};
#undef MORVEX_KERNEL_COLUMN
}  // namespace

bool in_elementwise_kernel(UnaryMathKind kind) { return kUnaryInKernel[static_cast<std::size_t>(kind)]; }
bool in_elementwise_kernel(BinaryMathKind kind) { return kBinaryInKernel[static_cast<std::size_t>(kind)]; }

}  // namespace morvex
