// CUDA kernel text generation for element-wise plans of 10^3, 10^4 and 10^5 nodes, against
// NVRTC compiling the same text.
//
// Ours: the whole-plan kernel (`cuda::text::fused_elementwise_source`) of a pure element-wise chain, and the
// fusion regions with one kernel text per region (`cuda::text::fusion_regions` +
// `cuda::text::fusion_region_source`) of the same kind of chain with a division every 64 steps. Peer: NVRTC
// through the GPU binding layer compiling exactly that text. The goals: generation grows
// linearly with the node count (the time per node is printed) and takes at most 1% of the
// NVRTC time of the same text. The plan is one long chain of float64 element-wise nodes
// (sums, products, comparisons with selection, square roots, integer powers, math kinds,
// literals) whose second operands are mostly inputs and now and then a recent node, so
// shared values end regions.
//
// The process pins itself to one core; every figure is the minimum and median of the runs
// after a warm-up (NVRTC is warmed up once; it gets fewer runs on the larger texts, their
// number printed in parentheses). Without NVRTC the
// generation figures are printed and the ratios skipped. Run from the repository root:
//   cmake --build build/release --target cuda_text_bench && ./build/release/bench/cuda_text_bench
// ("--generation-only" skips NVRTC; "--all" also compiles the one-kernel text of 10^5
// nodes, which needs more than 15 GB and many minutes.)
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_protocol.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/fusion_regions.hpp"
#include "support/format.hpp"

namespace {

using namespace morvex;

// A chain of about `count` element-wise nodes over four inputs of broadcasting shapes;
// with `divide_every`, every so many steps is a division, which no region holds, so the
// chain falls into regions of about that length.
TensorExecutionPlan chain_plan(std::size_t count, std::uint64_t seed, std::size_t divide_every = 0) {
  std::mt19937_64 rng(seed);
  TensorIr g;
  const Shape shapes[] = {{64, 32}, {32}, {64, 1}, {}};
  std::vector<NodeId> pool;
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    pool.push_back(g.input_typed(format("x{}", i), shapes[i], TensorDType::F64).value());
  }
  NodeId last = pool[0];
  for (std::size_t step = 1; g.node_count() < count; ++step) {
    // Mostly an input; now and then a recent node, whose second consumer ends a region.
    const NodeId other = rng() % 8 != 0 ? pool[rng() % std::size(shapes)]
                                        : pool[pool.size() - 1 - rng() % std::min<std::size_t>(pool.size(), 16)];
    Result<NodeId> made = fail("");
    switch (divide_every != 0 && step % divide_every == 0 ? 10 : rng() % 10) {
      case 0: made = g.add(last, other); break;
      case 1: made = g.sub(last, other); break;
      case 2: made = g.mul(last, other); break;
      case 3: made = g.mul(last, g.scalar_constant(0.1 + static_cast<double>(rng() % 1000) / 7.0)); break;
      case 4: made = g.unary_math(last, UnaryMathKind::Sin); break;
      case 5: made = g.unary_math(last, UnaryMathKind::Tanh); break;
      case 6: made = g.where_select(g.compare(last, other, TensorComparison::Less).value(), last, other); break;
      case 7: made = g.powi(last, 3); break;
      case 8: made = g.sqrt(last); break;
      case 9: made = g.binary_math(last, other, BinaryMathKind::Fmod); break;
      default: made = g.div(last, other); break;
    }
    last = made.value();
    pool.push_back(last);
  }
  return compile_cpu(g, last).value();
}

// The kernel text of every fusion region of the plan, behind the integer power.
std::string region_program(const TensorExecutionPlan& plan) {
  std::string text(cuda::text::kPowiFunction);
  for (const cuda::text::TensorFusionRegion& region : cuda::text::fusion_regions(plan))
    text += cuda::text::fusion_region_source(plan, region).value();
  return text;
}

template <class Fn>
protocol::Timing measure(int runs, Fn&& fn) {
  fn();  // warm-up
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) samples.push_back(protocol::seconds(fn));
  return protocol::timing(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  // "--generation-only": the generation figures without NVRTC, for a quick look at the
  // largest plans, whose compiles take long.
  const bool generation_only = argc > 1 && std::string_view(argv[1]) == "--generation-only";
  const bool compile_all = argc > 1 && std::string_view(argv[1]) == "--all";
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  std::printf("cuda_text_bench: pinned to core %d\n", core);
  protocol::print_load();

  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  const Result<void> nvrtc =
      generation_only ? Result<void>(fail("not asked for")) : binding->ensure_nvrtc_available();
  if (!nvrtc) std::printf("NVRTC is not available here (%s): NVRTC figures and ratios skipped\n", nvrtc.error().c_str());
  // Warm-up of NVRTC: the library's first load and first compile.
  if (nvrtc)
    (void)binding->compile_program(cuda::text::fused_elementwise_source(chain_plan(1000, 1)).value());

  std::printf("%-8s %-7s %8s %11s %11s %13s %11s %11s %9s\n", "nodes", "text", "kernels", "gen min ms",
              "gen med ms", "gen ns/node", "KiB", "nvrtc med ms", "gen/nvrtc");
  for (const std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    // The pure chain for the whole-plan kernel; the chain with a division every 64 steps
    // for the region kernels.
    const TensorExecutionPlan pure = chain_plan(count, 12 + count);
    const TensorExecutionPlan divided = chain_plan(count, 12 + count, 64);
    struct Text {
      const char* name;
      const TensorExecutionPlan& plan;
      std::string (*make)(const TensorExecutionPlan&);
      std::size_t kernels;
    };
    // The region kernels first: NVRTC takes longest on the whole-plan text.
    const Text texts[] = {
        {"regions", divided, region_program, cuda::text::fusion_regions(divided).size()},
        {"whole", pure,
         [](const TensorExecutionPlan& plan) { return cuda::text::fused_elementwise_source(plan).value(); },
         1},
    };
    for (const Text& form : texts) {
      const TensorExecutionPlan& plan = form.plan;
      const std::size_t nodes = plan.nodes->size();
      std::string text;
      const protocol::Timing generation = measure(count >= 100000 ? 5 : 15, [&] { text = form.make(plan); });
      std::string nvrtc_median = "-";
      std::string ratio = "-";
      // One kernel of 10^5 statements took NVRTC past 15 GB of memory here (the process
      // was killed), so that compile runs only when asked for.
      const bool too_large = count >= 100000 && form.kernels == 1 && !compile_all;
      if (nvrtc && too_large) std::printf("(NVRTC of the one-kernel text of %zu nodes skipped; --all runs it)\n", nodes);
      if (nvrtc && !too_large) {
        const int runs = count >= 100000 ? 1 : (count >= 10000 ? 2 : 5);
        // NVRTC itself was warmed up at the start; the first run checks the text.
        std::vector<double> samples;
        for (int r = 0; r < runs; ++r) {
          Result<cuda::driver::CompiledProgram> compiled;
          samples.push_back(protocol::seconds([&] { compiled = binding->compile_program(text); }));
          if (!compiled) {
            std::printf("NVRTC refused the %s text of %zu nodes: %s\n", form.name, nodes,
                        compiled.error().c_str());
            return 1;
          }
        }
        const protocol::Timing compile = protocol::timing(std::move(samples));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1f (%d)", compile.median * 1e3, runs);
        nvrtc_median = buffer;
        std::snprintf(buffer, sizeof buffer, "%.4f%%", 100.0 * generation.median / compile.median);
        ratio = buffer;
      }
      std::printf("%-8zu %-7s %8zu %11.3f %11.3f %13.1f %11.1f %11s %9s\n", nodes, form.name, form.kernels,
                  generation.min * 1e3, generation.median * 1e3,
                  generation.median * 1e9 / static_cast<double>(nodes),
                  static_cast<double>(text.size()) / 1024.0, nvrtc_median.c_str(), ratio.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
