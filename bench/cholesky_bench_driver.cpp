// The C++ side of cholesky_bench.py: the gradient and the Hessian-vector product of
// log det(A) = 2 sum(log(diag(cholesky(A)))), built through the transforms and compiled for
// the CPU, in two forms:
//
//   direct    the derivative graph as the transforms make it, its Cholesky derivatives
//             one CholeskyAd node each (Vjp for the gradient; Jvp and VjpJvp for the
//             Hessian-vector product), evaluated by the jet evaluator;
//   expanded  the same derivative graph with every Cholesky and CholeskyAd node written out
//             in elementary nodes (`autodiff::expand_all_cholesky`), order n^3 of them.
//
// The script opens this library with ctypes and times `cholesky_bench_run` beside JAX in
// one process. Build: `cmake --build build/release --target cholesky_bench_driver`.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace {

using namespace morvex;

struct Prepared {
  std::size_t n = 0;
  TensorExecutionPlan plan;
  std::size_t graph_nodes = 0;
  double build_seconds = 0.0;
};

std::string& last_error() {
  static std::string error;
  return error;
}

// The source program and its derivative graph: the gradient (order 1) or the
// Hessian-vector product along the input "a_tangent" (order 2).
Result<std::pair<TensorIr, NodeId>> derivative(std::size_t n, int order) {
  TensorIr source;
  const NodeId a = MORVEX_TRY(source.input_typed("a", {n, n}, TensorDType::F64));
  const NodeId l = MORVEX_TRY(source.cholesky(a));
  const NodeId lower = MORVEX_TRY(source.triangular(l, true));
  const NodeId diagonal = MORVEX_TRY(source.sum_axis(MORVEX_TRY(source.triangular(lower, false)), -1));
  const NodeId total = MORVEX_TRY(source.sum(MORVEX_TRY(source.log(diagonal))));
  const NodeId logdet = MORVEX_TRY(source.mul(total, source.scalar_constant(2.0)));
  autodiff::SymbolicVjp gradient = MORVEX_TRY(autodiff::symbolic_vjp(source, logdet, "cotangent"));
  const NodeId g = gradient.gradients.at("a");
  if (order == 1) return std::pair{std::move(gradient.graph), g};
  autodiff::SymbolicJvp hvp =
      MORVEX_TRY(autodiff::symbolic_jvp_with_tangent_inputs(gradient.graph, g, {{"a", "a_tangent"}}));
  return std::pair{std::move(hvp.graph), hvp.tangent};
}

Result<std::unique_ptr<Prepared>> prepare(std::size_t n, int form, int order) {
  const auto start = std::chrono::steady_clock::now();
  auto [graph, output] = MORVEX_TRY(derivative(n, order));
  if (form == 1) {
    autodiff::CholeskyExpansion expanded = MORVEX_TRY(autodiff::expand_all_cholesky(graph));
    output = expanded.remap[output];
    graph = std::move(expanded.graph);
  }
  auto prepared = std::make_unique<Prepared>();
  prepared->n = n;
  prepared->graph_nodes = graph.node_count();
  prepared->plan = MORVEX_TRY(compile_cpu(graph, output));
  prepared->build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return prepared;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* cholesky_bench_error() { return last_error().c_str(); }

// Null on failure (the message from cholesky_bench_error). form: 0 direct, 1 expanded;
// order: 1 gradient, 2 Hessian-vector product.
__attribute__((visibility("default"))) void* cholesky_bench_prepare(int n, int form, int order) {
  Result<std::unique_ptr<Prepared>> prepared = prepare(static_cast<std::size_t>(n), form, order);
  if (!prepared) {
    last_error() = prepared.error();
    return nullptr;
  }
  return prepared->release();
}

__attribute__((visibility("default"))) std::size_t cholesky_bench_graph_nodes(void* handle) {
  return static_cast<Prepared*>(handle)->graph_nodes;
}

__attribute__((visibility("default"))) double cholesky_bench_build_seconds(void* handle) {
  return static_cast<Prepared*>(handle)->build_seconds;
}

// The derivative at the n x n matrix `a` (and, for the Hessian-vector product, along
// `direction`) into `out` (n x n). 0 on success, -1 with the message kept.
__attribute__((visibility("default"))) int cholesky_bench_run(void* handle, const double* a,
                                                              const double* direction, double* out) {
  const Prepared& p = *static_cast<Prepared*>(handle);
  const std::size_t count = p.n * p.n;
  TensorInputs inputs;
  inputs.insert_or_assign("a", *DynamicTensor::make({p.n, p.n}, std::vector<double>(a, a + count)));
  inputs.insert_or_assign("cotangent", *DynamicTensor::make({}, {1.0}));
  inputs.insert_or_assign("a_tangent",
                          *DynamicTensor::make({p.n, p.n}, std::vector<double>(direction, direction + count)));
  const Result<DynamicTensor> value = execute_cpu(p.plan, inputs);
  if (!value) {
    last_error() = value.error();
    return -1;
  }
  const MaybeOwned<double> data = value->data();
  std::memcpy(out, data.data(), count * sizeof(double));
  return 0;
}

__attribute__((visibility("default"))) void cholesky_bench_free(void* handle) {
  delete static_cast<Prepared*>(handle);
}

}  // extern "C"
