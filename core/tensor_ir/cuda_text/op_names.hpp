// The short operation names of CUDA messages.
//
// Every message of the CUDA back end and of the CUDA kernel text generator that names an
// operation uses `cuda_op_name`: the launch and lowerability messages, the float64 plan
// check and the plan walks. The names are a contract of those messages, kept in one table
// of their own (op_names.cpp) rather than borrowed from the IR listing, so renaming a
// listing form never changes what the CUDA side reports. Kind-dependent names are the
// printed names of the kind enums.
#pragma once

#include <string_view>

#include "tensor_ir/op.hpp"

namespace morvex {

// "add", "greater" (for Greater and Compare greater alike), "constant" (a scalar
// constant), "tensor_constant", "min_axis", "svd_u", "scan_vjp_jvp", ...; never fails.
std::string_view cuda_op_name(const TensorOp& op);

}  // namespace morvex
