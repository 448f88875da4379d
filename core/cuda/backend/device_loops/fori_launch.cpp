/*
 * Builds the argument list of a counted-loop kernel, queues the kernel on a stream, and sizes the
 * carry tapes that reverse-mode kernels write. fori_kernel_arguments walks the parameter list that
 * text::fori_kernel_parameters gives for the kernel kind and list sizes. For each parameter it
 * appends one device pointer or the 64-bit count, resolving operand node ids to buffers among the
 * slots it is given. launch_fori_loop builds those arguments, derives an elementwise launch
 * configuration for the requested thread count, and wraps a launch error in a kind-specific
 * message. fori_tape_elements multiplies a tape's slot count by the carry's element count.
 */
#include "cuda/backend/device_loops/fori_launch.hpp"

#include <limits>

#include "cuda/backend/launch_config.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// Each string keeps exactly one placeholder, which launch_fori_loop fills with the driver's error
// text.
std::string_view launch_failure(text::ForiKernel kind) {
  switch (kind) {
    case text::ForiKernel::Forward: return "failed to launch CUDA Fori device loop: {}";
    case text::ForiKernel::Jvp: return "failed to launch CUDA Fori JVP device loop: {}";
    case text::ForiKernel::Vjp: return "failed to launch CUDA Fori VJP device loop: {}";
    case text::ForiKernel::VjpGroup: return "failed to launch grouped CUDA Fori VJP device loop: {}";
    case text::ForiKernel::VjpJvp: return "failed to launch CUDA Fori VJP JVP device loop: {}";
  }
  // Only reachable for a value outside the five enumerators, since every case above returns.
  MORVEX_UNREACHABLE("unknown counted-loop kernel");
}

// The buffer a written role binds; the kernel kinds that have the role always pass it.
template <class T>
driver::DevicePtr written(const driver::DeviceBuffer<T>* buffer) {
  MORVEX_ASSERT(buffer != nullptr, "a counted-loop launch without a buffer its kernel writes");
  return buffer->address();
}

// The operand a role reads; the kernel kinds that have the role always bind it.
NodeId bound(const std::optional<NodeId>& operand) {
  MORVEX_ASSERT(operand.has_value(), "a counted-loop launch without an operand its kernel reads");
  return *operand;
}

}  // namespace

template <class T>
Result<driver::KernelArgs> fori_kernel_arguments(text::ForiKernel kind, const ForiOperands& operands,
                                                 const ForiWrites<T>& writes,
                                                 std::span<const Slot<T>> values) {
  // The carry is resolved before any parameter is appended, so a missing carry buffer fails first.
  // Its buffer length also becomes the Count argument.
  const driver::DeviceBuffer<T>* carry = MORVEX_TRY(slot_value<T>(values, operands.carry));
  const std::uint64_t count = carry->len();
  // Resolves a node id to its buffer's device address among `values`, passing slot_value's failure
  // through.
  const auto operand = [&](NodeId id) -> Result<driver::DevicePtr> {
    return MORVEX_TRY(slot_value<T>(values, id))->address();
  };
  const std::size_t captures = operands.captures.size();
  driver::KernelArgs args;
  // The list is derived from the same kind and counts the kernel text was written from, so
  // appending in this order matches the kernel's signature.
  for (const text::LoopParameter& parameter : text::fori_kernel_parameters(
           kind, captures, operands.tangent_captures.size(), writes.outputs.size())) {
    using enum text::LoopParameterRole;
    switch (parameter.role) {
      case Capture: {
        const std::size_t k = parameter.index;
        // Capture indices run across both lists. An index below captures.size() names an ordinary
        // capture; higher ones name tangent captures. For example, with 2 captures and 1 tangent
        // capture, k = 2 maps to tangent_captures[0]. binding.second is the captured node id.
        const CaptureBinding& binding =
            k < captures ? operands.captures[k] : operands.tangent_captures[k - captures];
        args.pointer(MORVEX_TRY(operand(binding.second)));
        break;
      }
      case InitialCarry: args.pointer(carry->address()); break;
      // bound asserts that the optional is set, so a JVP-style kind must fill carry_tangent.
      case InitialCarryTangent: args.pointer(MORVEX_TRY(operand(bound(operands.carry_tangent)))); break;
      case OutputCotangent: args.pointer(MORVEX_TRY(operand(bound(operands.output_cotangent)))); break;
      case OutputCotangentTangent:
        args.pointer(MORVEX_TRY(operand(bound(operands.output_cotangent_tangent))));
        break;
      case CarryTape: args.pointer(written(writes.carry_tape)); break;
      case CarryTangentTape: args.pointer(written(writes.carry_tangent_tape)); break;
      // Out is the single result of a non-group kind; at(0) throws when no output was given.
      case Out: args.pointer(written(writes.outputs.at(0))); break;
      // For grouped kernels, the parameter's index picks the member's result buffer, in the order
      // of writes.outputs.
      case GroupOut: args.pointer(written(writes.outputs.at(parameter.index))); break;
      // The count is the carry buffer's length, not launch_count, which can differ for reverse
      // kinds.
      case Count: args.u64(count); break;
    }
  }
  return args;
}

template <class T>
Result<void> launch_fori_loop(const driver::Stream& stream, const driver::Function& function,
                              text::ForiKernel kind, const ForiOperands& operands,
                              const ForiWrites<T>& writes, std::span<const Slot<T>> values,
                              std::uint32_t launch_count) {
  const driver::KernelArgs args = MORVEX_TRY(fori_kernel_arguments(kind, operands, writes, values));
  // The block and grid sizes come from the function's limits and launch_count; failures of that
  // step pass through unchanged.
  const driver::LaunchConfig config = MORVEX_TRY(elementwise_launch(function, launch_count));
  if (Result<void> launched = function.launch(config, stream, args); !launched) {
    return fail(format(launch_failure(kind), launched.error()));
  }
  return {};
}

Result<std::size_t> fori_tape_elements(const TensorForiExecutionPlan& plan, std::string_view overflow) {
  const std::size_t carry = MORVEX_TRY(element_count(MORVEX_TRY(plan.carry_shape())));
  const text::CarryTape tape = MORVEX_TRY(text::fori_carry_tape(plan));
  // Checks before multiplying: slots * carry exceeds size_t max exactly when slots > max / carry.
  // With carry == 0 the product is 0, and skipping the test also avoids dividing by zero. For a
  // 64-bit size_t, carry = 2^32 and slots = 2^32 fail, because max / 2^32 is 2^32 - 1. A missing
  // slot count reports the same message.
  if (!tape.slots || (carry != 0 && *tape.slots > std::numeric_limits<std::size_t>::max() / carry)) {
    return fail(std::string(overflow));
  }
  return *tape.slots * carry;
}

// Explicit instantiations let other files link against these templates for float and double
// without seeing their definitions.
#define MORVEX_FORI_LAUNCH_INSTANCES(T)                                                                      \
  template Result<driver::KernelArgs> fori_kernel_arguments(text::ForiKernel, const ForiOperands&,           \
                                                            const ForiWrites<T>&, std::span<const Slot<T>>); \
  template Result<void> launch_fori_loop(const driver::Stream&, const driver::Function&, text::ForiKernel,   \
                                         const ForiOperands&, const ForiWrites<T>&,                          \
                                         std::span<const Slot<T>>, std::uint32_t);
MORVEX_FORI_LAUNCH_INSTANCES(float)
MORVEX_FORI_LAUNCH_INSTANCES(double)
#undef MORVEX_FORI_LAUNCH_INSTANCES

}  // namespace morvex::cuda::backend
