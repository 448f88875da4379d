/*
 * Builds the CUDA text of a single node's kernel. node_kernel_source reads the node's op and sends
 * it to one of several builders: an element-wise formula, a full reduction, an axis sum or
 * extremum, a broadcast copy, a layout kernel, or a loop kernel. Each builder fills in a body, and
 * kernel() wraps it in an extern "C" signature. program_source joins those texts in node order
 * after the shared preamble. Every extent, stride and count that is known when the plan is
 * compiled is written into the text as a literal; only the launch-time `count` and the arrays are
 * passed as parameters.
 */
#include "cuda/text/node_kernels.hpp"

#include <cmath>
#include <vector>

#include "cuda/text/cholesky_ad.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/loop_kernels.hpp"
#include "cuda/text/offsets.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda/text/scalar_text.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/region_model/region_node.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace detail {

// The cast to 64 bits comes before the multiply, so blockIdx.x * blockDim.x cannot wrap in 32 bits
// on grids with more than 2^32 threads.
const std::string_view kNodeIndexLine =
    "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n";

// The extra 40 characters cover the fixed text of the signature and braces (about 35 characters),
// so a single allocation holds the whole kernel. extern "C" turns off C++ name mangling, so the
// kernel can be found by its plain name.
std::string kernel(std::string_view name, std::string_view parameters, std::string_view body) {
  std::string text;
  text.reserve(name.size() + parameters.size() + body.size() + 40);
  text.append("extern \"C\" __global__ void ").append(name).append("(").append(parameters).append(") {\n");
  text.append(body).append("}\n");
  return text;
}

}  // namespace detail

namespace {

using detail::kernel;
using detail::kNodeIndexLine;

// The block-wide thread and its reduction tree over `partial` (256 entries).
constexpr std::string_view kThreadLine = "    unsigned int thread = threadIdx.x;\n";
// This tree assumes 256 threads and a 256-entry `partial`. It halves the stride from 128 down to
// 1, which takes eight rounds, and partial[0] then holds the block's total. The __syncthreads sits
// outside the `if`, so every thread reaches each barrier.
constexpr std::string_view kSumTree =
    "    for (unsigned int stride = 128U; stride > 0U; stride >>= 1U) {\n"
    "        if (thread < stride) partial[thread] += partial[thread + stride];\n"
    "        __syncthreads();\n"
    "    }\n";
// One block per output element (wide axis reductions).
constexpr std::string_view kBlockIndexLines =
    "    unsigned long long index = blockIdx.x;\n"
    "    unsigned int thread = threadIdx.x;\n"
    "    if (index >= count) return;\n";

// The `index < count` guard lets the grid be rounded up past the element count without writing out
// of bounds.
std::string elementwise_kernel(std::string_view name, std::string_view parameters, std::string_view expression) {
  return kernel(name, parameters, format("{}    if (index < count) out[index] = {};\n", kNodeIndexLine, expression));
}

// Errors from node_formula are passed on as they are. An empty optional means the op has no
// element-wise formula, and that becomes an error here.
Result<std::string> formula_kernel(NodeId id, const TensorOp& op, std::string_view name,
                                   std::string_view parameters, std::span<const std::string> operands) {
  const std::optional<std::string> expression = MORVEX_TRY(node_formula(id, op, operands));
  if (!expression) return fail(format("CUDA node {} has no elementwise formula", id));
  return elementwise_kernel(name, parameters, *expression);
}

// Operand texts "{array}[{offset}]" of operands broadcast to the node's shape.
std::vector<std::string> broadcast_operands(const NodeList& nodes, const Shape& shape,
                                            std::initializer_list<std::pair<std::string_view, NodeId>> operands) {
  // Each operand is read at its own offset against the node's shape. An operand whose element
  // count equals the node's is read at plain "index", for example "lhs[index]".
  std::vector<std::string> texts;
  for (const auto& [array, id] : operands) {
    texts.push_back(format("{}[{}]", array, offset_expression_with_index(shape, nodes[id].shape, "index")));
  }
  return texts;
}

// Every output element gets the same literal. NaN and infinities are rejected before any text is
// built.
Result<std::string> constant_kernel(double value, std::string_view name) {
  if (!std::isfinite(value)) return fail("CUDA device program does not support non-finite constants");
  return elementwise_kernel(name, kOutputParameters, scalar_literal(value));
}

// The input is read at the output's own flat index. Its shape may differ from the output's, for
// example [2, 3] against [6], but its element count must be the same. The formula is checked
// first, so an op with no formula reports that error rather than a count mismatch.
Result<std::string> unary_kernel(const NodeList& nodes, NodeId id, NodeId input, std::string_view name) {
  const std::string operand = "input[index]";
  const std::optional<std::string> expression =
      MORVEX_TRY(node_formula(id, nodes[id].op, std::span<const std::string>(&operand, 1)));
  if (!expression) return fail(format("CUDA node {} has no elementwise formula", id));
  const std::size_t out_count = MORVEX_TRY(element_count(nodes[id].shape));
  if (MORVEX_TRY(element_count(nodes[input].shape)) != out_count) {
    return fail(format("CUDA unary node {} changes element count without reshape", id));
  }
  return elementwise_kernel(name, kUnaryParameters, *expression);
}

// A sum (or mean, dividing each block's partial by the count) over all elements: one
// block-tree kernel for up to 256 elements; above, the blocks write their partials to a
// device array and a one-block kernel adds them in double.
Result<std::string> full_reduction_kernel(const NodeList& nodes, NodeId input, bool mean, std::string_view name) {
  // The number of blocks is ceil(n / 256), and at least one. For example, n = 1000 gives 4 blocks
  // and 4 partials; n = 256 stays on the single-block path.
  const std::size_t n = MORVEX_TRY(element_count(nodes[input].shape));
  const std::size_t blocks = std::max<std::size_t>(1, (n + 255) / 256);
  // For a mean, each block divides its own partial by the total count. The partials then add up to
  // the mean with no final division.
  const std::string_view suffix = mean ? " / (float)count" : "";
  const std::string partials = format("{}_partials", name);
  std::string body;
  body.append("    __shared__ float partial[256];\n").append(kNodeIndexLine).append(kThreadLine);
  body.append("    partial[thread] = index < count ? input[index] : 0.0f;\n    __syncthreads();\n").append(kSumTree);
  if (n <= 256) {
    // Adding 0.0f turns a -0 total into +0.
    body.append(format("    if (thread == 0U) out[0] = 0.0f + partial[0]{};\n", suffix));
    return kernel(name, kUnaryParameters, body);
  }
  // The partials array is declared as a __device__ global at the start of the returned text. That
  // lets this kernel write it and the second-stage kernel read it without a parameter.
  body.append(format("    if (thread == 0U) {}[blockIdx.x] = partial[0]{};\n", partials, suffix));
  std::string second;
  second.append("    __shared__ double partial[256];\n").append(kBlockIndexLines);
  second.append("    unsigned long long base = 0ULL;\n    double value = 0.0;\n");
  // A single block of 256 threads strides over the `blocks` partials and adds them in double
  // before the tree combines the threads' values. With 4 partials, only threads 0 to 3 pick up a
  // value.
  second.append(format("    for (unsigned long long k = thread; k < {}ULL; k += 256ULL) value += (double){}[base + k];\n",
                       blocks, partials));
  second.append("    partial[thread] = value;\n    __syncthreads();\n").append(kSumTree);
  second.append("    if (thread == 0U) out[index] = (float)partial[0];\n");
  return format("__device__ float {}[{}];\n", partials, blocks) + kernel(name, kUnaryParameters, body) +
         kernel(second_stage_kernel_name(name), kOutputParameters, second);
}

// One reduction line: `base` is the text giving the line's first input offset for an output
// `index`, `extent` is the length of the reduced axis, and `stride` is that axis's step in the
// input's contiguous layout.
struct AxisLine {
  std::string base;
  std::size_t extent = 0;
  std::size_t stride = 0;
};

Result<AxisLine> axis_line(const NodeList& nodes, NodeId id, NodeId input, std::size_t axis) {
  const Shape& in = nodes[input].shape;
  AxisLine line;
  // axis_reduction_base checks the axis before in[axis] and the strides are read, so an
  // out-of-range axis fails rather than indexing past the shape.
  line.base = MORVEX_TRY(axis_reduction_base(id, axis, in, nodes[id].shape));
  line.extent = in[axis];
  line.stride = contiguous_strides(in)[axis];
  return line;
}

// Sums along an axis: serially per output element below an extent of 256; from 256 one
// block per output element adds in double, unless an element is so large that the double
// sum could differ from the float one by overflowing, when it falls back to the serial
// float sum.
Result<std::string> axis_sum_kernel(const NodeList& nodes, NodeId id, NodeId input, std::size_t axis, bool mean,
                                    std::string_view name) {
  const AxisLine line = MORVEX_TRY(axis_line(nodes, id, input, axis));
  // For example, an extent of 10 gives " / 10.0f" on the float paths and " / (double)10ULL" on the
  // double path.
  const std::string float_suffix = mean ? format(" / {}.0f", line.extent) : std::string();
  const std::string double_suffix = mean ? format(" / (double){}ULL", line.extent) : std::string();
  std::string body;
  // Below 256, each thread walks one line serially. The block path needs at least as many elements
  // as threads.
  if (line.extent < 256) {
    body.append(kNodeIndexLine).append("    if (index < count) {\n");
    body.append(format("        unsigned long long base = {}; float value = 0.0f;\n", line.base));
    body.append(format("        for (unsigned long long k = 0; k < {}ULL; ++k) value += input[base + k * {}ULL];\n",
                       line.extent, line.stride));
    body.append(format("        out[index] = value{};\n    }\n", float_suffix));
    return kernel(name, kUnaryParameters, body);
  }
  body.append("    __shared__ double partial[256];\n    __shared__ unsigned int extreme;\n").append(kBlockIndexLines);
  body.append(format("    unsigned long long base = {};\n", line.base));
  // Thread 0 clears the flag, and the barrier comes before any thread can set it, so a set from
  // this launch is never cleared afterwards.
  body.append("    if (thread == 0U) extreme = 0U;\n    __syncthreads();\n    double value = 0.0;\n");
  body.append(format("    for (unsigned long long k = thread; k < {}ULL; k += 256ULL) {\n", line.extent));
  body.append(format("        float lane = input[base + k * {}ULL];\n", line.stride));
  // The limit is FLT_MAX divided by the extent. With extent 1000, any finite element above about
  // 3.4e35 sets the flag, because the float sum of such elements could overflow where the double
  // sum would not. The serial float sum is then used so the result matches it.
  body.append(format("        if (isfinite(lane) && fabsf(lane) > 3.4028234663852886e38f / (float){}ULL) "
                     "atomicExch(&extreme, 1U);\n",
                     line.extent));
  body.append("        value += (double)lane;\n    }\n    partial[thread] = value;\n    __syncthreads();\n");
  // The flag is read only after the barrier, so every thread takes the same branch. They all
  // return together, and none is left waiting at the tree's barriers.
  body.append("    if (extreme != 0U) {\n        if (thread == 0U) {\n            float serial = 0.0f;\n");
  body.append(format("            for (unsigned long long k = 0; k < {}ULL; ++k) serial += input[base + k * {}ULL];\n",
                     line.extent, line.stride));
  body.append(format("            out[index] = serial{};\n        }\n        return;\n    }\n", float_suffix));
  body.append(kSumTree).append(format("    if (thread == 0U) out[index] = (float)(partial[0]{});\n", double_suffix));
  return kernel(name, kUnaryParameters, body);
}

Result<std::string> axis_extremum_kernel(const NodeList& nodes, NodeId id, const ops::ExtremumAxis& op,
                                         std::string_view name) {
  const AxisLine line = MORVEX_TRY(axis_line(nodes, id, op.input, op.axis));
  std::string body;
  // The serial path starts from the first element and folds in elements 1 to extent - 1. An extent
  // of 1 simply copies that element.
  if (line.extent < 256) {
    body.append(kNodeIndexLine).append("    if (index < count) {\n");
    body.append(format("        unsigned long long base = {};\n        float value = input[base];\n", line.base));
    body.append(format("        for (unsigned long long k = 1; k < {}ULL; ++k) {\n", line.extent));
    body.append(format("            float lane = input[base + k * {}ULL];\n", line.stride));
    body.append(format("            {}\n        }\n        out[index] = value;\n    }\n",
                       extremum_fold(op.kind, "value", "lane")));
    return kernel(name, kUnaryParameters, body);
  }
  body.append("    __shared__ float partial[256];\n").append(kBlockIndexLines);
  body.append(format("    unsigned long long base = {};\n", line.base));
  // On this path the extent is at least 256, so each thread's first element, at position `thread`,
  // lies inside the line. No identity value is needed.
  body.append(format("    float value = input[base + (unsigned long long)thread * {}ULL];\n", line.stride));
  body.append(format("    for (unsigned long long k = thread + 256ULL; k < {}ULL; k += 256ULL) {\n", line.extent));
  body.append(format("        float lane = input[base + k * {}ULL];\n", line.stride));
  body.append(format("        {}\n    }\n", extremum_fold(op.kind, "value", "lane")));
  body.append("    partial[thread] = value;\n    __syncthreads();\n");
  body.append("    for (unsigned int width = 128U; width > 0U; width >>= 1U) {\n");
  // In each round only entries below `width` are written, while entries at `width` and above are
  // read. Each thread's register `value` stays equal to its own partial[thread].
  body.append(format(
      "        if (thread < width) {\n            {}\n            partial[thread] = value;\n        }\n",
      extremum_fold(op.kind, "value", "partial[thread + width]")));
  body.append("        __syncthreads();\n    }\n    if (thread == 0U) out[index] = partial[0];\n");
  return kernel(name, kUnaryParameters, body);
}

}  // namespace

// For Max with value "v" and lane "x", the text is "v = (isnan(x) || x > v || (x == v &&
// signbit(v) && !signbit(x))) ? x : v;". Once v is NaN, only another NaN can replace it.
std::string extremum_fold(TensorExtremum kind, std::string_view value, std::string_view lane) {
  const bool max = kind == TensorExtremum::Max;
  const std::string tie =
      max ? format("signbit({}) && !signbit({})", value, lane) : format("!signbit({}) && signbit({})", value, lane);
  return format("{} = (isnan({}) || {} {} {} || ({} == {} && {})) ? {} : {};", value, lane, lane, max ? ">" : "<",
                value, lane, value, tie, lane, value);
}

// For example, input [2, 3, 4] with axis 1 expects output [2, 4] and uses strides [12, 4, 1]. The
// text is "((index / 4ULL) % 2ULL) * 12ULL + ((index / 1ULL) % 4ULL) * 1ULL". Output index 5 is
// position (1, 1) and maps to input offset 13, which is element (1, 0, 1).
Result<std::string> axis_reduction_base(NodeId id, std::size_t axis, std::span<const std::size_t> input,
                                        std::span<const std::size_t> output) {
  if (axis >= input.size()) return fail(format("CUDA axis reduction node {} has an invalid axis", id));
  Shape expected(input.begin(), input.end());
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(axis));
  if (!std::equal(output.begin(), output.end(), expected.begin(), expected.end())) {
    return fail(format("CUDA axis reduction node {} has shape {}, expected {}", id, list_form(output),
                       list_form(expected)));
  }
  const std::vector<std::size_t> strides = contiguous_strides(input);
  std::string text;
  std::size_t after = 1;
  // Built from the last output position backwards, then written front to back.
  std::vector<std::string> terms(expected.size());
  for (std::size_t j = expected.size(); j-- > 0;) {
    // Output axis j maps to input axis j before the reduced axis and to j + 1 after it, which
    // skips the reduced axis's stride.
    const std::size_t d = j < axis ? j : j + 1;
    terms[j] = format("((index / {}ULL) % {}ULL) * {}ULL", after, expected[j], strides[d]);
    after *= expected[j];
  }
  for (const std::string& term : terms) text.append(text.empty() ? "" : " + ").append(term);
  return text.empty() ? std::string("0ULL") : text;
}

Result<std::string> node_kernel_source(const NodeList& nodes, NodeId id, std::string_view name) {
  const TensorNode& node = nodes[id];
  // All two-operand ops share this lambda and differ only in the formula that node_formula picks
  // from `node.op`.
  const auto binary = [&](NodeId lhs, NodeId rhs) {
    const std::vector<std::string> operands = broadcast_operands(nodes, node.shape, {{"lhs", lhs}, {"rhs", rhs}});
    return formula_kernel(id, node.op, name, kBinaryParameters, operands);
  };
  return std::visit(
      Overloaded{
          [&](const ops::ScalarConstant& o) { return constant_kernel(o.value, name); },
          [&](const ops::Add& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Sub& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Div& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Mul& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Greater& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Compare& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::BinaryMath& o) { return binary(o.lhs, o.rhs); },
          [&](const ops::Where& o) {
            const std::vector<std::string> operands = broadcast_operands(
                nodes, node.shape, {{"condition", o.condition}, {"on_true", o.on_true}, {"on_false", o.on_false}});
            return formula_kernel(id, node.op, name, kWhereParameters, operands);
          },
          [&](const ops::Sqrt& o) { return unary_kernel(nodes, id, o.input, name); },
          [&](const ops::SqrtDerivative& o) { return unary_kernel(nodes, id, o.input, name); },
          [&](const ops::Powi& o) { return unary_kernel(nodes, id, o.input, name); },
          [&](const ops::UnaryMath& o) { return unary_kernel(nodes, id, o.input, name); },
          [&](const ops::Sum& o) { return full_reduction_kernel(nodes, o.input, false, name); },
          [&](const ops::Mean& o) { return full_reduction_kernel(nodes, o.input, true, name); },
          [&](const ops::SumAxis& o) { return axis_sum_kernel(nodes, id, o.input, o.axis, false, name); },
          [&](const ops::MeanAxis& o) { return axis_sum_kernel(nodes, id, o.input, o.axis, true, name); },
          [&](const ops::ExtremumAxis& o) { return axis_extremum_kernel(nodes, id, o, name); },
          [&](const ops::Broadcast& o) -> Result<std::string> {
            // When the counts are equal this is a plain copy at "index"; otherwise the input is
            // read at its broadcast offset.
            return elementwise_kernel(
                name, kUnaryParameters,
                format("input[{}]", offset_expression_with_index(node.shape, nodes[o.input].shape, "index")));
          },
          [&](const ops::CholeskyAd& o) -> Result<std::string> {
            // The last extent of the node's shape is passed as the matrix size.
            return cholesky_backend::ad_source(name, node.shape.back(), o.kind);
          },
          [&](const ops::Region& o) { return loop_kernel_source(nodes, id, *o.node); },
          [&]<OneOf<ops::Matmul, ops::Cholesky, ops::Triangular, ops::Transpose, ops::CumSum, ops::Concat,
                    ops::Slice, ops::PadSlice, ops::Gather, ops::ScatterAdd>
                  R>(const R&) -> Result<std::string> {
            // These ops share one builder, which dispatches on the op again itself.
            return detail::layout_kernel_source(nodes, id, name);
          },
          // Bindings and aliases on the device, and the solver library's operations.
          []<OneOf<ops::Input, ops::Constant, ops::Cast, ops::Reshape, ops::StopGradient, ops::Custom,
                   ops::Solve, ops::Linalg>
                 R>(const R&) -> Result<std::string> { return std::string(); },
      },
      node.op);
}

Result<std::string> program_source(const TensorExecutionPlan& plan, const std::set<NodeId>& host_driven) {
  const NodeList& nodes = *plan.nodes;
  std::string text = preamble();
  // Ids are visited in increasing order, so each kernel appears in the text in node order.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (host_driven.contains(id)) continue;
    MORVEX_TRY(element_count(nodes[id].shape));
    // A Cast shares its operand's buffer on the device.
    if (std::holds_alternative<ops::Cast>(nodes[id].op)) assert_cast_is_alias(nodes, id);
    text += MORVEX_TRY(node_kernel_source(nodes, id, node_kernel_name(id)));
  }
  return text;
}

}  // namespace morvex::cuda::text
