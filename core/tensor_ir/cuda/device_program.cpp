/*
 * Defines the entry of the CUDA device interpreter so that it ignores all its arguments and
 * reports failure, and instantiates it for float and double so that the header's declaration links
 * for both element types.
 */
#include "tensor_ir/cuda/device_program.hpp"

namespace morvex {

template <class T>
Result<std::optional<DynamicTensor>> execute_cuda_device_program(const TensorExecutionPlan&,
                                                                 const TensorInputs&,
                                                                 const CudaInterpreterContext<T>&,
                                                                 CudaSlots<T>&, CudaBufferPool<T>&,
                                                                 const RetainedInputs&, bool) {
  // Every call returns an error rather than an empty optional, so no output tensor is produced
  // whether or not readback was asked for.
  return fail(std::string(kCudaInterpreterUnavailable));
}

template Result<std::optional<DynamicTensor>> execute_cuda_device_program(
    const TensorExecutionPlan&, const TensorInputs&, const CudaInterpreterContext<float>&, CudaSlots<float>&,
    CudaBufferPool<float>&, const RetainedInputs&, bool);
template Result<std::optional<DynamicTensor>> execute_cuda_device_program(
    const TensorExecutionPlan&, const TensorInputs&, const CudaInterpreterContext<double>&,
    CudaSlots<double>&, CudaBufferPool<double>&, const RetainedInputs&, bool);

}  // namespace morvex
