/*
 * Implements one run of a region program for float and double elements. `region_inputs` lists the
 * plan's Input nodes once; each run then binds them into slots indexed by node id, executes the
 * plan through the device interpreter, and copies the output slots into loop-owned views. The
 * `invariant` flag on each RegionInput is the state shared between runs: a first run that fills an
 * input from a name map sets it, and this lets later runs, which pass no maps, leave that input as
 * it is. The tangent helpers rename capture buffers from binding names to a program's tangent
 * input names so that the results can serve as name maps.
 */
#include "cuda/backend/host_loops/region_binding.hpp"

#include <variant>

#include "cuda/backend/device_program.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

// One device-to-device copy of `len` elements on `stream`, whatever buffers the two
// addresses belong to.
template <class T>
Result<void> copy_elements(const driver::Stream& stream, driver::DevicePtr destination,
                           driver::DevicePtr source, std::size_t len) {
  // The byte count is len * sizeof(T), so 3 doubles copy 24 bytes; the copy is queued on the
  // stream's handle within the stream's own context.
  return stream.binding().copy_device_to_device(stream.context().raw(), stream.raw(), destination, source,
                                                len * sizeof(T));
}

// The first map holding `name`.
template <class T>
const driver::DeviceBuffer<T>* mapped(std::span<const NamedBuffers<T>* const> maps, std::string_view name) {
  for (const NamedBuffers<T>* map : maps) {
    // Earlier maps shadow later ones: a name held by both the first and the second map takes the
    // first map's buffer.
    if (const auto found = map->find(name); found != map->end()) return found->second;
  }
  return nullptr;
}

// Copies one source view into the input's slot. A pool buffer sized to input.elements is taken
// only when the slot is empty, so a filled slot is reused across runs and its address stays the
// same.
template <class T>
Result<void> bind_source(const std::shared_ptr<const driver::Stream>& stream, const RegionInput& input,
                         Slots<T>& slots, BufferPool<T>& pool, DeviceView<T> source) {
  const std::string name = quoted_name(input.name);
  // The length check runs before any buffer is taken, so a mismatched view leaves the slot
  // untouched.
  if (source.len != input.elements) {
    return fail(
        format("CUDA loop region input {} has {} elements, expected {}", name, source.len, input.elements));
  }
  // Slots are indexed by node id, so an Input id at or beyond the slot vector's size has nowhere
  // to go.
  if (input.node >= slots.size()) return fail(format("CUDA loop region input {} has no buffer slot", name));
  Slot<T>& slot = slots[input.node];
  if (!slot) slot = MORVEX_TRY(take_buffer(stream, pool, input.elements, input.node));
  if (Result<void> copied = copy_elements<T>(*stream, slot->address(), source.address, source.len); !copied) {
    return fail(format("failed to bind CUDA loop region input {}: {}", name, copied.error()));
  }
  return {};
}

}  // namespace

Result<std::vector<RegionInput>> region_inputs(const TensorExecutionPlan& plan) {
  std::vector<RegionInput> inputs;
  const NodeList& nodes = *plan.nodes;
  // Scanning ids upward from 0 yields the inputs in ascending id order; nodes that are not Inputs
  // are skipped.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* input = std::get_if<ops::Input>(&nodes[id].op);
    if (input == nullptr) continue;
    // Every input starts out non-invariant. A shape whose element count fails aborts the whole
    // list.
    inputs.push_back({input->name, id, MORVEX_TRY(element_count(nodes[id].shape)), false});
  }
  return inputs;
}

RetainedInputs input_names(std::span<const RegionInput> inputs) {
  RetainedInputs names;
  for (const RegionInput& input : inputs) names.insert(input.name);
  return names;
}

template <class T>
Result<void> bind_region_inputs(const std::shared_ptr<const driver::Stream>& stream,
                                std::span<RegionInput> inputs, Slots<T>& slots, BufferPool<T>& pool,
                                NameMaps<T> maps, std::span<const RegionBinding<T>> bindings) {
  for (RegionInput& input : inputs) {
    // Per-iteration bindings are checked before any map, so a name that has both is taken from the
    // binding.
    if (const RegionBinding<T>* binding = binding_named(bindings, input.name)) {
      // Maps are present only on the first run, which records the input as per-iteration. On a
      // later run, an input the first run marked invariant must not receive a binding now.
      if (maps) {
        input.invariant = false;
      } else if (input.invariant) {
        return fail(format("CUDA loop region input {} changed from loop-invariant to per-iteration",
                           quoted_name(input.name)));
      }
      MORVEX_TRY(bind_source(stream, input, slots, pool, binding->view));
      continue;
    }
    if (maps) {
      const driver::DeviceBuffer<T>* buffer = mapped<T>(*maps, input.name);
      if (buffer == nullptr)
        return fail(format("CUDA loop region input {} is not bound", quoted_name(input.name)));
      // This mark is what allows later runs, which pass no maps, to accept the input unbound.
      input.invariant = true;
      MORVEX_TRY(bind_source(stream, input, slots, pool, DeviceView<T>::whole(*buffer)));
      continue;
    }
    // A later run: an invariant input keeps what the first run copied into its slot.
    if (!input.invariant)
      return fail(format("CUDA loop region input {} is not bound", quoted_name(input.name)));
  }
  return {};
}

template <class T>
Result<void> execute_region_program(const ExecutionPlan<T>& plan,
                                    const std::shared_ptr<const driver::Stream>& stream, Slots<T>& slots,
                                    BufferPool<T>& pool, const RetainedInputs& input_names) {
  InterpreterContext<T> context = interpreter_context(plan, stream);
  // The slots were already filled by bind_region_inputs, so the context is told its inputs are
  // bound before the run.
  context.inputs_bound = true;
  MORVEX_TRY(execute_device_program(plan.plan, {}, context, slots, pool, input_names, false));
  return {};
}

template <class T>
Result<void> copy_region_outputs(const std::shared_ptr<const driver::Stream>& stream,
                                 std::span<const NodeId> outputs, const Slots<T>& slots,
                                 std::span<const DeviceView<T>> destinations) {
  if (outputs.size() != destinations.size()) {
    return fail(
        format("CUDA loop region has {} outputs, the loop expected {}", outputs.size(), destinations.size()));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const driver::DeviceBuffer<T>* value = MORVEX_TRY(slot_value<T>(slots, outputs[i]));
    // Lengths must match exactly: a 6-element output aimed at a 4-element view fails instead of
    // copying a prefix.
    if (value->len() != destinations[i].len) {
      return fail(format("CUDA loop region output node {} has {} elements, expected {}", outputs[i],
                         value->len(), destinations[i].len));
    }
    if (Result<void> copied =
            copy_elements<T>(*stream, destinations[i].address, value->address(), value->len());
        !copied) {
      return fail(format("failed to copy a CUDA loop region output: {}", copied.error()));
    }
  }
  return {};
}

template <class T>
Result<NamedBuffers<T>> named_values(std::span<const CaptureBinding> pairs, std::span<const Slot<T>> slots) {
  NamedBuffers<T> values;
  // The map stores the buffer pointers held in the slots, so it stays usable only while those
  // slots keep their buffers.
  for (const auto& [name, node] : pairs)
    values.insert_or_assign(name, MORVEX_TRY(slot_value<T>(slots, node)));
  return values;
}

template <class T>
Result<NamedBuffers<T>> forward_tangent_bindings(std::string_view skipped,
                                                 const autodiff::TangentInputs& tangent_names,
                                                 const NamedBuffers<T>& tangents) {
  NamedBuffers<T> renamed;
  for (const auto& [binding, tangent_input] : tangent_names) {
    // An entry equal to `skipped` is dropped before the lookup, so its absence from `tangents` is
    // not an error.
    if (binding == skipped) continue;
    const auto tangent = tangents.find(binding);
    if (tangent == tangents.end()) {
      return fail(format("CUDA loop JVP lacks tangent capture {}", quoted_name(binding)));
    }
    // For example, the entry (x, tx) with `tangents` holding x yields tx mapped to x's buffer.
    renamed.insert_or_assign(tangent_input, tangent->second);
  }
  return renamed;
}

template <class T>
std::pair<NamedBuffers<T>, std::optional<std::string_view>> reverse_tangent_bindings(
    std::string_view distinguished, const autodiff::TangentInputs& tangent_names,
    const NamedBuffers<T>& tangents) {
  NamedBuffers<T> renamed;
  std::optional<std::string_view> chosen;
  for (const auto& [binding, tangent_input] : tangent_names) {
    // The distinguished entry never enters the map. Only its tangent input name is returned, a
    // view into tangent_names that must outlive the result.
    if (binding == distinguished) {
      chosen = tangent_input;
    } else if (const auto tangent = tangents.find(binding); tangent != tangents.end()) {
      renamed.insert_or_assign(tangent_input, tangent->second);
    }
  }
  return {std::move(renamed), chosen};
}

// Explicit instantiations: float and double are the only element types for which these templates,
// declared in the header, are defined.
#define MORVEX_HOST_LOOP_BINDING_INSTANCES(T)                                                               \
  template Result<void> bind_region_inputs(const std::shared_ptr<const driver::Stream>&,                    \
                                           std::span<RegionInput>, Slots<T>&, BufferPool<T>&, NameMaps<T>,  \
                                           std::span<const RegionBinding<T>>);                              \
  template Result<void> execute_region_program(const ExecutionPlan<T>&,                                     \
                                               const std::shared_ptr<const driver::Stream>&, Slots<T>&,     \
                                               BufferPool<T>&, const RetainedInputs&);                      \
  template Result<void> copy_region_outputs(const std::shared_ptr<const driver::Stream>&,                   \
                                            std::span<const NodeId>, const Slots<T>&,                       \
                                            std::span<const DeviceView<T>>);                                \
  template Result<NamedBuffers<T>> named_values(std::span<const CaptureBinding>, std::span<const Slot<T>>); \
  template Result<NamedBuffers<T>> forward_tangent_bindings(                                                \
      std::string_view, const autodiff::TangentInputs&, const NamedBuffers<T>&);                            \
  template std::pair<NamedBuffers<T>, std::optional<std::string_view>> reverse_tangent_bindings(            \
      std::string_view, const autodiff::TangentInputs&, const NamedBuffers<T>&);
MORVEX_HOST_LOOP_BINDING_INSTANCES(float)
MORVEX_HOST_LOOP_BINDING_INSTANCES(double)
#undef MORVEX_HOST_LOOP_BINDING_INSTANCES

}  // namespace morvex::cuda::backend::host_loops
