// The launch of one plan node on the device: its generated kernel `text::node_kernel_name`
// with the node's operands bound as arguments, or a matrix product through cuBLAS.
//
// Arguments follow the kernel's parameter list (text/kernel_names.hpp): the operand
// buffers in the operation's order, the output, then the element count, the reduced count
// of a full sum or mean, or rows, inner and cols of a product. The launch shape follows the kernel
// text too: a full sum or mean runs 256-thread blocks over its operand; an axis reduction
// over an extent of 256 or more runs one 256-thread block per output; a rank-2 product of
// at least 32 by 32 by 32 runs 32 by 32 tiles on 16 by 16 threads; Cholesky runs one block
// per matrix; everything else one thread per element. Fixed blocks are checked against
// the kernel's thread limit and named by the operation's short name in that message.
//
// With a cuBLAS handle a Matmul goes to the library first (blas_products.hpp) and falls
// back to its kernel only when the product is not one library call. Operations that
// have no kernel of their own here (bindings, copies, regions, the solver's operations)
// are refused before any operand is looked up. Nothing is synchronised: the launch is
// queued on the stream, whose order is the only ordering the interpreter relies on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/library_handle.hpp"
#include "cuda/text/fusion_regions.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

template <class T>
struct NodeLaunch {
  // `text::node_kernel_name(node)` of the plan's module.
  const driver::Function& function;
  // The node's own buffer, exactly `count` elements.
  const driver::DeviceBuffer<T>& output;
  // The slots of the nodes below `node`, where its operands are looked up.
  std::span<const Slot<T>> values;
  NodeId node;
  const TensorOp& op;
  const TensorExecutionPlan& plan;
  std::span<const std::size_t> shape;
  std::uint64_t count;
  // The same count, already checked to fit 32 bits.
  std::uint32_t count32;
  const std::optional<driver::SharedBlasHandle>& blas;
};

// Whether the operation has a kernel of its own, `text::node_kernel_name` of its node.
bool has_node_kernel(const TensorOp& op);

// Queues the node's value into `output` on `stream`. Failures, in the order they can
// arise: "invalid CUDA device-program op {}" (short name), "CUDA operand node {} is missing
// its buffer", the launch-size and thread-limit messages, "failed to launch CUDA node {}:
// {}" (short name, driver error), and for a cuBLAS product the messages of
// blas_products.hpp.
template <class T>
Result<void> launch_node(const std::shared_ptr<const driver::Stream>& stream, const NodeLaunch<T>& launch);

// The node kernel's arguments in parameter order (without a launch): the same refusals and
// operand messages as `launch_node`.
template <class T>
Result<driver::KernelArgs> node_arguments(const NodeLaunch<T>& launch);

// The arguments of `text::fused_region_kernel_name(root)` (`text::fused_kernel_parameters`):
// each outside input's buffer in the region's order, looked up among `values` (the slots
// below the root; "CUDA operand node {} is missing its buffer"), the output and the count.
template <class T>
Result<driver::KernelArgs> fusion_region_arguments(const text::TensorFusionRegion& region,
                                                   std::span<const Slot<T>> values,
                                                   const driver::DeviceBuffer<T>& output,
                                                   std::uint64_t count);

// The arguments of a full reduction's second stage (`text::kOutputParameters`): the
// output and the count 1.
driver::KernelArgs second_stage_arguments(driver::DevicePtr output);

}  // namespace morvex::cuda::backend
