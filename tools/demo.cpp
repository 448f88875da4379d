// A short tour of the core: build a typed graph with the builders, print its IR
// listing, compile it (pruning, folding, merging) and evaluate the plan on the CPU.
#include <cstdio>
#include <cstdlib>

#include "support/format.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/graph.hpp"
#include "tensor_ir/listing.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_walk.hpp"

using namespace morvex;

namespace {

template <class T>
T check(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

std::string values_text(const DynamicTensor& value) {
  std::string out;
  for (const double v : value.storage.to_vec()) out += (out.empty() ? "" : ", ") + plain_float(v);
  return format("{} {} [{}]", format_tensor_type(value.shape, value.dtype), value.shape, out);
}

}  // namespace

int main() {
  // y = tanh(x @ w + 0.5 * (2 + 3)) over a float32 input; the Python numbers are weak
  // and adopt float32, and the constant arithmetic folds away when compiling.
  TensorIr graph;
  const NodeId x = check(graph.input_typed("x", {2, 3}, TensorDType::F32));
  const NodeId w = check(graph.input_typed("w", {3, 2}, TensorDType::F32));
  const NodeId unused = check(graph.input_typed("unused", {4}, TensorDType::F64));
  (void)unused;
  const NodeId xw = check(graph.matmul(x, w));
  const NodeId two = graph.scalar_constant(2);
  const NodeId three = graph.scalar_constant(3);
  const NodeId five = check(graph.add(two, three));
  const NodeId half = graph.scalar_constant(0.5);
  const NodeId bias = check(graph.mul(half, five));
  const NodeId y = check(graph.tanh(check(graph.add(xw, bias))));

  std::printf("traced graph:\n%s\n\n", graph.lower_text(regions::lower_text).c_str());
  const TensorExecutionPlan plan = check(compile_cpu(graph, y));
  std::printf("compiled plan:\n%s\n\n", lower_nodes_text(*plan.nodes, regions::lower_text).c_str());

  TensorInputs inputs;
  inputs.emplace("x", check(DynamicTensor::make({2, 3}, {1, 0, -1, 0.5, 0.25, 2})).into_dtype(TensorDType::F32));
  inputs.emplace("w", check(DynamicTensor::make({3, 2}, {0.1, -0.2, 0.3, 0.4, -0.5, 0.6})).into_dtype(TensorDType::F32));
  std::printf("y = %s\n", values_text(check(execute_cpu(plan, inputs))).c_str());

  // Errors are messages, in the order the checks run.
  std::printf("x @ x -> %s\n", graph.matmul(x, x).error().c_str());
  return 0;
}
