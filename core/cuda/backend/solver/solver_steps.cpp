/*
 * Shared steps of the cuSOLVER procedures, each turning a failure into a Result error. They cover
 * an overflow-checked product for sizes, a sign check on library workspace sizes, a helper-kernel
 * launch and a read-back of the status words. The launch and the read-back put the caller's text
 * before the driver error.
 */
#include "solver_steps.hpp"

#include "cuda/backend/launch_config.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend::solver_steps {

Result<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors,
                                      std::string_view message) {
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    // An empty list gives 1. For {2^32, 2^32}, the second factor overflows and the call returns
    // `message`.
    if (__builtin_mul_overflow(product, factor, &product)) return fail(std::string(message));
  }
  return product;
}

Result<std::uint64_t> workspace_elements(int size) {
  if (size < 0) return fail("CUSOLVER returned a negative workspace size");
  // Any non-negative int fits unchanged in 64 bits.
  return static_cast<std::uint64_t>(size);
}

Result<void> launch_helper(const driver::Stream& stream, const driver::Module& module, std::string_view name,
                           std::uint64_t threads, const driver::KernelArgs& args, std::string_view failure) {
  const driver::Function function = MORVEX_TRY(linalg_kernel(module, std::string(name)));
  const driver::LaunchConfig config = MORVEX_TRY(linalg_launch_config(function, threads));
  if (Result<void> launched = function.launch(config, stream, args); !launched) {
    // Errors from loading the kernel and from its launch configuration pass through MORVEX_TRY
    // unchanged; only the launch error gets the `failure` prefix.
    return fail(std::string(failure) + ": " + launched.error());
  }
  return {};
}

Result<std::vector<int>> read_statuses(const driver::DeviceBuffer<int>& statuses, std::string_view failure) {
  Result<std::vector<int>> values = statuses.read();
  if (!values) return fail(std::string(failure) + ": " + values.error());
  return values;
}

}  // namespace morvex::cuda::backend::solver_steps
