// Peak live carries of a scan's gradient, counted at the allocator: the memory half of
// scan_grad_bench.py, which runs this program and prints its figures beside the times.
//
// The program is the benchmark's: a scan over a float64 carry c with the body
// n = tanh(c * w + 0.5) - c * 0.5, per-step output n * n, loss = sum of the final carry +
// sum of the outputs, differentiated by the reverse-mode transform (`autodiff::symbolic_vjp`:
// one ScanVjp group) and compiled into one plan of the gradients of the initial carry and
// of w. One run of that plan is counted under the block counter of the tests
// (tests/core/block_counter.hpp), which counts the live heap blocks of exactly one carry's
// size: the checkpointed carries, the carries of the block being recomputed, and the few
// transient carry-sized values of the step being run (the step's output and cotangents).
//
// Two widths: 16 elements (128-byte carries, the benchmark's) and 1031 elements, a block
// size nothing else allocates, which separates the carries from unrelated 128-byte blocks
// (strings, small vectors). The number of carries does not depend on the width. Printed
// per step count n, with the square-root block size the checkpoints use:
//   n <steps> block <b> carries16 <peak> carries1031 <peak>
//
// Usage: scan_grad_bench_driver [n ...]   (default 100 1000 10000 100000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_counter.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;

template <class T>
T expect(morvex::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

struct GradientProgram {
  morvex::TensorExecutionPlan plan;  // outputs: the gradients of x and w
  morvex::TensorInputs inputs;
};

GradientProgram gradient_program(std::size_t steps, std::size_t width) {
  constexpr auto F64 = morvex::TensorDType::F64;
  TensorIr body;
  const NodeId c = expect(body.input_typed("c", {width}, F64), "input");
  const NodeId w = expect(body.input_typed("w", {width}, F64), "input");
  const NodeId t = *body.tanh(*body.add(*body.mul(c, w), body.scalar_constant(0.5)));
  const NodeId n = *body.sub(t, *body.mul(c, body.scalar_constant(0.5)));
  const NodeId outputs[] = {n, *body.mul(n, n)};
  const auto scan = expect(morvex::TensorScanExecutionPlan::make(
                               0, steps, expect(morvex::compile_region_many(body, outputs), "body").plan, "c", "i"),
                           "scan plan");

  TensorIr g;
  const NodeId x = *g.input_typed("x", {width}, F64);
  const NodeId wx = *g.input_typed("w", {width}, F64);
  const auto [carry, stacked] = expect(morvex::regions::scan(g, x, scan, {{"w", wx}}), "scan");
  const NodeId loss = *g.add(*g.sum(carry), *g.sum(stacked));
  auto vjp = expect(morvex::autodiff::symbolic_vjp(g, loss, "ct"), "symbolic_vjp");
  const NodeId gradients[] = {vjp.gradients.at("x"), vjp.gradients.at("w")};
  auto compiled = expect(morvex::compile_plan(vjp.graph, gradients, false), "compile");

  std::vector<double> xs(width), ws(width);
  for (std::size_t k = 0; k < width; ++k) {
    xs[k] = 0.1 * static_cast<double>(k % 16) - 0.7;
    ws[k] = 0.5 + 0.03125 * static_cast<double>(k % 16);
  }
  morvex::TensorInputs inputs;
  inputs.insert_or_assign("x", *DynamicTensor::make({width}, xs));
  inputs.insert_or_assign("w", *DynamicTensor::make({width}, ws));
  inputs.insert_or_assign("ct", *DynamicTensor::make({}, {1.0}));
  return {std::move(compiled.plan), std::move(inputs)};
}

// The most carry-sized blocks alive at once during one run of the gradient plan.
long peak_carries(std::size_t steps, std::size_t width) {
  const GradientProgram program = gradient_program(steps, width);
  const auto [peak, gradients] = morvex::block_counter::peak_of_size(
      width * sizeof(double), [&] { return morvex::evaluate_many(program.plan, program.inputs); });
  if (!gradients) {
    std::fprintf(stderr, "gradient run failed: %s\n", gradients.error().c_str());
    std::exit(1);
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> lengths;
  for (int k = 1; k < argc; ++k) lengths.push_back(std::stoul(argv[k]));
  if (lengths.empty()) lengths = {100, 1000, 10000, 100000};
  for (const std::size_t steps : lengths) {
    const std::size_t block = morvex::checkpoint_block_size(steps).value_or(0);
    std::printf("n %zu block %zu carries16 %ld carries1031 %ld\n", steps, block, peak_carries(steps, 16),
                peak_carries(steps, 1031));
    std::fflush(stdout);
  }
  return 0;
}
