// Small steps the forward-mode region rules (region_jvp.cpp, loop_jvp.cpp) share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/autodiff/regions/region_jvp.hpp"

namespace morvex::autodiff {

// "{ns}_tangent_{position}", extended by "_" while `taken` has that name.
std::string jvp_tangent_name(std::string_view ns, std::size_t position, const CaptureShapes& taken);

// The pair of a source node, or nothing for an id beyond the table or a node not emitted.
std::optional<ValueTangent> jvp_pair(JvpPairs pairs, NodeId source);

// The last value and tangent of a transform run ("symbolic JVP transform has no requested
// value output", "... tangent output" when either list is empty).
Result<ValueTangent> last_value_and_tangent(const SymbolicJvpMany& jvp);

// The names of a capture map, in its (ascending) order.
inline std::vector<std::string> capture_names(const CaptureShapes& captures) {
  std::vector<std::string> names;
  names.reserve(captures.size());
  for (const auto& [name, shape] : captures) names.push_back(name);
  return names;
}

}  // namespace morvex::autodiff
