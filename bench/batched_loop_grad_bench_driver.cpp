// Peak memory of per-example gradients through a counted loop, counted at the allocator:
// the memory half of batched_loop_grad_bench.py, which runs this program and prints its
// figures beside the times.
//
// The program is the benchmark's: a fori loop over a float64 carry c with the body
// tanh(c * w + 0.5) - c * 0.5, loss = sum(c_n * c_n), differentiated by the reverse-mode
// transform (a Fori and one ForiVjp group) into the gradients of x and w. The unbatched
// gradient program is compiled as it is; the batched one is that gradient graph batched
// over `batch` examples with x mapped and w shared, then compiled. One run of each is
// counted under the block counter of the tests (tests/core/block_counter.hpp): the blocks
// of exactly one carry of that program (width elements unbatched, batch * width batched;
// at a width of 1031 no other value has those sizes) alive at once, the carries kept by
// the checkpoints and the values of the steps together. The batched program's peak in
// bytes is then compared with `batch` times the unbatched program's.
//
// Printed: steps <n> batch <b> width <w> unbatched <peak blocks> <block bytes> batched
// <peak blocks> <block bytes>
//
// Usage: batched_loop_grad_bench_driver [steps batch width]   (default 1000 64 1031)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_counter.hpp"
#include "fori_tanh_loss.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
constexpr auto F64 = morvex::TensorDType::F64;

template <class T, class E>
T expect(morvex::Result<T, E> result, const char* what) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>) {
      std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    } else {
      std::fprintf(stderr, "%s failed: %s\n", what, morvex::batching::error_text(result.error()).c_str());
    }
    std::exit(1);
  }
  return std::move(*result);
}

struct Program {
  morvex::TensorExecutionPlan plan;  // outputs: the gradients of x and w
  morvex::TensorInputs inputs;
};

// The gradient graph of the loss over inputs x and w of `width` elements.
morvex::autodiff::SymbolicVjpMany gradient_graph(std::size_t steps, std::size_t width) {
  const ForiTanhLoss loss = expect(fori_tanh_loss(steps, width), "loss");
  const morvex::autodiff::VjpRequest requests[] = {{loss.loss, morvex::autodiff::SymbolicCotangent::ones()}};
  return expect(morvex::autodiff::symbolic_vjp_many(loss.graph, requests), "symbolic_vjp");
}

std::vector<double> starts(std::size_t count) {
  std::vector<double> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = 0.1 * static_cast<double>(k % 16) - 0.7 + 0.001 * (k / 16);
  return out;
}

DynamicTensor weights(std::size_t width) {
  std::vector<double> out(width);
  for (std::size_t k = 0; k < width; ++k) out[k] = 0.5 + 0.03125 * static_cast<double>(k % 16);
  return *DynamicTensor::make({width}, out);
}

Program unbatched(std::size_t steps, std::size_t width) {
  const auto vjp = gradient_graph(steps, width);
  const NodeId outputs[] = {vjp.gradients.at("x"), vjp.gradients.at("w")};
  Program p{expect(morvex::compile_plan(vjp.graph, outputs, false), "compile").plan, {}};
  p.inputs.insert_or_assign("x", *DynamicTensor::make({width}, starts(width)));
  p.inputs.insert_or_assign("w", weights(width));
  return p;
}

Program batched(std::size_t steps, std::size_t batch, std::size_t width) {
  const auto vjp = gradient_graph(steps, width);
  TensorIr target;
  morvex::batching::BatchedBindings bindings;
  bindings["x"] = {*target.input_typed("x", {batch, width}, F64), true};
  bindings["w"] = {*target.input_typed("w", {width}, F64), false};
  const NodeId outputs[] = {vjp.gradients.at("x"), vjp.gradients.at("w")};
  const auto values = expect(morvex::batching::inline_batched(target, vjp.graph, bindings, batch, outputs), "vmap");
  const NodeId batched_outputs[] = {values[0].node, values[1].node};
  Program p{expect(morvex::compile_plan(target, batched_outputs, false), "compile").plan, {}};
  p.inputs.insert_or_assign("x", *DynamicTensor::make({batch, width}, starts(batch * width)));
  p.inputs.insert_or_assign("w", weights(width));
  return p;
}

long peak_blocks(const Program& program, std::size_t bytes) {
  const auto [peak, gradients] = morvex::block_counter::peak_of_size(
      bytes, [&] { return morvex::evaluate_many(program.plan, program.inputs); });
  if (!gradients) {
    std::fprintf(stderr, "gradient run failed: %s\n", gradients.error().c_str());
    std::exit(1);
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t steps = 1000, batch = 64, width = 1031;
  if (argc == 4) {
    steps = std::stoul(argv[1]);
    batch = std::stoul(argv[2]);
    width = std::stoul(argv[3]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [steps batch width]\n", argv[0]);
    return 2;
  }
  const std::size_t one = width * sizeof(double);
  const std::size_t all = batch * one;
  const long single = peak_blocks(unbatched(steps, width), one);
  const long many = peak_blocks(batched(steps, batch, width), all);
  std::printf("steps %zu batch %zu width %zu unbatched %ld %zu batched %ld %zu\n", steps, batch, width, single, one,
              many, all);
  return 0;
}
