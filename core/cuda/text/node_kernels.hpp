// The CUDA program of a plan: the preamble, then one kernel per node computed on the
// device, back to back in node order.
//
// Node i's kernel is `node_kernel_name(i)`; a full reduction over more than 256 elements
// also writes the device array "{name}_partials" before it and its second stage
// `second_stage_kernel_name(name)` after it; gathers and scatter-adds write their index
// tables ("{name}_indices", "{name}_offsets", "{name}_sources") before their kernel. The
// kernel names and parameter lists come from kernel_names.hpp, which the launchers read:
//
//   constant, second stage             kOutputParameters
//   binary, comparison, binary math    kBinaryParameters
//   where                              kWhereParameters
//   unary, reductions, broadcast,
//   cholesky, triangular, transpose,
//   cumsum, slice, pad_slice, gather   kUnaryParameters
//   matmul                             kMatmulParameters
//   concat                             concat_parameters(inputs)
//   scatter_add                        kScatterAddParameters
//   cholesky_ad                        kCholeskyAdParameters or
//                                      kCholeskyAdFourOperandParameters, after the
//                                      helper namespace of its jets (cholesky_ad.hpp)
//
// Shapes, strides and table lengths are baked into the text. All text is float32; the
// float64 program is its rewrite (backend/real.hpp).
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::text {

// The whole program of `plan`: the preamble, then each node's kernel text in id order.
// Nodes in `host_driven` get nothing and are not checked; every other node's shape must
// have an element count (a zero extent fails with "tensor extents must be greater than
// zero"), also inputs and other nodes without a kernel. The first failure ends the call
// and no partial text is returned.
Result<std::string> program_source(const TensorExecutionPlan& plan, const std::set<NodeId>& host_driven);

// The kernel text (with its tables and second kernel) of node `id` under `name`; empty
// for nodes that run without a kernel of their own (bindings, aliases, solver calls,
// conditionals and while loops). A device loop's kernel is always `node_kernel_name(id)`,
// the name its launcher looks up (loops/loop_kernels.hpp).
Result<std::string> node_kernel_source(const NodeList& nodes, NodeId id, std::string_view name);

// The fold of one element `lane` into the running extremum `value`: a NaN wins and stays,
// max prefers +0 over -0 and min -0 over +0.
std::string extremum_fold(TensorExtremum kind, std::string_view value, std::string_view lane);

// The offset of the first element of output element `index`'s line along `axis` in the
// input, as a sum of "((index / {after}ULL) % {extent}ULL) * {stride}ULL" terms ("0ULL" for
// a rank-1 input); fails when the axis is out of range or `output` is not the input shape
// without the axis.
Result<std::string> axis_reduction_base(NodeId id, std::size_t axis, std::span<const std::size_t> input,
                                        std::span<const std::size_t> output);

// The batch prologue of matmul operand `operand` ("lhs" or "rhs"): its matrix index
// "{operand}_batch" from the output's "batch_index", extent-1 batch dimensions broadcast.
Result<std::string> matmul_batch_offset_source(std::string_view operand, std::span<const std::size_t> output,
                                               std::size_t batch_rank, std::span<const std::size_t> shape);

// The values in decimal joined by "," (no spaces); fails with "CUDA index table entry {}
// exceeds u32" for a value that does not fit an unsigned 32-bit entry.
Result<std::string> index_table(std::span<const std::size_t> values);

namespace detail {

// "extern \"C\" __global__ void {name}({parameters}) {\n{body}}\n".
std::string kernel(std::string_view name, std::string_view parameters, std::string_view body);

// The flat thread index line shared by the element-wise kernels.
extern const std::string_view kNodeIndexLine;

// The kernels of Matmul, Cholesky, Triangular, Transpose, CumSum, Concat, Slice, PadSlice,
// Gather and ScatterAdd nodes.
Result<std::string> layout_kernel_source(const NodeList& nodes, NodeId id, std::string_view name);

}  // namespace detail

}  // namespace morvex::cuda::text
