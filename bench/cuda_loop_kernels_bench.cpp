// Generation and NVRTC compile time of the fused counted-loop kernels, for loop bodies of
// about 10 and 100 nodes.
//
// For each body size: the forward kernel of the loop (the reference: what one loop costs
// to compile), the kernel of the reverse-mode group of the carry and three captures (one
// forward pass, one tape, one sweep for the four results), and the same four results as
// four one-target kernels, each its own group. Printed per case: the text generation time
// and the NVRTC compile time (through the process's binding, minimum and median of five
// runs after a warm-up, in ms), and the ratios group / forward and group / four single
// kernels. Every text is compiled once (the warm-up) before anything is timed; the kernels'
// results are the emulated suites' business (cuda_emulation/fori_loops_test.cpp).
//
// Needs the CUDA toolkit's NVRTC (skipped with a message where it cannot be opened). The
// process pins itself to one core. Run from the repository root:
//   cmake --build build/release --target cuda_loop_kernels_bench && ./build/release/bench/cuda_loop_kernels_bench
#include <cstdio>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/fori_vjp.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace {

using namespace morvex;

constexpr int kRuns = 5;

// A body of about `nodes` nodes over the carry c [4, 256] and the captures a [4, 256], b
// [1, 256] and s []: c * b * s, then products with a, sums and tanh in turn. A capture
// broadcast into the carry is read once: the gradient of one read more than once is a sum
// of reductions, which the device loop does not lower.
TensorForiExecutionPlan loop_of(std::size_t nodes) {
  TensorIr g;
  const NodeId c = g.input_typed("c", {4, 256}, TensorDType::F32).value();
  const NodeId a = g.input_typed("a", {4, 256}, TensorDType::F32).value();
  const NodeId b = g.input_typed("b", {1, 256}, TensorDType::F32).value();
  const NodeId s = g.input_typed("s", {}, TensorDType::F32).value();
  NodeId x = g.mul(g.mul(c, b).value(), s).value();
  for (std::size_t step = 0;; ++step) {
    switch (step % 3) {
      case 0: x = g.mul(x, a).value(); break;
      case 1: x = g.add(x, g.scalar_constant(0.125 + 1e-3 * static_cast<double>(step))).value(); break;
      default: x = g.tanh(x).value(); break;
    }
    if (g.node_count() < nodes) continue;
    TensorExecutionPlan body = compile_region(g, x).value();
    if (body.nodes->size() < nodes) continue;
    return TensorForiExecutionPlan::make(0, 100, std::move(body), "c", "i").value();
  }
}

const std::vector<CaptureBinding> kCaptures{{"a", 1}, {"b", 2}, {"s", 3}};
const std::vector<TensorForiVjpTarget> kTargets{TensorForiVjpTarget::carry(), TensorForiVjpTarget::capture("a"),
                                                TensorForiVjpTarget::capture("b"), TensorForiVjpTarget::capture("s")};

struct Figures {
  protocol::Timing text;
  protocol::Timing compile;
};

template <class Generate>
Figures measure(cuda::driver::Binding& binding, Generate&& generate) {
  std::vector<std::string> program = generate();
  for (const std::string& text : program) {
    if (!binding.compile_program(text)) {
      std::fprintf(stderr, "a loop kernel did not compile\n");
      std::exit(1);
    }
  }
  std::vector<double> text_times, compile_times;
  for (int run = 0; run < kRuns; ++run) {
    text_times.push_back(protocol::seconds([&] { program = generate(); }) * 1e3);
    compile_times.push_back(protocol::seconds([&] {
                              for (const std::string& text : program) (void)binding.compile_program(text);
                            }) *
                            1e3);
  }
  return {protocol::timing(text_times), protocol::timing(compile_times)};
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  if (Result<void> nvrtc = binding->ensure_nvrtc_available(); !nvrtc) {
    std::printf("skipped: NVRTC is not available here: %s\n", nvrtc.error().c_str());
    return 0;
  }
  std::printf("fused counted-loop kernels: generation and NVRTC compile, ms (min / median of %d), core %d\n", kRuns,
              core);
  protocol::print_load();
  for (const std::size_t nodes : {10, 100}) {
    const TensorForiExecutionPlan plan = loop_of(nodes);
    const Figures forward = measure(*binding, [&] {
      return std::vector<std::string>{cuda::text::fori_node_kernel_source(10, plan, kCaptures).value()};
    });
    const Figures group = measure(*binding, [&] {
      return std::vector<std::string>{cuda::text::fori_vjp_group_kernel_source(10, plan, kCaptures, kTargets).value()};
    });
    const Figures singles = measure(*binding, [&] {
      std::vector<std::string> texts;
      NodeId id = 10;
      for (const TensorForiVjpTarget& target : kTargets) {
        texts.push_back(cuda::text::fori_vjp_node_kernel_source(id++, plan, kCaptures, target).value());
      }
      return texts;
    });
    std::printf("body of %zu nodes:\n", plan.body.plan.nodes->size());
    for (const auto& [name, f] : {std::pair{"forward kernel", forward}, std::pair{"reverse group, 4 results", group},
                                  std::pair{"4 one-target kernels", singles}}) {
      std::printf("  %-26s text %8.3f / %8.3f   NVRTC %8.2f / %8.2f\n", name, f.text.min, f.text.median,
                  f.compile.min, f.compile.median);
    }
    std::printf("  NVRTC ratios (medians): group / forward %.2f, group / four one-target kernels %.2f\n",
                group.compile.median / forward.compile.median, group.compile.median / singles.compile.median);
  }
  return 0;
}
