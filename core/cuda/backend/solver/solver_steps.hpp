// Steps the cuSOLVER procedures share: the binding's calls on a plan's handle, zero-filled
// temporaries, checked sizes, the helper kernels of the preamble and the reading of
// status words. Private to the solver procedures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cuda/driver/binding.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/library_handle.hpp"
#include "support/result.hpp"

namespace morvex::cuda::backend::solver_steps {

// The binding, context and raw handle every library call of a procedure names.
struct Calls {
  explicit Calls(const driver::SolverHandle& owner)
      : binding(owner.stream()->binding()), context(owner.stream()->context().raw()), handle(owner.raw()) {}
  driver::Binding& binding;
  driver::RawContext context;
  driver::RawSolver handle;
};

// A zero-filled buffer of max(count, 1) elements; "{what}: {driver error}" on failure.
template <class U>
Result<driver::DeviceBuffer<U>> zeroed(const std::shared_ptr<const driver::Stream>& stream,
                                       std::uint64_t count, std::string_view what) {
  Result<driver::DeviceBuffer<U>> buffer =
      driver::DeviceBuffer<U>::zeroed(stream, count == 0 ? 1 : static_cast<std::size_t>(count));
  if (!buffer) return fail(std::string(what) + ": " + buffer.error());
  return buffer;
}

// The product of `factors`, or `message` when it overflows 64 bits.
Result<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors, std::string_view message);

// A library workspace size as an element count: "CUSOLVER returned a negative workspace
// size" below zero.
Result<std::uint64_t> workspace_elements(int size);

// Launches the preamble's kernel `name` over `threads` threads ("failed to load CUDA
// kernel {}: {}", "CUDA linalg thread count exceeds u32", the thread-limit messages), a
// failed launch reading "{failure}: {driver error}".
Result<void> launch_helper(const driver::Stream& stream, const driver::Module& module, std::string_view name,
                           std::uint64_t threads, const driver::KernelArgs& args, std::string_view failure);

// The status words, read back after the stream's work ("{failure}: {driver error}").
Result<std::vector<int>> read_statuses(const driver::DeviceBuffer<int>& statuses, std::string_view failure);

}  // namespace morvex::cuda::backend::solver_steps
