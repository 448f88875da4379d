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

namespace morvex::cuda {

struct Driver::Binding {
  std::shared_ptr<driver::Binding> binding;
};

inline Driver make_driver(std::shared_ptr<driver::Binding> binding) {
  return Driver(std::make_shared<const Driver::Binding>(Driver::Binding{std::move(binding)}));
}

template <class T>
class CompiledExecutable final : public Executable {
 public:
  explicit CompiledExecutable(backend::ExecutionPlan<T> compiled) : compiled_(std::move(compiled)) {}

  const TensorExecutionPlan& plan() const override { return compiled_.plan; }
  Result<DynamicTensor> execute(const TensorInputs& inputs) const override {
    return backend::execute(compiled_, inputs);
  }
  Result<std::vector<DynamicTensor>> execute_many(const TensorInputs& inputs) const override {
    return backend::execute_many(compiled_, inputs);
  }

  const backend::ExecutionPlan<T>& compiled() const { return compiled_; }

 private:
  backend::ExecutionPlan<T> compiled_;
};

// The compiled plan of element type T inside `executable`; null for the other type.
template <class T>
const backend::ExecutionPlan<T>* execution_plan(const Executable& executable) {
  const auto* typed = dynamic_cast<const CompiledExecutable<T>*>(&executable);
  return typed == nullptr ? nullptr : &typed->compiled();
}

}  // namespace morvex::cuda
