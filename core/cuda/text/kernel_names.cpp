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

std::string concat_parameters(std::size_t count) {
  std::string text;
  for (std::size_t j = 0; j < count; ++j) text += format("const float* input_{}, ", j);
  return text + "float* out, unsigned long long count";
}

std::string fused_kernel_parameters(std::span<const NodeId> inputs) {
  std::string text;
  for (const NodeId id : inputs) text += format("const float* input_{}, ", id);
  return text + "float* output, unsigned long long count";
}

}  // namespace morvex::cuda::text
