/*
 * Builds the kernel and device-function names and the parameter-list texts declared in
 * kernel_names.hpp; every function only formats its arguments, so equal arguments always give
 * equal strings. `fori_kernel_parameters` produces the ordered role list of a fused loop kernel,
 * and `loop_parameter_list` turns such a list into parameter text. A launcher that binds one
 * buffer per entry of the role list therefore matches the generated signature position by
 * position.
 */
#include "cuda/text/kernel_names.hpp"

#include "support/format.hpp"

namespace morvex::cuda::text {

std::string node_kernel_name(NodeId id) { return format("morvex_node_{}", id); }

std::string second_stage_kernel_name(std::string_view kernel) { return format("{}_blocks", kernel); }

std::string fused_region_kernel_name(NodeId root) { return format("morvex_fused_region_{}", root); }

std::string region_offset_function_name(NodeId root, NodeId input) {
  return format("morvex_region_{}_offset_{}", root, input);
}

std::string offset_function_name(NodeId input) { return format("morvex_offset_{}", input); }

std::string capture_reduction_kernel_name(std::string_view kernel, std::size_t position) {
  return format("{}_capture_{}", kernel, position);
}

std::vector<LoopParameter> fori_kernel_parameters(ForiKernel kind, std::size_t captures, std::size_t tangents,
                                                  std::size_t members) {
  using enum LoopParameterRole;
  // Tangent slots exist only for Jvp and VjpJvp; for any other kind a nonzero `tangents` is
  // dropped, so Vjp with 2 captures and 2 tangents still lists only capture_0 and capture_1.
  if (kind != ForiKernel::Jvp && kind != ForiKernel::VjpJvp) tangents = 0;
  std::vector<LoopParameter> parameters;
  // Captures and capture tangents share one numbered run: 2 captures and 2 tangents give capture_0
  // to capture_3, the tangents taking 2 and 3.
  for (std::size_t k = 0; k < captures + tangents; ++k) parameters.push_back({Capture, k});
  parameters.push_back({InitialCarry});
  switch (kind) {
    case ForiKernel::Forward: parameters.push_back({Out}); break;
    case ForiKernel::Jvp:
      parameters.push_back({InitialCarryTangent});
      parameters.push_back({Out});
      break;
    case ForiKernel::Vjp:
      parameters.insert(parameters.end(), {{OutputCotangent}, {CarryTape}, {Out}});
      break;
    case ForiKernel::VjpGroup:
      parameters.insert(parameters.end(), {{OutputCotangent}, {CarryTape}});
      // One output per group member, out_0 to out_{members-1}; with members 0 the group kernel
      // gets no result pointer at all.
      for (std::size_t i = 0; i < members; ++i) parameters.push_back({GroupOut, i});
      break;
    case ForiKernel::VjpJvp:
      parameters.insert(parameters.end(), {{InitialCarryTangent},
                                           {OutputCotangent},
                                           {OutputCotangentTangent},
                                           {CarryTape},
                                           {CarryTangentTape},
                                           {Out}});
      break;
  }
  // Count closes the list for every kind.
  parameters.push_back({Count});
  return parameters;
}

std::string loop_parameter_list(std::span<const LoopParameter> parameters) {
  std::string text;
  for (const LoopParameter& parameter : parameters) {
    // The separator goes before every parameter but the first, so the text has no trailing ", ".
    if (!text.empty()) text += ", ";
    switch (parameter.role) {
      case LoopParameterRole::Capture: text += format("const float* capture_{}", parameter.index); break;
      case LoopParameterRole::InitialCarry: text += "const float* initial_carry"; break;
      case LoopParameterRole::InitialCarryTangent: text += "const float* initial_carry_tangent"; break;
      case LoopParameterRole::OutputCotangent: text += "const float* output_cotangent"; break;
      case LoopParameterRole::OutputCotangentTangent: text += "const float* output_cotangent_tangent"; break;
      case LoopParameterRole::CarryTape: text += "float* carry_tape"; break;
      case LoopParameterRole::CarryTangentTape: text += "float* carry_tangent_tape"; break;
      case LoopParameterRole::Out: text += "float* out"; break;
      case LoopParameterRole::GroupOut: text += format("float* out_{}", parameter.index); break;
      case LoopParameterRole::Count: text += "unsigned long long count"; break;
    }
  }
  return text;
}

std::string concat_parameters(std::size_t count) {
  std::string text;
  // Every input carries its own trailing ", " so the fixed tail completes the list; count 0 leaves
  // just "float* out, unsigned long long count".
  for (std::size_t j = 0; j < count; ++j) text += format("const float* input_{}, ", j);
  return text + "float* out, unsigned long long count";
}

std::string fused_kernel_parameters(std::span<const NodeId> inputs) {
  std::string text;
  // Inputs are named by node id, not by position: inputs {3, 7} give input_3 and input_7.
  for (const NodeId id : inputs) text += format("const float* input_{}, ", id);
  return text + "float* output, unsigned long long count";
}

}  // namespace morvex::cuda::text
