// The names of the tangent inputs of a counted loop's forward-mode step, shared by the
// device loop of the loop's forward mode and by its host-driven form, so both bind the
// same names.
#pragma once

#include <map>
#include <string>

#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// Body input name -> tangent input name, for every body input but the index:
// "__morvex_cuda_fori_jvp_tangent_{p}" with p the input's position among all body inputs
// in name order (the index counts), extended by "_" while it names a body input or a
// tangent chosen before it. Never fails.
std::map<std::string, std::string, std::less<>> fori_jvp_tangent_names(const TensorForiExecutionPlan& plan);

}  // namespace morvex::cuda::text
