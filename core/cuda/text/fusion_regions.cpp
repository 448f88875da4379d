#include "cuda/text/fusion_regions.hpp"

#include <algorithm>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/offsets.hpp"
#include "cuda/text/scalar_text.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex::cuda::text {

const std::string_view kPowiFunction =
    "__device__ __forceinline__ float morvex_powi(float base, unsigned int exponent) {\nfloat result = "
    "1.0f;\n"
    "while (exponent != 0U) {\nif ((exponent & 1U) != 0U) result *= base;\nbase *= base;\nexponent >>= "
    "1U;\n}\n"
    "return result;\n}\n";

namespace {

constexpr std::string_view kKernelIndexLine =
    "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n";

// The distinct consumers of every node, ascending; operand ids beyond the list are skipped.
std::vector<std::vector<NodeId>> consumer_lists(const NodeList& nodes) {
  std::vector<std::vector<NodeId>> consumers(nodes.size());
  for (NodeId j = 0; j < nodes.size(); ++j) {
    for_each_operand(nodes[j].op, [&](NodeId operand) {
      if (operand >= nodes.size()) return;
      std::vector<NodeId>& list = consumers[operand];
      if (list.empty() || list.back() != j) list.push_back(j);
    });
  }
  return consumers;
}

// `prefix`, the offset functions, then the kernel `name` over the statements.
std::string kernel_text(std::string_view prefix, std::string_view offsets, std::string_view name,
                        std::string_view parameters, std::string_view statements) {
  // Appended piece by piece into one reservation: the statements of a large plan are
  // megabytes, and each further copy of them would cost as much as writing them.
  constexpr std::string_view kHead = "extern \"C\" __global__ void ";
  constexpr std::string_view kBodyOpen = "if (index < count) {\n";
  constexpr std::string_view kTail = "    }\n}\n";
  std::string text;
  text.reserve(prefix.size() + offsets.size() + name.size() + parameters.size() + statements.size() + kHead.size() +
               kKernelIndexLine.size() + kBodyOpen.size() + kTail.size() + 8);
  text.append(prefix).append(offsets).append("\n").append(kHead).append(name).append("(").append(parameters).append(") {\n");
  text.append(kKernelIndexLine).append(kBodyOpen).append(statements).append(kTail);
  return text;
}

}  // namespace

void collect_fusion_region_nodes(const NodeList& nodes, const std::vector<std::vector<NodeId>>& consumers,
                                 NodeId root, NodeId visit, std::set<NodeId>& members, std::set<NodeId>& inputs) {
  // The sets do not depend on the visiting order, so a stack replaces the recursion and
  // long chains cannot exhaust the thread's stack.
  std::vector<NodeId> pending{visit};
  while (!pending.empty()) {
    const NodeId v = pending.back();
    pending.pop_back();
    if (v >= nodes.size()) continue;
    // A scalar constant is written into the statements as a literal.
    if (std::holds_alternative<ops::ScalarConstant>(nodes[v].op)) continue;
    if (!op_is_cuda_fusable(nodes[v].op)) {
      inputs.insert(v);
      continue;
    }
    // A value used by several nodes is produced once outside and read by each of them.
    if (v != root && (consumers[v].size() != 1 || !op_is_cuda_fusable(nodes[consumers[v][0]].op))) {
      inputs.insert(v);
      continue;
    }
    if (!members.insert(v).second) continue;
    for_each_operand(nodes[v].op, [&](NodeId operand) { pending.push_back(operand); });
  }
}

std::vector<TensorFusionRegion> fusion_regions(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  const std::vector<std::vector<NodeId>> consumers = consumer_lists(nodes);
  std::vector<char> fusable(nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) fusable[id] = op_is_cuda_fusable(nodes[id].op);
  std::vector<char> output(nodes.size(), 0);
  for (const NodeId id : plan.output_node_ids) {
    if (id < nodes.size()) output[id] = 1;
  }

  std::vector<TensorFusionRegion> regions;
  for (NodeId i = 0; i < nodes.size(); ++i) {
    if (!fusable[i]) continue;
    if (std::any_of(consumers[i].begin(), consumers[i].end(), [&](NodeId c) { return fusable[c] != 0; })) continue;
    std::set<NodeId> members;
    std::set<NodeId> inputs;
    collect_fusion_region_nodes(nodes, consumers, i, i, members, inputs);
    if (members.size() < 2) continue;
    // A member whose value the plan returns would never be stored by the kernel.
    if (std::any_of(members.begin(), members.end(), [&](NodeId m) { return m != i && output[m]; })) continue;
    regions.push_back({{members.begin(), members.end()}, {inputs.begin(), inputs.end()}, i});
  }
  return regions;
}

Result<std::string> fusion_region_source(const TensorExecutionPlan& plan, const TensorFusionRegion& region) {
  const NodeList& nodes = *plan.nodes;
  const NodeId root = region.root;
  if (root >= nodes.size()) return fail("CUDA fusion region output node does not exist");
  const std::string statements =
      MORVEX_TRY(dag_statements(nodes, root, std::span<const NodeId>(region.inputs)));
  std::string offsets;
  for (const NodeId id : region.inputs) {
    if (id >= nodes.size()) return fail(format("CUDA fusion region references missing input node {}", id));
    if (!offsets.empty()) offsets += '\n';
    offsets += broadcast_offset_function_named(region_offset_function_name(root, id), nodes[root].shape,
                                               nodes[id].shape);
  }
  return kernel_text("", offsets, fused_region_kernel_name(root), fused_kernel_parameters(region.inputs),
                     statements);
}

Result<std::string> fused_elementwise_source(const TensorExecutionPlan& plan) {
  if (!plan.fused_elementwise_output) {
    return fail("CUDA lowering currently requires a pure fused elementwise output graph");
  }
  const NodeList& nodes = *plan.nodes;
  const NodeId out = plan.output_node_id;
  if (out >= nodes.size()) return fail("execution plan output node does not exist");
  std::vector<NodeId> inputs;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (std::holds_alternative<ops::Input>(nodes[id].op)) inputs.push_back(id);
  }
  const std::string statements = MORVEX_TRY(dag_statements(nodes, out, std::nullopt));
  std::string offsets;
  for (const NodeId id : inputs) {
    if (!offsets.empty()) offsets += '\n';
    offsets += broadcast_offset_function_named(offset_function_name(id), nodes[out].shape, nodes[id].shape);
  }
  // The program defines its own integer power: it is compiled without the preamble.
  return kernel_text(kPowiFunction, offsets, kFusedElementwiseKernel, fused_kernel_parameters(inputs),
                     statements);
}

}  // namespace morvex::cuda::text
