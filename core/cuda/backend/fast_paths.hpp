// The two kinds of plan that run as one kernel launch instead of node by node.
//
// A plan computing tanh(lhs @ rhs + bias) of three inputs (a dense layer with a tanh
// activation) runs the fixed kernel `morvex_matmul_bias_tanh`, one thread per output
// element; a plan that is one element-wise expression of its inputs runs the whole-plan
// kernel `morvex_fused_elementwise` (text/fusion_regions.hpp). Compilation recognises the
// first pattern and appends the epilogue text; the runs call the launches here. Neither
// fast path is taken by a plan compiled inside a parent context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

struct MatmulBiasTanhEpilogue {
  NodeId lhs = 0;   // Input [rows, inner]
  NodeId rhs = 0;   // Input [inner, cols]
  NodeId bias = 0;  // Input [1, cols]
  std::uint64_t rows = 0;
  std::uint64_t inner = 0;
  std::uint64_t cols = 0;
  bool operator==(const MatmulBiasTanhEpilogue&) const = default;
};

// The record of a plan whose only output is tanh(m + b) or tanh(b + m), m the product of
// two rank-2 Input nodes and b an Input node of shape [1, cols], every intermediate of the
// output's shape [rows, cols]; nothing for any other plan. Dtypes are not looked at.
std::optional<MatmulBiasTanhEpilogue> matmul_bias_tanh_epilogue(const TensorExecutionPlan& plan);

// The epilogue kernel text appended to a recognised plan's program (632 bytes): one thread
// per output element sums lhs[row, k] * rhs[k, col] in increasing k, adds bias[col] and
// takes the tanh.
const std::string& matmul_bias_tanh_epilogue_source();

// Fills the output slot when empty (`take_buffer` of n elements), then launches the
// epilogue kernel over n elements with lhs, rhs, bias, the output, rows, inner and cols
// (`text::kMatmulBiasTanhParameters`).
// Failures: "failed to load CUDA matmul epilogue kernel: {}", "CUDA operand node {} is
// missing its buffer", "CUDA epilogue launch exceeds u32", the launch-size messages and
// "failed to launch CUDA matmul epilogue: {}".
template <class T>
Result<void> execute_matmul_bias_tanh_program(const std::shared_ptr<const driver::Stream>& stream,
                                              const driver::Module& module, Slots<T>& slots,
                                              BufferPool<T>& pool, const MatmulBiasTanhEpilogue& epilogue,
                                              NodeId output, std::uint64_t n);

// Launches `morvex_fused_elementwise` over n elements with the buffer of every Input node
// in id order (also those the expression does not read), the output (its slot filled when
// empty) and n (`text::fused_kernel_parameters`). Failures: "CUDA fused elementwise launch exceeds u32
// element count", "failed to load CUDA fused elementwise kernel: {}", "CUDA operand node {} is missing its
// buffer", the launch-size messages and "failed to launch CUDA fused elementwise kernel: {}".
template <class T>
Result<void> execute_fused_elementwise_program(const std::shared_ptr<const driver::Stream>& stream,
                                               const driver::Module& module, const TensorExecutionPlan& plan,
                                               Slots<T>& slots, BufferPool<T>& pool, NodeId output,
                                               std::uint64_t n);

}  // namespace morvex::cuda::backend
