// The reverse kinds of host-driven loops: one forward sweep that records the states
// entering each step on a device tape (square-root checkpoints for long loops), then one
// reverse sweep from the last step to the first, block by block, which runs the reverse
// program (region 1) once per step with the state, the index, the running cotangent (and,
// forward over reverse, its tangent) and the running sums of the captures' gradients.
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cuda/backend/host_loops/device_tape.hpp"
#include "cuda/backend/host_loops/loop_kinds.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend::host_loops {

namespace {

template <class T>
using Gradients = std::map<std::string, driver::DeviceBuffer<T>, std::less<>>;

template <class T>
using StepFunction = std::function<Result<LoopState<T>>(HostRun<T>&, std::size_t, const LoopState<T>&)>;

// The bindings of region 1 at one step before the accumulators: from the step, the state
// entering it and the running cotangents.
template <class T>
using ReverseBindings =
    std::function<std::vector<RegionBinding<T>>(std::size_t, const LoopState<T>&, const LoopState<T>&)>;

// What a reverse kind fills in of the common sweep.
template <class T>
struct Sweep {
  const LoopNames& names;
  const ReverseLayout& layout;
  // Copies of the state operands: the carry, with its tangent forward over reverse.
  LoopState<T> initial;
  // The incoming cotangents (with their tangent forward over reverse), copied before use.
  std::vector<const driver::DeviceBuffer<T>*> seeds;
  StepFunction<T> step;
  // The name maps of region 1.
  std::vector<const NamedBuffers<T>*> maps;
  ReverseBindings<T> bindings;
  // Forward over reverse: the carry's result is the tangent of its gradient, the last
  // cotangent, rather than the first.
  bool tangent_of_gradient = false;
  // The region kinds the group's members may have.
  RegionKindCode first_kind;
  RegionKindCode second_kind;
};

// The gradient target of a member of kind `first` or `second`, or `mismatch(member)`.
Result<const LoopGradientTarget*> member_target(const TensorExecutionPlan& plan, NodeId member,
                                                RegionKindCode first, RegionKindCode second) {
  MORVEX_ASSERT(member < plan.nodes->size(), "a loop group member outside its plan");
  const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[member].op);
  if (region == nullptr) return fail(mismatch(member));
  const RegionNode& node = *region->node;
  if (node.code() != first && node.code() != second) return fail(mismatch(member));
  return std::visit(
      [](const auto& record) -> const LoopGradientTarget* {
        if constexpr (requires { record.target; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(record.target)>, LoopGradientTarget>) {
            return &record.target;
          }
        }
        MORVEX_ASSERT(false, "a gradient loop member without a gradient target");
        return nullptr;
      },
      node.kind);
}

// One result per member, in member order: the gradient its target names, taken out of
// `gradients`, or zeros of the member's own element count when the sweep made none. A
// later member naming a target an earlier one took gets a copy of that one's result, so
// each holds the full gradient.
template <class T>
Result<LoopResults<T>> member_gradients(LoopCall<T>& call, std::string_view carry_key, Gradients<T> gradients,
                                        RegionKindCode first, RegionKindCode second) {
  LoopResults<T> results;
  std::map<std::string, std::size_t, std::less<>> handed_out;
  for (const NodeId member : call.members) {
    const LoopGradientTarget* target = MORVEX_TRY(member_target(call.plan, member, first, second));
    const std::string key = target->external ? *target->external : std::string(carry_key);
    if (const auto earlier = handed_out.find(key); earlier != handed_out.end()) {
      results.emplace_back(member, MORVEX_TRY(call.run.copy(results[earlier->second].second)));
      continue;
    }
    if (auto entry = gradients.find(key); entry != gradients.end()) {
      results.emplace_back(member, std::move(entry->second));
      gradients.erase(entry);
    } else {
      const std::uint64_t count = MORVEX_TRY(element_count((*call.plan.nodes)[member].shape));
      results.emplace_back(member, MORVEX_TRY(call.run.zeros(count)));
    }
    handed_out.emplace(key, results.size() - 1);
  }
  return results;
}

template <class T>
Result<LoopResults<T>> sweep(LoopCall<T>& call, Sweep<T> kind) {
  HostRun<T>& run = call.run;
  const std::size_t n = kind.names.upper - kind.names.lower;
  int environment = 0;
  const auto step = [&kind](int&, HostRun<T>& r, std::size_t j, const LoopState<T>& state) {
    return kind.step(r, j, state);
  };
  DeviceTape<LoopState<T>> tape =
      MORVEX_TRY(DeviceTape<LoopState<T>>::record(run, n, std::move(kind.initial), environment, step));
  LoopState<T> cotangents;
  for (const driver::DeviceBuffer<T>* seed : kind.seeds) cotangents.push_back(MORVEX_TRY(run.copy(*seed)));
  const std::size_t carries = cotangents.size();
  LoopState<T> sums = MORVEX_TRY(run.zero_accumulators(kind.layout.accumulators));
  const NamedBuffers<T>* const* maps_begin = kind.maps.data();
  const NameMaps<T> maps = std::span<const NamedBuffers<T>* const>(maps_begin, kind.maps.size());
  for (;;) {
    std::optional<TapeBlock<LoopState<T>>> block = MORVEX_TRY(tape.pop_block(run, environment, step));
    if (!block) break;
    for (std::size_t i = block->states.size(); i-- > 0;) {
      LoopState<T>& state = block->states[i];
      std::vector<RegionBinding<T>> bindings = kind.bindings(block->first + i, state, cotangents);
      LoopState<T> outputs =
          MORVEX_TRY(run.reverse_step(maps, std::move(bindings), kind.layout.accumulators, sums));
      run.recycle_all(std::move(state));
      auto advanced = MORVEX_TRY(run.advance_reverse(std::move(outputs), kind.layout.has_carry_gradient, carries,
                                                     std::move(cotangents), std::move(sums)));
      cotangents = std::move(advanced.first);
      sums = std::move(advanced.second);
    }
  }
  Gradients<T> gradients = run.gradient_results(kind.layout.accumulators, std::move(sums));
  if (cotangents.empty()) return fail(mismatch(call.node));
  const auto taken = kind.tangent_of_gradient ? cotangents.end() - 1 : cotangents.begin();
  driver::DeviceBuffer<T> carry_gradient = std::move(*taken);
  cotangents.erase(taken);
  run.recycle_all(std::move(cotangents));
  gradients.insert_or_assign(kind.names.carry_name, std::move(carry_gradient));
  return member_gradients(call, kind.names.carry_name, std::move(gradients), kind.first_kind, kind.second_kind);
}

// The state operands' copies, in order.
template <class T>
Result<LoopState<T>> copies(LoopCall<T>& call, std::initializer_list<NodeId> operands) {
  LoopState<T> state;
  for (const NodeId id : operands) state.push_back(MORVEX_TRY(call.run.copy(*MORVEX_TRY(slot_value<T>(call.values, id)))));
  return state;
}

// The buffers of `operands`, borrowed.
template <class T>
Result<std::vector<const driver::DeviceBuffer<T>*>> borrowed(LoopCall<T>& call, std::initializer_list<NodeId> operands) {
  std::vector<const driver::DeviceBuffer<T>*> buffers;
  for (const NodeId id : operands) buffers.push_back(MORVEX_TRY(slot_value<T>(call.values, id)));
  return buffers;
}

// The primal step of the first-order kinds: region 0 over the carry and the index.
template <class T>
StepFunction<T> primal_step(const LoopNames& names, const NamedBuffers<T>& captures, const LoopIndex<T>& index) {
  return [&names, &captures, &index](HostRun<T>& run, std::size_t j, const LoopState<T>& state) {
    MORVEX_ASSERT(!state.empty(), "a loop state without its carry");
    const RegionBinding<T> bindings[] = {{names.carry_name, DeviceView<T>::whole(state[0])},
                                         {names.index_name, index.at(j)}};
    const NamedBuffers<T>* const maps[] = {&captures};
    return run.run(0, std::span<const NamedBuffers<T>* const>(maps), bindings);
  };
}

// The step of the forward-over-reverse kinds: the forward-mode step of state and tangent.
template <class T>
StepFunction<T> primal_and_tangent_step(const LoopNames& names, const TangentInputs& step_tangents,
                                        const NamedBuffers<T>& captures, const NamedBuffers<T>& tangents,
                                        const LoopIndex<T>& index) {
  return [&names, &step_tangents, &captures, &tangents, &index](HostRun<T>& run, std::size_t j,
                                                                const LoopState<T>& state) {
    const NamedBuffers<T>* const maps[] = {&captures, &tangents};
    return forward_jvp_step<T>(run, names, step_tangents, maps, index, j, state);
  };
}

// The bindings every reverse kind starts with: carry, index, carry cotangent.
template <class T>
std::vector<RegionBinding<T>> reverse_start(const LoopNames& names, const ReverseLayout& layout,
                                            const LoopIndex<T>& index, std::size_t step, const LoopState<T>& state,
                                            const LoopState<T>& cotangents) {
  MORVEX_ASSERT(!state.empty() && !cotangents.empty(), "a reverse step without its carry or cotangent");
  return {{names.carry_name, DeviceView<T>::whole(state[0])},
          {names.index_name, index.at(step)},
          {layout.cotangent_name, DeviceView<T>::whole(cotangents[0])}};
}

// The window of step `step` in a scan's stacked output cotangent of m elements a step.
template <class T>
DeviceView<T> window(const driver::DeviceBuffer<T>& stacked, std::size_t step, std::uint64_t m) {
  return DeviceView<T>::part(stacked, step * m, m);
}

// The element count of a scan's per-step output.
Result<std::uint64_t> step_output_count(const TensorScanExecutionPlan& scan) {
  const std::vector<Shape>& shapes = scan.body.output_shapes;
  MORVEX_ASSERT(shapes.size() >= 2, "a scan body without its per-step output");
  return element_count(shapes[1]);
}

// The tangent input of `name` in a forward-over-reverse program.
Result<std::string_view> tangent_input(const TangentInputs& tangent_names, std::string_view name) {
  const auto found = tangent_names.find(name);
  if (found == tangent_names.end()) {
    return fail(format("CUDA Scan VJP JVP has no tangent input for {}", quoted_name(name)));
  }
  return std::string_view(found->second);
}

// What the forward-over-reverse kinds bind beyond the first-order ones: the capture
// tangents under the forward-mode step's names and under the reverse step's, and the
// reverse step's input of the carry tangent when it has one.
template <class T>
struct SecondOrderTangents {
  NamedBuffers<T> step;
  NamedBuffers<T> reverse;
  std::optional<std::string_view> carry_tangent;
};

template <class T>
Result<SecondOrderTangents<T>> second_order_tangents(LoopCall<T>& call, const LoopNames& names,
                                                     const TangentInputs& step_tangent_inputs,
                                                     const TangentInputs& tangent_names) {
  const NamedBuffers<T> tangents = MORVEX_TRY(named_values<T>(call.region.tangent_captures, call.values));
  SecondOrderTangents<T> out;
  out.step = MORVEX_TRY(forward_tangent_bindings<T>(names.carry_name, step_tangent_inputs, tangents));
  std::tie(out.reverse, out.carry_tangent) = reverse_tangent_bindings<T>(names.carry_name, tangent_names, tangents);
  return out;
}

// The first-order bindings, then the cotangent's tangent under `cotangent_tangent`.
template <class T>
std::vector<RegionBinding<T>> second_order_start(const LoopNames& names, const ReverseLayout& layout,
                                                 const LoopIndex<T>& index, std::size_t step,
                                                 const LoopState<T>& state, const LoopState<T>& cotangents,
                                                 std::string_view cotangent_tangent) {
  std::vector<RegionBinding<T>> bindings = reverse_start(names, layout, index, step, state, cotangents);
  MORVEX_ASSERT(cotangents.size() >= 2, "a forward-over-reverse step without its cotangent tangent");
  bindings.push_back({cotangent_tangent, DeviceView<T>::whole(cotangents[1])});
  return bindings;
}

// The carry tangent's binding, last, when the reverse step has an input for it.
template <class T>
void bind_carry_tangent(std::vector<RegionBinding<T>>& bindings, const SecondOrderTangents<T>& tangents,
                        const LoopState<T>& state) {
  if (!tangents.carry_tangent) return;
  MORVEX_ASSERT(state.size() >= 2, "a forward-over-reverse step without its carry tangent");
  bindings.push_back({*tangents.carry_tangent, DeviceView<T>::whole(state[1])});
}

}  // namespace

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiVjp& kind) {
  const region::ForiVjp* loop = MORVEX_TRY(region_record<region::ForiVjp>(call.plan, call.node));
  const LoopNames& names = kind.names;
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(call.run, names.lower, names.upper));
  Sweep<T> sweep_kind{names,
                      kind.layout,
                      MORVEX_TRY(copies(call, {loop->carry})),
                      MORVEX_TRY(borrowed(call, {loop->output_cotangent})),
                      primal_step(names, call.captures, index),
                      {&call.captures},
                      [&](std::size_t step, const LoopState<T>& state, const LoopState<T>& cotangents) {
                        return reverse_start(names, kind.layout, index, step, state, cotangents);
                      },
                      false,
                      RegionKindCode::ForiVjp,
                      RegionKindCode::ForiVjpJvp};
  return sweep(call, std::move(sweep_kind));
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ScanVjp& kind) {
  const region::ScanVjp* loop = MORVEX_TRY(region_record<region::ScanVjp>(call.plan, call.node));
  const LoopNames& names = kind.names;
  const std::uint64_t m = MORVEX_TRY(step_output_count(held(loop->scan_plan)));
  const driver::DeviceBuffer<T>* output_cotangent = MORVEX_TRY(slot_value<T>(call.values, loop->output_cotangent));
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(call.run, names.lower, names.upper));
  Sweep<T> sweep_kind{names,
                      kind.layout,
                      MORVEX_TRY(copies(call, {loop->carry})),
                      MORVEX_TRY(borrowed(call, {loop->final_carry_cotangent})),
                      primal_step(names, call.captures, index),
                      {&call.captures},
                      [&](std::size_t step, const LoopState<T>& state, const LoopState<T>& cotangents) {
                        std::vector<RegionBinding<T>> bindings =
                            reverse_start(names, kind.layout, index, step, state, cotangents);
                        bindings.push_back({kind.output_cotangent, window(*output_cotangent, step, m)});
                        return bindings;
                      },
                      false,
                      RegionKindCode::ScanVjp,
                      RegionKindCode::ScanVjpJvp};
  return sweep(call, std::move(sweep_kind));
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ForiVjpJvp& kind) {
  const region::ForiVjpJvp* loop = MORVEX_TRY(region_record<region::ForiVjpJvp>(call.plan, call.node));
  const LoopNames& names = kind.names;
  const SecondOrderTangents<T> tangents =
      MORVEX_TRY(second_order_tangents(call, names, kind.step_tangent_inputs, kind.tangent_names));
  const auto cotangent_tangent = kind.tangent_names.find(held(loop->plan).cotangent_name);
  if (cotangent_tangent == kind.tangent_names.end()) return fail("CUDA Fori VJP JVP has no cotangent tangent");
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(call.run, names.lower, names.upper));
  Sweep<T> sweep_kind{
      names,
      kind.layout,
      MORVEX_TRY(copies(call, {loop->carry, loop->carry_tangent})),
      MORVEX_TRY(borrowed(call, {loop->output_cotangent, loop->output_cotangent_tangent})),
      primal_and_tangent_step(names, kind.step_tangent_inputs, call.captures, tangents.step, index),
      {&call.captures, &tangents.reverse},
      [&](std::size_t step, const LoopState<T>& state, const LoopState<T>& cotangents) {
        std::vector<RegionBinding<T>> bindings =
            second_order_start(names, kind.layout, index, step, state, cotangents, cotangent_tangent->second);
        bind_carry_tangent(bindings, tangents, state);
        return bindings;
      },
      true,
      RegionKindCode::ForiVjp,
      RegionKindCode::ForiVjpJvp};
  return sweep(call, std::move(sweep_kind));
}

template <class T>
Result<LoopResults<T>> run_kind(LoopCall<T>& call, const kinds::ScanVjpJvp& kind) {
  const region::ScanVjpJvp* loop = MORVEX_TRY(region_record<region::ScanVjpJvp>(call.plan, call.node));
  const TensorScanVjpJvpExecutionPlan& plan = held(loop->plan);
  const LoopNames& names = kind.names;
  const std::uint64_t m = MORVEX_TRY(step_output_count(plan.scan_plan));
  const driver::DeviceBuffer<T>* output_cotangent = MORVEX_TRY(slot_value<T>(call.values, loop->output_cotangent));
  const driver::DeviceBuffer<T>* output_cotangent_tangent =
      MORVEX_TRY(slot_value<T>(call.values, loop->output_cotangent_tangent));
  const SecondOrderTangents<T> tangents =
      MORVEX_TRY(second_order_tangents(call, names, kind.step_tangent_inputs, kind.tangent_names));
  const std::string_view cotangent_tangent = MORVEX_TRY(tangent_input(kind.tangent_names, plan.carry_cotangent_name));
  const std::string_view output_tangent = MORVEX_TRY(tangent_input(kind.tangent_names, plan.output_cotangent_name));
  const LoopIndex<T> index = MORVEX_TRY(LoopIndex<T>::create(call.run, names.lower, names.upper));
  Sweep<T> sweep_kind{
      names,
      kind.layout,
      MORVEX_TRY(copies(call, {loop->carry, loop->carry_tangent})),
      MORVEX_TRY(borrowed(call, {loop->final_carry_cotangent, loop->final_carry_cotangent_tangent})),
      primal_and_tangent_step(names, kind.step_tangent_inputs, call.captures, tangents.step, index),
      {&call.captures, &tangents.reverse},
      [&](std::size_t step, const LoopState<T>& state, const LoopState<T>& cotangents) {
        std::vector<RegionBinding<T>> bindings =
            second_order_start(names, kind.layout, index, step, state, cotangents, cotangent_tangent);
        bindings.push_back({plan.output_cotangent_name, window(*output_cotangent, step, m)});
        bindings.push_back({output_tangent, window(*output_cotangent_tangent, step, m)});
        bind_carry_tangent(bindings, tangents, state);
        return bindings;
      },
      true,
      RegionKindCode::ScanVjp,
      RegionKindCode::ScanVjpJvp};
  return sweep(call, std::move(sweep_kind));
}

#define MORVEX_REVERSE_LOOP_INSTANCES(T)                                                 \
  template Result<LoopResults<T>> run_kind(LoopCall<T>&, const kinds::ForiVjp&);        \
  template Result<LoopResults<T>> run_kind(LoopCall<T>&, const kinds::ScanVjp&);        \
  template Result<LoopResults<T>> run_kind(LoopCall<T>&, const kinds::ForiVjpJvp&);     \
  template Result<LoopResults<T>> run_kind(LoopCall<T>&, const kinds::ScanVjpJvp&);
MORVEX_REVERSE_LOOP_INSTANCES(float)
MORVEX_REVERSE_LOOP_INSTANCES(double)
#undef MORVEX_REVERSE_LOOP_INSTANCES

}  // namespace morvex::cuda::backend::host_loops
