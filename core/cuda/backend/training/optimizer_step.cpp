/*
 * Queues one optimizer step over a plan's resident parameters on the plan's default stream.
 * `optimizer_step` validates the settings and takes the state lock. It turns the gradient map into
 * checked `StepEntry` records and creates the three float64 optimizer scalars if they are missing.
 * It then runs the two clipping passes when a clip norm is set, and launches one SGD or Adam
 * update per nonempty parameter. `StepKernel` loads each kernel and queries its thread limit at
 * most once per object, so each loop reuses them across parameters.
 */
#include "cuda/backend/training/optimizer_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

using device_optimizer::DeviceAdamSettings;
using device_optimizer::DeviceOptimizerConfig;

// Grid sizes and element counts go into 32-bit launch fields, so each is checked against this
// before its cast.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// The norm kernels' blocks are the host clip factor's blocks.
static_assert(kReductionThreads == device_optimizer::kNormThreads);

// One parameter of a step, checked against the slots before anything runs.
struct StepEntry {
  // Points at the key in the caller's `GradientNodes`, so the entry is usable only while that map
  // is unchanged.
  const std::string* name;
  NodeId input;
  NodeId gradient;
  // Element count of the parameter's Input slot, which the gradient slot is checked to match.
  std::uint64_t count;
};

// Scalars go to the kernels in the plan's element type. With float, a double setting such as the
// learning rate is rounded to float precision; with double it passes unchanged.
template <class T>
void push_real(driver::KernelArgs& args, double value) {
  if constexpr (std::is_same_v<T, float>) {
    args.f32(static_cast<float>(value));
  } else {
    args.f64(value);
  }
}

template <class T>
Result<std::vector<StepEntry>> step_entries(const ExecutionPlan<T>& plan, const Slots<T>& slots,
                                            const GradientNodes& gradients) {
  // Entries come out in the gradients' name order, and the first bad parameter fails the whole
  // step, so no device work runs for an invalid set.
  std::vector<StepEntry> entries;
  entries.reserve(gradients.size());
  // The plan's inputs by name walked beside the gradients, both in name order; a name
  // not found there is looked up, and reported, as `input_node_id` does.
  const PlanTables* tables = plan.tables.get();
  // The value-initialized iterator is never dereferenced, because every use below is guarded by
  // `tables != nullptr`.
  auto at = tables != nullptr ? tables->input_nodes.begin() : decltype(tables->input_nodes.begin()){};
  for (const auto& [name, gradient] : gradients) {
    if (tables != nullptr) at = seek_name(tables->input_nodes, at, name);
    // A hit in the tables uses its id directly. A miss, or a plan without tables, falls back to
    // `input_node_id`, whose error ends the step.
    const NodeId input = tables != nullptr && at != tables->input_nodes.end() && at->first == name
                             ? at->second
                             : MORVEX_TRY(input_node_id(plan, name));
    // The gradient node must come after its input: with input 3, gradient 3 or 2 is refused and
    // gradient 7 passes.
    if (input >= gradient) {
      return fail(
          format("CUDA optimizer parameter {} needs a computed gradient node after its input", quoted_name(name)));
    }
    // Checked before `len()` is read, since the slot is dereferenced next.
    if (input >= slots.size() || !slots[input])
      return fail(format("CUDA input {} has not been initialized", quoted_name(name)));
    const std::uint64_t count = slots[input]->len();
    // A missing or out-of-range gradient buffer is reported with the same message as differing
    // lengths.
    if (gradient >= slots.size() || !slots[gradient] || slots[gradient]->len() != count)
      return fail(format("CUDA optimizer parameter {} and its gradient have different sizes", quoted_name(name)));
    entries.push_back({&name, input, gradient, count});
  }
  return entries;
}

Result<driver::Function> optimizer_kernel(const driver::Module& module, std::string_view name,
                                          std::string_view failure) {
  Result<driver::Function> function = module.function(std::string(name));
  // `failure` is a format string with one {} that receives the driver error.
  if (!function) return fail(format(failure, function.error()));
  return std::move(*function);
}

// `blocks` blocks of 256 threads, before the thread check.
Result<driver::LaunchConfig> reduction_shape(std::uint64_t blocks) {
  if (blocks > kU32Max) return fail("CUDA global-norm block count exceeds u32");
  driver::LaunchConfig config;
  config.grid_x = static_cast<std::uint32_t>(blocks);
  config.block_x = kReductionThreads;
  return config;
}

// A kernel a step launches once per parameter: loaded when first needed, its thread limit
// queried at its first launch, both reused for the later launches of the step.
class StepKernel {
 public:
  // The module and the two string views are held by reference, so the caller's module and strings
  // must outlive the object.
  StepKernel(const driver::Module& module, std::string_view name, std::string_view failure)
      : module_(module), name_(name), failure_(failure) {}

  Result<const driver::Function*> function() {
    // A failed load leaves `function_` empty, so a later call retries it.
    if (!function_) function_ = MORVEX_TRY(optimizer_kernel(module_, name_, failure_));
    return &*function_;
  }

  // The element-wise configuration over n elements (`elementwise_launch`).
  Result<driver::LaunchConfig> elementwise(std::uint32_t n) {
    // `n` arrives already narrowed, so callers check it with `within_launch_size` before the cast.
    return elementwise_launch(MORVEX_TRY(limit()), n);
  }

  // `reduction_config` of the kernel.
  Result<driver::LaunchConfig> reduction(std::uint64_t blocks) {
    const driver::LaunchConfig config = MORVEX_TRY(reduction_shape(blocks));
    const std::int32_t threads = MORVEX_TRY(limit());
    // `limit()` has loaded the function, so calling it first is what makes `*function_` valid
    // here.
    return fixed_block_launch(*function_, threads, config, "global-norm");
  }

 private:
  Result<std::int32_t> limit() {
    const driver::Function& kernel = *MORVEX_TRY(function());
    // The query runs once per object; a failure leaves `limit_` unset, so a later call retries.
    if (!limit_) limit_ = MORVEX_TRY(thread_limit(kernel));
    return *limit_;
  }

  const driver::Module& module_;
  std::string_view name_;
  std::string_view failure_;
  std::optional<driver::Function> function_;
  std::optional<std::int32_t> limit_;
};

// The two passes of the clipping: the peak of all gradients, then the norm scaled by it
// and the clip factor. Leaves the factor on the device for the update kernels.
template <class T>
Result<void> global_norm_factor(const ExecutionPlan<T>& plan, const std::shared_ptr<const driver::Stream>& stream,
                                ExecutionState<T>& state, const std::vector<StepEntry>& entries, double clip_norm) {
  std::vector<std::uint64_t> blocks;
  blocks.reserve(entries.size());
  std::uint64_t total = 0;
  // `emplace_back` returns the new element, so the vector and the total fill in one pass. For
  // example, blocks of 3, 0 and 2 give a total of 5 and offsets of 0, 3 and 3 below.
  for (const StepEntry& entry : entries) total += blocks.emplace_back(global_norm_blocks(entry.count));
  // The buffer is at least one element long, even when every gradient is empty.
  const std::uint64_t needed = std::max<std::uint64_t>(total, 1);
  // A later step that needs fewer partials reuses the larger buffer; the reduce is passed `total`,
  // not the buffer's length.
  if (!state.global_norm_scratch || state.global_norm_scratch->partials.len() < needed) {
    Result<driver::DeviceBuffer<double>> partials =
        driver::DeviceBuffer<double>::zeroed(stream, needed);
    if (!partials) return fail(format("failed to allocate CUDA global-norm partials: {}", partials.error()));
    state.global_norm_scratch = GlobalNormScratch{std::move(*partials)};
  }
  constexpr std::string_view kLoadFailed = "failed to load CUDA global-norm kernel: {}";
  StepKernel partials_kernel(*plan.module, text::kGlobalNormPartialsKernel, kLoadFailed);
  StepKernel reduce_kernel(*plan.module, text::kGlobalNormReduceKernel, kLoadFailed);
  // Both kernels are loaded before the first launch, so a missing kernel fails the step before any
  // pass is queued.
  MORVEX_TRY(partials_kernel.function());
  MORVEX_TRY(reduce_kernel.function());
  const driver::DevicePtr partials = state.global_norm_scratch->partials.address();
  // `optimizer_scalars` is used unchecked because `optimizer_step` creates it before calling here.
  const driver::DevicePtr scalars = state.optimizer_scalars->address();
  const auto launch = [&](StepKernel& kernel, std::uint64_t grid,
                          const driver::KernelArgs& args) -> Result<void> {
    const driver::LaunchConfig config = MORVEX_TRY(kernel.reduction(grid));
    if (Result<void> launched = (*MORVEX_TRY(kernel.function())).launch(config, *stream, args); !launched)
      return fail(format("failed to launch CUDA global-norm kernel: {}", launched.error()));
    return {};
  };
  // Pass 0 runs first and pass 1 second, both rewriting the same partials at the same offsets. The
  // stream's order keeps each reduce after the partials launches that precede it.
  for (const std::int32_t square : {0, 1}) {
    std::uint64_t offset = 0;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      // An empty gradient gets no launch and leaves the offset where it was.
      if (blocks[j] == 0) continue;
      driver::KernelArgs args;
      args.pointer(state.slots[entries[j].gradient]->address())
          .u64(entries[j].count)
          .pointer(scalars)
          .pointer(partials)
          .u64(offset)
          .i32(square);
      // Parameter j's partials occupy [offset, offset + blocks[j]) of the shared buffer.
      MORVEX_TRY(launch(partials_kernel, blocks[j], args));
      offset += blocks[j];
    }
    driver::KernelArgs args;
    args.pointer(partials).u64(total).pointer(scalars).f64(clip_norm).i32(square);
    // A single block reduces all `total` partials into the scalars, which the update kernels read
    // through `clipped`.
    MORVEX_TRY(launch(reduce_kernel, 1, args));
  }
  return {};
}

// Update launches cover one element per thread, so a parameter must stay below 2^32.
Result<void> within_launch_size(std::uint64_t count) {
  // A count of exactly 2^32 - 1 still passes.
  if (count > kU32Max) return fail("CUDA optimizer parameter count exceeds u32 launch size");
  return {};
}

template <class T>
Result<void> sgd_updates(const ExecutionPlan<T>& plan, const std::shared_ptr<const driver::Stream>& stream,
                         ExecutionState<T>& state,
                         const std::vector<StepEntry>& entries, double learning_rate, std::int32_t clipped) {
  // Every parameter gets the same learning rate and clip flag.
  StepKernel sgd(*plan.module, text::kDeviceSgdKernel, "failed to load CUDA SGD kernel: {}");
  for (const StepEntry& entry : entries) {
    if (entry.count == 0) continue;
    MORVEX_TRY(within_launch_size(entry.count));
    // The kernel loads at the first nonempty parameter, so a step whose parameters are all empty
    // loads nothing.
    const driver::Function& kernel = *MORVEX_TRY(sgd.function());
    const driver::LaunchConfig config = MORVEX_TRY(sgd.elementwise(static_cast<std::uint32_t>(entry.count)));
    driver::KernelArgs args;
    args.pointer(state.slots[entry.input]->address()).pointer(state.slots[entry.gradient]->address());
    push_real<T>(args, learning_rate);
    args.pointer(state.optimizer_scalars->address()).i32(clipped).u64(entry.count);
    if (Result<void> launched = kernel.launch(config, *stream, args); !launched)
      return fail(format("failed to launch CUDA SGD kernel: {}", launched.error()));
  }
  return {};
}

template <class T>
Result<void> adam_updates(const ExecutionPlan<T>& plan, const std::shared_ptr<const driver::Stream>& stream,
                          ExecutionState<T>& state,
                          const std::vector<StepEntry>& entries, double learning_rate,
                          const DeviceAdamSettings& adam, std::int32_t clipped) {
  // Computed once on the host and passed alongside the betas.
  const double one_minus_beta1 = 1.0 - adam.beta1;
  const double one_minus_beta2 = 1.0 - adam.beta2;
  StepKernel adam_kernel(*plan.module, text::kDeviceAdamKernel, "failed to load CUDA Adam kernel: {}");
  // The moments by name, walked beside the entries in the same order.
  auto next = state.adam_states.begin();
  for (const StepEntry& entry : entries) {
    if (entry.count == 0) continue;
    MORVEX_TRY(within_launch_size(entry.count));
    auto found = next = seek_name(state.adam_states, next, *entry.name);
    // A parameter without moments gets two zero-filled buffers of its element count and a step
    // count of 0. If either allocation fails, the step returns before anything is inserted.
    if (found == state.adam_states.end() || found->first != *entry.name) {
      const auto moment = [&](std::string_view failure) -> Result<driver::DeviceBuffer<T>> {
        Result<driver::DeviceBuffer<T>> buffer = driver::DeviceBuffer<T>::zeroed(stream, entry.count);
        if (!buffer) return fail(format(failure, buffer.error()));
        return std::move(*buffer);
      };
      driver::DeviceBuffer<T> first = MORVEX_TRY(moment("failed to allocate CUDA Adam first moment: {}"));
      driver::DeviceBuffer<T> second = MORVEX_TRY(moment("failed to allocate CUDA Adam second moment: {}"));
      // `next` moves to the new entry so the walk continues past it.
      found = next =
          state.adam_states.emplace_hint(found, *entry.name, AdamState<T>{std::move(first), std::move(second), 0});
    }
    AdamState<T>& moments = found->second;
    // Checked before `step_count + 1` so the counter cannot wrap to 0.
    if (moments.step_count == std::numeric_limits<std::uint64_t>::max()) return fail("CUDA Adam step counter overflow");
    // The counter itself moves only once the update is queued.
    const std::uint64_t step = moments.step_count + 1;
    const double t = static_cast<double>(step);
    // Bias corrections for step t: with beta1 0.9, correction1 is 1 - 0.9 = 0.1 at step 1 and 1 -
    // 0.81 = 0.19 at step 2.
    const double correction1 = 1.0 - std::pow(adam.beta1, t);
    const double correction2 = 1.0 - std::pow(adam.beta2, t);
    const driver::Function& kernel = *MORVEX_TRY(adam_kernel.function());
    const driver::LaunchConfig config =
        MORVEX_TRY(adam_kernel.elementwise(static_cast<std::uint32_t>(entry.count)));
    driver::KernelArgs args;
    args.pointer(state.slots[entry.input]->address())
        .pointer(state.slots[entry.gradient]->address())
        .pointer(moments.first_moment.address())
        .pointer(moments.second_moment.address());
    // These nine values are pushed in this fixed order, each in the element type; the Adam
    // kernel's parameter list has to follow the same order.
    for (const double value : {learning_rate, adam.beta1, adam.beta2, one_minus_beta1, one_minus_beta2, adam.epsilon,
                               correction1, correction2, adam.weight_decay}) {
      push_real<T>(args, value);
    }
    // The scalars pointer, clip flag and count close the argument list, as in the SGD launch.
    args.pointer(state.optimizer_scalars->address()).i32(clipped).u64(entry.count);
    if (Result<void> launched = kernel.launch(config, *stream, args); !launched)
      return fail(format("failed to launch CUDA Adam kernel: {}", launched.error()));
    // Advanced only after the launch call succeeds, so an early return leaves this parameter's
    // counter unchanged. Parameters launched earlier in the loop keep their advance.
    moments.step_count = step;
  }
  return {};
}

}  // namespace

Result<driver::LaunchConfig> reduction_config(const driver::Function& function, std::uint64_t blocks) {
  // Unlike `StepKernel::reduction`, no queried thread limit is passed to `fixed_block_launch`.
  return fixed_block_launch(function, MORVEX_TRY(reduction_shape(blocks)), "global-norm");
}

template <class T>
Result<void> optimizer_step(const ExecutionPlan<T>& plan, const GradientNodes& gradients,
                            const DeviceOptimizerConfig& config) {
  // Validation happens before the lock, so a bad config never waits on or touches the state.
  MORVEX_TRY(device_optimizer::validate(config));
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  // The lock is held through the entry checks, the clipping and every update.
  auto state = MORVEX_TRY(plan.state->lock());
  const std::vector<StepEntry> entries = MORVEX_TRY(step_entries(plan, state->slots, gradients));
  if (!state->optimizer_scalars) {
    // Three doubles; index 2 is the flag `nonfinite_clip_seen` reads, and zero-filling starts it
    // clear.
    Result<driver::DeviceBuffer<double>> scalars = driver::DeviceBuffer<double>::zeroed(stream, 3);
    if (!scalars) return fail(format("failed to allocate CUDA optimizer scalars: {}", scalars.error()));
    state->optimizer_scalars = std::move(*scalars);
  }
  std::int32_t clipped = 0;
  // This runs before the empty check below, so with no entries the reduce still launches, with a
  // total of 0.
  if (config.clip_norm) {
    MORVEX_TRY(global_norm_factor(plan, stream, *state, entries, *config.clip_norm));
    clipped = 1;
  }
  if (entries.empty()) return {};
  // SGD when no Adam settings are given; otherwise Adam with those settings.
  if (!config.adam) return sgd_updates(plan, stream, *state, entries, config.learning_rate, clipped);
  return adam_updates(plan, stream, *state, entries, config.learning_rate, *config.adam, clipped);
}

template <class T>
Result<bool> nonfinite_clip_seen(const ExecutionPlan<T>& plan) {
  auto state = MORVEX_TRY(plan.state->lock());
  // Without scalars, no step has created them, so the answer is false with no device read.
  if (!state->optimizer_scalars) return false;
  Result<std::vector<double>> scalars = state->optimizer_scalars->read();
  if (!scalars) return fail(format("failed to read CUDA optimizer scalars: {}", scalars.error()));
  // Of the three scalars read back, only index 2 is looked at.
  return (*scalars)[2] != 0.0;
}

// Explicit instantiations for float and double plans.
template Result<void> optimizer_step(const ExecutionPlan<float>&, const GradientNodes&, const DeviceOptimizerConfig&);
template Result<void> optimizer_step(const ExecutionPlan<double>&, const GradientNodes&, const DeviceOptimizerConfig&);
template Result<bool> nonfinite_clip_seen(const ExecutionPlan<float>&);
template Result<bool> nonfinite_clip_seen(const ExecutionPlan<double>&);

}  // namespace morvex::cuda::backend
