/*
 * Manages the result buffers of a reverse-mode loop group and folds capture gradients into their
 * own shape. take_loop_vjp_outputs takes one lane-sized buffer per member from the pool. After the
 * producer kernel fills those buffers, reduce_capture_gradients replaces each one whose member's
 * element count differs from the lane count with a freshly taken buffer filled by that member's
 * reduction kernel, loaded from the module by producer and position. It then hands the lane buffer
 * back to the pool.
 */
#include "cuda/backend/device_loops/capture_reductions.hpp"

#include <limits>

#include "cuda/backend/launch_config.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// Bounds element counts so they can be narrowed to the 32-bit sizes the launch helpers take.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

template <class T>
Result<std::vector<driver::DeviceBuffer<T>>> take_loop_vjp_outputs(
    std::span<const NodeId> members, const NodeList& nodes, std::uint64_t lanes,
    const std::shared_ptr<const driver::Stream>& stream, BufferPool<T>& pool) {
  std::vector<driver::DeviceBuffer<T>> outputs;
  outputs.reserve(members.size());
  for (const NodeId member : members) {
    // Only a failing count matters here, and it stops the member before a buffer is taken for it.
    // The buffer itself is sized by lanes, not by the shape.
    MORVEX_TRY(element_count(nodes[member].shape));
    outputs.push_back(MORVEX_TRY(take_buffer(stream, pool, lanes, member)));
  }
  return outputs;
}

template <class T>
Result<void> reduce_capture_gradients(const std::shared_ptr<const driver::Stream>& stream,
                                      const driver::Module& module, NodeId producer, BufferPool<T>& pool,
                                      const NodeList& nodes, std::span<const NodeId> members,
                                      std::vector<driver::DeviceBuffer<T>>& outputs, std::uint64_t lanes) {
  const std::string kernel = text::node_kernel_name(producer);
  // Stopping at the shorter list leaves any extra entries of either untouched.
  for (std::size_t j = 0; j < std::min(members.size(), outputs.size()); ++j) {
    const NodeId member = members[j];
    const std::uint64_t count = MORVEX_TRY(element_count(nodes[member].shape));
    // Only an exact match is skipped; every other count gets a reduction.
    if (count == lanes) continue;
    // Rejecting zero here also keeps the ratio below from dividing by zero.
    if (count == 0)
      return fail(format("CUDA loop VJP node {} reduces {} lanes into an empty capture", member, lanes));
    const std::string name = text::capture_reduction_kernel_name(kernel, j);
    Result<driver::Function> function = module.function(name);
    if (!function)
      return fail(format("failed to load CUDA capture gradient reduction {}: {}", name, function.error()));
    if (count > kU32Max)
      return fail(format("CUDA loop VJP node {} reduction exceeds u32 element count", member));
    const auto count32 = static_cast<std::uint32_t>(count);
    // With a threshold of 256, lanes 1024 and count 4 give a ratio of 256, so one block reduces
    // each element; count 8 gives 128, so one thread per element is launched.
    const driver::LaunchConfig config =
        lanes / count >= kReductionThreads
            ? MORVEX_TRY(fixed_block_launch(*function, block_per_output_shape(count32),
                                            "capture gradient reduction"))
            : MORVEX_TRY(elementwise_launch(*function, count32));
    MORVEX_TRY(grid_within_limits(config, member));
    driver::DeviceBuffer<T> reduced = MORVEX_TRY(take_buffer(stream, pool, count, member));
    driver::KernelArgs args;
    args.pointer(outputs[j].address()).pointer(reduced.address()).u64(count);
    if (Result<void> launched = function->launch(config, *stream, args); !launched) {
      return fail(format("failed to launch CUDA capture gradient reduction {}: {}", name, launched.error()));
    }
    // The lane buffer goes back to the pool only after the launch is queued; on a failed launch
    // outputs[j] still holds it.
    pool.recycle(std::exchange(outputs[j], std::move(reduced)));
  }
  return {};
}

#define MORVEX_CAPTURE_REDUCTION_INSTANCES(T)                                                                \
  template Result<std::vector<driver::DeviceBuffer<T>>> take_loop_vjp_outputs(                               \
      std::span<const NodeId>, const NodeList&, std::uint64_t, const std::shared_ptr<const driver::Stream>&, \
      BufferPool<T>&);                                                                                       \
  template Result<void> reduce_capture_gradients(                                                            \
      const std::shared_ptr<const driver::Stream>&, const driver::Module&, NodeId, BufferPool<T>&,           \
      const NodeList&, std::span<const NodeId>, std::vector<driver::DeviceBuffer<T>>&, std::uint64_t);
MORVEX_CAPTURE_REDUCTION_INSTANCES(float)
MORVEX_CAPTURE_REDUCTION_INSTANCES(double)
#undef MORVEX_CAPTURE_REDUCTION_INSTANCES

}  // namespace morvex::cuda::backend
