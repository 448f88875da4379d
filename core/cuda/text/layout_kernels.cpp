// Kernels of the nodes that move or combine whole matrices and axes: matrix products,
// Cholesky, triangular masks, transposes, cumulative sums, concatenation, slices, gathers
// and scatter-adds.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/preamble.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

using detail::kernel;
using detail::kNodeIndexLine;

// The product of the extents after `axis` (1 for the last).
std::size_t inner_size(const Shape& shape, std::size_t axis) {
  std::size_t size = 1;
  // Product of the extents after `axis`: for shape {2, 3, 4}, axis 0 gives 12 and axis 2 runs no
  // iteration and gives 1.
  for (std::size_t d = axis + 1; d < shape.size(); ++d) size *= shape[d];
  return size;
}

std::string guarded(std::string_view statements) {
  // Used by kernels where each thread writes exactly one output element; the check is against the
  // kernel's `count` parameter.
  return format("{}    if (index < count) {\n        {}\n    }\n", kNodeIndexLine, statements);
}

Result<std::string> matmul_kernel(const NodeList& nodes, NodeId id, const ops::Matmul& op, std::string_view name) {
  const Shape& out = nodes[id].shape;
  const Shape& lhs = nodes[op.lhs].shape;
  const Shape& rhs = nodes[op.rhs].shape;
  // Only rank-2 products with lhs rows, inner extent and rhs columns all at least 32 take the
  // tiled body; every other case, batched ones included, falls through to one thread per output
  // element.
  if (out.size() == 2 && lhs.size() == 2 && rhs.size() == 2 && lhs[0] >= 32 && lhs[1] >= 32 && rhs[1] >= 32) {
    return kernel(name, kMatmulParameters, kTiledMatmulBody);
  }
  if (out.size() < 2) return fail(format("CUDA matmul node {} must have rank at least two", id));
  const std::size_t batch_rank = out.size() - 2;
  // The generated bound is this element count written into the text as a constant, because
  // kMatmulParameters carries no count.
  const std::size_t count = MORVEX_TRY(element_count(out));
  // Each operand's prologue derives its own batch index from batch_index, so an operand with fewer
  // batch axes or extent-1 batch axes is broadcast over the output's batch.
  const std::string lhs_prologue = MORVEX_TRY(matmul_batch_offset_source("lhs", out, batch_rank, lhs));
  const std::string rhs_prologue = MORVEX_TRY(matmul_batch_offset_source("rhs", out, batch_rank, rhs));
  std::string body(kNodeIndexLine);
  body.append(format("    if (index >= {}ULL) return;\n", count));
  // For rows 2, cols 3 and index 7: matrix_size 6, batch_index 1, row 0, col 1.
  body.append("    unsigned long long matrix_size = rows * cols; unsigned long long batch_index = index / matrix_size;\n");
  body.append("    unsigned long long row = (index % matrix_size) / cols; unsigned long long col = index % cols;\n");
  body.append("    ").append(lhs_prologue).append("\n    ").append(rhs_prologue).append("\n");
  body.append("    float value = 0.0f;\n");
  // The inner products are summed in ascending k into one float accumulator per thread.
  body.append(
      "    for (unsigned long long k = 0; k < inner; ++k) value += lhs[lhs_batch * rows * inner + row * inner + k] * "
      "rhs[rhs_batch * inner * cols + k * cols + col];\n");
  body.append("    out[index] = value;\n");
  return kernel(name, kMatmulParameters, body);
}

// One block per matrix, thread 0 taking the diagonal and the block the column below it;
// the output is zeroed first because pooled device buffers are not cleared.
std::string cholesky_kernel(const Shape& shape, std::string_view name) {
  // The shape is treated as square with extent n, one contiguous n*n matrix per block.
  const std::size_t n = shape.back();
  std::string body;
  body.append(format("    const unsigned long long offset = (unsigned long long)blockIdx.x * {}ULL * {}ULL;\n", n, n));
  // The pointers move to this block's matrix and count becomes one matrix's element count, so
  // every index below is local to the matrix.
  body.append(format("    input += offset; out += offset; count = {}ULL * {}ULL;\n", n, n));
  body.append("    for (unsigned long long i = threadIdx.x; i < count; i += blockDim.x) out[i] = 0.0f;\n");
  // The zeroing has to finish before any factor entry is written; without this barrier a thread
  // still zeroing could overwrite an entry another thread already computed.
  body.append("    __syncthreads();\n");
  body.append(format("    for (unsigned long long column = 0; column < {}ULL; ++column) {\n", n));
  body.append("        if (threadIdx.x == 0U) {\n");
  // L[c][c] = sqrt(A[c][c] - sum over k < c of L[c][k]^2), by thread 0 alone with separate rounded
  // multiplies and subtractions. For A = [[4, 2], [2, 5]]: L00 = 2, L10 = 2 / 2 = 1, L11 = sqrt(5
  // - 1) = 2. Only entries on or below the input's diagonal are read.
  body.append(format("            float reduced = input[column * {}ULL + column];\n", n));
  body.append(format("            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, "
                     "__fmul_rn(out[column * {}ULL + k], out[column * {}ULL + k]));\n",
                     n, n));
  body.append(format("            out[column * {}ULL + column] = sqrtf(reduced);\n        }\n", n));
  // The new diagonal entry has to be visible to the whole block before the column below it divides
  // by it.
  body.append("        __syncthreads();\n");
  // Rows below the diagonal are spread over the block with stride blockDim.x; each reads only
  // earlier, finished columns and this column's diagonal.
  body.append(format(
      "        for (unsigned long long row = column + 1ULL + threadIdx.x; row < {}ULL; row += blockDim.x) {\n", n));
  body.append(format("            float reduced = input[row * {}ULL + column];\n", n));
  body.append(format("            for (unsigned long long k = 0; k < column; ++k) reduced = __fsub_rn(reduced, "
                     "__fmul_rn(out[row * {}ULL + k], out[column * {}ULL + k]));\n",
                     n, n));
  // L[r][c] = (A[r][c] - sum over k < c of L[r][k] L[c][k]) / L[c][c]; the barrier that follows
  // keeps the next column from reading entries of this one still being written.
  body.append(format("            out[row * {}ULL + column] = __fdiv_rn(reduced, out[column * {}ULL + column]);\n", n, n));
  body.append("        }\n        __syncthreads();\n    }\n");
  return kernel(name, kUnaryParameters, body);
}

std::string triangular_kernel(const Shape& shape, bool lower, std::string_view name) {
  const std::size_t rows = shape[shape.size() - 2];
  const std::size_t cols = shape.back();
  // `local` is the index inside one matrix, so the mask repeats over every batch axis; both
  // variants keep the diagonal.
  return kernel(name, kUnaryParameters,
                guarded(format("unsigned long long local = index % {}ULL; unsigned long long row = local / {}ULL; "
                               "unsigned long long column = local % {}ULL; out[index] = ({}) ? input[index] : 0.0f;",
                               rows * cols, cols, cols, lower ? "row >= column" : "row <= column")));
}

Result<std::string> transpose_kernel(const NodeList& nodes, NodeId id, const ops::Transpose& op,
                                     std::string_view name) {
  const Shape& out = nodes[id].shape;
  const Shape& in = nodes[op.input].shape;
  // The axes must be a permutation of the input's axes and every output extent must equal the
  // input extent it takes; otherwise the node fails.
  if (op.axes.size() != in.size() || in.size() != out.size()) {
    return fail(format("CUDA transpose node {} has incompatible rank", id));
  }
  std::vector<bool> used(in.size(), false);
  for (std::size_t i = 0; i < op.axes.size(); ++i) {
    const std::size_t axis = op.axes[i];
    if (axis >= in.size() || used[axis]) return fail(format("CUDA transpose node {} has invalid axes {}", id, op.axes));
    used[axis] = true;
    if (out[i] != in[axis]) {
      return fail(format("CUDA transpose node {} has shape {}, expected axes {} of {}", id, out, op.axes, in));
    }
  }
  const std::vector<std::size_t> strides = contiguous_strides(in);
  std::string offset;
  // Each output coordinate i, (index / inner_size(out, i)) % out[i], is scaled by the input stride
  // of axis axes[i]. For input {2, 3} and axes {1, 0} (output {3, 2}, strides {3, 1}), index 3 is
  // output (1, 1) and reads 1 * 1 + 1 * 3 = 4, which is input (1, 1).
  for (std::size_t i = 0; i < out.size(); ++i) {
    offset.append(i == 0 ? "" : " + ")
        .append(format("((index / {}ULL) % {}ULL) * {}ULL", inner_size(out, i), out[i], strides[op.axes[i]]));
  }
  // A rank-0 node has no terms and reads element 0.
  if (offset.empty()) offset = "0ULL";
  return kernel(name, kUnaryParameters, guarded(format("out[index] = input[{}];", offset)));
}

// One thread per line along the axis, adding in line order (from the last element when
// reversed), so every prefix is rounded exactly as a serial float sum.
Result<std::string> cumsum_kernel(const NodeList& nodes, NodeId id, const ops::CumSum& op, std::string_view name) {
  const Shape& out = nodes[id].shape;
  if (nodes[op.input].shape != out || op.axis >= out.size()) {
    return fail(format("CUDA cumsum node {} has an invalid shape or axis", id));
  }
  const std::size_t extent = out[op.axis];
  const std::size_t inner = inner_size(out, op.axis);
  // Reversed sums start at the line's last element and step back by `inner`; position is signed so
  // the negative step can be added.
  const std::string start = op.reverse ? format("{}ULL * {}ULL", extent - 1, inner) : std::string("0ULL");
  const std::string step = op.reverse ? format("-{}LL", inner) : format("{}LL", inner);
  std::string body;
  body.append("    unsigned long long line = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n");
  // count / extent lines, one thread each; surplus threads return.
  body.append(format("    if (line >= count / {}ULL) return;\n", extent));
  body.append(format("    long long position = (long long)((line / {}ULL) * {}ULL * {}ULL + line % {}ULL + {});\n", inner,
                     extent, inner, inner, start));
  body.append("    float running = input[position];\n    out[position] = running;\n");
  body.append(format("    for (unsigned long long k = 1ULL; k < {}ULL; ++k) { position += {}; running = "
                     "__fadd_rn(running, input[position]); out[position] = running; }\n",
                     extent, step));
  return kernel(name, kUnaryParameters, body);
}

std::string concat_kernel(const NodeList& nodes, NodeId id, const ops::Concat& op, std::string_view name) {
  const Shape& out = nodes[id].shape;
  const std::size_t extent = out[op.axis];
  const std::size_t inner = inner_size(out, op.axis);
  std::string body(kNodeIndexLine);
  body.append("    if (index >= count) return;\n");
  // `coordinate` is the position along the joined axis and `inner_index` the lane inside it.
  body.append(format("    unsigned long long outer_index = index / {}ULL;\n", extent * inner));
  body.append(format("    unsigned long long remainder = index % {}ULL;\n", extent * inner));
  body.append(format("    unsigned long long coordinate = remainder / {}ULL;\n", inner));
  body.append(format("    unsigned long long inner_index = remainder % {}ULL;\n", inner));
  std::size_t before = 0;
  for (std::size_t j = 0; j < op.inputs.size(); ++j) {
    const std::size_t e = nodes[op.inputs[j]].shape[op.axis];
    // The if / else-if chain picks the first input whose running extent exceeds the coordinate and
    // reads it at coordinate - before, with that input's own extent as row stride. With extents 2
    // and 3 and inner 1, coordinate 3 reads input_1 at local coordinate 1.
    body.append(format("    {} (coordinate < {}ULL) out[index] = input_{}[(outer_index * {}ULL + (coordinate - {}ULL)) * "
                       "{}ULL + inner_index];\n",
                       j == 0 ? "if" : "else if", before + e, j, e, before, inner));
    before += e;
  }
  return kernel(name, concat_parameters(op.inputs.size()), body);
}

std::string slice_kernel(const NodeList& nodes, NodeId id, const ops::Slice& op, std::string_view name) {
  // `rem` covers both the axis position and the lane, so it is added after shifting the input's
  // row by `start`. With input extent 5, start 2, length 2, inner 1: index 3 gives outer 1, rem 1
  // and reads input[(5 + 2) + 1] = input[8], element 3 of row 1.
  const std::size_t inner = inner_size(nodes[id].shape, op.axis);
  const std::size_t input_extent = nodes[op.input].shape[op.axis];
  return kernel(name, kUnaryParameters,
                guarded(format("unsigned long long outer = index / {}ULL; unsigned long long rem = index % {}ULL; "
                               "out[index] = input[(outer * {}ULL + {}ULL) * {}ULL + rem];",
                               op.length * inner, op.length * inner, input_extent, op.start, inner)));
}

std::string pad_slice_kernel(const NodeList& nodes, NodeId id, const ops::PadSlice& op, std::string_view name) {
  const Shape& out = nodes[id].shape;
  const std::size_t extent = out[op.axis];
  const std::size_t input_extent = nodes[op.input].shape[op.axis];
  // Output coordinates in [start, start + input extent) read the input at coordinate - start; all
  // others are 0. With output extent 5, input extent 2, start 1, inner 1: coordinates 1 and 2 read
  // input 0 and 1, coordinates 0, 3 and 4 get 0.
  const std::size_t inner = inner_size(out, op.axis);
  return kernel(
      name, kUnaryParameters,
      guarded(format("unsigned long long outer = index / {}ULL; unsigned long long rem = index % {}ULL; unsigned long "
                     "long coordinate = rem / {}ULL; unsigned long long inner_index = rem % {}ULL; out[index] = "
                     "coordinate >= {}ULL && coordinate < {}ULL ? input[(outer * {}ULL + coordinate - {}ULL) * {}ULL + "
                     "inner_index] : 0.0f;",
                     extent * inner, extent * inner, inner, inner, op.start, op.start + input_extent, input_extent,
                     op.start, inner)));
}

// "__device__ const unsigned int {name}[{size}] = {" , the entries, "};".
Result<std::string> device_table(std::string_view name, std::span<const std::size_t> values) {
  // The table text comes before the kernel that names it; an entry above UINT32_MAX fails through
  // index_table.
  return format("__device__ const unsigned int {}[{}] = {", name, values.size()) +
         MORVEX_TRY(index_table(values)) + "};\n";
}

Result<std::string> gather_kernel(const NodeList& nodes, NodeId id, const ops::Gather& op, std::string_view name) {
  // The indices are written into the program as a table named after the kernel, and their number
  // is used as the output's extent along the axis.
  const std::vector<std::size_t> indices = op.indices->to_vector();
  const std::size_t count = indices.size();
  const std::size_t inner = inner_size(nodes[id].shape, op.axis);
  const std::size_t input_extent = nodes[op.input].shape[op.axis];
  const std::string table = format("{}_indices", name);
  return MORVEX_TRY(device_table(table, indices)) +
         kernel(name, kUnaryParameters,
                guarded(format("unsigned long long outer = index / {}ULL; unsigned long long rem = index % {}ULL; "
                               "unsigned long long position = rem / {}ULL; unsigned long long lane = rem % {}ULL; "
                               "out[index] = input[(outer * {}ULL + {}[position]) * {}ULL + lane];",
                               count * inner, count * inner, inner, inner, input_extent, table, inner)));
}

// Each output element is owned by one thread, which adds the update rows aimed at its row
// in ascending update order: deterministic, and no atomics.
Result<std::string> scatter_add_kernel(const NodeList& nodes, NodeId id, const ops::ScatterAdd& op,
                                       std::string_view name) {
  const Shape& out = nodes[id].shape;
  const std::vector<std::size_t> indices = op.indices->to_vector();
  const std::size_t extent = out[op.axis];
  const std::size_t inner = inner_size(out, op.axis);
  // Row ranges as prefix sums of per-row counts. For indices {2, 0, 2} and extent 3: counts {0, 1,
  // 0, 2}, offsets {0, 1, 1, 3}, sources {1, 0, 2}; row 0 takes update 1, row 1 none, row 2
  // updates 0 then 2.
  std::vector<std::size_t> offsets(extent + 1, 0);
  for (const std::size_t target : indices) {
    // A target outside the axis would index past `offsets`, so it stops here rather than writing
    // out of range.
    MORVEX_ASSERT(target < extent, "scatter-add index outside its axis");
    ++offsets[target + 1];
  }
  for (std::size_t r = 0; r < extent; ++r) offsets[r + 1] += offsets[r];
  // Counting sort by target row; update rows are visited ascending, so ties keep that order.
  std::vector<std::size_t> sources(indices.size());
  std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t u = 0; u < indices.size(); ++u) sources[next[indices[u]]++] = u;
  const std::string offsets_name = format("{}_offsets", name);
  const std::string sources_name = format("{}_sources", name);
  std::string body(kNodeIndexLine);
  body.append("    if (index >= count) return;\n");
  // The updates tensor has indices.size() rows along the axis, so update u for this lane sits at
  // (outer * indices.size() + u) * inner + lane.
  body.append(format("    unsigned long long outer = index / {}ULL; unsigned long long row = (index / {}ULL) % {}ULL; "
                     "unsigned long long lane = index % {}ULL;\n",
                     extent * inner, inner, extent, inner));
  // Starting from `base` copies rows that no update targets unchanged.
  body.append("    float value = base[index];\n");
  body.append(format("    for (unsigned int k = {}[row]; k < {}[row + 1ULL]; ++k) value = value + updates[(outer * {}ULL + "
                     "{}[k]) * {}ULL + lane];\n",
                     offsets_name, offsets_name, indices.size(), sources_name, inner));
  body.append("    out[index] = value;\n");
  return MORVEX_TRY(device_table(offsets_name, offsets)) + MORVEX_TRY(device_table(sources_name, sources)) +
         kernel(name, kScatterAddParameters, body);
}

}  // namespace

Result<std::string> matmul_batch_offset_source(std::string_view operand, std::span<const std::size_t> output,
                                               std::size_t batch_rank, std::span<const std::size_t> shape) {
  if (shape.size() < 2) return fail(format("CUDA matmul {} input must have rank at least two", operand));
  const std::size_t own_rank = shape.size() - 2;
  // The operand's batch axes are right-aligned against the output's; it may have fewer, never
  // more.
  if (own_rank > batch_rank) return fail(format("CUDA matmul {} batch rank exceeds output batch rank", operand));
  // Batch strides counted in matrices.
  const std::vector<std::size_t> strides = contiguous_strides(shape.first(own_rank));
  std::string text = format("unsigned long long {}_remaining = batch_index; unsigned long long {}_batch = 0ULL;",
                            operand, operand);
  // Coordinates are peeled off batch_index from the last batch axis; leading output axes the
  // operand lacks and extent-1 operand axes add nothing. Output batch {2, 3}, operand batch {3},
  // batch_index 4: coordinate_1 = 1, coordinate_0 = 1, and only axis 1 counts, giving batch 1.
  for (std::size_t d = batch_rank; d-- > 0;) {
    text += format(" unsigned long long {}_coordinate_{} = {}_remaining % {}ULL; {}_remaining /= {}ULL;", operand, d,
                   operand, output[d], operand, output[d]);
    if (d + own_rank < batch_rank) continue;
    const std::size_t own = d + own_rank - batch_rank;
    if (shape[own] != 1) text += format(" {}_batch += {}_coordinate_{} * {}ULL;", operand, operand, d, strides[own]);
  }
  return text;
}

Result<std::string> index_table(std::span<const std::size_t> values) {
  std::string text;
  text.reserve(values.size() * 6);
  for (const std::size_t value : values) {
    // The tables are declared unsigned int, so a larger entry fails instead of being written as a
    // value that does not fit.
    if (value > UINT32_MAX) return fail(format("CUDA index table entry {} exceeds u32", value));
    if (!text.empty()) text += ',';
    text += std::to_string(value);
  }
  return text;
}

namespace detail {

Result<std::string> layout_kernel_source(const NodeList& nodes, NodeId id, std::string_view name) {
  const TensorNode& node = nodes[id];
  // Dispatches on the node's operation to the writer of that kind; only the matrix and layout
  // operations listed may be routed here, any other reaches the unreachable branch.
  return std::visit(
      Overloaded{
          [&](const ops::Matmul& o) { return matmul_kernel(nodes, id, o, name); },
          [&](const ops::Cholesky&) -> Result<std::string> { return cholesky_kernel(node.shape, name); },
          [&](const ops::Triangular& o) -> Result<std::string> {
            return triangular_kernel(node.shape, o.lower, name);
          },
          [&](const ops::Transpose& o) { return transpose_kernel(nodes, id, o, name); },
          [&](const ops::CumSum& o) { return cumsum_kernel(nodes, id, o, name); },
          [&](const ops::Concat& o) -> Result<std::string> { return concat_kernel(nodes, id, o, name); },
          [&](const ops::Slice& o) -> Result<std::string> { return slice_kernel(nodes, id, o, name); },
          [&](const ops::PadSlice& o) -> Result<std::string> { return pad_slice_kernel(nodes, id, o, name); },
          [&](const ops::Gather& o) { return gather_kernel(nodes, id, o, name); },
          [&](const ops::ScatterAdd& o) { return scatter_add_kernel(nodes, id, o, name); },
          [](const auto&) -> Result<std::string> { MORVEX_UNREACHABLE("not a matrix or layout operation"); },
      },
      node.op);
}

}  // namespace detail

}  // namespace morvex::cuda::text
