// The CUDA program of a plan: text generation against NVRTC compiling the same text, for
// per-node programs of 10, 100 and 1,000 nodes in float32 and after the float64 rewrite,
// for a gather whose 10^5 indices are baked into the text, and the float64 rewrite alone
// over a 10 MB text.
//
// Ours: `cuda::text::program_source` (and `cuda::backend::float64_source` for float64). Peer: NVRTC through
// the GPU binding layer compiling exactly that text. The ratio printed is generation time
// over NVRTC time. The plans cycle through element-wise nodes with broadcasting, full and
// axis reductions, products, transposes, cumulative sums, slices and gathers. The rewrite
// row prints its throughput in MB/s: it is one linear pass after three whole-text
// replacements.
//
// The process pins itself to one core; figures are the minimum and median of the runs
// after a warm-up (NVRTC gets fewer runs on the larger texts, their number in
// parentheses). Without NVRTC only the generation figures are printed. Run from the
// repository root:
//   cmake --build build/release --target cuda_program_bench && ./build/release/bench/cuda_program_bench
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_text_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace {

using namespace morvex;

// About `count` nodes, each with a kernel of its own but the inputs.
TensorExecutionPlan mixed_plan(std::size_t count) {
  TensorIr g;
  const NodeId a = g.input_typed("a", {64, 300}, TensorDType::F32).value();
  const NodeId b = g.input_typed("b", {300}, TensorDType::F32).value();
  const NodeId m = g.input_typed("m", {64, 64}, TensorDType::F32).value();
  const auto indices = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{3, 1, 4, 1, 5});
  NodeId last = a;
  for (std::size_t step = 0; g.node_count() < count; ++step) {
    switch (step % 10) {
      case 0: last = g.add(last, b).value(); break;
      case 1: last = g.mul(last, g.scalar_constant(0.5)).value(); break;
      case 2: last = g.unary_math(last, UnaryMathKind::Tanh).value(); break;
      case 3: g.sum(last).value(); break;
      case 4: g.sum_axis(last, 0).value(); break;
      case 5: g.extremum_axis(last, 1, TensorExtremum::Max).value(); break;
      case 6: g.matmul(m, m).value(); break;
      case 7: g.cumsum(last, 1, false).value(); break;
      case 8: g.gather(last, indices, 0).value(); break;
      default: g.transpose(last, std::nullopt).value(); break;
    }
  }
  return cuda_text_test::plan_of_graph(g);
}

TensorExecutionPlan gather_plan(std::size_t indices) {
  TensorIr g;
  const NodeId a = g.input_typed("a", {1000, 4}, TensorDType::F32).value();
  std::vector<std::size_t> list(indices);
  std::mt19937_64 rng(5);
  for (std::size_t& i : list) i = rng() % 1000;
  g.gather(a, std::make_shared<const std::vector<std::size_t>>(std::move(list)), 0).value();
  return cuda_text_test::plan_of_graph(g);
}

template <class Fn>
protocol::Timing measure(int runs, Fn&& fn) {
  fn();
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) samples.push_back(protocol::seconds(fn));
  return protocol::timing(std::move(samples));
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  std::printf("cuda_program_bench: pinned to core %d\n", core);
  protocol::print_load();
  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  const Result<void> nvrtc = binding->ensure_nvrtc_available();
  if (!nvrtc) std::printf("NVRTC is not available here (%s): NVRTC figures skipped\n", nvrtc.error().c_str());
  if (nvrtc) (void)binding->compile_program(cuda::text::program_source(mixed_plan(10), {}).value());

  std::printf("%-14s %-8s %11s %11s %10s %14s %10s\n", "plan", "type", "gen min ms", "gen med ms", "KiB",
              "nvrtc med ms", "gen/nvrtc");
  struct Case {
    std::string name;
    TensorExecutionPlan plan;
  };
  std::vector<Case> cases;
  for (const std::size_t n : {10, 100, 1000}) cases.push_back({format("{} nodes", n), mixed_plan(n)});
  cases.push_back({"gather 1e5", gather_plan(100000)});
  for (const Case& entry : cases) {
    for (const bool float64 : {false, true}) {
      std::string text;
      const protocol::Timing generation = measure(10, [&] {
        text = cuda::text::program_source(entry.plan, {}).value();
        if (float64) text = cuda::backend::float64_source(std::move(text)).value();
      });
      std::string nvrtc_text = "-", ratio = "-";
      if (nvrtc) {
        const int runs = text.size() > 200000 ? 1 : 3;
        std::vector<double> samples;
        for (int r = 0; r < runs; ++r) {
          Result<cuda::driver::CompiledProgram> compiled;
          samples.push_back(protocol::seconds([&] { compiled = binding->compile_program(text); }));
          if (!compiled) {
            std::printf("NVRTC refused the %s text: %s\n", entry.name.c_str(), compiled.error().c_str());
            return 1;
          }
        }
        const protocol::Timing compile = protocol::timing(std::move(samples));
        nvrtc_text = format("{} ({})", static_cast<long long>(compile.median * 1e3), runs);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.4f", generation.median / compile.median);
        ratio = buffer;
      }
      std::printf("%-14s %-8s %11.3f %11.3f %10.1f %14s %10s\n", entry.name.c_str(),
                  float64 ? "float64" : "float32", generation.min * 1e3, generation.median * 1e3,
                  static_cast<double>(text.size()) / 1024.0, nvrtc_text.c_str(), ratio.c_str());
      std::fflush(stdout);
    }
  }
  // The rewrite alone over about 10 MB of generated text.
  const std::string unit = cuda::text::program_source(mixed_plan(1000), {}).value();
  std::string big;
  while (big.size() < 10'000'000) big += unit;
  const protocol::Timing rewrite = measure(5, [&] { (void)cuda::backend::float64_source(big).value(); });
  std::printf("float64 rewrite of %.1f MB: min %.1f ms, median %.1f ms, %.0f MB/s\n",
              static_cast<double>(big.size()) / 1e6, rewrite.min * 1e3, rewrite.median * 1e3,
              static_cast<double>(big.size()) / 1e6 / rewrite.median);
  return 0;
}
