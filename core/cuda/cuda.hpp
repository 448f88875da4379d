// A plan compiled for the GPU, as the compiler facade holds it: an opaque executable with
// its compile and run functions, so that code above the CUDA back end sees no GPU type.
//
// Behind it stands the back end's `ExecutionPlan` of float (the default precision) or double
// (precision "float64"), compiled through a driver: the process's own, loaded by file
// name, unless a caller hands another implementation of the binding interface (a host
// emulation of the device in tests; device_access.hpp makes one). An executable never
// changes after compilation; its runs serialise on the plan's state lock, so it may be run
// from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda {

class Driver {
 public:
  // Defined by the CUDA back end (device_access.hpp).
  struct Binding;

  // The process's driver.
  Driver() = default;
  explicit Driver(std::shared_ptr<const Binding> binding) : binding_(std::move(binding)) {}

  // Null for the process's driver.
  const std::shared_ptr<const Binding>& binding() const { return binding_; }

 private:
  std::shared_ptr<const Binding> binding_;
};

enum class Precision { Float32, Float64 };

class Executable {
 public:
  virtual ~Executable() = default;
  // The plan it was compiled from.
  virtual const TensorExecutionPlan& plan() const = 0;
  // The plan's output.
  virtual Result<DynamicTensor> execute(const TensorInputs& inputs) const = 0;
  // One value per entry of the plan's `output_node_ids`.
  virtual Result<std::vector<DynamicTensor>> execute_many(const TensorInputs& inputs) const = 0;
};

// The check every compilation runs first, for callers that report it before any device
// work: no non-finite scalar constant in the plan or in any plan its regions run on the
// device, the region programs of loops that run from the host included ("... (in the
// host-driven loop region of Fori node 3, derived from its body)"), and no loop that can
// run neither as a device loop nor from the host. The failure names the refused
// operation.
Result<void, UnsupportedOperation> validate_plan(const TensorExecutionPlan& plan);

// The plan compiled for device `device_ordinal`: float32 without a parent context, or the
// float64 compilation (which refuses plans holding a float32 node). Failures are the
// compilation's messages.
Result<std::shared_ptr<const Executable>> compile_executable(TensorExecutionPlan plan,
                                                             std::size_t device_ordinal, Precision precision,
                                                             const Driver& driver = {});

}  // namespace morvex::cuda
