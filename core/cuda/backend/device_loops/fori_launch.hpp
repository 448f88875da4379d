// The launch side of the counted-loop kernels: their arguments, their tapes and their
// launch.
//
// A launch binds one buffer per parameter of `text::fori_kernel_parameters` (the list the
// kernel text was written from): the capture buffers in capture-list order, the tangent
// capture buffers after them, the loop's operands, the written buffers, and the count,
// which is the length of the carry operand's buffer. Operands are looked up among the
// slots of the nodes below the loop node ("CUDA operand node {} is missing its buffer"),
// each at the moment its argument is appended, the carry first. One thread per carry
// element, blocks as large as the kernel allows up to 1024.
//
// A reverse-mode kernel's tape holds `text::fori_carry_tape(plan).slots` slots of the
// carry's element count: the same call that gave the kernel text its checkpoint block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::backend {

// The node ids a counted-loop kernel reads, as its region node binds them; what a kind
// does not read stays empty.
struct ForiOperands {
  NodeId carry = 0;
  std::optional<NodeId> carry_tangent;
  std::optional<NodeId> output_cotangent;
  std::optional<NodeId> output_cotangent_tangent;
  std::span<const CaptureBinding> captures;
  std::span<const CaptureBinding> tangent_captures;
};

// The buffers a counted-loop kernel writes: its tapes (reverse kinds) and its results, one
// per group member (one for every kind but VjpGroup).
template <class T>
struct ForiWrites {
  const driver::DeviceBuffer<T>* carry_tape = nullptr;
  const driver::DeviceBuffer<T>* carry_tangent_tape = nullptr;
  std::vector<const driver::DeviceBuffer<T>*> outputs;
};

// The arguments of a `kind` kernel in parameter order, the operands found among `values`.
template <class T>
Result<driver::KernelArgs> fori_kernel_arguments(text::ForiKernel kind, const ForiOperands& operands,
                                                 const ForiWrites<T>& writes,
                                                 std::span<const Slot<T>> values);

// Queues the `kind` kernel `function` over `launch_count` threads on `stream`. Failures:
// those of the arguments, the thread-limit messages, and on a launch failure "failed to
// launch CUDA Fori device loop: {}", "... Fori JVP ...", "... Fori VJP ...", "failed to
// launch grouped CUDA Fori VJP device loop: {}", "... Fori VJP JVP ..." by kind.
template <class T>
Result<void> launch_fori_loop(const driver::Stream& stream, const driver::Function& function,
                              text::ForiKernel kind, const ForiOperands& operands,
                              const ForiWrites<T>& writes, std::span<const Slot<T>> values,
                              std::uint32_t launch_count);

// Elements of one carry tape of a reverse-mode kernel of `plan`: its slot count times the
// carry's element count; `overflow` when the slot count is missing or the product
// overflows. The carry shape's and element count's failures pass.
Result<std::size_t> fori_tape_elements(const TensorForiExecutionPlan& plan, std::string_view overflow);

}  // namespace morvex::cuda::backend
