// The counted-loop programs of the device-loop suites, run on the emulated device and on a
// real GPU alike: loop bodies that lower to one device kernel (element-wise chains over
// captures broadcast from [1, n] and from a scalar, casts of comparisons, reshapes that
// keep the shape, integer powers, selections, the loop index, a body nonlinear in the
// carry whose reverse modes checkpoint their tapes), each as a program of one loop node
// per trip count, and the forward-mode, reverse-mode and forward-over-reverse programs the
// transforms make of it. Every body is contractive, so a hundred steps stay bounded and
// the device's float rounding stays small against the CPU's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_tolerance.hpp"
#include "eval_checks.hpp"
#include "graph_checks.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda_fori_loop_cases {

using namespace eval_test;
using cuda::testing::Agreement;
using graph_test::input;

// The first step of every loop; not 0, so the index arithmetic of the kernels is tested.
inline constexpr std::size_t kLower = 2;
inline const std::vector<std::size_t> kSpans{0, 1, 4, 5, 6, 10, 100};

enum class Form { Forward, Jvp, Vjp, VjpJvp };

inline const char* form_name(Form form) {
  switch (form) {
    case Form::Forward: return "forward";
    case Form::Jvp: return "forward mode";
    case Form::Vjp: return "reverse mode";
    case Form::VjpJvp: return "forward over reverse";
  }
  return "?";
}

// A loop body over the carry "c" of `carry` shape, the captures (name and shape) and the
// index "i"; `next` appends the body's nodes of element type `t` and returns the next carry.
struct LoopCase {
  const char* name;
  Shape carry;
  std::vector<std::pair<std::string, Shape>> captures;
  std::function<NodeId(TensorIr& g, TensorDType t)> next;
  std::vector<std::size_t> spans = kSpans;
};

// The input `name` of the body graph, made on first use.
inline NodeId body_input(TensorIr& g, const std::string& name, const Shape& shape, TensorDType t) {
  const auto found = g.input_nodes().find(name);
  return found != g.input_nodes().end() ? found->second : input(g, name, shape, t);
}

// c * 0.5 + w * sin(c) * s: a capture broadcast along the leading axis and a scalar one.
inline NodeId chain(TensorIr& g, TensorDType t, const Shape& carry, const Shape& w) {
  const NodeId c = body_input(g, "c", carry, t);
  const NodeId wave = *g.mul(*g.mul(body_input(g, "w", w, t), *g.sin(c)), body_input(g, "s", {}, t));
  return *g.add(*g.mul(c, g.scalar_constant(0.5)), wave);
}

inline const std::vector<LoopCase>& loop_cases() {
  static const std::vector<LoopCase> cases{
      {"element-wise chain, captures [1, 3] and []",
       {2, 3},
       {{"w", {1, 3}}, {"s", {}}},
       [](TensorIr& g, TensorDType t) {
         return chain(g, t, {2, 3}, {1, 3});
       }},
      // where(c > w, c^2 / 4 + w, c * s) + (c < 0) / 10, through a reshape to the same shape.
      {"cast, no-op reshape, powi and where",
       {2, 3},
       {{"w", {1, 3}}, {"s", {}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = *g.reshape(body_input(g, "c", {2, 3}, t), {2, 3});
         const NodeId w = body_input(g, "w", {1, 3}, t);
         const NodeId picked = *g.where_select(*g.compare(c, w, TensorComparison::Greater),
                                               *g.add(*g.mul(*g.powi(c, 2), g.scalar_constant(0.25)), w),
                                               *g.mul(c, body_input(g, "s", {}, t)));
         const NodeId negative = *g.cast(*g.compare(c, g.scalar_constant(0.0), TensorComparison::Less), t);
         return *g.add(picked, *g.mul(negative, g.scalar_constant(0.1)));
       }},
      // c * 0.9 + i * w / 100: the index reaches the body as float64.
      {"loop index",
       {2, 3},
       {{"w", {2, 3}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {2, 3}, t);
         const NodeId index = *g.cast(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.01)), t);
         return *g.add(*g.mul(c, g.scalar_constant(0.9)), *g.mul(index, body_input(g, "w", {2, 3}, t)));
       }},
      // 600 lanes: the scalar capture's gradient folds 600 lanes per element (one block of
      // 256 threads), [1, 300]'s folds 2 (one thread per element).
      {"wide carry, captures [1, 300] and []",
       {2, 300},
       {{"w", {1, 300}}, {"s", {}}},
       [](TensorIr& g, TensorDType t) {
         return chain(g, t, {2, 300}, {1, 300});
       },
       {0, 6, 100}},
      // c * 0.8 + tanh(w * c * c + u) * 0.2 + sin(0.3 i) / 20: every capture has the carry's
      // shape, so the reverse modes keep square-root checkpoints (from 6 steps on) and replay
      // each block from its checkpoint; the carry's own gradient depends on the carry, so a
      // block replayed from the wrong checkpoint changes the results. 7 and 13 steps end in a
      // block of one step, 10 in one of two.
      {"nonlinear in the carry, captures of its shape",
       {2, 3},
       {{"w", {2, 3}}, {"u", {2, 3}}},
       [](TensorIr& g, TensorDType t) {
         const NodeId c = body_input(g, "c", {2, 3}, t);
         const NodeId square = *g.mul(c, c);
         const NodeId bend =
             *g.tanh(*g.add(*g.mul(body_input(g, "w", {2, 3}, t), square), body_input(g, "u", {2, 3}, t)));
         const NodeId wave =
             *g.cast(*g.mul(*g.sin(*g.mul(body_input(g, "i", {}, F64), g.scalar_constant(0.3))),
                            g.scalar_constant(0.05)),
                     t);
         return *g.add(*g.add(*g.mul(c, g.scalar_constant(0.8)), *g.mul(bend, g.scalar_constant(0.2))), wave);
       },
       {0, 1, 5, 6, 7, 10, 13, 100}},
  };
  return cases;
}

// The case whose captures all have the carry's shape, which forward over reverse needs.
inline const LoopCase& carry_shaped_case() { return loop_cases()[2]; }

// Whether every capture of `c` has the carry's shape: its reverse modes may checkpoint,
// and its forward over reverse lowers to a device loop.
inline bool captures_carry_shaped(const LoopCase& c) {
  return std::ranges::all_of(c.captures, [&](const auto& capture) { return capture.second == c.carry; });
}

// The forms of `c` the differential suites run: every form but forward over reverse,
// which only bodies whose captures all have the carry's shape get.
inline std::vector<Form> differential_forms(const LoopCase& c) {
  if (captures_carry_shaped(c)) return {Form::Forward, Form::Jvp, Form::Vjp, Form::VjpJvp};
  return {Form::Forward, Form::Jvp, Form::Vjp};
}

// A body over 5,000 carry elements (several blocks of whatever size the kernels allow),
// a chain of 30 steps x = sin(x * a_k + w): the reverse step of its loop needs the chain's
// values last first, all alive at once, more registers a thread than 1024 threads of a
// block can share.
inline const LoopCase& register_heavy_case() {
  static const LoopCase heavy{"register-heavy body",
                              {5000},
                              {{"w", {5000}}},
                              [](TensorIr& g, TensorDType t) {
                                const NodeId w = body_input(g, "w", {5000}, t);
                                NodeId x = body_input(g, "c", {5000}, t);
                                for (int k = 0; k < 30; ++k) {
                                  x = *g.sin(*g.add(*g.mul(x, g.scalar_constant(0.5 + 0.01 * k)), w));
                                }
                                return x;
                              },
                              {7}};
  return heavy;
}

// Deterministic values in [low, high): splitmix64 over a seed.
inline DynamicTensor sampled(std::uint64_t seed, const Shape& shape, double low, double high, TensorDType t) {
  std::vector<double> values(*element_count(shape));
  std::uint64_t state = seed;
  for (double& v : values) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    v = low + (high - low) * static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  return value(shape, values, t);
}

struct LoopProgram {
  TensorIr graph;
  std::vector<NodeId> outputs;
  TensorInputs values;
};

// The loop of `c` from kLower to kLower + span, its body compiled for `t`.
inline TensorForiExecutionPlan loop_plan(const LoopCase& c, std::size_t span, TensorDType t) {
  TensorIr body;
  const NodeId next = c.next(body, t);
  return TensorForiExecutionPlan::make(kLower, kLower + span, compile_region(body, next).value(), "c", "i")
      .value();
}

// The inputs of a loop program: "c0" of `carry` shape in [-1, 1) and the captures in
// [-0.5, 0.5), sampled from `seed` on; `names` lists "c0" and the captures in order.
struct LoopInputs {
  NodeId carry;
  std::vector<CaptureBinding> captures;
  std::vector<std::string> names;
};
inline LoopInputs loop_inputs(LoopProgram& program, const Shape& carry,
                              const std::vector<std::pair<std::string, Shape>>& captures, std::uint64_t& seed,
                              TensorDType t) {
  const auto add_input = [&](const std::string& name, const Shape& shape, double low, double high) {
    program.values.insert_or_assign(name, sampled(seed++, shape, low, high, t));
    return input(program.graph, name, shape, t);
  };
  LoopInputs inputs{add_input("c0", carry, -1.0, 1.0), {}, {"c0"}};
  for (const auto& [name, shape] : captures) {
    inputs.captures.emplace_back(name, add_input(name, shape, -0.5, 0.5));
    inputs.names.push_back(name);
  }
  return inputs;
}

// The reverse-mode form of `program` (Vjp: output k seeded with the cotangent "g{k}", the
// gradients of `names` its outputs) or its forward over reverse (VjpJvp: every name and
// cotangent with a tangent "t_{name}"); values sampled from `seed` on.
inline LoopProgram reverse_form(LoopProgram program, std::vector<std::string> names, std::uint64_t& seed,
                                Form form, TensorDType t) {
  TensorIr& g = program.graph;
  std::vector<autodiff::VjpRequest> requests;
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    const std::string name = "g" + std::to_string(k);
    requests.push_back({program.outputs[k], autodiff::SymbolicCotangent::named(name)});
    program.values.insert_or_assign(name, sampled(seed++, g.node(program.outputs[k]).value()->shape, -1.0, 1.0, t));
  }
  autodiff::SymbolicVjpMany vjp = autodiff::symbolic_vjp_many(g, requests).value();
  std::vector<NodeId> gradients;
  for (const std::string& name : names) gradients.push_back(vjp.gradients.at(name));
  if (form == Form::Vjp)
    return LoopProgram{std::move(vjp.graph), std::move(gradients), std::move(program.values)};
  for (std::size_t k = 0; k < requests.size(); ++k) names.push_back("g" + std::to_string(k));
  autodiff::TangentInputs tangents;
  for (const std::string& name : names) {
    tangents.emplace(name, "t_" + name);
    program.values.insert_or_assign("t_" + name, sampled(seed++, program.values.at(name).shape, -1.0, 1.0, t));
  }
  autodiff::SymbolicJvpMany jvp =
      autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients, tangents).value();
  return LoopProgram{std::move(jvp.graph), std::move(jvp.tangents), std::move(program.values)};
}

// One loop node per span over the inputs "c0" and the captures; every float input gets a
// tangent "t_{name}" (forward mode) or is differentiated (reverse mode), and reverse mode
// seeds output k with the cotangent "g{k}", whose tangent is "t_g{k}".
inline LoopProgram loop_program(const LoopCase& c, Form form, TensorDType t) {
  LoopProgram program;
  std::uint64_t seed = 7;
  const LoopInputs in = loop_inputs(program, c.carry, c.captures, seed, t);
  for (const std::size_t span : c.spans) {
    program.outputs.push_back(regions::fori(program.graph, in.carry, loop_plan(c, span, t), in.captures).value());
  }
  if (form == Form::Forward) return program;
  if (form == Form::Jvp) {
    autodiff::TangentInputs tangents;
    for (const std::string& name : in.names) {
      tangents.emplace(name, "t_" + name);
      program.values.insert_or_assign("t_" + name,
                                      sampled(seed++, program.values.at(name).shape, -1.0, 1.0, t));
    }
    autodiff::SymbolicJvpMany jvp =
        autodiff::symbolic_jvp_many_with_tangent_inputs(program.graph, program.outputs, tangents).value();
    return LoopProgram{std::move(jvp.graph), std::move(jvp.tangents), std::move(program.values)};
  }
  return reverse_form(std::move(program), in.names, seed, form, t);
}

}  // namespace morvex::cuda_fori_loop_cases
