// The host side of relaunching a loop region recorded as a CUDA graph: one `run_into` of
// a recorded region (retarget the changed copies, bind the context, launch the graph),
// over the emulated device with its programs stubbed, so only the host's work and the
// emulated driver's calls are timed. Goal: under 5 microseconds plus 0.2 per retargeted
// copy.
//
// The region sums k per-iteration inputs of 16 float32 elements (k = 1, 4, 16). Each
// relaunch either reads and writes other buffers than the one before (every input copy
// and the output copy retargeted: k + 1 copies) or the same ones (no copy retargeted).
// The direct run of the same region (bind, interpret, copy out) is timed beside it. Before
// anything is timed, each region runs on the full emulation: five steps recorded on the
// third and relaunched after give the values of five direct runs.
//
// The process pins itself to one core; figures are per relaunch in microseconds, the
// minimum and median of nine runs of 2,000 relaunches after a warm-up run. Run from the
// repository root:
//   cmake --build build/release --target host_run_bench && ./build/release/bench/host_run_bench
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/host_run.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace {

using namespace morvex;
using namespace morvex::cuda::backend::host_loops;
using cuda::backend::ExecutionPlan;
using cuda::backend::HostLoop;
using cuda::emulation::EmulatedBinding;
using cuda::emulation::EmulationOptions;
using Buffer = cuda::driver::DeviceBuffer<float>;
using View = DeviceView<float>;

constexpr int kRuns = 9;
constexpr int kRelaunches = 2000;
constexpr std::size_t kLength = 16;

// x0 + x1 + ... + x(k-1), or x0 * 2 for one input, over [16].
TensorExecutionPlan sum_region(std::size_t k) {
  TensorIr g;
  std::vector<NodeId> inputs;
  for (std::size_t i = 0; i < k; ++i)
    inputs.push_back(g.input_typed("x" + std::to_string(i), {kLength}, TensorDType::F32).value());
  NodeId out = k == 1 ? g.mul(inputs[0], g.scalar_constant(2.0)).value() : inputs[0];
  for (std::size_t i = 1; i < k; ++i) out = g.add(out, inputs[i]).value();
  return compile_region(g, out).value();
}

// Two sets of k inputs and two outputs, so consecutive steps can use other buffers.
struct Buffers {
  std::vector<Buffer> inputs[2];
  Buffer outputs[2];
  std::vector<std::string> names;

  Buffers(const std::shared_ptr<const cuda::driver::Stream>& stream, std::size_t k)
      : outputs{Buffer::zeroed(stream, kLength).value(), Buffer::zeroed(stream, kLength).value()} {
    for (std::size_t i = 0; i < k; ++i) {
      names.push_back("x" + std::to_string(i));
      for (int set = 0; set < 2; ++set) {
        std::vector<float> values(kLength);
        for (std::size_t e = 0; e < kLength; ++e) values[e] = static_cast<float>(set + i + e) * 0.5f;
        inputs[set].push_back(Buffer::allocate(stream, kLength).value());
        (void)inputs[set].back().upload(values);
      }
    }
  }
  // Step `set`'s bindings and output.
  std::vector<RegionBinding<float>> bindings(int set) const {
    std::vector<RegionBinding<float>> out;
    for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], View::whole(inputs[set][i])});
    return out;
  }
};

struct Setup {
  std::shared_ptr<EmulatedBinding> binding;
  std::shared_ptr<const cuda::driver::Context> context;
  HostLoop<float> loop;
};

Setup setup(EmulationOptions options, std::size_t k, bool capturable) {
  Setup s{std::make_shared<EmulatedBinding>(options), nullptr, {}};
  s.context = cuda::driver::Context::create(s.binding, 0).value();
  s.loop.plans.push_back(
      cuda::backend::compile_in_context<float>(cuda::backend::Backend{0, s.binding}, sum_region(k), s.context)
          .value());
  s.loop.capturable = {capturable};
  s.loop.capture_stream = cuda::driver::Stream::create(s.context).value();
  return s;
}

Result<void> step(HostRun<float>& run, const Buffers& buffers, int set) {
  const std::vector<RegionBinding<float>> bindings = buffers.bindings(set);
  const View out[] = {View::whole(buffers.outputs[set])};
  return run.run_into(0, std::nullopt, bindings, out);
}

// Five steps on the full emulation, recorded and not: the same values.
bool relaunches_agree(std::size_t k) {
  std::vector<std::vector<float>> values[2];
  for (const bool capturable : {true, false}) {
    Setup s = setup({}, k, capturable);
    const Buffers buffers(s.context->default_stream(), k);
    HostRun<float> run = HostRun<float>::create(s.loop, s.context->default_stream()).value();
    for (int j = 0; j < 5; ++j) {
      if (!step(run, buffers, j % 2)) return false;
      values[capturable].push_back(buffers.outputs[j % 2].read().value());
    }
    if (std::holds_alternative<graph_states::Recorded>(run.regions()[0].graph) != capturable) return false;
  }
  return values[0] == values[1];
}

// Microseconds per call of `kRelaunches` steps, min and median of the runs.
protocol::Timing per_step(HostRun<float>& run, const Buffers& buffers, bool alternate) {
  std::vector<double> samples;
  for (int r = 0; r <= kRuns; ++r) {
    const double seconds = protocol::seconds([&] {
      for (int i = 0; i < kRelaunches; ++i) (void)step(run, buffers, alternate ? (i + 1) % 2 : 0);
    });
    if (r > 0) samples.push_back(seconds * 1e6 / kRelaunches);  // the first run warms up
  }
  return protocol::timing(samples);
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  if (Result<void> nvrtc = EmulatedBinding().ensure_nvrtc_available(); !nvrtc) {
    std::printf("NVRTC is not available here: %s\n", nvrtc.error().c_str());
    return 0;
  }
  std::printf("relaunches of a recorded loop region over the emulated device with stubbed kernels, float32, "
              "pinned to core %d\n",
              core);
  protocol::print_load();
  std::printf("%6s %9s | %-21s | %9s %9s | %-21s\n", "inputs", "retargets", "us per relaunch min/med", "goal us",
              "med/goal", "us per direct run min/med");
  for (const std::size_t k : {1u, 4u, 16u}) {
    if (!relaunches_agree(k)) {
      std::printf("%zu inputs: relaunches do not give the direct runs' values on the full emulation\n", k);
      return 1;
    }
    Setup recorded = setup({.stub_programs = true}, k, true);
    Setup direct = setup({.stub_programs = true}, k, false);
    const Buffers recorded_buffers(recorded.context->default_stream(), k);
    const Buffers direct_buffers(direct.context->default_stream(), k);
    HostRun<float> relaunched = HostRun<float>::create(recorded.loop, recorded.context->default_stream()).value();
    HostRun<float> run_directly = HostRun<float>::create(direct.loop, direct.context->default_stream()).value();
    for (int j = 0; j < 3; ++j) (void)step(relaunched, recorded_buffers, j % 2);
    if (!std::holds_alternative<graph_states::Recorded>(relaunched.regions()[0].graph)) {
      std::printf("%zu inputs: the stubbed region was not recorded\n", k);
      return 1;
    }
    const protocol::Timing direct_time = per_step(run_directly, direct_buffers, true);
    for (const bool alternate : {false, true}) {
      const std::size_t retargets = alternate ? k + 1 : 0;
      recorded.binding->reset_counters();
      const protocol::Timing time = per_step(relaunched, recorded_buffers, alternate);
      const std::size_t updates = recorded.binding->counters().memcpy_node_updates;
      const std::size_t expected = alternate ? retargets * kRelaunches * (kRuns + 1) : 0;
      if (updates != expected) {
        std::printf("%zu inputs: %zu copy updates, expected %zu\n", k, updates, expected);
        return 1;
      }
      const double goal = 5.0 + 0.2 * static_cast<double>(retargets);
      std::printf("%6zu %9zu | %9.3f / %9.3f | %9.2f %8.2fx | %9.3f / %9.3f\n", k, retargets, time.min, time.median,
                  goal, time.median / goal, direct_time.min, direct_time.median);
    }
  }
  return 0;
}
