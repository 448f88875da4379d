#include "cuda/cuda.hpp"

#include "cuda/device_access.hpp"
#include "cuda/driver/dlopen_binding.hpp"

namespace morvex {

Result<std::shared_ptr<const CudaExecutable>> compile_cuda_executable(TensorExecutionPlan plan,
                                                                      std::size_t device_ordinal,
                                                                      CudaPrecision precision,
                                                                      const CudaDriver& driver) {
  const CudaBackend backend{device_ordinal,
                            driver.binding() != nullptr ? driver.binding()->binding : cuda::system_binding()};
  if (precision == CudaPrecision::Float64) {
    return std::make_shared<const CompiledCudaExecutable<double>>(
        MORVEX_TRY(compile_float64(backend, std::move(plan))));
  }
  return std::make_shared<const CompiledCudaExecutable<float>>(
      MORVEX_TRY(compile_in_context<float>(backend, std::move(plan), nullptr)));
}

}  // namespace morvex
