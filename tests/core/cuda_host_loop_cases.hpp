// The loop programs of the host-driven loop suites, run on the emulated device and on a
// real GPU alike: counted loops and scans whose bodies hold a matrix product, reductions or
// a conditional (none of which a device loop kernel takes, so they run from the host) and a
// while loop, each built at several trip counts in one program, with the forward-mode,
// reverse-mode and forward-over-reverse programs the transforms make of it. Every body is
// contractive, so a hundred steps stay bounded and float rounding stays small against the
// CPU's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cuda_fori_loop_cases.hpp"
#include "eval_checks.hpp"
#include "graph_checks.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda_host_loop_cases {

using namespace eval_test;
using graph_test::input;

using cuda_fori_loop_cases::Form;
using cuda_fori_loop_cases::form_name;

// A loop over the program inputs `inputs` (the first the initial carry), built by `build`
// for one trip count (or, for the while loop, one bound) of element type `t`; it returns
// the loop's values (a scan gives its final carry and its stacked outputs).
struct HostLoopCase {
  const char* name;
  std::vector<std::pair<std::string, Shape>> inputs;
  std::function<std::vector<NodeId>(TensorIr& g, const std::vector<NodeId>& in, std::size_t span, TensorDType t)>
      build;
  std::vector<std::size_t> spans;
  // Reverse mode applies (not through a while loop).
  bool reverse = true;
};

// The loop index as a value of the body's element type, scaled.
inline NodeId scaled_index(TensorIr& b, TensorDType t, double scale) {
  return *b.cast(*b.mul(input(b, "i", {}, F64), b.scalar_constant(scale)), t);
}

// tanh(c @ W + b) * 0.5 + c * 0.25 + i / 100 over c [2, 3], W [3, 3], b [3].
inline TensorExecutionPlan matmul_body(TensorDType t) {
  TensorIr b;
  const NodeId c = input(b, "c", {2, 3}, t);
  const NodeId layer = *b.tanh(*b.add(*b.matmul(c, input(b, "W", {3, 3}, t)), input(b, "b", {3}, t)));
  const NodeId next = *b.add(*b.mul(layer, b.scalar_constant(0.5)), *b.mul(c, b.scalar_constant(0.25)));
  return compile_region(b, *b.add(next, scaled_index(b, t, 0.01))).value();
}

// c * 0.8 + sum(c * w) / 10 + mean(tanh(c)) * s over c [4], w [4], s [].
inline TensorExecutionPlan reduction_body(TensorDType t) {
  TensorIr b;
  const NodeId c = input(b, "c", {4}, t);
  const NodeId dot = *b.mul(*b.sum(*b.mul(c, input(b, "w", {4}, t))), b.scalar_constant(0.1));
  const NodeId spread = *b.mul(*b.mean(*b.tanh(c)), input(b, "s", {}, t));
  return compile_region(b, *b.add(*b.add(*b.mul(c, b.scalar_constant(0.8)), dot), spread)).value();
}

// sum(c) > 0 ? c * 0.9 + w * 0.1 : c * 0.7 - w * 0.2 (one branch each way within a few
// steps) plus i / 1000, over c [3], w [3].
inline TensorExecutionPlan cond_body(TensorDType t) {
  const auto branch = [t](double keep, double mix) {
    TensorIr br;
    const NodeId c = input(br, "c", {3}, t);
    const NodeId w = input(br, "w", {3}, t);
    return compile_region(br, *br.add(*br.mul(c, br.scalar_constant(keep)), *br.mul(w, br.scalar_constant(mix))))
        .value();
  };
  TensorIr b;
  const NodeId c = input(b, "c", {3}, t);
  const NodeId w = input(b, "w", {3}, t);
  const NodeId positive = *b.compare(*b.sum(c), b.scalar_constant(0.0), TensorComparison::Greater);
  const auto branches = std::make_shared<const TensorCondExecutionPlan>(
      TensorCondExecutionPlan::make(branch(0.9, 0.1), branch(0.7, -0.2)).value());
  const NodeId chosen = regions::cond_with_captures(b, positive, *branches, {{"c", c}, {"w", w}}).value();
  return compile_region(b, *b.add(chosen, scaled_index(b, t, 0.001))).value();
}

// Next carry tanh(c @ M) * 0.6 + c * sum(c * w) / 10 + i / 100 and the step's output
// tanh(c) * w, over c [1, 3], M [3, 3], w [3]: three elements a step.
inline TensorExecutionPlan scan_body(TensorDType t) {
  TensorIr b;
  const NodeId c = input(b, "c", {1, 3}, t);
  const NodeId w = input(b, "w", {3}, t);
  const NodeId turn = *b.mul(*b.tanh(*b.matmul(c, input(b, "M", {3, 3}, t))), b.scalar_constant(0.6));
  const NodeId mixed = *b.mul(c, *b.mul(*b.sum(*b.mul(c, w)), b.scalar_constant(0.1)));
  const NodeId next = *b.add(*b.add(turn, mixed), scaled_index(b, t, 0.01));
  const NodeId outputs[] = {next, *b.mul(*b.tanh(c), w)};
  return compile_region_many(b, outputs).value().plan;
}

inline const std::vector<HostLoopCase>& host_loop_cases() {
  static const std::vector<HostLoopCase> cases{
      {"fori with a matrix product",
       {{"x", {2, 3}}, {"W", {3, 3}}, {"b", {3}}},
       [](TensorIr& g, const std::vector<NodeId>& in, std::size_t span, TensorDType t) {
         const auto loop = TensorForiExecutionPlan::make(2, 2 + span, matmul_body(t), "c", "i").value();
         return std::vector<NodeId>{regions::fori(g, in[0], loop, {{"W", in[1]}, {"b", in[2]}}).value()};
       },
       {0, 9}},
      {"fori with reductions",
       {{"x", {4}}, {"w", {4}}, {"s", {}}},
       [](TensorIr& g, const std::vector<NodeId>& in, std::size_t span, TensorDType t) {
         const auto loop = TensorForiExecutionPlan::make(0, span, reduction_body(t), "c", "i").value();
         return std::vector<NodeId>{regions::fori(g, in[0], loop, {{"s", in[2]}, {"w", in[1]}}).value()};
       },
       {1, 10}},
      {"fori with a conditional",
       {{"x", {3}}, {"w", {3}}},
       [](TensorIr& g, const std::vector<NodeId>& in, std::size_t span, TensorDType t) {
         const auto loop = TensorForiExecutionPlan::make(1, 1 + span, cond_body(t), "c", "i").value();
         return std::vector<NodeId>{regions::fori(g, in[0], loop, {{"w", in[1]}}).value()};
       },
       {9}},
      {"scan with a matrix product and a reduction",
       {{"x", {1, 3}}, {"M", {3, 3}}, {"w", {3}}},
       [](TensorIr& g, const std::vector<NodeId>& in, std::size_t span, TensorDType t) {
         const auto scan = TensorScanExecutionPlan::make(3, 3 + span, scan_body(t), "c", "i").value();
         const auto [carry, outputs] = regions::scan(g, in[0], scan, {{"M", in[1]}, {"w", in[2]}}).value();
         return std::vector<NodeId>{carry, outputs};
       },
       {1, 4}},
      // While sum(c) < bound - 2: bound 0 ends at once (a sum of two values above -0.5 is
      // above -2), bound 6 runs about eight steps.
      {"while loop over a matrix product",
       {{"x", {1, 2}}, {"A", {2, 2}}},
       [](TensorIr& g, const std::vector<NodeId>& in, std::size_t bound, TensorDType t) {
         TensorIr p;
         const NodeId below = *p.compare(*p.sum(input(p, "c", {1, 2}, t)), p.scalar_constant(double(bound) - 2.0),
                                         TensorComparison::Less);
         TensorIr b;
         const NodeId c = input(b, "c", {1, 2}, t);
         const NodeId turn = *b.mul(*b.tanh(*b.matmul(c, input(b, "A", {2, 2}, t))), b.scalar_constant(0.1));
         const NodeId next = *b.add(*b.add(c, turn), b.scalar_constant(0.25));
         const auto loop = TensorWhileExecutionPlan::make(compile_region(p, below).value(),
                                                          compile_region(b, next).value(), "c")
                               .value();
         return std::vector<NodeId>{regions::while_loop(g, in[0], loop, {{"A", in[1]}}).value()};
       },
       {0, 6},
       false},
  };
  return cases;
}

using cuda_fori_loop_cases::LoopProgram;
using cuda_fori_loop_cases::sampled;

// Every span of `c` in one program of element type `t`, in `form`: the loops' values; their
// tangents along a tangent "t_{name}" of every input; the gradients of a loss (half the
// sum of squares of every value) by every input; or those gradients' tangents.
inline LoopProgram host_loop_program(const HostLoopCase& c, Form form, TensorDType t) {
  LoopProgram program;
  TensorIr& g = program.graph;
  std::vector<NodeId> in;
  std::vector<std::string> names;
  std::uint64_t seed = 11;
  for (const auto& [name, shape] : c.inputs) {
    program.values.insert_or_assign(name, sampled(seed++, shape, -0.5, 0.5, t));
    in.push_back(input(g, name, shape, t));
    names.push_back(name);
  }
  for (const std::size_t span : c.spans) {
    for (const NodeId v : c.build(g, in, span, t)) program.outputs.push_back(v);
  }
  if (form == Form::Forward) return program;
  autodiff::TangentInputs tangents;
  for (const auto& [name, shape] : c.inputs) {
    tangents.emplace(name, "t_" + name);
    program.values.insert_or_assign("t_" + name, sampled(seed++, shape, -1.0, 1.0, t));
  }
  if (form == Form::Jvp) {
    autodiff::SymbolicJvpMany jvp =
        autodiff::symbolic_jvp_many_with_tangent_inputs(g, program.outputs, tangents).value();
    return LoopProgram{std::move(jvp.graph), std::move(jvp.tangents), std::move(program.values)};
  }
  NodeId loss = g.scalar_constant(0.0);
  for (const NodeId v : program.outputs) {
    loss = *g.add(loss, *g.mul(*g.sum(*g.mul(v, v)), g.scalar_constant(0.5)));
  }
  const autodiff::VjpRequest requests[] = {{loss, autodiff::SymbolicCotangent::ones()}};
  autodiff::SymbolicVjpMany vjp = autodiff::symbolic_vjp_many(g, requests).value();
  std::vector<NodeId> gradients;
  for (const std::string& name : names) gradients.push_back(vjp.gradients.at(name));
  if (form == Form::Vjp) return LoopProgram{std::move(vjp.graph), std::move(gradients), std::move(program.values)};
  autodiff::SymbolicJvpMany jvp =
      autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients, tangents).value();
  return LoopProgram{std::move(jvp.graph), std::move(jvp.tangents), std::move(program.values)};
}

}  // namespace morvex::cuda_host_loop_cases
