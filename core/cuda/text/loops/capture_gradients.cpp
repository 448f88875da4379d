/*
 * Builds the CUDA source text that stores a reverse-mode loop's capture gradients. When a capture
 * was broadcast into the carry, it also builds the kernel that folds the carry-sized lanes back to
 * the capture's shape. capture_gradient_write compares the two shapes to pick the store form and
 * checks broadcasting with broadcasts_onto. It then turns the kept and reduced carry axes into
 * index arithmetic that reduction_kernel places in the kernel body. vjp_elementwise_output_node
 * separately walks a gradient plan down from its output to the node that still holds one value per
 * carry element.
 */
#include "cuda/text/loops/capture_gradients.hpp"

#include <algorithm>
#include <variant>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// Joins index terms with " + " into one C expression. With no terms it yields the literal 0ULL, so
// a capture with no kept axes starts at lane 0.
std::string joined(const std::vector<std::string>& terms) {
  std::string text;
  for (const std::string& term : terms) text.append(text.empty() ? "" : " + ").append(term);
  return text.empty() ? std::string("0ULL") : text;
}

// The reduction of `lanes` carry-sized values into one value per capture element: `base`
// locates the first lane of a capture element, `lane_offset` (over `k`) each further one.
std::string reduction_kernel(std::string_view name, std::string_view base, std::string_view lane_offset,
                             std::size_t lanes) {
  std::string body;
  if (lanes <= 255) {
    body.append(detail::kNodeIndexLine).append("    if (index >= count) return;\n");
    body.append(format("    unsigned long long base = {};\n    float value = 0.0f;\n", base));
    body.append(format("    for (unsigned long long k = 0ULL; k < {}ULL; ++k) value += lanes[base + {}];\n",
                       lanes, lane_offset));
    body.append("    out[index] = value;\n");
    return detail::kernel(name, kCaptureReductionParameters, body);
  }
  // In this form the block, not the thread, selects the capture element, so the launch needs one
  // block per element and exactly 256 threads: the shared array, the stride of 256 and the tree
  // below all assume it. The early return depends only on blockIdx.x, so a whole block leaves
  // together and no thread skips a __syncthreads.
  body.append("    unsigned long long index = blockIdx.x;\n    if (index >= count) return;\n");
  body.append("    unsigned int thread = threadIdx.x;\n");
  body.append(format("    unsigned long long base = {};\n", base));
  body.append("    __shared__ double partial[256];\n    double value = 0.0;\n");
  body.append(format(
      "    for (unsigned long long k = thread; k < {}ULL; k += 256ULL) value += (double)lanes[base + {}];\n",
      lanes, lane_offset));
  body.append("    partial[thread] = value;\n    __syncthreads();\n");
  // Halves the active threads each round (128, 64, ..., 1), so after eight rounds partial[0] holds
  // the sum of all 256 partials. The barrier after each round keeps the next round from reading a
  // value not yet added.
  body.append("    for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {\n");
  body.append("        if (thread < stride) partial[thread] += partial[thread + stride];\n");
  body.append("        __syncthreads();\n    }\n");
  body.append("    if (thread == 0U) out[index] = (float)partial[0];\n");
  return detail::kernel(name, kCaptureReductionParameters, body);
}

}  // namespace

// Example: {3, 1} onto {2, 3, 4} aligns with {3, 4}; 3 matches and 1 broadcasts, so the result is
// true. {2} onto {3} is false.
bool broadcasts_onto(std::span<const std::size_t> shape, std::span<const std::size_t> onto) {
  if (shape.size() > onto.size()) return false;
  const std::size_t shift = onto.size() - shape.size();
  for (std::size_t m = 0; m < shape.size(); ++m) {
    if (shape[m] != 1 && shape[m] != onto[m + shift]) return false;
  }
  return true;
}

Result<CaptureGradientWrite> capture_gradient_write(std::string_view kernel, std::size_t position,
                                                    std::string_view target, std::string_view value,
                                                    std::span<const std::size_t> carry,
                                                    std::span<const std::size_t> capture) {
  const std::string statement = format("{}[index] = {};", target, value);
  if (std::ranges::equal(capture, carry)) return CaptureGradientWrite{statement, {}};
  const std::size_t carry_count = MORVEX_TRY(element_count(carry));
  const std::size_t capture_count = MORVEX_TRY(element_count(capture));
  // A different shape with the same element count still maps each lane to one capture element, so
  // no reduction kernel is emitted.
  if (carry_count == capture_count) {
    return CaptureGradientWrite{format("{}[index] = 0.0f + {};", target, value), {}};
  }
  if (!broadcasts_onto(capture, carry)) {
    return fail(format("CUDA loop VJP capture shape {} does not broadcast to the carry shape {}",
                       list_form(capture), list_form(carry)));
  }
  const std::vector<std::size_t> carry_strides = contiguous_strides(carry);
  const std::vector<std::size_t> capture_strides = contiguous_strides(capture);
  const std::size_t shift = carry.size() - capture.size();
  std::vector<std::string> base_terms;
  std::vector<std::size_t> reduced;
  // Axes where the capture has a real extent become base terms, which decode the capture element
  // index with the capture's strides and re-encode it with the carry's. Leading axes absent from
  // the capture, and extent-1 capture axes, become reduced axes unless the carry extent is 1 too.
  // Example: carry {2, 3}, capture {3}: axis 1 gives ((index / 1) % 3) * 1, and axis 0 is reduced.
  for (std::size_t a = 0; a < carry.size(); ++a) {
    if (a >= shift && capture[a - shift] != 1) {
      base_terms.push_back(format("((index / {}ULL) % {}ULL) * {}ULL", capture_strides[a - shift],
                                  capture[a - shift], carry_strides[a]));
    } else if (carry[a] != 1) {
      reduced.push_back(a);
    }
  }
  // The innermost reduced axis varies fastest with k.
  std::vector<std::string> lane_terms;
  std::size_t product = 1;
  // product counts the lanes spanned by the reduced axes already handled, so k decodes like a
  // contiguous index over the reduced axes. Continuing the example: axis 0 gives ((k / 1) % 2) *
  // 3, and with 6 / 3 = 2 lanes, capture element i sums lanes[i] and lanes[i + 3].
  for (auto a = reduced.rbegin(); a != reduced.rend(); ++a) {
    lane_terms.push_back(format("((k / {}ULL) % {}ULL) * {}ULL", product, carry[*a], carry_strides[*a]));
    product *= carry[*a];
  }
  const std::string name = capture_reduction_kernel_name(kernel, position);
  // The statement stays the plain store, because here target receives one value per carry lane,
  // which the appended kernel then folds.
  return CaptureGradientWrite{
      statement, reduction_kernel(name, joined(base_terms), joined(lane_terms), carry_count / capture_count)};
}

Result<NodeId> vjp_elementwise_output_node(const NodeList& nodes, NodeId output,
                                           std::span<const std::size_t> target,
                                           std::span<const std::size_t> element) {
  if (std::ranges::equal(target, element)) return output;
  if (!broadcasts_onto(target, element)) {
    return fail(format("CUDA VJP target shape {} cannot broadcast to element shape {}", list_form(target),
                       list_form(element)));
  }
  NodeId at = output;
  // Steps through any chain of Sum, SumAxis and Reshape nodes, checking each id against the list
  // before reading its node, and stops at the first other operation.
  while (true) {
    if (at >= nodes.size()) return fail(format("CUDA VJP output node {} is missing", at));
    const TensorOp& op = nodes[at].op;
    if (const auto* sum = std::get_if<ops::Sum>(&op)) {
      at = sum->input;
    } else if (const auto* sum_axis = std::get_if<ops::SumAxis>(&op)) {
      at = sum_axis->input;
    } else if (const auto* reshape = std::get_if<ops::Reshape>(&op)) {
      at = reshape->input;
    } else {
      break;
    }
  }
  // Only element counts are compared, so a stop node whose shape differs from element but holds as
  // many values is accepted.
  const std::size_t found = MORVEX_TRY(element_count(nodes[at].shape));
  if (found != MORVEX_TRY(element_count(element))) {
    return fail(
        format("CUDA broadcast VJP reduction did not expose an elementwise contribution of shape {}; stopped "
               "at {} with "
               "shape {}",
               list_form(element), debug_string(nodes[at].op), list_form(nodes[at].shape)));
  }
  return at;
}

}  // namespace morvex::cuda::text
