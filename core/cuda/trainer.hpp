// A device trainer: a compiled value-and-gradient program whose parameters stay resident on
// the GPU and are updated there, one optimizer step per `step`.
//
// It is made after compilation from the executable (either element type: the training
// interface of `Executable` is the same for both), the parameter names of the program
// (`names[k]` owns output k + 1; output 0 is the loss), the host values of the inputs and
// the optimizer settings. A named parameter that the compiled plan has no input for (the
// loss does not depend on it) is frozen: it stays on the host, never reaches the device,
// and under AdamW decays on the host as a parameter whose gradient is always zero.
//
// Every input is uploaded by the first run; from then on the trainable parameters, the
// loss cotangent seed and the retained data inputs keep their device buffers. A value
// passed to a call replaces the stored host value; a data input passed to a call is
// uploaded for that call, while a trainable parameter keeps its device value once it has
// one. Host copies are never refreshed from the device.
//
// Names are ordered by their bytes. Calls on one trainer serialise on its lock; the plan's
// own locks are taken inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cuda/cuda.hpp"
#include "support/result.hpp"
#include "tensor_ir/optimizer/optimizer_config.hpp"

namespace morvex::cuda {

class Trainer {
 public:
  // Fails with "Trainer parameter {} has no value" for the first frozen parameter, in name
  // order, without a value in `inputs`, then with "Trainer reserves input name
  // \"__morvex_loss_cotangent\"" when `inputs` holds the seed. A trainable parameter
  // without a value is reported by the first run.
  static Result<std::unique_ptr<Trainer>> make(std::shared_ptr<const Executable> executable,
                                               std::span<const std::string> names, TensorInputs inputs,
                                               std::span<const std::string> retained_names,
                                               device_optimizer::DeviceOptimizerConfig config);

  // One run without reading anything back, then one optimizer step of every trainable
  // parameter on the device, then the host decay of frozen parameters under AdamW.
  Result<void> step(const TensorInputs* inputs);
  // The loss of the resident parameters; no step is taken.
  Result<DynamicTensor> loss(const TensorInputs* inputs);
  // Every parameter, trainable and frozen, in name order: the device values of the
  // trainable ones, the host values of the frozen ones (NaN of their shape and dtype once
  // a clipped step has met a non-finite gradient norm).
  Result<std::vector<std::pair<std::string, DynamicTensor>>> parameters() const;

  double learning_rate() const;
  // Fails with "CUDA Adam learning_rate must be finite and nonnegative" (-0 passes) and
  // keeps the old rate.
  Result<void> set_learning_rate(double rate);
  Result<std::uint64_t> device_buffer_count() const;

  std::size_t parameter_count() const { return gradient_outputs_.size(); }
  std::size_t retained_input_count() const { return retained_.size(); }

 private:
  Trainer() = default;

  // The inputs of a call merged into the stored ones, and the call's retained set: the
  // trainer's own, or `call_retained_` when the call passes a retained data input.
  const RetainedInputs& bind(const TensorInputs* inputs);
  void decay_frozen_parameters();

  mutable std::mutex mutex_;
  std::shared_ptr<const Executable> plan_;
  GradientNodes gradient_outputs_;
  device_optimizer::DeviceOptimizerConfig config_;
  std::map<std::string, DynamicTensor, std::less<>> frozen_;
  TensorInputs inputs_;
  RetainedInputs retained_;
  RetainedInputs call_retained_;
};

}  // namespace morvex::cuda
