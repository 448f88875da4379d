/*
 * Runs a loop's region plans on the executing stream, step after step, keeping per-region state
 * between runs. A region runs directly on its first two runs. When it starts out pending, it is
 * recorded as a CUDA graph on its third run and relaunched from then on, with its copy nodes
 * pointed at each step's buffers; a failed recording only disables the graph. Output, copy and
 * zero buffers come from the run's pool, and spent states go back through `recycle_all` for later
 * steps to reuse. Loop indices get their own allocation, uploaded in bounded chunks.
 */
#include "cuda/backend/host_loops/host_run.hpp"

#include <algorithm>
#include <iterator>

#include "cuda/backend/execution.hpp"
#include "cuda/driver/library_handle.hpp"
#include "support/format.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

// What a recording captured: nothing of it has run. The graph's copies are harvested
// once the cuBLAS handle is back on the executing stream.
struct Captured {
  // The graph is kept beside its executable because the copy nodes are looked up in the graph,
  // while updates and launches go through the executable.
  driver::Graph graph;
  driver::GraphExec executable;
};

// Index values go up in chunks of this many elements, so a long loop stages a bounded
// host array.
constexpr std::size_t kIndexChunk = std::size_t{1} << 16;

}  // namespace

template <class T>
Result<HostRun<T>> HostRun<T>::create(const HostLoop<T>& loop, std::shared_ptr<const driver::Stream> stream) {
  MORVEX_ASSERT(loop.capturable.size() == loop.plans.size(), "a host loop has one capturable flag per region");
  HostRun run(std::move(stream), loop.plans, loop.capture_stream);
  run.regions_.reserve(loop.plans.size());
  for (std::size_t i = 0; i < loop.plans.size(); ++i) {
    std::vector<RegionInput> inputs = MORVEX_TRY(region_inputs(loop.plans[i].plan));
    RetainedInputs names = input_names(inputs);
    GraphState graph = graph_states::Disabled{};
    // A region becomes Pending only when it is capturable and the loop has a capture stream. Every
    // other region stays Disabled and always runs directly.
    if (loop.capturable[i] && run.capture_stream_ != nullptr) graph = graph_states::Pending{};
    run.regions_.push_back(RegionRun{std::move(inputs), std::move(names), std::move(graph), 0});
  }
  return run;
}

template <class T>
const ExecutionPlan<T>& HostRun<T>::plan(std::size_t region) const {
  // Both lists are built with one entry per plan in create, so a larger index is a caller error.
  MORVEX_ASSERT(region < plans_.size() && region < regions_.size(), "a loop region index beyond the loop's");
  return plans_[region];
}

template <class T>
Result<void> HostRun<T>::run_into(std::size_t index, NameMaps<T> maps, std::span<const RegionBinding<T>> bindings,
                                  std::span<const DeviceView<T>> outputs) {
  const ExecutionPlan<T>& region_plan = plan(index);
  RegionRun& region = regions_[index];
  auto state = region_plan.state->lock();
  if (!state) return fail("CUDA loop region state lock is poisoned");
  // The count rises on every call, including failed ones. Runs 1 and 2 go directly; run 3 records
  // the region, and the recording itself executes nothing, so the relaunch below does that run's
  // work.
  ++region.runs;
  if (std::holds_alternative<graph_states::Pending>(region.graph) && region.runs >= 3) {
    if (capture_stream_ == nullptr) return fail("CUDA loop region has no capture stream");
    Result<RecordedRegion> recorded = capture_region(region_plan, **state, region, bindings, outputs);
    if (recorded) {
      region.graph.emplace<graph_states::Recorded>(std::move(*recorded));
    } else {
      // A recording failure does not fail the step: the region is disabled and this run continues
      // directly.
      note_recording_failure(recorded.error());
      region.graph.emplace<graph_states::Disabled>();
    }
  }
  if (auto* recorded = std::get_if<graph_states::Recorded>(&region.graph)) {
    return relaunch(*recorded, bindings, outputs);
  }
  // The caller's name maps reach the binding only on a region's first run; every later direct run
  // passes none.
  return run_directly(region_plan, **state, region, region.runs == 1 ? maps : std::nullopt, bindings, outputs);
}

template <class T>
Result<void> HostRun<T>::run_directly(const ExecutionPlan<T>& region_plan, ExecutionState<T>& state,
                                      RegionRun& region, NameMaps<T> maps,
                                      std::span<const RegionBinding<T>> bindings,
                                      std::span<const DeviceView<T>> outputs) {
  const NodeList& nodes = *region_plan.plan.nodes;
  // The slot list is rebuilt only when its length differs from the node count.
  if (state.slots.size() != nodes.size()) state.slots = Slots<T>(nodes.size());
  hand_back(nodes, state);
  // Binding, execution and output copies are all issued on the executing stream, in that order,
  // and the first failure stops the run.
  MORVEX_TRY(bind_region_inputs<T>(stream_, region.inputs, state.slots, state.pool, maps, bindings));
  MORVEX_TRY(execute_region_program(region_plan, stream_, state.slots, state.pool, region.input_names));
  return copy_region_outputs<T>(stream_, region_plan.plan.output_node_ids, state.slots, outputs);
}

template <class T>
Result<RecordedRegion> HostRun<T>::capture_region(const ExecutionPlan<T>& region_plan, ExecutionState<T>& state,
                                                  RegionRun& region, std::span<const RegionBinding<T>> bindings,
                                                  std::span<const DeviceView<T>> outputs) {
  // cuBLAS must issue on the capture stream for its calls to be recorded. It is pointed back at
  // the executing stream after the lambda, before any recording error is returned.
  MORVEX_TRY(set_blas_stream(region_plan.blas, capture_stream_));
  const driver::Stream& capture = *capture_stream_;
  // An immediately invoked lambda gives every capture failure one exit, after which the cuBLAS
  // stream is restored.
  Result<Captured> captured = [&]() -> Result<Captured> {
    const driver::GraphRecordingGuard recording = driver::graph_recording_guard();
    if (Result<void> begun = driver::Graph::begin_capture(capture, driver::CaptureMode::ThreadLocal); !begun) {
      return fail(format("failed to start recording a CUDA loop region: {}", begun.error()));
    }
    // The slots are emptied as for a direct run (the list is never resized here), and
    // the pool lends only buffers it holds: a graph must not capture an allocation.
    state.pool.recording = true;
    hand_back(*region_plan.plan.nodes, state);
    Result<void> ran =
        bind_region_inputs<T>(capture_stream_, region.inputs, state.slots, state.pool, std::nullopt, bindings);
    if (ran) ran = execute_region_program(region_plan, capture_stream_, state.slots, state.pool, region.input_names);
    if (ran) ran = copy_region_outputs<T>(capture_stream_, region_plan.plan.output_node_ids, state.slots, outputs);
    // The capture ends whatever the run gave.
    Result<std::optional<driver::Graph>> ended = driver::Graph::end_capture(capture);
    // Cleared before any early return, so later direct runs may allocate from the pool again.
    state.pool.recording = false;
    if (!ran) return fail(std::move(ran).error());
    if (!ended) return fail(format("failed to record a CUDA loop region: {}", ended.error()));
    if (!*ended) return fail("a CUDA loop region recorded an empty graph");
    Result<driver::GraphExec> executable = (*ended)->instantiate(driver::InstantiateFlags::AutoFreeOnLaunch);
    if (!executable) return fail(format("failed to record a CUDA loop region: {}", executable.error()));
    return Captured{std::move(**ended), std::move(*executable)};
  }();
  MORVEX_TRY(set_blas_stream(region_plan.blas, stream_));
  if (!captured) return fail(std::move(captured).error());

  // Each copy is claimed by the addresses the capture used. An input's copy runs from its binding
  // into its slot buffer, and an output's copy runs from its slot buffer into the output view.
  // Invariant inputs get no tracked copy and are never retargeted.
  std::vector<CopyCandidate> candidates = MORVEX_TRY(graph_copies(captured->graph));
  std::vector<std::pair<std::string, GraphCopy>> input_copies;
  for (const RegionInput& input : region.inputs) {
    if (input.invariant) continue;
    const RegionBinding<T>* binding = binding_named(bindings, input.name);
    if (binding == nullptr) return fail(format("CUDA loop region input {} is not bound", quoted_name(input.name)));
    const driver::DeviceBuffer<T>* slot = MORVEX_TRY(slot_value<T>(state.slots, input.node));
    input_copies.emplace_back(
        input.name, MORVEX_TRY(take_graph_copy(candidates, binding->view.address, slot->address(), input.elements)));
  }
  std::vector<GraphCopy> output_copies;
  const std::vector<NodeId>& output_nodes = region_plan.plan.output_node_ids;
  // Only as many outputs as both lists hold are matched, and relaunch later demands exactly that
  // many views.
  for (std::size_t i = 0; i < std::min(outputs.size(), output_nodes.size()); ++i) {
    const driver::DeviceBuffer<T>* slot = MORVEX_TRY(slot_value<T>(state.slots, output_nodes[i]));
    output_copies.push_back(
        MORVEX_TRY(take_graph_copy(candidates, slot->address(), outputs[i].address, outputs[i].len)));
  }
  return RecordedRegion{std::move(input_copies), std::move(output_copies), std::move(captured->graph),
                        std::move(captured->executable)};
}

template <class T>
Result<void> HostRun<T>::relaunch(RecordedRegion& recorded, std::span<const RegionBinding<T>> bindings,
                                  std::span<const DeviceView<T>> outputs) {
  // Copy widths stay as recorded, so a buffer of another length would be copied wrongly. Length
  // checks therefore come before each retarget, and a mismatch fails without launching.
  const driver::Context& context = stream_->context();
  for (auto& [name, copy] : recorded.input_copies) {
    const RegionBinding<T>* binding = binding_named(bindings, name);
    if (binding == nullptr) return fail(format("CUDA loop region input {} is not bound", quoted_name(name)));
    if (binding->view.len != copy.elements) {
      return fail(format("CUDA loop region input {} has {} elements, expected {}", quoted_name(name),
                         binding->view.len, copy.elements));
    }
    MORVEX_TRY(copy.retarget(recorded.executable, context, binding->view.address, std::nullopt));
  }
  if (outputs.size() != recorded.output_copies.size()) return fail("CUDA loop region graph output count changed");
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    GraphCopy& copy = recorded.output_copies[i];
    if (outputs[i].len != copy.elements) {
      return fail(
          format("CUDA loop region output has {} elements, expected {}", outputs[i].len, copy.elements));
    }
    MORVEX_TRY(copy.retarget(recorded.executable, context, std::nullopt, outputs[i].address));
  }
  // A failure to bind the context stops the step before any launch.
  if (Result<void> bound = context.bind(); !bound) {
    return fail(format("failed to bind the CUDA context: {}", bound.error()));
  }
  if (Result<void> launched = recorded.executable.launch(*stream_); !launched) {
    return fail(format("failed to launch a CUDA loop region graph: {}", launched.error()));
  }
  return {};
}

template <class T>
Result<LoopState<T>> HostRun<T>::run(std::size_t index, NameMaps<T> maps,
                                     std::span<const RegionBinding<T>> bindings) {
  const TensorExecutionPlan& region_plan = plan(index).plan;
  LoopState<T> buffers;
  std::vector<DeviceView<T>> views;
  // One pool buffer per output node, sized by the node's shape. If a later step fails, the buffers
  // taken so far are dropped with the local vector, not recycled.
  for (const NodeId output : region_plan.output_node_ids) {
    const std::uint64_t count = MORVEX_TRY(element_count((*region_plan.nodes)[output].shape));
    buffers.push_back(MORVEX_TRY(take(count)));
    views.push_back(DeviceView<T>::whole(buffers.back()));
  }
  MORVEX_TRY(run_into(index, maps, bindings, views));
  return buffers;
}

template <class T>
Result<driver::DeviceBuffer<T>> HostRun<T>::run_one(std::size_t index, const NamedBuffers<T>& map,
                                                    std::span<const RegionBinding<T>> bindings) {
  // A one-entry array of map pointers turns the single map into a NameMaps span.
  const NamedBuffers<T>* const maps[] = {&map};
  LoopState<T> outputs = MORVEX_TRY(run(index, std::span<const NamedBuffers<T>* const>(maps), bindings));
  if (outputs.empty()) return fail("CUDA loop region produced no output");
  // For example, outputs {a, b, c} return c, and a and b go back to the pool.
  driver::DeviceBuffer<T> last = std::move(outputs.back());
  outputs.pop_back();
  recycle_all(std::move(outputs));
  return last;
}

template <class T>
Result<driver::DeviceBuffer<T>> HostRun<T>::copy(const driver::DeviceBuffer<T>& source) {
  // The copy is enqueued on the executing stream into a buffer taken from the pool.
  driver::DeviceBuffer<T> buffer = MORVEX_TRY(take(source.len()));
  if (Result<void> copied = buffer.copy_from(source, *stream_); !copied) {
    return fail(format("failed to copy a CUDA loop buffer: {}", copied.error()));
  }
  return buffer;
}

template <class T>
Result<driver::DeviceBuffer<T>> HostRun<T>::take(std::size_t n) {
  return take_buffer(stream_, pool_, n, kNoNode);
}

template <class T>
Result<driver::DeviceBuffer<T>> HostRun<T>::zeros(std::size_t n) {
  // The clear is enqueued on the same stream as later work, so readers see zeros in stream order.
  driver::DeviceBuffer<T> buffer = MORVEX_TRY(take(n));
  if (Result<void> cleared = buffer.fill_zero(*stream_); !cleared) {
    return fail(format("failed to clear a CUDA loop buffer: {}", cleared.error()));
  }
  return buffer;
}

template <class T>
void HostRun<T>::recycle_all(LoopState<T> buffers) {
  for (driver::DeviceBuffer<T>& buffer : buffers) recycle(std::move(buffer));
}

template <class T>
Result<LoopState<T>> HostRun<T>::zero_accumulators(std::span<const Accumulator> accumulators) {
  LoopState<T> sums;
  for (const Accumulator& accumulator : accumulators) {
    sums.push_back(MORVEX_TRY(zeros(MORVEX_TRY(element_count(accumulator.shape)))));
  }
  return sums;
}

template <class T>
Result<LoopState<T>> HostRun<T>::reverse_step(NameMaps<T> maps, std::vector<RegionBinding<T>> bindings,
                                              std::span<const Accumulator> accumulators,
                                              const LoopState<T>& sums) {
  // Bindings arrive by value, so the sums are appended without touching the caller's list. Each is
  // bound under its accumulator's input name, and with unequal counts only the shorter count is
  // bound.
  for (std::size_t i = 0; i < std::min(accumulators.size(), sums.size()); ++i) {
    bindings.push_back({accumulators[i].input_name, DeviceView<T>::whole(sums[i])});
  }
  return run(1, maps, bindings);
}

template <class T>
Result<std::pair<LoopState<T>, LoopState<T>>> HostRun<T>::advance_reverse(LoopState<T> outputs,
                                                                          bool carry_gradient,
                                                                          std::size_t carries,
                                                                          LoopState<T> cotangents,
                                                                          LoopState<T> sums) {
  // The old sums are spent once the step's outputs exist. With carry_gradient and 2 carries,
  // outputs {g0, g1, s0, s1, s2} become gradients {g0, g1} and sums {s0, s1, s2}. Without
  // carry_gradient, every output is a sum.
  recycle_all(std::move(sums));
  const std::size_t split = carry_gradient ? carries : 0;
  MORVEX_ASSERT(outputs.size() >= split, "a reverse step returns the carry gradients before its sums");
  const auto first_sum = outputs.begin() + static_cast<std::ptrdiff_t>(split);
  LoopState<T> next_sums(std::make_move_iterator(first_sum), std::make_move_iterator(outputs.end()));
  outputs.erase(first_sum, outputs.end());
  if (carry_gradient) {
    recycle_all(std::move(cotangents));
    return std::pair{std::move(outputs), std::move(next_sums)};
  }
  // Returned first, so the zeros reuse the old cotangents' buffers.
  std::vector<std::size_t> lengths;
  // For example, cotangents of lengths {3, 5} are recycled, then zeros(3) and zeros(5) are taken,
  // which may reuse those buffers.
  for (const driver::DeviceBuffer<T>& cotangent : cotangents) lengths.push_back(cotangent.len());
  recycle_all(std::move(cotangents));
  LoopState<T> zero_cotangents;
  for (const std::size_t len : lengths) zero_cotangents.push_back(MORVEX_TRY(zeros(len)));
  return std::pair{std::move(zero_cotangents), std::move(next_sums)};
}

template <class T>
std::map<std::string, driver::DeviceBuffer<T>, std::less<>> HostRun<T>::gradient_results(
    std::span<const Accumulator> accumulators, LoopState<T> sums) {
  std::map<std::string, driver::DeviceBuffer<T>, std::less<>> gradients;
  for (std::size_t i = 0; i < std::min(accumulators.size(), sums.size()); ++i) {
    // A duplicate result name keeps the last accumulator's sum.
    gradients.insert_or_assign(accumulators[i].result_name, std::move(sums[i]));
  }
  return gradients;
}

Result<void> set_blas_stream(const std::optional<driver::SharedBlasHandle>& handle,
                             std::shared_ptr<const driver::Stream> stream) {
  // A region without a cuBLAS handle needs no stream change and succeeds.
  if (!handle) return {};
  auto guard = (*handle)->lock();
  if (!guard) return fail("CUDA loop region cuBLAS lock is poisoned");
  if (Result<void> set = (**guard)->set_stream(std::move(stream)); !set) {
    return fail(format("failed to set the CUDA loop region cuBLAS stream: {}", set.error()));
  }
  return {};
}

template <class T>
Result<LoopIndex<T>> LoopIndex<T>::create(HostRun<T>& run, std::uint64_t lower, std::uint64_t upper) {
  // An empty or reversed range, such as lower 5 with upper 5, gives a single zeroed element.
  // Otherwise upper - lower cannot wrap.
  if (upper <= lower) return LoopIndex{MORVEX_TRY(run.zeros(1))};
  const auto upload_failed = [](const std::string& error) {
    return fail(format("failed to upload CUDA loop indices: {}", error));
  };
  const std::uint64_t count = upper - lower;
  // Allocated straight from the driver, not taken from the run's pool.
  Result<driver::DeviceBuffer<T>> values = driver::DeviceBuffer<T>::allocate(run.stream(), count);
  if (!values) return upload_failed(values.error());
  const driver::Stream& stream = *run.stream();
  // The driver takes the host bytes before a copy returns, so one chunk serves them all.
  std::vector<T> staged(std::min<std::uint64_t>(count, kIndexChunk));
  // With count 100000, the staging array holds 65536 values. The first pass fills offsets 0 to
  // 65535, and the second starts at 65536 with n = 34464.
  for (std::uint64_t offset = 0; offset < count; offset += staged.size()) {
    const std::size_t n = std::min<std::uint64_t>(count - offset, staged.size());
    // Each index is widened to double before conversion to T.
    for (std::size_t i = 0; i < n; ++i) staged[i] = static_cast<T>(static_cast<double>(lower + offset + i));
    if (Result<void> copied =
            stream.binding().copy_host_to_device(stream.context().raw(), stream.raw(),
                                                 (values->pointer() + offset).address, staged.data(), n * sizeof(T));
        !copied) {
      return upload_failed(copied.error());
    }
  }
  return LoopIndex{std::move(*values)};
}

// The member definitions live here, so only float and double runs and indices exist for other
// translation units.
template class HostRun<float>;
template class HostRun<double>;
template struct LoopIndex<float>;
template struct LoopIndex<double>;

}  // namespace morvex::cuda::backend::host_loops
