#include "cuda/backend/device_loops/fori_launch.hpp"

#include <limits>

#include "cuda/backend/launch_config.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

std::string_view launch_failure(text::ForiKernel kind) {
  switch (kind) {
    case text::ForiKernel::Forward: return "failed to launch CUDA Fori device loop: {}";
    case text::ForiKernel::Jvp: return "failed to launch CUDA Fori JVP device loop: {}";
    case text::ForiKernel::Vjp: return "failed to launch CUDA Fori VJP device loop: {}";
    case text::ForiKernel::VjpGroup: return "failed to launch grouped CUDA Fori VJP device loop: {}";
    case text::ForiKernel::VjpJvp: return "failed to launch CUDA Fori VJP JVP device loop: {}";
  }
  MORVEX_UNREACHABLE("unknown counted-loop kernel");
}

std::string_view launch_failure(text::ScanKernel kind) {
  switch (kind) {
    case text::ScanKernel::Forward: return "failed to launch CUDA Scan device loop: {}";
    case text::ScanKernel::Vjp: return "failed to launch CUDA Scan VJP device loop: {}";
    case text::ScanKernel::VjpGroup: return "failed to launch grouped CUDA Scan VJP device loop: {}";
    case text::ScanKernel::VjpJvpGroup: return "failed to launch grouped CUDA Scan VJP JVP device loop: {}";
  }
  MORVEX_UNREACHABLE("unknown scan kernel");
}

// Queues `function` with `args` over `launch_count` threads; `failure` words a refused launch.
Result<void> launch_loop(const driver::Stream& stream, const driver::Function& function,
                         const driver::KernelArgs& args, std::uint32_t launch_count, std::string_view failure) {
  const driver::LaunchConfig config = MORVEX_TRY(elementwise_launch(function, launch_count));
  if (Result<void> launched = function.launch(config, stream, args); !launched) {
    return fail(format(failure, launched.error()));
  }
  return {};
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
Result<driver::KernelArgs> loop_kernel_arguments(std::span<const text::LoopParameter> parameters,
                                                 const LoopOperands& operands, const LoopWrites<T>& writes,
                                                 std::span<const Slot<T>> values) {
  const driver::DeviceBuffer<T>* carry = MORVEX_TRY(slot_value<T>(values, operands.carry));
  const std::uint64_t count = carry->len();
  const auto operand = [&](NodeId id) -> Result<driver::DevicePtr> {
    return MORVEX_TRY(slot_value<T>(values, id))->address();
  };
  const std::size_t captures = operands.captures.size();
  driver::KernelArgs args;
  for (const text::LoopParameter& parameter : parameters) {
    using enum text::LoopParameterRole;
    switch (parameter.role) {
      case Capture: {
        const std::size_t k = parameter.index;
        const CaptureBinding& binding =
            k < captures ? operands.captures[k] : operands.tangent_captures[k - captures];
        args.pointer(MORVEX_TRY(operand(binding.second)));
        break;
      }
      case InitialCarry: args.pointer(carry->address()); break;
      case InitialCarryTangent: args.pointer(MORVEX_TRY(operand(bound(operands.carry_tangent)))); break;
      case FinalCarryCotangent: args.pointer(MORVEX_TRY(operand(bound(operands.final_carry_cotangent)))); break;
      case FinalCarryCotangentTangent:
        args.pointer(MORVEX_TRY(operand(bound(operands.final_carry_cotangent_tangent))));
        break;
      case OutputCotangent: args.pointer(MORVEX_TRY(operand(bound(operands.output_cotangent)))); break;
      case OutputCotangentTangent:
        args.pointer(MORVEX_TRY(operand(bound(operands.output_cotangent_tangent))));
        break;
      case CarryTape: args.pointer(written(writes.carry_tape)); break;
      case CarryTangentTape: args.pointer(written(writes.carry_tangent_tape)); break;
      case FinalCarry: args.pointer(written(writes.final_carry)); break;
      case StackedOutputs: args.pointer(written(writes.stacked_outputs)); break;
      case Out: args.pointer(written(writes.outputs.at(0))); break;
      case GroupOut: args.pointer(written(writes.outputs.at(parameter.index))); break;
      case Count:
      case CarryCount: args.u64(count); break;
      case OutputCount: args.u64(operands.output_count); break;
    }
  }
  return args;
}

template <class T>
Result<driver::KernelArgs> fori_kernel_arguments(text::ForiKernel kind, const LoopOperands& operands,
                                                 const LoopWrites<T>& writes,
                                                 std::span<const Slot<T>> values) {
  return loop_kernel_arguments<T>(text::fori_kernel_parameters(kind, operands.captures.size(),
                                                               operands.tangent_captures.size(),
                                                               writes.outputs.size()),
                                  operands, writes, values);
}

template <class T>
Result<void> launch_fori_loop(const driver::Stream& stream, const driver::Function& function,
                              text::ForiKernel kind, const LoopOperands& operands,
                              const LoopWrites<T>& writes, std::span<const Slot<T>> values,
                              std::uint32_t launch_count) {
  const driver::KernelArgs args = MORVEX_TRY(fori_kernel_arguments(kind, operands, writes, values));
  return launch_loop(stream, function, args, launch_count, launch_failure(kind));
}

template <class T>
Result<void> launch_scan_loop(const driver::Stream& stream, const driver::Function& function,
                              text::ScanKernel kind, const LoopOperands& operands, const LoopWrites<T>& writes,
                              std::span<const Slot<T>> values, std::uint32_t launch_count) {
  const std::vector<text::LoopParameter> parameters = text::scan_kernel_parameters(
      kind, operands.captures.size(), operands.tangent_captures.size(), writes.outputs.size());
  const driver::KernelArgs args = MORVEX_TRY(loop_kernel_arguments<T>(parameters, operands, writes, values));
  return launch_loop(stream, function, args, launch_count, launch_failure(kind));
}

namespace {

Result<std::size_t> tape_elements(const Shape& carry_shape, const text::CarryTape& tape, std::string_view overflow) {
  const std::size_t carry = MORVEX_TRY(element_count(carry_shape));
  if (!tape.slots || (carry != 0 && *tape.slots > std::numeric_limits<std::size_t>::max() / carry)) {
    return fail(std::string(overflow));
  }
  return *tape.slots * carry;
}

}  // namespace

Result<std::size_t> fori_tape_elements(const TensorForiExecutionPlan& plan, std::string_view overflow) {
  return tape_elements(MORVEX_TRY(plan.carry_shape()), MORVEX_TRY(text::fori_carry_tape(plan)), overflow);
}

Result<std::size_t> scan_tape_elements(const TensorScanExecutionPlan& plan, std::string_view overflow) {
  return tape_elements(MORVEX_TRY(plan.carry_shape()), MORVEX_TRY(text::scan_carry_tape(plan)), overflow);
}

#define MORVEX_FORI_LAUNCH_INSTANCES(T)                                                                      \
  template Result<driver::KernelArgs> loop_kernel_arguments(std::span<const text::LoopParameter>,             \
                                                            const LoopOperands&, const LoopWrites<T>&,       \
                                                            std::span<const Slot<T>>);                       \
  template Result<void> launch_scan_loop(const driver::Stream&, const driver::Function&, text::ScanKernel,   \
                                         const LoopOperands&, const LoopWrites<T>&, std::span<const Slot<T>>, \
                                         std::uint32_t);                                                     \
  template Result<driver::KernelArgs> fori_kernel_arguments(text::ForiKernel, const LoopOperands&,           \
                                                            const LoopWrites<T>&, std::span<const Slot<T>>); \
  template Result<void> launch_fori_loop(const driver::Stream&, const driver::Function&, text::ForiKernel,   \
                                         const LoopOperands&, const LoopWrites<T>&,                          \
                                         std::span<const Slot<T>>, std::uint32_t);
MORVEX_FORI_LAUNCH_INSTANCES(float)
MORVEX_FORI_LAUNCH_INSTANCES(double)
#undef MORVEX_FORI_LAUNCH_INSTANCES

}  // namespace morvex::cuda::backend
