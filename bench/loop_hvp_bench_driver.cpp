// Peak live (carry, tangent) pairs of a Hessian-vector product through a counted loop,
// counted at the allocator: the memory half of loop_hvp_bench.py, which runs this program
// and prints its figures beside the times.
//
// The program is the benchmark's: a fori loop over a float64 carry c with the body
// tanh(c * w + 0.5) - c * 0.5, loss = sum(c_n * c_n), differentiated by the reverse-mode
// transform (one ForiVjp group), then by the forward-mode transform along tangents of x
// and w (one ForiVjp and one ForiVjpJvp group), and compiled into one plan of the
// gradients' tangents. One run of that plan is counted under the block counter of the
// tests (tests/core/block_counter.hpp) at a width of 1031 elements, a block size nothing
// else allocates: the count is the carry-sized values alive at once, carries and tangents
// together, of which the kept (carry, tangent) pairs are two each.
//
// Printed per step count n, with the square-root block size of the checkpoints:
//   n <steps> block <b> carries <peak>
//
// With `--timing n`, instead: the benchmark's HVP of n steps over 16 elements, timed on one
// core as the processor computes it (IEEE, as the library always does) and, as a
// diagnostic only, with subnormal inputs read as zero and subnormal results flushed to
// zero (the values then differ; x86-64 only): how much of the time the subnormal
// arithmetic of the reverse sweep takes. Printed in microseconds, min and median of 7
// rounds:
//   timing n <steps> ieee <min> <median> [flushed <min> <median>]
//
// Usage: loop_hvp_bench_driver [n ...]   (default 100 1000 10000 100000)
//        loop_hvp_bench_driver --timing n
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "block_counter.hpp"
#include "fori_tanh_loss.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;

template <class T>
T expect(morvex::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

struct HvpProgram {
  morvex::TensorExecutionPlan plan;  // outputs: the tangents of the gradients of x and w
  morvex::TensorInputs inputs;
};

HvpProgram hvp_program(std::size_t steps, std::size_t width) {
  const ForiTanhLoss loss = expect(fori_tanh_loss(steps, width), "loss");
  auto vjp = expect(morvex::autodiff::symbolic_vjp(loss.graph, loss.loss, "ct"), "symbolic_vjp");
  const NodeId gradients[] = {vjp.gradients.at("x"), vjp.gradients.at("w")};
  auto jvp = expect(morvex::autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients,
                                                                            {{"x", "tx"}, {"w", "tw"}}),
                    "symbolic_jvp");
  auto compiled = expect(morvex::compile_plan(jvp.graph, jvp.tangents, false), "compile");

  // The values of loop_hvp_bench.py, repeated every 16 elements.
  std::vector<double> xs(width), ws(width), txs(width), tws(width);
  for (std::size_t k = 0; k < width; ++k) {
    const auto j = static_cast<double>(k % 16);
    xs[k] = 0.1 * j - 0.7;
    ws[k] = 0.5 + 0.03125 * j;
    txs[k] = -1.0 + 2.0 * j / 15.0;
    tws[k] = std::cos(j);
  }
  morvex::TensorInputs inputs;
  inputs.insert_or_assign("x", *DynamicTensor::make({width}, xs));
  inputs.insert_or_assign("w", *DynamicTensor::make({width}, ws));
  inputs.insert_or_assign("tx", *DynamicTensor::make({width}, txs));
  inputs.insert_or_assign("tw", *DynamicTensor::make({width}, tws));
  inputs.insert_or_assign("ct", *DynamicTensor::make({}, {1.0}));
  return {std::move(compiled.plan), std::move(inputs)};
}

long peak_carries(std::size_t steps, std::size_t width) {
  const HvpProgram program = hvp_program(steps, width);
  const auto [peak, tangents] = morvex::block_counter::peak_of_size(
      width * sizeof(double), [&] { return morvex::evaluate_many(program.plan, program.inputs); });
  if (!tangents) {
    std::fprintf(stderr, "HVP run failed: %s\n", tangents.error().c_str());
    std::exit(1);
  }
  return peak;
}

// Min and median microseconds of 7 rounds of the HVP, after a warm-up.
protocol::Timing hvp_microseconds(const HvpProgram& program) {
  const auto run = [&] {
    if (!morvex::evaluate_many(program.plan, program.inputs)) {
      std::fprintf(stderr, "HVP run failed\n");
      std::exit(1);
    }
  };
  run();
  std::vector<double> samples;
  for (int round = 0; round < 7; ++round) samples.push_back(protocol::seconds(run) * 1e6);
  return protocol::timing(std::move(samples));
}

int timing(std::size_t steps) {
  protocol::pin_to_one_core();
  const HvpProgram program = hvp_program(steps, 16);
  const protocol::Timing ieee = hvp_microseconds(program);
#if defined(__x86_64__)
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
  const protocol::Timing flushed = hvp_microseconds(program);
  _mm_setcsr(saved);
  std::printf("timing n %zu ieee %.1f %.1f flushed %.1f %.1f\n", steps, ieee.min, ieee.median, flushed.min,
              flushed.median);
#else
  std::printf("timing n %zu ieee %.1f %.1f\n", steps, ieee.min, ieee.median);
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--timing") return timing(std::stoul(argv[2]));
  std::vector<std::size_t> lengths;
  for (int k = 1; k < argc; ++k) lengths.push_back(std::stoul(argv[k]));
  if (lengths.empty()) lengths = {100, 1000, 10000, 100000};
  for (const std::size_t steps : lengths) {
    const std::size_t block = morvex::checkpoint_block_size(steps).value_or(0);
    std::printf("n %zu block %zu carries %ld\n", steps, block, peak_carries(steps, 1031));
    std::fflush(stdout);
  }
  return 0;
}
