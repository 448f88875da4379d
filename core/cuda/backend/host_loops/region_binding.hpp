// Moving loop values into and out of one run of a host-driven loop's region program, and
// naming them.
//
// A run binds the program's Input nodes by name (`bind_region_inputs`), runs the program
// on its own slots (`execute_region_program`) and copies its outputs into buffers the loop
// owns (`copy_region_outputs`), with the region plan's state lock held by the caller for
// all three. Values that change from step to step (carries, their tangents or cotangents,
// the step's index, accumulators) are per-iteration bindings; loop-invariant values
// (captures and their tangents) come from name maps, copied into the program's slots at
// the first run of a loop execution only, where they stay: a later run passes no maps.
//
// Every binding and every output copy is one plain device-to-device copy between exactly
// the two buffers concerned, queued on the given stream: recording a region as a CUDA
// graph captures these copies, and a relaunch finds them again by their addresses. Nothing
// here allocates a result, waits for the device, or goes through the host.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "support/result.hpp"
#include "tensor_ir/autodiff/jvp.hpp"

namespace morvex::cuda::backend::host_loops {

// `len` elements of T from `address`, borrowed from a buffer: read where it is a source,
// written where it is a destination.
template <class T>
struct DeviceView {
  driver::DevicePtr address = 0;
  std::size_t len = 0;

  static DeviceView whole(const driver::DeviceBuffer<T>& buffer) { return {buffer.address(), buffer.len()}; }
  // Elements [offset, offset + len) of `buffer`.
  static DeviceView part(const driver::DeviceBuffer<T>& buffer, std::size_t offset, std::size_t len) {
    MORVEX_ASSERT(offset <= buffer.len() && len <= buffer.len() - offset, "a device view beyond its buffer");
    return {(buffer.pointer() + offset).address, len};
  }
};

// A per-iteration value of one step, bound to the input of that name (compared byte for
// byte); the name is borrowed from the loop's description.
template <class T>
struct RegionBinding {
  std::string_view name;
  DeviceView<T> view;
};

// The first binding named `name`, or none.
template <class T>
const RegionBinding<T>* binding_named(std::span<const RegionBinding<T>> bindings, std::string_view name) {
  for (const RegionBinding<T>& binding : bindings) {
    if (binding.name == name) return &binding;
  }
  return nullptr;
}

// One Input node of a region program as its runs bind it.
struct RegionInput {
  std::string name;
  // The Input node's id, which is also its slot.
  NodeId node = 0;
  std::size_t elements = 0;
  // Bound from a name map at the first run: a loop-invariant value that stays in its slot.
  bool invariant = false;
};

// The Input nodes of a region program in ascending id order, none of them invariant yet
// (the element-count errors of their shapes pass), and the set of their names.
Result<std::vector<RegionInput>> region_inputs(const TensorExecutionPlan& plan);
RetainedInputs input_names(std::span<const RegionInput> inputs);

// Name maps searched in order, earlier ones first; absent on every run after a loop
// execution's first.
template <class T>
using NameMaps = std::optional<std::span<const NamedBuffers<T>* const>>;

// Copies each input's value into its slot, in input order. The first binding of the
// input's name wins, and marks the input per-iteration when maps are given; otherwise the
// first map holding the name supplies it and marks it invariant. Without maps an invariant
// input is left as the first run bound it. Failures, quoted names: "CUDA loop region input
// {} changed from loop-invariant to per-iteration", "CUDA loop region input {} is not
// bound", "CUDA loop region input {} has {} elements, expected {}" (before any buffer is
// taken for it), "CUDA loop region input {} has no buffer slot", `take_buffer`'s, "failed
// to bind CUDA loop region input {}: {}". Inputs handled before a failure stay bound.
template <class T>
Result<void> bind_region_inputs(const std::shared_ptr<const driver::Stream>& stream,
                                std::span<RegionInput> inputs, Slots<T>& slots, BufferPool<T>& pool,
                                NameMaps<T> maps, std::span<const RegionBinding<T>> bindings);

// One interpreter run of the region program over its bound slots: no host inputs, no
// captures, inputs pre-bound, `input_names` kept resident, no readback and never a fast
// path. The program's outputs stay in their slots.
template <class T>
Result<void> execute_region_program(const ExecutionPlan<T>& plan,
                                    const std::shared_ptr<const driver::Stream>& stream, Slots<T>& slots,
                                    BufferPool<T>& pool, const RetainedInputs& input_names);

// Copies output i's slot into destination i, in order: "CUDA loop region has {} outputs,
// the loop expected {}" before any copy, "CUDA operand node {} is missing its buffer",
// "CUDA loop region output node {} has {} elements, expected {}", "failed to copy a CUDA
// loop region output: {}". Copies queued before a failure stay queued.
template <class T>
Result<void> copy_region_outputs(const std::shared_ptr<const driver::Stream>& stream,
                                 std::span<const NodeId> outputs, const Slots<T>& slots,
                                 std::span<const DeviceView<T>> destinations);

// The buffers of the nodes named by `pairs`, by name (the last pair of a name wins): "CUDA
// operand node {} is missing its buffer" for a node without one, and no map.
template <class T>
Result<NamedBuffers<T>> named_values(std::span<const CaptureBinding> pairs, std::span<const Slot<T>> slots);

// The tangents of a forward-mode program's inputs, renamed from binding names to tangent
// input names: every entry of `tangent_names` but `skipped` needs its tangent ("CUDA loop
// JVP lacks tangent capture {}", quoted, and no map).
template <class T>
Result<NamedBuffers<T>> forward_tangent_bindings(std::string_view skipped,
                                                 const autodiff::TangentInputs& tangent_names,
                                                 const NamedBuffers<T>& tangents);

// The same renaming for a reverse program, where tangents may be missing (left out
// silently): the map, and the tangent input name of `distinguished` when
// `tangent_names` has it (borrowed from it).
template <class T>
std::pair<NamedBuffers<T>, std::optional<std::string_view>> reverse_tangent_bindings(
    std::string_view distinguished, const autodiff::TangentInputs& tangent_names,
    const NamedBuffers<T>& tangents);

}  // namespace morvex::cuda::backend::host_loops
