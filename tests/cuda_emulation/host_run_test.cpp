// The runner of host-driven loop executions on the emulated device: a capturable region
// run directly twice, recorded on its third run and relaunched with retargeted copies
// (counted by the emulated driver) with the direct runs' very values, the graph-recording
// gate held throughout, name maps read by the first run only; every recording failure
// falling back to a direct run without a word, its products still queued on the executing
// stream; regions never recorded; the relaunch's own
// errors; the loop's pool and buffer services; the reverse-sweep steps, the device tape
// over region runs, and the loop index.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/device_tape.hpp"
#include "cuda/backend/host_loops/host_run.hpp"
#include "cuda/driver/library_handle.hpp"
#include "emulated_binding.hpp"
#include "emulation_fixture.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::emulation {
namespace host_run_test_local {

using namespace region_test;
using namespace backend::host_loops;
using backend::ExecutionPlan;
using backend::HostLoop;
using View = DeviceView<float>;
using Bound = backend::host_loops::RegionBinding<float>;
using Buffer = driver::DeviceBuffer<float>;
using Maps = std::vector<const backend::NamedBuffers<float>*>;

// reshape(cumsum(reshape(tanh(c @ W)))) + c * 0.5 + i * 0.25 over c [2, 2], W [2, 2] and
// the index i: a cuBLAS product, device copies and kernels.
TensorExecutionPlan product_body() {
  return body([](TensorIr& g) {
    const NodeId c = input(g, "c", {2, 2}, F32);
    const NodeId flat = *g.reshape(*g.tanh(*g.matmul(c, input(g, "W", {2, 2}, F32))), {4});
    const NodeId step = *g.add(*g.reshape(*g.cumsum(flat, 0, false), {2, 2}), *g.mul(c, g.scalar_constant(0.5)));
    return *g.add(step, *g.mul(input(g, "i", {}, F32), g.scalar_constant(0.25)));
  });
}

// Outputs c * 2 and c + 1 over c [4].
TensorExecutionPlan two_output_body() {
  return body_many([](TensorIr& g) -> std::vector<NodeId> {
    const NodeId c = input(g, "c", {4}, F32);
    return {*g.mul(c, g.scalar_constant(2.0)), *g.add(c, g.scalar_constant(1.0))};
  });
}

// A reverse step's shape: the carry's gradient g * 3, then the running sum acc + g, over [2].
TensorExecutionPlan reverse_body() {
  return body_many([](TensorIr& g) -> std::vector<NodeId> {
    const NodeId gradient = input(g, "g", {2}, F32);
    return {*g.mul(gradient, g.scalar_constant(3.0)), *g.add(input(g, "acc", {2}, F32), gradient)};
  });
}

// What the emulated driver counted between two readings.
struct Counts {
  std::size_t captures = 0;
  std::size_t instantiations = 0;
  std::size_t graph_launches = 0;
  std::size_t gemms = 0;
  std::size_t updates = 0;
  bool operator==(const Counts&) const = default;
};
Counts counted(const EmulationCounters& before, const EmulationCounters& after) {
  return {after.capture_modes.size() - before.capture_modes.size(),
          after.instantiations.size() - before.instantiations.size(),
          after.graph_launches - before.graph_launches,
          after.library_calls_of("cublasSgemm") - before.library_calls_of("cublasSgemm"),
          after.memcpy_node_updates - before.memcpy_node_updates};
}
void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{captures " << c.captures << ", instantiations " << c.instantiations << ", graph launches "
      << c.graph_launches << ", gemms " << c.gemms << ", updates " << c.updates << "}";
}

class HostRuns : public testing::EmulationTest {
 protected:
  ExecutionPlan<float> region(const TensorExecutionPlan& plan) {
    Result<ExecutionPlan<float>> compiled =
        backend::compile_in_context<float>(backend::Backend{0, binding_}, plan, context_);
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    return std::move(*compiled);
  }
  // A loop of `plans`, each recordable where `capturable` says, with a capture stream of
  // the fixture's context when `capture_stream` is set.
  HostLoop<float> loop(std::vector<ExecutionPlan<float>> plans, std::vector<bool> capturable,
                       bool capture_stream = true) {
    HostLoop<float> out{{}, std::move(plans), std::move(capturable), nullptr};
    if (capture_stream) out.capture_stream = *driver::Stream::create(context_);
    return out;
  }
  HostRun<float> start(const HostLoop<float>& loop) {
    return expect_value(HostRun<float>::create(loop, stream_));
  }
  // The region plan's slots of computed values and its pool emptied: a run now needs new
  // buffers for them.
  void starve(const ExecutionPlan<float>& plan) {
    auto state = expect_value(plan.state->lock());
    for (NodeId id = 0; id < state->slots.size(); ++id) {
      const TensorOp& op = (*plan.plan.nodes)[id].op;
      if (!std::holds_alternative<ops::Input>(op) && !std::holds_alternative<ops::Constant>(op))
        state->slots[id].reset();
    }
    state->pool.free.clear();
    state->pool.pooled = 0;
  }
  // The stream the plan's cuBLAS handle submits to.
  driver::RawStream blas_stream(const ExecutionPlan<float>& plan) {
    auto handle = expect_value((*plan.blas)->lock());
    return (*handle)->stream()->raw();
  }
};

// Steps of the product body: step j reads carry j % 2 and index element j and writes the
// other carry; the weights come from a name map, which after the first step may name other
// weights (`decoy`) that no step may read. Records what each step made and what the
// emulated driver counted for it.
struct ProductSteps {
  Buffer weights;
  std::array<Buffer, 2> carries;
  backend::NamedBuffers<float> captures;
  Maps maps;
  std::optional<Buffer> decoy;
  backend::NamedBuffers<float> decoys;
  Maps decoy_maps{&decoys};
  std::vector<std::vector<float>> values;
  std::vector<Counts> counts;

  ProductSteps(EmulatedBinding& binding, Buffer w, Buffer c0, Buffer c1)
      : weights(std::move(w)), carries{std::move(c0), std::move(c1)},
        captures{{"W", &weights}}, maps{&captures}, binding_(binding) {}

  // Later steps are handed a map of other weights.
  void use_decoy(Buffer other) {
    decoy = std::move(other);
    decoys = {{"W", &*decoy}};
  }

  // One step through `run_into`; the error of a failed one.
  Result<void> step(HostRun<float>& run, const LoopIndex<float>& index, std::size_t j) {
    const EmulationCounters before = binding_.counters();
    const Bound bindings[] = {{"c", View::whole(carries[j % 2])}, {"i", index.at(j)}};
    const View out[] = {View::whole(carries[(j + 1) % 2])};
    const Maps& given = decoy && j > 0 ? decoy_maps : maps;
    MORVEX_TRY(run.run_into(0, std::span<const backend::NamedBuffers<float>* const>(given), bindings, out));
    counts.push_back(counted(before, binding_.counters()));
    values.push_back(carries[(j + 1) % 2].read().value());
    return {};
  }

 private:
  EmulatedBinding& binding_;
};

TEST_F(HostRuns, ACapturableRegionRunsDirectlyTwiceIsRecordedOnItsThirdRunAndRelaunchedAfter) {
  const HostLoop<float> recorded = loop({region(product_body())}, {true});
  const HostLoop<float> direct = loop({region(product_body())}, {false});
  const ExecutionPlan<float>& plan = recorded.plans[0];
  ASSERT_TRUE(backend::graph_capturable(plan));
  ASSERT_TRUE(plan.blas.has_value());
  std::string listing;
  for (const TensorNode& node : *plan.plan.nodes) listing += std::string(tensor_op_name(node.op)) + " ";
  ASSERT_TRUE(std::ranges::any_of(*plan.plan.nodes, [](const TensorNode& node) {
    return std::holds_alternative<ops::Reshape>(node.op);
  })) << listing;
  // With `decoy`, steps after the first are handed a map of other weights, which neither a
  // direct run nor a relaunch may read: the first run left the weights in their slot.
  const auto steps_of = [&](const HostLoop<float>& l, bool decoy) {
    ProductSteps steps(*binding_, upload<float>({0.25f, -1, 0.5f, 0.5f}),
                       upload<float>({0.5f, -0.25f, 1, 0.75f}), zeros<float>(4));
    if (decoy) steps.use_decoy(upload<float>({2, 0.5f, -1, 1}));
    HostRun<float> run = start(l);
    const LoopIndex<float> index = expect_value(LoopIndex<float>::create(run, 0, 5));
    for (std::size_t j = 0; j < 5; ++j) {
      const Result<void> ran = steps.step(run, index, j);
      EXPECT_TRUE(ran.has_value()) << "step " << j << ": " << ran.error();
    }
    if (&l == &recorded) {
      // Recorded with a copy per per-iteration input (the weights stay in their slot) and
      // one per output, the cuBLAS handle back on the executing stream.
      const auto* graph = std::get_if<graph_states::Recorded>(&run.regions()[0].graph);
      EXPECT_NE(graph, nullptr);
      if (graph != nullptr) {
        std::vector<std::string> names;
        for (const auto& [name, copy] : graph->input_copies) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"c", "i"}));
        EXPECT_EQ(graph->output_copies.size(), 1u);
      }
      EXPECT_EQ(blas_stream(plan), stream_->raw());
      // A relaunch over the same buffers as the last one changes no copy.
      const EmulationCounters before = binding_->counters();
      const Bound same[] = {{"c", View::whole(steps.carries[0])}, {"i", index.at(4)}, {"W", index.at(0)}};
      const View out[] = {View::whole(steps.carries[1])};
      EXPECT_TRUE(run.run_into(0, std::nullopt, same, out).has_value());
      EXPECT_EQ(counted(before, binding_->counters()), (Counts{0, 0, 1, 1, 0}));
    }
    EXPECT_EQ(run.regions()[0].runs, &l == &recorded ? 6u : 5u);
    return steps;
  };
  const ProductSteps reference = steps_of(direct, false);
  EXPECT_EQ(reference.counts, std::vector<Counts>(5, Counts{0, 0, 0, 1, 0}));
  EXPECT_EQ(steps_of(direct, true).values, reference.values);
  const std::size_t outside_gate = binding_->counters().graph_calls_outside_recording_gate;
  const ProductSteps steps = steps_of(recorded, true);
  // Direct, direct, recorded and launched, relaunched twice: each relaunch points the
  // carry's and the index's copies and the output's copy at the step's buffers.
  EXPECT_EQ(steps.counts, (std::vector<Counts>{{0, 0, 0, 1, 0},
                                               {0, 0, 0, 1, 0},
                                               {1, 1, 1, 1, 0},
                                               {0, 0, 1, 1, 3},
                                               {0, 0, 1, 1, 3}}));
  EXPECT_EQ(steps.values, reference.values);
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.capture_modes, std::vector<driver::CaptureMode>{driver::CaptureMode::ThreadLocal});
  EXPECT_EQ(counters.instantiations, std::vector<driver::InstantiateFlags>{driver::InstantiateFlags::AutoFreeOnLaunch});
  // The gate was held for reading from the capture's start until the graph was instantiated.
  EXPECT_EQ(counters.graph_calls_outside_recording_gate, outside_gate);
  // The run's graphs went with it; the next execution of the loop records again.
  EXPECT_EQ(binding_->live_objects().graphs, 0u);
  EXPECT_EQ(binding_->live_objects().executable_graphs, 0u);
  const ProductSteps again = steps_of(recorded, false);
  EXPECT_EQ(again.counts[2], (Counts{1, 1, 1, 1, 0}));
  EXPECT_EQ(again.values, reference.values);
}

TEST_F(HostRuns, AFailedRecordingRunsTheStepDirectlyAndEveryLaterOneToo) {
  const HostLoop<float> recorded = loop({region(product_body())}, {true});
  const HostLoop<float> direct = loop({region(product_body())}, {false});
  const ExecutionPlan<float>& plan = recorded.plans[0];
  struct Case {
    const char* name;
    EmulationFaults faults;
    bool starve_pool = false;  // the capture needs buffers its pool does not hold
  };
  const Case cases[] = {
      {"the cuBLAS handle's switch to the capture stream refused", {.blas_stream_at = 1}},
      {"the cuBLAS handle's move back to the executing stream refused", {.blas_stream_at = 2}},
      {"capture refused", {.begin_capture_at = 1}},
      {"a binding's copy refused inside the capture", {.device_copy_at = 1}},
      {"a kernel launch refused inside the capture", {.launch_at = 1}},
      {"instantiation refused", {.instantiate_at = 1}},
      {"pool refusal", {}, true},
  };
  ProductSteps reference(*binding_, upload<float>({0.25f, -1, 0.5f, 0.5f}),
                         upload<float>({0.5f, -0.25f, 1, 0.75f}), zeros<float>(4));
  {
    HostRun<float> run = start(direct);
    const LoopIndex<float> index = expect_value(LoopIndex<float>::create(run, 0, 5));
    for (std::size_t j = 0; j < 5; ++j) ASSERT_TRUE(reference.step(run, index, j).has_value());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductSteps steps(*binding_, upload<float>({0.25f, -1, 0.5f, 0.5f}),
                       upload<float>({0.5f, -0.25f, 1, 0.75f}), zeros<float>(4));
    HostRun<float> run = start(recorded);
    const LoopIndex<float> index = expect_value(LoopIndex<float>::create(run, 0, 5));
    for (std::size_t j = 0; j < 5; ++j) {
      if (j == 2) {
        binding_->set_faults(c.faults);
        if (c.starve_pool) starve(plan);
      }
      const Result<void> ran = steps.step(run, index, j);
      ASSERT_TRUE(ran.has_value()) << "step " << j << ": " << ran.error();
      binding_->set_faults({});
    }
    EXPECT_EQ(steps.values, reference.values);
    EXPECT_TRUE(std::holds_alternative<graph_states::Disabled>(run.regions()[0].graph));
    for (const Counts& counts : steps.counts) EXPECT_EQ(counts.graph_launches, 0u);
    EXPECT_EQ(steps.counts[3], (Counts{0, 0, 0, 1, 0}));
    // Nothing of the recording is left: no graph, no gate held, the handle back.
    EXPECT_EQ(binding_->live_objects().graphs, 0u);
    EXPECT_EQ(binding_->live_objects().executable_graphs, 0u);
    EXPECT_EQ(driver::recording_guards_held_by_this_thread(), 0u);
    EXPECT_EQ(blas_stream(plan), stream_->raw());
    EXPECT_FALSE(expect_value(plan.state->lock())->pool.recording);
    // The products of the failed step's direct run and of the two steps after it were
    // queued on the executing stream, ordered with the region's kernels.
    const std::vector<std::pair<std::string, driver::RawStream>> streams =
        binding_->counters().library_streams;
    ASSERT_GE(streams.size(), 3u);
    for (std::size_t k = streams.size() - 3; k < streams.size(); ++k) {
      EXPECT_EQ(streams[k], (std::pair<std::string, driver::RawStream>("cublasSgemm", stream_->raw()))) << k;
    }
  }
}

TEST_F(HostRuns, ARegionNotRecordableOrWithoutACaptureStreamOrRunOnlyTwiceIsNeverRecorded) {
  struct Case {
    const char* name;
    HostLoop<float> loop;
    int steps;
    bool pending;  // the region's state after its steps
  };
  Case cases[] = {
      {"not recordable", loop({region(two_output_body())}, {false}), 4, false},
      {"no capture stream", loop({region(two_output_body())}, {true}, false), 4, false},
      {"two steps", loop({region(two_output_body())}, {true}), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun<float> run = start(c.loop);
    const Buffer carry = upload<float>({1, 2, 3, 4});
    binding_->reset_counters();
    for (int step = 0; step < c.steps; ++step) {
      const Bound bindings[] = {{"c", View::whole(carry)}};
      EXPECT_EQ(read(expect_value(run.run_one(0, {}, bindings))), (std::vector<float>{2, 3, 4, 5}));
    }
    EXPECT_EQ(std::holds_alternative<graph_states::Pending>(run.regions()[0].graph), c.pending);
    EXPECT_EQ(std::holds_alternative<graph_states::Disabled>(run.regions()[0].graph), !c.pending);
    EXPECT_TRUE(binding_->counters().capture_modes.empty());
    EXPECT_EQ(binding_->counters().graph_launches, 0u);
  }
}

TEST_F(HostRuns, ARelaunchReportsWhatDoesNotFitTheRecordingAndStaysRecorded) {
  const HostLoop<float> recorded = loop({region(product_body())}, {true});
  ProductSteps steps(*binding_, upload<float>({0.25f, -1, 0.5f, 0.5f}),
                     upload<float>({0.5f, -0.25f, 1, 0.75f}), zeros<float>(4));
  HostRun<float> run = start(recorded);
  const LoopIndex<float> index = expect_value(LoopIndex<float>::create(run, 0, 5));
  for (std::size_t j = 0; j < 3; ++j) ASSERT_TRUE(steps.step(run, index, j).has_value());
  const Buffer other = zeros<float>(4);
  const View carry = View::whole(steps.carries[1]);
  const View out[] = {View::whole(steps.carries[0])};
  const View two_outputs[] = {View::whole(steps.carries[0]), View::whole(other)};
  const View short_out[] = {View::part(other, 0, 3)};
  struct Case {
    std::vector<Bound> bindings;
    std::span<const View> outputs;
    std::string message;
    std::size_t updates;  // copies retargeted before the failure
  };
  const Case cases[] = {
      {{{"c", View::part(steps.carries[1], 0, 3)}, {"i", index.at(3)}},
       out,
       "CUDA loop region input \"c\" has 3 elements, expected 4",
       0},
      {{{"c", carry}}, out, "CUDA loop region input \"i\" is not bound", 1},
      {{{"c", carry}, {"i", index.at(3)}}, two_outputs, "CUDA loop region graph output count changed", 1},
      {{{"c", carry}, {"i", index.at(4)}}, short_out, "CUDA loop region output has 3 elements, expected 4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const EmulationCounters before = binding_->counters();
    const Result<void> ran = run.run_into(0, std::nullopt, c.bindings, c.outputs);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.message);
    EXPECT_EQ(counted(before, binding_->counters()), (Counts{0, 0, 0, 0, c.updates}));
    EXPECT_TRUE(std::holds_alternative<graph_states::Recorded>(run.regions()[0].graph));
  }
  // Still relaunched, bindings of other names ignored.
  const Bound bindings[] = {{"c", carry}, {"W", carry}, {"z", carry}, {"i", index.at(3)}};
  const EmulationCounters before = binding_->counters();
  ASSERT_TRUE(run.run_into(0, std::nullopt, bindings, out).has_value());
  EXPECT_EQ(counted(before, binding_->counters()).graph_launches, 1u);
}

TEST_F(HostRuns, TheLoopsOwnBuffers) {
  const HostLoop<float> l = loop({region(two_output_body())}, {false});
  HostRun<float> run = start(l);
  const Buffer carry = upload<float>({1, 2, 3, 4});
  const Bound bindings[] = {{"c", View::whole(carry)}};

  // The last output returned, the first pooled.
  Buffer plus_one = expect_value(run.run_one(0, {}, bindings));
  EXPECT_EQ(read(plus_one), (std::vector<float>{2, 3, 4, 5}));
  ASSERT_EQ(run.pool().free.size(), 1u);
  EXPECT_EQ(read(run.pool().free.at(4).back()), (std::vector<float>{2, 4, 6, 8}));

  // A pooled buffer handed back for zeros is cleared; a copy is a pooled buffer too.
  const driver::DevicePtr pooled = run.pool().free.at(4).back().address();
  const Buffer cleared = expect_value(run.zeros(4));
  EXPECT_EQ(cleared.address(), pooled);
  EXPECT_EQ(read(cleared), std::vector<float>(4, 0.0f));
  run.recycle_all({});
  LoopState<float> back;
  back.push_back(std::move(plus_one));
  run.recycle_all(std::move(back));
  const Buffer copied = expect_value(run.copy(carry));
  EXPECT_EQ(read(copied), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(run.pool().free.empty());

  // Zero sums per accumulator; a bad shape stops at once.
  const Accumulator sums[] = {{"W", "acc_0", {2, 2}}, {"b", "acc_1", {}}};
  const LoopState<float> zero_sums = expect_value(run.zero_accumulators(sums));
  ASSERT_EQ(zero_sums.size(), 2u);
  EXPECT_EQ(read(zero_sums[0]), std::vector<float>(4, 0.0f));
  EXPECT_EQ(read(zero_sums[1]), std::vector<float>(1, 0.0f));
  const Accumulator bad[] = {{"W", "acc_0", {2}}, {"b", "acc_1", {0}}};
  EXPECT_EQ(run.zero_accumulators(bad).error(), "tensor extents must be greater than zero");

  // The run's failures: requests for no node name the largest node id.
  const std::string injected = "CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)";
  binding_->set_faults({.device_copy_at = 1});
  EXPECT_EQ(run.copy(carry).error(), "failed to copy a CUDA loop buffer: " + injected);
  LoopState<float> spare;
  spare.push_back(upload<float>({1, 2, 3, 4}));
  run.recycle_all(std::move(spare));
  binding_->set_faults({.memset_at = 1});
  EXPECT_EQ(run.zeros(4).error(), "failed to clear a CUDA loop buffer: " + injected);
  binding_->set_faults({.memset_at = 1});
  EXPECT_EQ(run.zeros(3).error(), "failed to allocate CUDA node 18446744073709551615: " + injected);
  binding_->set_faults({});
  // Neither failed call kept its buffer; the cleared one had come from the pool.
  EXPECT_TRUE(run.pool().free.empty());
}

TEST_F(HostRuns, DirectRunsReuseTheirBuffersAndAFailedRunFreesItsOutputs) {
  const HostLoop<float> l = loop({region(two_output_body())}, {false});
  const ExecutionPlan<float>& plan = l.plans[0];
  // A slot list of another length is replaced before the first run.
  {
    auto state = expect_value(plan.state->lock());
    state->slots = backend::Slots<float>(1);
    state->slots[0] = upload<float>({9});
  }
  HostRun<float> run = start(l);
  std::vector<std::size_t> allocations;
  Buffer carry = upload<float>({1, 2, 3, 4});
  for (int step = 0; step < 5; ++step) {
    const std::size_t before = binding_->counters().allocations;
    const Bound bindings[] = {{"c", View::whole(carry)}};
    Buffer next = expect_value(run.run_one(0, {}, bindings));
    LoopState<float> old;
    old.push_back(std::move(carry));
    run.recycle_all(std::move(old));
    carry = std::move(next);
    allocations.push_back(binding_->counters().allocations - before);
  }
  EXPECT_EQ(read(carry), (std::vector<float>{6, 7, 8, 9}));
  EXPECT_EQ(expect_value(plan.state->lock())->slots.size(), plan.plan.nodes->size());
  // From the third step on, every buffer comes from a pool.
  EXPECT_EQ(allocations[2] + allocations[3] + allocations[4], 0u);
  EXPECT_GT(allocations[0], 0u);

  // A failing binder: the output buffer the run took from the pool is freed, not pooled;
  // the call still counts.
  ASSERT_EQ(run.pool().free.at(4).size(), 2u);
  const Buffer short_carry = upload<float>({1, 2, 3});
  const std::size_t live = binding_->live_allocations();
  const Bound bad[] = {{"c", View::whole(short_carry)}};
  EXPECT_EQ(run.run(0, {}, bad).error(), "CUDA loop region input \"c\" has 3 elements, expected 4");
  EXPECT_EQ(run.pool().free.count(4), 0u);
  EXPECT_EQ(binding_->live_allocations(), live - 2);
  EXPECT_EQ(run.regions()[0].runs, 6u);
}

TEST_F(HostRuns, ReverseStepsBindTheSumsAndSplitTheOutputs) {
  const HostLoop<float> l = loop({region(two_output_body()), region(reverse_body())}, {false, false});
  HostRun<float> run = start(l);
  const Buffer gradient = upload<float>({1, 2});
  const Accumulator accumulators[] = {{"W", "acc", {2}}};
  LoopState<float> sums;
  sums.push_back(upload<float>({10, 20}));
  const Maps none;
  LoopState<float> outputs = expect_value(run.reverse_step(std::span<const backend::NamedBuffers<float>* const>(none),
                                                           {{"g", View::whole(gradient)}}, accumulators, sums));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(read(outputs[0]), (std::vector<float>{3, 6}));
  EXPECT_EQ(read(outputs[1]), (std::vector<float>{11, 22}));

  // With the carry's gradient: it becomes the cotangent, the rest the sums; the old ones
  // go back to the pool.
  const driver::DevicePtr old_sum = sums[0].address();
  LoopState<float> cotangent;
  cotangent.push_back(upload<float>({5, 5}));
  auto [next_cotangent, next_sums] =
      expect_value(run.advance_reverse(std::move(outputs), true, 1, std::move(cotangent), std::move(sums)));
  ASSERT_EQ(next_cotangent.size(), 1u);
  ASSERT_EQ(next_sums.size(), 1u);
  EXPECT_EQ(read(next_cotangent[0]), (std::vector<float>{3, 6}));
  EXPECT_EQ(read(next_sums[0]), (std::vector<float>{11, 22}));
  ASSERT_EQ(run.pool().free.at(2).size(), 2u);
  EXPECT_EQ(run.pool().free.at(2).front().address(), old_sum);

  // Without it: zeros of the old cotangents' lengths, reusing their buffers, and every
  // output a sum.
  LoopState<float> cotangents;
  cotangents.push_back(upload<float>({1, 2, 3, 4}));
  cotangents.push_back(upload<float>({7}));
  const driver::DevicePtr four = cotangents[0].address(), one = cotangents[1].address();
  LoopState<float> three_outputs;
  for (float v : {1.0f, 2.0f, 3.0f}) three_outputs.push_back(upload<float>({v}));
  auto [zeros, all_sums] = expect_value(
      run.advance_reverse(std::move(three_outputs), false, 2, std::move(cotangents), std::move(next_sums)));
  ASSERT_EQ(zeros.size(), 2u);
  EXPECT_EQ(zeros[0].address(), four);
  EXPECT_EQ(zeros[1].address(), one);
  EXPECT_EQ(read(zeros[0]), std::vector<float>(4, 0.0f));
  EXPECT_EQ(read(zeros[1]), std::vector<float>(1, 0.0f));
  EXPECT_EQ(all_sums.size(), 3u);

  // Final sums by capture name: up to the shorter list, a later name replacing an earlier.
  const Accumulator three[] = {{"W", "a0", {1}}, {"b", "a1", {1}}, {"c", "a2", {1}}};
  const driver::DevicePtr first = all_sums[0].address();
  auto gradients = run.gradient_results(std::span(three, 3), LoopState<float>(std::move(all_sums)));
  EXPECT_EQ(gradients.size(), 3u);
  LoopState<float> two;
  two.push_back(upload<float>({1}));
  two.push_back(upload<float>({2}));
  EXPECT_EQ(run.gradient_results(three, std::move(two)).size(), 2u);
  const Accumulator twice[] = {{"W", "a0", {1}}, {"W", "a1", {1}}};
  LoopState<float> pair;
  pair.push_back(upload<float>({1}));
  pair.push_back(upload<float>({2}));
  const auto kept = run.gradient_results(twice, std::move(pair));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept.at("W")), std::vector<float>{2});
  EXPECT_EQ(gradients.at("W").address(), first);
}

// A tape of ten loop states over region runs (the step c + 1 of a recordable region, so
// later steps are relaunched graphs): every state entering step j is x0 + j, blocks come
// back from the last, and recording and recomputing cost 16 region runs.
TEST_F(HostRuns, ATapeOverRegionRunsGivesBackEveryStateFromTheLast) {
  const HostLoop<float> l = loop({region(two_output_body())}, {true});
  HostRun<float> run = start(l);
  const auto step = [](int&, HostRun<float>& r, std::size_t, const LoopState<float>& state) -> Result<LoopState<float>> {
    const Bound bindings[] = {{"c", View::whole(state[0])}};
    LoopState<float> next;
    next.push_back(MORVEX_TRY(r.run_one(0, {}, bindings)));
    return next;
  };
  int environment = 0;
  LoopState<float> initial;
  initial.push_back(expect_value(run.copy(upload<float>({0, 10, 20, 30}))));
  DeviceTape<LoopState<float>> tape =
      expect_value(DeviceTape<LoopState<float>>::record(run, 10, std::move(initial), environment, step));
  EXPECT_EQ(tape.entries.size(), 3u);
  std::vector<std::size_t> visited;
  while (true) {
    std::optional<TapeBlock<LoopState<float>>> block = expect_value(tape.pop_block(run, environment, step));
    if (!block) break;
    for (std::size_t i = block->states.size(); i-- > 0;) {
      const float j = static_cast<float>(block->first + i);
      EXPECT_EQ(read(block->states[i][0]), (std::vector<float>{j, 10 + j, 20 + j, 30 + j}));
      visited.push_back(block->first + i);
      run.recycle_all(std::move(block->states[i]));
    }
  }
  EXPECT_EQ(visited, (std::vector<std::size_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(run.regions()[0].runs, 16u);
  EXPECT_TRUE(std::holds_alternative<graph_states::Recorded>(run.regions()[0].graph));
}

TEST_F(HostRuns, LoopIndicesGoUpThroughFloat64) {
  const HostLoop<float> l = loop({}, {}, false);
  HostRun<float> run = start(l);
  EXPECT_EQ(read(expect_value(LoopIndex<float>::create(run, 3, 7)).values), (std::vector<float>{3, 4, 5, 6}));
  for (const auto& [lower, upper] : {std::pair<std::uint64_t, std::uint64_t>{5, 5}, {7, 3}}) {
    EXPECT_EQ(read(expect_value(LoopIndex<float>::create(run, lower, upper)).values), std::vector<float>{0});
  }
  // An index is freed when dropped, not handed to the run's pool: also the single zero an
  // empty range takes from that pool.
  {
    const std::size_t live = binding_->live_allocations();
    for (const std::uint64_t upper : {3u, 0u}) {
      const LoopIndex<float> dropped = expect_value(LoopIndex<float>::create(run, 0, upper));
      EXPECT_EQ(binding_->live_allocations(), live + 1);
    }
    EXPECT_EQ(binding_->live_allocations(), live);
    EXPECT_TRUE(run.pool().free.empty());
  }
  // In float32 the indices past 2^24 round to the nearest value, ties to even.
  const std::uint64_t big = std::uint64_t{1} << 24;
  EXPECT_EQ(read(expect_value(LoopIndex<float>::create(run, big, big + 4)).values),
            (std::vector<float>{16777216.0f, 16777216.0f, 16777218.0f, 16777220.0f}));
  // A long range goes up in several pieces, each index exact in float64.
  const HostLoop<double> none{{}, {}, {}, nullptr};
  HostRun<double> wide = expect_value(HostRun<double>::create(none, stream_));
  binding_->reset_counters();
  const LoopIndex<double> index = expect_value(LoopIndex<double>::create(wide, 100, 70100));
  EXPECT_EQ(binding_->counters().uploads, 2u);
  const std::vector<double> values = index.values.read().value();
  ASSERT_EQ(values.size(), 70000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{69999}})
    EXPECT_EQ(values[i], static_cast<double>(100 + i));
  EXPECT_EQ(index.at(3).address, index.values.address() + 3 * sizeof(double));
  EXPECT_EQ(index.at(3).len, 1u);

  binding_->set_faults({.upload_at = 1});
  EXPECT_EQ(LoopIndex<float>::create(run, 0, 3).error(),
            "failed to upload CUDA loop indices: CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)");
  binding_->set_faults({});
}

}  // namespace host_run_test_local
}  // namespace morvex::cuda::emulation
