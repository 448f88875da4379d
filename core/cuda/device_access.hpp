// What lies behind an opaque CUDA executable, for code that may see GPU types (tests and
// benchmarks): a driver made from any implementation of the binding interface, and the
// typed compiled plan inside an executable.
#pragma once

#include <memory>
#include <utility>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/training/optimizer_step.hpp"
#include "cuda/backend/training/primary_plan.hpp"
#include "cuda/cuda.hpp"
#include "cuda/driver/binding.hpp"

namespace morvex::cuda {

// This completes the type that the facade's Driver holds only as a declaration. It is a shared
// pointer to the back end's binding interface, which cuda.cpp and data_parallel.cpp unwrap when
// they build a backend.
struct Driver::Binding {
  std::shared_ptr<driver::Binding> binding;
};

// Wraps any implementation of the binding interface, such as a host emulation. compile_executable
// and compile_data_parallel then run through it instead of the system binding.
inline Driver make_driver(std::shared_ptr<driver::Binding> binding) {
  return Driver(std::make_shared<const Driver::Binding>(Driver::Binding{std::move(binding)}));
}

// Each override forwards to the back end's free function for the same job on the one owned plan.
// The class keeps no state besides that plan, so run state and locking live in the ExecutionPlan.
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
  Result<std::optional<DynamicTensor>> execute_retaining(const TensorInputs& inputs, const RetainedInputs& retained,
                                                         bool readback) const override {
    return backend::execute_retaining_inner(compiled_, inputs, retained, readback);
  }
  Result<DynamicTensor> computed_node_to_host(NodeId id) const override {
    return backend::computed_node_to_host(compiled_, id);
  }
  Result<void> optimizer_step(const GradientNodes& gradients,
                              const device_optimizer::DeviceOptimizerConfig& config) const override {
    return backend::optimizer_step(compiled_, gradients, config);
  }
  Result<bool> nonfinite_clip_seen() const override { return backend::nonfinite_clip_seen(compiled_); }
  Result<DynamicTensor> execute_primary_retaining(const TensorInputs& inputs,
                                                  const RetainedInputs& retained) const override {
    return backend::execute_primary_retaining(compiled_, inputs, retained);
  }
  Result<DynamicTensor> retained_input_to_host(std::string_view name) const override {
    return backend::retained_input_to_host(compiled_, name);
  }
  Result<std::uint64_t> device_buffer_count() const override { return backend::device_buffer_count(compiled_); }

  // Reached through execution_plan below after a successful dynamic_cast.
  const backend::ExecutionPlan<T>& compiled() const { return compiled_; }

 private:
  backend::ExecutionPlan<T> compiled_;
};

// The compiled plan of element type T inside `executable`; null for the other type.
template <class T>
const backend::ExecutionPlan<T>* execution_plan(const Executable& executable) {
  // Yields null both for an executable of the other element type and for any Executable that is
  // not a CompiledExecutable.
  const auto* typed = dynamic_cast<const CompiledExecutable<T>*>(&executable);
  return typed == nullptr ? nullptr : &typed->compiled();
}

}  // namespace morvex::cuda
