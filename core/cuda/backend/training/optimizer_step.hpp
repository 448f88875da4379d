// The optimizer step of a plan whose parameters stay on the device: every parameter
// buffer updated in place by SGD, Adam or AdamW from the gradient its last run left in a
// value slot, optionally after clipping all gradients together by their global norm.
//
// The plan is a value-and-gradient program run with its parameters retained, so after the
// run each parameter's Input slot and each gradient output's slot hold buffers. A step
// checks everything it needs before touching the device, then only queues work on the
// plan's default stream: the two clipping passes (their peak, clip factor and non-finite
// flag stay in the plan's float64 optimizer scalars on the device) and one update launch
// per parameter. Nothing is copied to the host and nothing waits; whatever next runs or
// reads on the stream sees the new values. Adam moments, per-parameter step counters and
// the clipping buffers live in the plan's execution state, created on first need and kept
// for the plan's lifetime; a counter advances only with an update that was queued, so a
// failed launch leaves that parameter's bias correction where it was.
//
// Every function takes the plan's state lock for its whole run and no other lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/optimizer/global_norm.hpp"
#include "tensor_ir/optimizer/optimizer_config.hpp"

namespace morvex::cuda::backend {

// Parameter name -> the node id of that parameter's gradient output; steps walk it in
// byte-wise name order.
using GradientNodes = std::map<std::string, NodeId, std::less<>>;

// One step over every parameter of `gradients` with the settings of `config`, which is
// validated first. Entry checks, in name order, before any device work: "CUDA plan has no
// input {}", "CUDA optimizer parameter {} needs a computed gradient node after its input",
// "CUDA input {} has not been initialized", "CUDA optimizer parameter {} and its gradient
// have different sizes" (names quoted). Zero-element parameters are skipped (no launch,
// no Adam state). A failure in the update loop leaves the parameters before it updated.
template <class T>
Result<void> optimizer_step(const ExecutionPlan<T>& plan, const GradientNodes& gradients,
                            const device_optimizer::DeviceOptimizerConfig& config);

// Whether some clipped step has met a non-finite gradient norm (the flag never clears);
// false without touching the device when no step has run. Waits for the queued work.
template <class T>
Result<bool> nonfinite_clip_seen(const ExecutionPlan<T>& plan);

// Partials blocks for a gradient of n elements, shared with the host's clip factor.
using device_optimizer::global_norm_blocks;

// `blocks` blocks of 256 threads for a global-norm kernel: "CUDA global-norm block count
// exceeds u32" from 2^32 blocks on, then the fixed-block check under the name
// "global-norm".
Result<driver::LaunchConfig> reduction_config(const driver::Function& function, std::uint64_t blocks);

}  // namespace morvex::cuda::backend
