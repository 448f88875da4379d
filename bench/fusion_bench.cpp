// Fused element-wise program benchmark.
//
// Measures one fused region, a chain of eight element-wise operations with one
// transcendental,
//   b = x * 0.75 + y;  h = ((exp(b - 0.25) * x) / 1.5 - y) * b,
// over 1, 2^16 and 2^22 elements of float64 and of float32, against two references in
// the same run: the same plan walked node by node by the evaluator without its fusion
// plan (each node's result converted to its dtype and released after its last use), and
// a hand-written loop computing the same values
// with the same rounding (every operation in float64, rounded to the dtype after each
// one): the practical limit. Like the fused program, which returns a new tensor, the
// hand-written loop writes a freshly allocated (uninitialised) result; its ratio to the
// same loop writing into a buffer reused from call to call is printed as well, since for
// large results the first touch of fresh pages is a large share of the time. The fused
// program runs with the instruction-set variant
// chosen at run time and, separately, with the portable one. No benchmark-only
// packages. Before any ratio is printed, every result must be bit-identical to the
// hand-written loop. The process pins itself to one core (bench_protocol.hpp); each side
// is timed after a warm-up in at least five repetitions (each the mean of a batch of
// calls), and its minimum and median are printed in microseconds with the ratios ours /
// reference of both (below 1: faster). The whole plan through `execute_cpu` (the
// evaluator with the fused region) is timed against the hand-written loop too.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace {

using namespace morvex;

struct Chain {
  TensorIr graph;
  NodeId x, y, output;
};

Chain build_chain(std::size_t n, TensorDType dtype) {
  Chain c;
  TensorIr& g = c.graph;
  c.x = g.input_typed("x", {n}, dtype).value();
  c.y = g.input_typed("y", {n}, dtype).value();
  const NodeId a = g.mul(c.x, g.scalar_constant(0.75)).value();
  const NodeId b = g.add(a, c.y).value();
  const NodeId d = g.sub(b, g.scalar_constant(0.25)).value();
  const NodeId e = g.exp(d).value();
  const NodeId f = g.mul(e, c.x).value();
  const NodeId h = g.div(f, g.scalar_constant(1.5)).value();
  const NodeId k = g.sub(h, c.y).value();
  c.output = g.mul(k, b).value();
  return c;
}

// The chain by hand, every operation in float64 and rounded to T after it.
template <class T>
void hand_loop(const T* x, const T* y, T* out, std::size_t n) {
  const auto r = [](double v) { return static_cast<double>(static_cast<T>(v)); };
  const double c075 = r(0.75), c025 = r(0.25), c15 = r(1.5);
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i], yi = y[i];
    const double b = r(r(xi * c075) + yi);
    const double e = r(std::exp(r(b - c025)));
    const double k = r(r(r(e * xi) / c15) - yi);
    out[i] = static_cast<T>(k * b);
  }
}

// The plan node by node through the evaluator, without its fusion plan.
DynamicTensor unfused(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  auto values = evaluate_tensor_nodes_fused(*plan.nodes, inputs, plan.output_node_ids, nullptr);
  if (!values) {
    std::fprintf(stderr, "unfused evaluation failed: %s\n", values.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  return std::move(*(*values)[plan.output_node_id]);
}

// The whole plan through the evaluator's entry point, fused region included.
DynamicTensor end_to_end(const TensorExecutionPlan& plan, const TensorInputs& inputs) {
  auto value = execute_cpu(plan, inputs);
  if (!value) {
    std::fprintf(stderr, "execute_cpu failed: %s\n", value.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  return std::move(*value);
}

// Seconds per call of fn after a warm-up call: minimum and median over `reps` timings of
// `inner` calls each.
template <class Fn>
protocol::Timing best_time(int reps, int inner, Fn&& fn) {
  fn();
  std::vector<double> samples;
  for (int r = 0; r < reps; ++r) {
    samples.push_back(protocol::seconds([&] {
                        for (int i = 0; i < inner; ++i) fn();
                      }) /
                      inner);
  }
  return protocol::timing(samples);
}

// "min / median" of a side in microseconds, and its ratios to `reference`.
void print_side(const char* name, const protocol::Timing& t, const protocol::Timing& reference,
                const char* against) {
  std::printf("    %-26s %10.3f / %10.3f us   / %s %6.3f (min) %6.3f (median)\n", name, t.min * 1e6,
              t.median * 1e6, against, t.min / reference.min, t.median / reference.median);
}

template <class T>
DynamicTensor tensor_of(std::vector<T> values) {
  Shape shape{values.size()};
  if constexpr (std::is_same_v<T, double>) return DynamicTensor::make(shape, std::move(values)).value();
  else return DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(values), TensorDType::F32)).value();
}

template <class T>
bool same_bits(const DynamicTensor& value, const std::vector<T>& expected) {
  bool same = false;
  value.storage.visit([&](auto elements) {
    if constexpr (std::is_same_v<typename decltype(elements)::value_type, T>) {
      same = elements.size() == expected.size() &&
             std::memcmp(elements.data(), expected.data(), expected.size() * sizeof(T)) == 0;
    }
  });
  return same;
}

template <class T>
bool run_case(std::size_t n) {
  const TensorDType dtype = std::is_same_v<T, double> ? TensorDType::F64 : TensorDType::F32;
  const char* name = std::is_same_v<T, double> ? "f64" : "f32";
  const Chain chain = build_chain(n, dtype);
  const CompiledPlan compiled = compile_plan(chain.graph, std::vector<NodeId>{chain.output}, false).value();
  const TensorExecutionPlan& plan = compiled.plan;
  const NodeList& nodes = *plan.nodes;
  const CpuFusionPlan& fusion = *plan.cpu_fusion;
  if (fusion.regions.size() != 1 || fusion.role(plan.output_node_id) != FusionRoleKind::Root) {
    std::printf("fused chain %s n=%zu: FAILED, the chain did not become one region\n", name, n);
    return false;
  }
  const FusedProgram& chosen = fusion.regions[0].program;
  fusion::ProgramBuilder builder(nodes, plan.output_node_id);
  for (NodeId id = 0; id <= plan.output_node_id; ++id) {
    if (fusion.role(id) != FusionRoleKind::Node) builder.translate(id);
  }
  const FusedProgram portable = std::move(builder).finish(fusion::Isa::Portable);

  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<T> x(n), y(n), expected(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<T>(dist(rng)), y[i] = static_cast<T>(dist(rng));
  hand_loop(x.data(), y.data(), expected.data(), n);

  TensorInputs inputs{{"x", tensor_of(x)}, {"y", tensor_of(y)}};
  std::vector<std::optional<DynamicTensor>> values(nodes.size());
  values[plan.input_nodes->at("x")] = inputs.at("x");
  values[plan.input_nodes->at("y")] = inputs.at("y");
  const auto fused = [&](const FusedProgram& program) { return program.evaluate(values).value().value(); };

  if (!same_bits(unfused(plan, inputs), expected) || !same_bits(end_to_end(plan, inputs), expected) ||
      !same_bits(fused(chosen), expected) ||
      !same_bits(fused(portable), expected)) {
    std::printf("fused chain %s n=%zu: FAILED, results differ from the hand-written loop\n", name, n);
    return false;
  }

  const int inner = n == 1 ? 20000 : n <= (1u << 16) ? 20 : 1;
  const int reps = n <= (1u << 16) ? 7 : 5;
  std::vector<T> reused(n);
  const protocol::Timing t_reused =
      best_time(reps, inner, [&] { hand_loop(x.data(), y.data(), reused.data(), n); });
  const protocol::Timing t_hand = best_time(reps, inner, [&] {
    const std::unique_ptr<T[]> out(new T[n]);
    hand_loop(x.data(), y.data(), out.get(), n);
    // Keeps the stores of a result that is dropped unread.
    asm volatile("" : : "r"(out.get()) : "memory");
  });
  const protocol::Timing t_unfused = best_time(reps, inner, [&] { unfused(plan, inputs); });
  const protocol::Timing t_chosen = best_time(reps, inner, [&] { fused(chosen); });
  const protocol::Timing t_execute = best_time(reps, inner, [&] { end_to_end(plan, inputs); });
  const protocol::Timing t_portable = best_time(reps, inner, [&] { fused(portable); });
  const char* isa = fusion::best_isa() == fusion::Isa::Avx2 ? "avx2" : "portable";
  std::printf("fused chain %s n=%zu (min / median per call)\n", name, n);
  std::printf("    %-26s %10.3f / %10.3f us\n", "hand loop", t_hand.min * 1e6, t_hand.median * 1e6);
  print_side("hand loop, reused buffer", t_reused, t_hand, "hand loop");
  print_side("unfused walk", t_unfused, t_hand, "hand loop");
  print_side(isa[0] == 'a' ? "fused (avx2)" : "fused (portable)", t_chosen, t_unfused, "unfused  ");
  print_side("", t_chosen, t_hand, "hand loop");
  print_side("fused (portable)", t_portable, t_unfused, "unfused  ");
  print_side("execute_cpu", t_execute, t_hand, "hand loop");
  return true;
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  std::printf("fusion_bench: core %d, ", core);
  protocol::print_load();
  bool ok = true;
  for (const std::size_t n : {std::size_t{1}, std::size_t{1} << 16, std::size_t{1} << 22}) {
    ok = run_case<double>(n) && ok;
    ok = run_case<float>(n) && ok;
  }
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
