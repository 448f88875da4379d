// What lies behind an opaque CUDA executable, for code that may see GPU types (tests and
// benchmarks): a driver made from any implementation of the binding interface, and the
// typed compiled plan inside an executable.
#pragma once

#include <memory>
#include <utility>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/cuda.hpp"
#include "cuda/driver/binding.hpp"

namespace morvex {

struct CudaDriver::Binding {
  std::shared_ptr<cuda::Binding> binding;
};

inline CudaDriver cuda_driver(std::shared_ptr<cuda::Binding> binding) {
  return CudaDriver(std::make_shared<const CudaDriver::Binding>(CudaDriver::Binding{std::move(binding)}));
}

template <class T>
class CompiledCudaExecutable final : public CudaExecutable {
 public:
  explicit CompiledCudaExecutable(CudaExecutionPlan<T> compiled) : compiled_(std::move(compiled)) {}

  const TensorExecutionPlan& plan() const override { return compiled_.plan; }
  Result<DynamicTensor> execute(const TensorInputs& inputs) const override {
    return morvex::execute(compiled_, inputs);
  }
  Result<std::vector<DynamicTensor>> execute_many(const TensorInputs& inputs) const override {
    return morvex::execute_many(compiled_, inputs);
  }

  const CudaExecutionPlan<T>& compiled() const { return compiled_; }

 private:
  CudaExecutionPlan<T> compiled_;
};

// The compiled plan of element type T inside `executable`; null for the other type.
template <class T>
const CudaExecutionPlan<T>* cuda_execution_plan(const CudaExecutable& executable) {
  const auto* typed = dynamic_cast<const CompiledCudaExecutable<T>*>(&executable);
  return typed == nullptr ? nullptr : &typed->compiled();
}

}  // namespace morvex
