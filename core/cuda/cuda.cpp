/*
 * Connects the opaque facade to the CUDA back end. Validation forwards to the shared checks,
 * passing the back end's host-loop region lister. Compilation picks a driver binding, runs the
 * float64 or float32 compilation, and wraps the typed plan in a CompiledExecutable of the matching
 * element type.
 */
#include "cuda/cuda.hpp"

#include "cuda/backend/host_loops/selection.hpp"
#include "cuda/checks/checks.hpp"
#include "cuda/device_access.hpp"
#include "cuda/driver/dlopen_binding.hpp"

namespace morvex::cuda {

Result<void, UnsupportedOperation> validate_plan(const TensorExecutionPlan& plan) {
  return checks::validate_plan(plan, backend::host_loops::region_plans);
}

Result<std::shared_ptr<const Executable>> compile_executable(TensorExecutionPlan plan,
                                                             std::size_t device_ordinal, Precision precision,
                                                             const Driver& driver) {
  // A caller's binding wins. A default-constructed Driver has no binding, so it falls back to the
  // system binding, which is loaded by file name.
  const backend::Backend target{
      device_ordinal, driver.binding() != nullptr ? driver.binding()->binding : driver::system_binding()};
  if (precision == Precision::Float64) {
    return std::make_shared<const CompiledExecutable<double>>(
        MORVEX_TRY(backend::compile_float64(target, std::move(plan))));
  }
  return std::make_shared<const CompiledExecutable<float>>(
      MORVEX_TRY(backend::compile_in_context<float>(target, std::move(plan), nullptr)));
}

}  // namespace morvex::cuda
