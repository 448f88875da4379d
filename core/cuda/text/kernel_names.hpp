// The names under which a plan's CUDA program defines its kernels and device functions,
// and the parameter lists of the kernels the back end launches.
//
// The text generator writes these names and lists; the launchers look the kernels up by
// the same names and push their arguments in the order of the same lists. Both sides take
// them from here, so neither can drift from the other. Every list is the exact text of the
// kernel's parameters; counts are `unsigned long long`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/shape/dtype.hpp"

namespace morvex::cuda::text {

// ---- kernels and functions of a plan's own program --------------------------------------

// "morvex_node_{id}": the kernel of node `id` in the per-node program.
std::string node_kernel_name(NodeId id);

// "{kernel}_blocks": the second stage of the full reduction `kernel`, which folds the
// per-block partials of the first stage; parameters `kOutputParameters`, count 1.
std::string second_stage_kernel_name(std::string_view kernel);

// "morvex_fused_region_{root}": the kernel of the fusion region rooted at `root`;
// parameters `fused_kernel_parameters` of the region's inputs.
std::string fused_region_kernel_name(NodeId root);

// "morvex_region_{root}_offset_{input}": where the region kernel of `root` reads input
// `input` for a flat index.
std::string region_offset_function_name(NodeId root, NodeId input);

// "morvex_offset_{input}": where the whole-plan kernel reads Input node `input`.
std::string offset_function_name(NodeId input);

// "{kernel}_capture_{position}": the kernel that folds the carry-sized lanes of a device
// loop's capture gradient into the capture's shape, for the member at `position` of the
// loop kernel `kernel`; parameters `kCaptureReductionParameters`.
std::string capture_reduction_kernel_name(std::string_view kernel, std::size_t position);

// The whole-plan element-wise kernel; parameters `fused_kernel_parameters` of every Input
// node in id order.
inline constexpr std::string_view kFusedElementwiseKernel = "morvex_fused_elementwise";

// The dense tanh layer's kernel; parameters `kMatmulBiasTanhParameters`.
inline constexpr std::string_view kMatmulBiasTanhKernel = "morvex_matmul_bias_tanh";

// ---- kernels of the preamble, in every per-node program ---------------------------------

inline constexpr std::string_view kTransposeCopyKernel = "morvex_transpose_copy";
inline constexpr std::string_view kLuSlogdetKernel = "morvex_lu_slogdet";
inline constexpr std::string_view kSymmetricPartKernel = "morvex_symmetric_part";
inline constexpr std::string_view kEigenvectorSignsKernel = "morvex_eigenvector_signs";
inline constexpr std::string_view kColumnMajorLoadKernel = "morvex_column_major_load";
inline constexpr std::string_view kQrSignsKernel = "morvex_qr_signs";
inline constexpr std::string_view kQrRKernel = "morvex_qr_r";
inline constexpr std::string_view kQrQKernel = "morvex_qr_q";
inline constexpr std::string_view kSvdSignsKernel = "morvex_svd_signs";

// ---- the optimizer's kernels, in every program -------------------------------------------

// The fold of two partial norms (a device function): a sum, or a maximum that keeps NaN.
inline constexpr std::string_view kGlobalNormCombineFunction = "morvex_global_norm_combine";
inline constexpr std::string_view kGlobalNormPartialsKernel = "morvex_global_norm_partials";
inline constexpr std::string_view kGlobalNormReduceKernel = "morvex_global_norm_reduce";
inline constexpr std::string_view kDeviceSgdKernel = "morvex_device_sgd";
inline constexpr std::string_view kDeviceAdamKernel = "morvex_device_adam";

// ---- parameter lists, in the order the launchers push the arguments ---------------------

// Node kernels: the operand pointers in the operation's order, the output, the count.
inline constexpr std::string_view kUnaryParameters =
    "const float* input, float* out, unsigned long long count";
inline constexpr std::string_view kBinaryParameters =
    "const float* lhs, const float* rhs, float* out, unsigned long long count";
inline constexpr std::string_view kWhereParameters =
    "const float* condition, const float* on_true, const float* on_false, float* out, "
    "unsigned long long count";
inline constexpr std::string_view kScatterAddParameters =
    "const float* base, const float* updates, float* out, unsigned long long count";
// "const float* input_0, ..., const float* input_{count - 1}, float* out, unsigned long
// long count".
std::string concat_parameters(std::size_t count);

// A scalar constant's kernel and a second stage: the output, then the count.
inline constexpr std::string_view kOutputParameters = "float* out, unsigned long long count";

// A matrix product, tiled or not: the operands, the output, then rows, inner and cols.
inline constexpr std::string_view kMatmulParameters =
    "const float* lhs, const float* rhs, float* out, unsigned long long rows, unsigned long long inner, "
    "unsigned long long cols";

// Fused kernels: "const float* input_{id}" per input in the order given, then "float*
// output, unsigned long long count".
std::string fused_kernel_parameters(std::span<const NodeId> inputs);

// The dense tanh layer: lhs, rhs, bias, the output, rows, inner, cols (laid out over
// lines as its kernel text is).
inline constexpr std::string_view kMatmulBiasTanhParameters =
    "\n    const float* lhs, const float* rhs, const float* bias, float* out,\n"
    "    unsigned long long rows, unsigned long long inner, unsigned long long cols\n";

// A Cholesky derivative node's kernel (`node_kernel_name` of the node): the matrix and
// its one direction (Jvp, Vjp) or its three directions (Mixed, VjpJvp), then the output
// and the jet scratch.
inline constexpr std::string_view kCholeskyAdParameters =
    "const float* input,const float* other,float* out,float* scratch";
inline constexpr std::string_view kCholeskyAdFourOperandParameters =
    "const float* input,const float* other,const float* third,const float* fourth,float* out,float* scratch";

// A capture-gradient reduction: the lanes, the capture-shaped output, its element count.
inline constexpr std::string_view kCaptureReductionParameters =
    "const float* lanes, float* out, unsigned long long count";

// ---- fused counted loops ------------------------------------------------------------
//
// One kernel runs a whole counted loop (or one of its derivative forms), one thread per
// carry element. Its parameters are a list of roles in a fixed order: the captures, then
// the capture tangents (numbered on after the captures), then the loop's operands, the
// written buffers (tapes before results, results in member order) and the count. The text
// writes the list as a parameter list and the launchers bind one buffer per role, both from
// `fori_kernel_parameters`.

enum class ForiKernel : std::uint8_t {
  Forward,  // the final carry
  Jvp,      // the final carry tangent
  Vjp,      // one reverse-mode result
  VjpGroup, // every result of a reverse-mode group, one output each
  VjpJvp,   // the tangent of one reverse-mode result
};

enum class LoopParameterRole : std::uint8_t {
  Capture,                 // "const float* capture_{index}"
  InitialCarry,            // "const float* initial_carry"
  InitialCarryTangent,     // "const float* initial_carry_tangent"
  OutputCotangent,         // "const float* output_cotangent"
  OutputCotangentTangent,  // "const float* output_cotangent_tangent"
  CarryTape,               // "float* carry_tape"
  CarryTangentTape,        // "float* carry_tangent_tape"
  Out,                     // "float* out"
  GroupOut,                // "float* out_{index}"
  Count,                   // "unsigned long long count"
};

struct LoopParameter {
  LoopParameterRole role;
  // The capture slot (captures from 0, their tangents from the capture count on) or the
  // group member's position; 0 for the other roles.
  std::size_t index = 0;
  bool operator==(const LoopParameter&) const = default;
};

// The parameters of a `kind` kernel over `captures` captures, `tangents` capture tangents
// (Jvp and VjpJvp only; a node has one per capture) and `members` results (VjpGroup only).
std::vector<LoopParameter> fori_kernel_parameters(ForiKernel kind, std::size_t captures, std::size_t tangents = 0,
                                                  std::size_t members = 1);

// The parameter list text of `parameters`, joined by ", ".
std::string loop_parameter_list(std::span<const LoopParameter> parameters);

// The preamble's kernels.
inline constexpr std::string_view kTransposeCopyParameters =
    "const float* input, float* output, unsigned long long batch, unsigned long long rows, "
    "unsigned long long columns";
inline constexpr std::string_view kLuSlogdetParameters =
    "const float* factor, const int* pivots, float* out, unsigned long long batch, unsigned long long n, "
    "int want_sign";
inline constexpr std::string_view kSymmetricPartParameters =
    "const float* input, float* output, unsigned long long batch, unsigned long long n";
inline constexpr std::string_view kEigenvectorSignsParameters =
    "float* vectors, unsigned long long batch, unsigned long long n";
inline constexpr std::string_view kColumnMajorLoadParameters =
    "const float* input, float* factor, unsigned long long batch, unsigned long long m, "
    "unsigned long long n, unsigned long long stride";
inline constexpr std::string_view kQrSignsParameters =
    "const float* factor, float* signs, unsigned long long batch, unsigned long long m, "
    "unsigned long long k, unsigned long long stride";
inline constexpr std::string_view kQrRParameters =
    "const float* factor, const float* signs, float* out, unsigned long long batch, unsigned long long m, "
    "unsigned long long n, unsigned long long k, unsigned long long stride";
inline constexpr std::string_view kQrQParameters =
    "const float* factor, const float* signs, float* out, unsigned long long batch, unsigned long long m, "
    "unsigned long long columns, unsigned long long k, unsigned long long stride";
inline constexpr std::string_view kSvdSignsParameters =
    "float* u, float* vh, unsigned long long batch, unsigned long long m, unsigned long long u_columns, "
    "unsigned long long n, unsigned long long vh_rows, unsigned long long k";

// The optimizer's kernels. The norm arithmetic and the optimizer scalars are double in
// every program; the element data and the hyperparameters are the plan's element type.
inline constexpr std::string_view kGlobalNormCombineParameters = "double total, double value, int square";
inline constexpr std::string_view kGlobalNormPartialsParameters =
    "const float* gradient, unsigned long long count, const double* scalars, double* partials, "
    "unsigned long long offset, int square";
inline constexpr std::string_view kGlobalNormReduceParameters =
    "const double* partials, unsigned long long count, double* scalars, double max_norm, int square";
inline constexpr std::string_view kDeviceSgdParameters =
    "float* parameter, const float* gradient, float learning_rate, const double* scalars, int clipped, "
    "unsigned long long count";
inline constexpr std::string_view kDeviceAdamParameters =
    "float* parameter, const float* gradient, float* first_moment, float* second_moment, float learning_rate, "
    "float beta1, float beta2, float one_minus_beta1, float one_minus_beta2, float epsilon, float correction1, "
    "float correction2, float weight_decay, const double* scalars, int clipped, unsigned long long count";

}  // namespace morvex::cuda::text
