/*
 * Gives each body input except the index a tangent name built from its position in name order,
 * adding underscores until the name matches no body input and no earlier pick.
 */
#include "cuda/text/loops/fori_jvp_names.hpp"

#include "support/format.hpp"

namespace morvex::cuda::text {

std::map<std::string, std::string, std::less<>> fori_jvp_tangent_names(const TensorForiExecutionPlan& plan) {
  std::map<std::string, std::string, std::less<>> names;
  const CaptureShapes& inputs = plan.body.captures;
  const auto taken = [&](const std::string& candidate) {
    if (inputs.contains(candidate)) return true;
    for (const auto& [input, chosen] : names) {
      if (chosen == candidate) return true;
    }
    return false;
  };
  std::size_t position = 0;
  for (const auto& [name, shape] : inputs) {
    // The index still uses up a position: with inputs "a", "i" (the index) and "x", the tangents
    // end in 0 and 2.
    const std::size_t p = position++;
    if (name == plan.index_name) continue;
    std::string candidate = format("__morvex_cuda_fori_jvp_tangent_{}", p);
    while (taken(candidate)) candidate += '_';
    names.emplace(name, std::move(candidate));
  }
  return names;
}

}  // namespace morvex::cuda::text
