// The scan programs of the device-scan suites, run on the emulated device and on a real
// GPU alike: lane-wise scan bodies (an element-wise chain over captures broadcast from
// [1, n] and from a scalar, a per-step output broadcast from the carry onto more lanes, a
// carry that is a packed pair of halves split and joined again, a small recurrent cell,
// products of the carry whose reverse modes checkpoint their tapes),
// each as a program of one scan per span with both of its results, and the reverse-mode
// and forward-over-reverse programs the transforms make of it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cuda_fori_loop_cases.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda_scan_loop_cases {

using namespace cuda_fori_loop_cases;

// No span 0: the CPU evaluator refuses a scan without steps ("scan requires at least one
// output"), so there is nothing to agree with.
inline const std::vector<std::size_t> kScanSpans{1, 6, 10, 100};

// A scan body over the carry "c" of `carry` shape, the captures and the index "i"; `step`
// appends the body's nodes of element type `t` and returns the next carry and the step's
// output.
struct ScanCase {
  const char* name;
  Shape carry;
  std::vector<std::pair<std::string, Shape>> captures;
  std::function<std::pair<NodeId, NodeId>(TensorIr& g, TensorDType t)> step;
  std::vector<std::size_t> spans = kScanSpans;
};

inline const std::vector<ScanCase>& scan_cases() {
  static const std::vector<ScanCase> cases{
      // next = c * 0.5 + w * sin(c) * s, output = c * w + s.
      {"element-wise chain, captures [1, 3] and []",
       {2, 3},
       {{"w", {1, 3}}, {"s", {}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {2, 3}, t);
         const NodeId w = body_input(g, "w", {1, 3}, t);
         return std::pair{chain(g, t, {2, 3}, {1, 3}), *g.add(*g.mul(c, w), body_input(g, "s", {}, t))};
       }},
      // The output broadcasts a carry-shaped value onto [4, 3]: 12 output lanes over 3
      // carry lanes; next = tanh(c * w + i / 100).
      {"output broadcast from the carry onto [4, 3]",
       {3},
       {{"w", {3}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {3}, t);
         const NodeId w = body_input(g, "w", {3}, t);
         const NodeId index = *g.cast(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.01)), t);
         const NodeId next = *g.tanh(*g.add(*g.mul(c, w), index));
         return std::pair{next, *g.broadcast_to(*g.mul(*g.sin(c), w), {4, 3})};
       }},
      // A packed pair (a, b) of [1, 4] halves: next = (b * 0.8 + w * sin(a), a * 0.5 - b *
      // 0.25), both from the old pair; output = (a * b, a + b).
      {"packed pair of halves",
       {2, 4},
       {{"w", {4}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {2, 4}, t);
         const NodeId w = body_input(g, "w", {4}, t);
         const NodeId a = *g.slice(c, 0, 0, 1);
         const NodeId b = *g.slice(c, 0, 1, 1);
         const NodeId first = *g.add(*g.mul(b, g.scalar_constant(0.8)), *g.mul(w, *g.sin(a)));
         const NodeId second = *g.sub(*g.mul(a, g.scalar_constant(0.5)), *g.mul(b, g.scalar_constant(0.25)));
         const NodeId next = *g.concat(std::vector<NodeId>{first, second}, 0);
         const NodeId output = *g.concat(std::vector<NodeId>{*g.mul(a, b), *g.add(a, b)}, 0);
         return std::pair{next, output};
       }},
      // A recurrent cell with element-wise weights, its input a wave of the step index:
      // h' = tanh(W * x_i + U * h + b), x_i = sin(0.3 i); the output is h'.
      {"recurrent cell",
       {2, 3},
       {{"W", {2, 3}}, {"U", {2, 3}}, {"b", {2, 3}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId h = body_input(g, "c", {2, 3}, t);
         const NodeId x = *g.cast(*g.sin(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.3))), t);
         const NodeId pre = *g.add(*g.add(*g.mul(body_input(g, "W", {2, 3}, t), x),
                                          *g.mul(body_input(g, "U", {2, 3}, t), h)),
                                   body_input(g, "b", {2, 3}, t));
         const NodeId next = *g.tanh(pre);
         return std::pair{next, next};
       }},
      // next = c * 0.8 + tanh(a * c * c) * 0.2 + sin(0.3 i) / 20, output = c * next: products
      // of the carry, every capture and the output of its shape, so the reverse modes keep
      // square-root checkpoints (from 6 steps on) and a block replayed from the wrong
      // checkpoint changes the gradients. 7 and 13 steps end in a block of one step, 10 in
      // one of two.
      {"products of the carry, checkpointed",
       {2, 3},
       {{"a", {2, 3}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {2, 3}, t);
         const NodeId bend = *g.tanh(*g.mul(body_input(g, "a", {2, 3}, t), *g.mul(c, c)));
         const NodeId wave =
             *g.cast(*g.mul(*g.sin(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.3))),
                            g.scalar_constant(0.05)),
                     t);
         const NodeId next =
             *g.add(*g.add(*g.mul(c, g.scalar_constant(0.8)), *g.mul(bend, g.scalar_constant(0.2))), wave);
         return std::pair{next, *g.mul(c, next)};
       },
       {1, 5, 6, 7, 10, 13, 100}},
  };
  return cases;
}

// The scan of `c` from kLower to kLower + span, its body compiled for `t`.
inline TensorScanExecutionPlan scan_plan(const ScanCase& c, std::size_t span, TensorDType t) {
  TensorIr body;
  const auto [next, output] = c.step(body, t);
  const std::vector<NodeId> outputs{next, output};
  return TensorScanExecutionPlan::make(kLower, kLower + span, compile_region_many(body, outputs).value().plan,
                                       "c", "i")
      .value();
}

// One scan per span over the input "c0" and the captures, with both results of each
// (final carry, stacked outputs); the reverse forms as `reverse_form` makes them, the
// gradients of "c0" and every capture.
inline LoopProgram scan_program(const ScanCase& c, Form form, TensorDType t) {
  LoopProgram program;
  std::uint64_t seed = 11;
  const LoopInputs in = loop_inputs(program, c.carry, c.captures, seed, t);
  for (const std::size_t span : c.spans) {
    const auto [carry, outputs] = regions::scan(program.graph, in.carry, scan_plan(c, span, t), in.captures).value();
    program.outputs.push_back(carry);
    program.outputs.push_back(outputs);
  }
  if (form == Form::Forward) return program;
  return reverse_form(std::move(program), in.names, seed, form, t);
}

}  // namespace morvex::cuda_scan_loop_cases
