/*
 * Drives the forward host-loop kinds and dispatches every kind from `HostLoop::execute`. `execute`
 * builds a `HostRun` for this execution, gathers the node's captures into the first name map and
 * hands one `LoopCall` to the `run_kind` overload chosen by the loop's kind. Each driver copies
 * its initial carry into a pooled buffer, runs one region per step, swaps the next carry in and
 * recycles the old one, so later steps reuse the same buffers. Result buffers are moved out rather
 * than recycled, so they outlive the run's pool when `execute` returns.
 */
#include "cuda/backend/host_loops/loop_kinds.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "cuda/backend/host_loops/selection.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

// The result list of a kind that hands back one buffer, for `node` alone.
template <class T>
LoopResults<T> only(NodeId node, driver::DeviceBuffer<T> buffer) {
  LoopResults<T> results;
  results.emplace_back(node, std::move(buffer));
  return results;
}

}  // namespace

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::While& kind) {
  // The record confirms the node still holds a While, and its `carry` slot gives the initial
  // value; copying it means each step's replacement of the carry never touches the parent plan's
  // slot.
  const region::While* loop = MORVEX_TRY(region_record<region::While>(call.plan, call.node));
  HostRun<T>& run = call.run;
  driver::DeviceBuffer<T> carry = MORVEX_TRY(run.copy(*MORVEX_TRY(slot_value<T>(call.values, loop->carry))));
  for (;;) {
    // Rebuilt on every iteration because `carry` changes at the end of the body; the predicate and
    // the body bind the same carry view.
    const RegionBinding<T> bindings[] = {{kind.carry_name, DeviceView<T>::whole(carry)}};
    driver::DeviceBuffer<T> predicate = MORVEX_TRY(run.run_one(0, call.captures, bindings));
    Result<std::vector<T>> host = predicate.read();
    // The predicate buffer goes back to the pool before the read result is checked, so a failed
    // read leaves no buffer outside the pool.
    run.recycle(std::move(predicate));
    if (!host) return fail(format("failed to read CUDA While node {} predicate: {}", call.node, host.error()));
    // A false predicate ends the loop with the current carry as the result; there is no iteration
    // bound, so a predicate that never turns false keeps stepping.
    if (!MORVEX_TRY(text::scalar_predicate(std::span<const T>(*host)))) break;
    driver::DeviceBuffer<T> next = MORVEX_TRY(run.run_one(1, call.captures, bindings));
    // The old carry reaches the pool only after region 1 has written `next`, because the bindings
    // view it while the region runs.
    run.recycle(std::exchange(carry, std::move(next)));
  }
  return only(call.node, std::move(carry));
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::Fori& kind) {
  const region::Fori* loop = MORVEX_TRY(region_record<region::Fori>(call.plan, call.node));
  HostRun<T>& run = call.run;
  const LoopNames& names = kind.names;
  // Step j binds the index view at j. For example, lower 2 and upper 5 give three steps with
  // indices 2, 3 and 4; with lower equal to upper no step runs and the result is the copied
  // initial carry.
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(run, names.lower, names.upper));
  driver::DeviceBuffer<T> carry = MORVEX_TRY(run.copy(*MORVEX_TRY(slot_value<T>(call.values, loop->carry))));
  for (std::size_t step = 0; step < names.upper - names.lower; ++step) {
    const RegionBinding<T> bindings[] = {{names.carry_name, DeviceView<T>::whole(carry)},
                                         {names.index_name, index.at(step)}};
    driver::DeviceBuffer<T> next = MORVEX_TRY(run.run_one(0, call.captures, bindings));
    run.recycle(std::exchange(carry, std::move(next)));
  }
  // Moved out rather than recycled, so dropping the run does not free it.
  return only(call.node, std::move(carry));
}

template <class T>
Result<LoopState<T>> forward_jvp_step(HostRun<T>& run, const LoopNames& names, const TangentInputs& tangent_inputs,
                                      std::span<const NamedBuffers<T>* const> maps, const LoopIndex<T>& index,
                                      std::size_t step, const LoopState<T>& state) {
  // `state[0]` is the carry; `state[1]`, its tangent, is bound only when the tangent inputs name
  // one for the carry.
  MORVEX_ASSERT(!state.empty() && step < index.values.len(), "a forward-mode step without its carry or index");
  std::vector<RegionBinding<T>> bindings{{names.carry_name, DeviceView<T>::whole(state[0])},
                                         {names.index_name, index.at(step)}};
  if (const auto tangent = tangent_inputs.find(names.carry_name); tangent != tangent_inputs.end()) {
    MORVEX_ASSERT(state.size() >= 2, "a forward-mode step without its carry tangent");
    bindings.push_back({tangent->second, DeviceView<T>::whole(state[1])});
  }
  // `run` returns every output of region 0 in order, the next carry and then its tangent, and
  // these form the next state.
  return run.run(0, maps, bindings);
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiJvp& kind) {
  const region::ForiJvp* loop = MORVEX_TRY(region_record<region::ForiJvp>(call.plan, call.node));
  HostRun<T>& run = call.run;
  const LoopNames& names = kind.names;
  // The capture tangents become a second name map, keyed by the step's tangent input names rather
  // than by the capture names.
  const NamedBuffers<T> tangents = MORVEX_TRY(named_values<T>(call.region.tangent_captures, call.values));
  const NamedBuffers<T> tangent_bindings =
      MORVEX_TRY(forward_tangent_bindings<T>(names.carry_name, kind.tangent_inputs, tangents));
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(run, names.lower, names.upper));
  LoopState<T> state;
  // Both the carry and its tangent are copied, so the steps never write the parent plan's slots.
  state.push_back(MORVEX_TRY(run.copy(*MORVEX_TRY(slot_value<T>(call.values, loop->carry)))));
  state.push_back(MORVEX_TRY(run.copy(*MORVEX_TRY(slot_value<T>(call.values, loop->carry_tangent)))));
  const NamedBuffers<T>* const maps[] = {&call.captures, &tangent_bindings};
  for (std::size_t step = 0; step < names.upper - names.lower; ++step) {
    LoopState<T> next = MORVEX_TRY(forward_jvp_step<T>(run, names, kind.tangent_inputs, maps, index, step, state));
    // The whole previous state goes back to the pool, in order, once the next state exists.
    run.recycle_all(std::exchange(state, std::move(next)));
  }
  // An empty state only arises when a step produced no outputs, which does not match the compiled
  // forward step.
  if (state.empty()) return fail(mismatch(call.node));
  // The forward step outputs the value and then the tangent, so the last buffer is the node's
  // tangent; the carry value is pooled.
  driver::DeviceBuffer<T> tangent = std::move(state.back());
  state.pop_back();
  run.recycle_all(std::move(state));
  return only(call.node, std::move(tangent));
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::Scan& kind) {
  const region::Scan* loop = MORVEX_TRY(region_record<region::Scan>(call.plan, call.node));
  HostRun<T>& run = call.run;
  const LoopNames& names = kind.names;
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(run, names.lower, names.upper));
  const std::uint64_t n = names.upper - names.lower;
  // m is the element count of one step's output, so the stacked result holds n windows of m
  // elements.
  const std::uint64_t m = MORVEX_TRY(scan_output_count((*call.plan.nodes)[call.node].op));
  // The m != 0 test keeps the division defined. For example, m = 4 and n = 10 give 40 elements,
  // while any n above max / m would wrap m * n.
  if (m != 0 && n > std::numeric_limits<std::size_t>::max() / m) {
    return fail(format("CUDA Scan node {} stacked output size overflows usize", call.node));
  }
  const driver::DeviceBuffer<T>& initial = *MORVEX_TRY(slot_value<T>(call.values, loop->carry));
  // Taken with undefined contents, since each step writes its own window and the n windows cover
  // the buffer. The optionals record whether a result has been handed out.
  std::optional<driver::DeviceBuffer<T>> stacked = MORVEX_TRY(run.take(m * n));
  std::optional<driver::DeviceBuffer<T>> carry = MORVEX_TRY(run.copy(initial));
  const NamedBuffers<T>* const maps[] = {&call.captures};
  for (std::size_t step = 0; step < n; ++step) {
    // A fresh buffer is taken each step because `run_into` writes the next carry while the current
    // carry is still bound as an input.
    driver::DeviceBuffer<T> next = MORVEX_TRY(run.take(initial.len()));
    const RegionBinding<T> bindings[] = {{names.carry_name, DeviceView<T>::whole(*carry)},
                                         {names.index_name, index.at(step)}};
    // Output 0 is the next carry; output 1 goes straight into this step's window, for example
    // elements 12 to 15 for step 3 with m = 4.
    const DeviceView<T> outputs[] = {DeviceView<T>::whole(next), DeviceView<T>::part(*stacked, step * m, m)};
    MORVEX_TRY(run.run_into(0, std::span<const NamedBuffers<T>* const>(maps), bindings, outputs));
    run.recycle(std::exchange(*carry, std::move(next)));
  }
  LoopResults<T> results;
  // Each group member takes the carry or the stacked outputs according to its target. Resetting
  // the optional makes a second member with the same target an error, and a result that no member
  // claims is dropped with its optional.
  for (const NodeId member : call.members) {
    const region::Scan* scan = MORVEX_TRY(region_record<region::Scan>(call.plan, member));
    const bool wants_carry = scan->target == TensorScanTarget::Carry;
    std::optional<driver::DeviceBuffer<T>>& result = wants_carry ? carry : stacked;
    if (!result) return fail(format("CUDA Scan group repeats target {}", wants_carry ? "Carry" : "Outputs"));
    results.emplace_back(member, std::move(*result));
    result.reset();
  }
  return results;
}

// Explicit instances for float and double, since the definition lives here and other units see
// only the header's declaration.
#define MORVEX_FORWARD_LOOP_INSTANCES(T)                                                                      \
  template Result<LoopState<T>> forward_jvp_step(HostRun<T>&, const LoopNames&, const TangentInputs&,         \
                                                 std::span<const NamedBuffers<T>* const>, const LoopIndex<T>&, \
                                                 std::size_t, const LoopState<T>&);
MORVEX_FORWARD_LOOP_INSTANCES(float)
MORVEX_FORWARD_LOOP_INSTANCES(double)
#undef MORVEX_FORWARD_LOOP_INSTANCES

}  // namespace morvex::cuda::backend::host_loops

namespace morvex::cuda::backend {

template <class T>
Result<LoopResults<T>> HostLoop<T>::execute(const TensorExecutionPlan& plan, NodeId node,
                                            std::span<const Slot<T>> values,
                                            const std::shared_ptr<const driver::Stream>& stream) const {
  // The run borrows this loop for its region plans and is dropped on return, which frees every
  // pooled buffer that is not a result.
  host_loops::HostRun<T> run = MORVEX_TRY(host_loops::HostRun<T>::create(*this, stream));
  const std::vector<NodeId> members = host_loops::loop_group_members(plan, node);
  const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[node].op);
  // A Cond region, or a node that is not a region at all, has no host-driven loop captures to
  // gather.
  if (region == nullptr || region->node->code() == RegionKindCode::Cond) {
    return fail("CUDA host-driven loop node has no captures");
  }
  const NamedBuffers<T> captures = MORVEX_TRY(host_loops::named_values<T>(region->node->captures, values));
  host_loops::LoopCall<T> call{run, plan, node, *region->node, values, captures, members};
  // The kind variant selects the `run_kind` overload, and every overload reads the same
  // `LoopCall`.
  return std::visit([&](const auto& loop_kind) { return host_loops::run_kind(call, loop_kind); }, kind);
}

// Only float and double executions are instantiated.
template Result<LoopResults<float>> HostLoop<float>::execute(const TensorExecutionPlan&, NodeId,
                                                             std::span<const Slot<float>>,
                                                             const std::shared_ptr<const driver::Stream>&) const;
template Result<LoopResults<double>> HostLoop<double>::execute(const TensorExecutionPlan&, NodeId,
                                                               std::span<const Slot<double>>,
                                                               const std::shared_ptr<const driver::Stream>&) const;

}  // namespace morvex::cuda::backend
