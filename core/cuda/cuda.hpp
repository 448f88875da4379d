// A plan compiled for the GPU, as the compiler facade holds it: an opaque executable with
// its compile and run functions, so that code above the CUDA back end sees no GPU type.
//
// Behind it stands the back end's `ExecutionPlan` of float (the default precision) or double
// (precision "float64"), compiled through a driver: the process's own, loaded by file
// name, unless a caller hands another implementation of the binding interface (a host
// emulation of the device in tests; device_access.hpp makes one). An executable never
// changes after compilation except behind the plan's locks: its runs serialise on the
// plan's state lock, so it may be run from several threads at once.
//
// It is also what a device trainer drives, whatever the element type: runs that keep named
// inputs (the parameters) resident on the device from run to run, optimizer steps that
// update them in place from the gradients the last run left, the loss alone through a
// cached plan of the primary output, and the resident values read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/optimizer/optimizer_config.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda {

// Names of inputs whose device values stay resident from run to run, and parameter names
// with the node ids of their gradient outputs: the back end's own types of the same names,
// which this header does not see.
using RetainedInputs = std::set<std::string, std::less<>>;
using GradientNodes = std::map<std::string, NodeId, std::less<>>;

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

  // ---- training ----------------------------------------------------------------------
  // Written ahead of the Python trainer entries that will drive them; the tests drive them
  // now.

  // One run in which every input named in `retained` whose device slot already holds a
  // value keeps it (every other input is uploaded from `inputs`); the primary output read
  // back when `readback` is set, nothing otherwise. Outputs stay on the device.
  virtual Result<std::optional<DynamicTensor>> execute_retaining(const TensorInputs& inputs,
                                                                 const RetainedInputs& retained,
                                                                 bool readback) const = 0;
  // The value node `id` held when the last run ended.
  virtual Result<DynamicTensor> computed_node_to_host(NodeId id) const = 0;
  // Updates each resident parameter of `gradients` in place on the device from its
  // gradient output of the last run; queues the work without waiting for it.
  virtual Result<void> optimizer_step(const GradientNodes& gradients,
                                      const device_optimizer::DeviceOptimizerConfig& config) const = 0;
  // Whether a clipped step has met a non-finite gradient norm.
  virtual Result<bool> nonfinite_clip_seen() const = 0;
  // The primary output alone, computed from the resident inputs.
  virtual Result<DynamicTensor> execute_primary_retaining(const TensorInputs& inputs,
                                                          const RetainedInputs& retained) const = 0;
  // The device value of input `name`.
  virtual Result<DynamicTensor> retained_input_to_host(std::string_view name) const = 0;
  // Device buffers held by the plan's value slots and pool, its cached primary plan's
  // included.
  virtual Result<std::uint64_t> device_buffer_count() const = 0;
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
