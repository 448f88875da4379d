// The arguments on which a vector kernel must agree with the C library before it is used.
#pragma once

#include <vector>

#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex::vector_math {

// For `kind`: the special values (signed zeros and infinities, NaNs with payloads,
// subnormals, the extremes), each branch boundary of the library's code with its
// neighbours, arguments on which the library's builds with and without fused
// multiply-adds differ, and a few thousand pseudo-random arguments of the function's
// working range and bit patterns, always the same.
std::vector<double> probe_inputs(UnaryMathKind kind);

}  // namespace morvex::vector_math
