// The host-driven form of loop nodes, held to the CPU evaluator: the region programs of
// every loop kind are ordinary plans, so a small driver here steps them as a host loop
// would (forward steps, then the reverse steps over the stored carries, summing the
// accumulators) with the CPU evaluator, and every loop node of a table of loops with
// matrix products and reductions in their bodies, and of their derivative programs, must
// come out as the evaluator's own region run gives it. Then the lowering's names, layouts
// and refusals, the group rule of the host-driven set, and the plans the CUDA validation
// walks for loop nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "cuda/backend/host_loops/lowering.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda/cuda.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda::backend::host_loops {
namespace cuda_host_loop_lowering_test_local {

using namespace region_test;

DynamicTensor filled(const Shape& shape, double x) {
  return value(shape, std::vector<double>(*element_count(shape), x));
}

// Row `k` of a stacked value of shape [n, ...].
DynamicTensor row(const DynamicTensor& stacked, std::size_t k) {
  const Shape shape(stacked.shape.begin() + 1, stacked.shape.end());
  const std::size_t n = *element_count(shape);
  const std::vector<double> all = ref::read_elements(stacked);
  return value(shape, std::vector<double>(all.begin() + k * n, all.begin() + (k + 1) * n));
}

// One run of a region program on the values of its own inputs among `available`.
Result<std::vector<DynamicTensor>> run(const TensorExecutionPlan& program, const TensorInputs& available) {
  TensorInputs bound;
  for (const auto& [name, id] : *program.input_nodes) {
    const auto found = available.find(name);
    if (found == available.end())
      return fail(format("region program input {} is not bound", quoted_name(name)));
    bound.emplace(name, found->second);
  }
  return evaluate_many(program, bound);
}

// What a region node reads: its kind's operands in declared order, its captures and
// capture tangents by name; and its value by the evaluator's own region run.
struct RegionValues {
  std::vector<DynamicTensor> fields;
  TensorInputs captures;
  TensorInputs tangents;
  std::optional<DynamicTensor> reference;
};

RegionValues region_values(const TensorExecutionPlan& plan, NodeId id, const TensorInputs& inputs) {
  const RegionNode& node = *std::get<ops::Region>((*plan.nodes)[id].op).node;
  std::vector<NodeId> outputs = node.operands();
  outputs.push_back(id);
  const CompiledPlan values = expect_value(compile_plan(autodiff::plan_graph(plan), outputs, false));
  std::vector<DynamicTensor> all = expect_value(evaluate_many(values.plan, inputs));
  RegionValues out;
  out.reference = all.back();
  const std::size_t fields = outputs.size() - 1 - node.captures.size() - node.tangent_captures.size();
  std::size_t k = 0;
  for (; k < fields; ++k) out.fields.push_back(all[k]);
  for (const auto& [name, capture] : node.captures) out.captures.insert_or_assign(name, all[k++]);
  for (const auto& [name, tangent] : node.tangent_captures) out.tangents.insert_or_assign(name, all[k++]);
  return out;
}

// The inputs of step `index`: the captures, the carry and the index.
TensorInputs step_inputs(const TensorInputs& captures, const LoopNames& names, const DynamicTensor& carry,
                         std::size_t index) {
  TensorInputs in = captures;
  in.insert_or_assign(names.carry_name, carry);
  in.insert_or_assign(names.index_name, value({}, {static_cast<double>(index)}));
  return in;
}

// Every tangent a forward-mode step reads, under its tangent input name.
void add_tangents(TensorInputs& in, const TangentInputs& names, const TensorInputs& tangents) {
  for (const auto& [input, tangent_input] : names) {
    if (const auto found = tangents.find(input); found != tangents.end())
      in.insert_or_assign(tangent_input, found->second);
  }
}

// The carries (and with `forward_names` their tangents) entering each step, from a step
// program whose first outputs are the next carry (and its tangent).
struct Sweep {
  std::vector<DynamicTensor> carries;
  std::vector<DynamicTensor> tangents;
};
Result<Sweep> forward_sweep(const TensorExecutionPlan& step, const LoopNames& names, const RegionValues& v,
                            const TangentInputs* forward_names) {
  Sweep sweep{{v.fields[0]}, {}};
  if (forward_names != nullptr) sweep.tangents.push_back(v.fields[1]);
  for (std::size_t index = names.lower; index < names.upper; ++index) {
    TensorInputs in = step_inputs(v.captures, names, sweep.carries.back(), index);
    if (forward_names != nullptr) {
      TensorInputs tangents = v.tangents;
      tangents.insert_or_assign(names.carry_name, sweep.tangents.back());
      add_tangents(in, *forward_names, tangents);
    }
    std::vector<DynamicTensor> outputs = MORVEX_TRY(run(step, in));
    sweep.carries.push_back(outputs[0]);
    if (forward_names != nullptr) sweep.tangents.push_back(outputs[1]);
  }
  return sweep;
}

// The running state of a reverse sweep: the carry cotangent (and its tangent) and one
// accumulator per entry of the layout, summed from zeros.
struct ReverseState {
  const ReverseLayout& layout;
  bool second_order;
  DynamicTensor cotangent;
  std::optional<DynamicTensor> cotangent_tangent;
  std::vector<DynamicTensor> sums;

  ReverseState(const ReverseLayout& layout, DynamicTensor cotangent,
               std::optional<DynamicTensor> tangent = std::nullopt)
      : layout(layout),
        second_order(tangent.has_value()),
        cotangent(std::move(cotangent)),
        cotangent_tangent(std::move(tangent)) {
    for (const Accumulator& accumulator : layout.accumulators) sums.push_back(filled(accumulator.shape, 0.0));
  }

  void bind(TensorInputs& in) const {
    in.insert_or_assign(layout.cotangent_name, cotangent);
    for (std::size_t j = 0; j < sums.size(); ++j)
      in.insert_or_assign(layout.accumulators[j].input_name, sums[j]);
  }

  void take(const std::vector<DynamicTensor>& outputs) {
    std::size_t k = 0;
    if (layout.has_carry_gradient) {
      cotangent = outputs[k++];
      if (second_order) cotangent_tangent = outputs[k++];
    }
    for (DynamicTensor& sum : sums) sum = outputs[k++];
    EXPECT_EQ(k, outputs.size());
  }

  // The member's result: the carry's (cotangent or its tangent) or a capture's sum.
  DynamicTensor result(const LoopGradientTarget& target, const TensorInputs& captures) const {
    if (!target.external) return second_order ? *cotangent_tangent : cotangent;
    for (std::size_t j = 0; j < sums.size(); ++j) {
      if (layout.accumulators[j].result_name == *target.external) return sums[j];
    }
    return filled(captures.at(*target.external).shape, 0.0);
  }
};

// A first-order reverse run: forward through program 0 keeping the carries, then back
// through program 1 from the cotangent operand, `more` adding a step's own inputs.
Result<DynamicTensor> reverse_sweep(const std::vector<TensorExecutionPlan>& programs, const LoopNames& names,
                                    const ReverseLayout& layout, const RegionValues& v,
                                    const LoopGradientTarget& target,
                                    const std::function<void(TensorInputs&, std::size_t)>& more) {
  const Sweep sweep = MORVEX_TRY(forward_sweep(programs[0], names, v, nullptr));
  ReverseState state(layout, v.fields[1]);
  for (std::size_t k = names.upper - names.lower; k-- > 0;) {
    TensorInputs in = step_inputs(v.captures, names, sweep.carries[k], names.lower + k);
    state.bind(in);
    more(in, k);
    state.take(MORVEX_TRY(run(programs[1], in)));
  }
  return state.result(target, v.captures);
}

// The value of a loop node by its host-driven form, the region programs stepped on the
// CPU.
Result<DynamicTensor> host_driven_value(const TensorOp& op, const RegionValues& v) {
  HostLoopIr ir = MORVEX_TRY(host_loop_ir(op));
  const std::vector<TensorExecutionPlan>& programs = ir.regions;
  const RegionNode& node = *std::get<ops::Region>(op).node;
  using R = Result<DynamicTensor>;
  return std::visit(
      Overloaded{
          [&](const region::Cond&) -> R { return fail("a conditional is no loop"); },
          [&](const region::While&) -> R {
            const auto& kind = std::get<kinds::While>(ir.kind);
            DynamicTensor carry = v.fields[0];
            for (int guard = 0; guard < 1000; ++guard) {
              TensorInputs in = v.captures;
              in.insert_or_assign(kind.carry_name, carry);
              if (!MORVEX_TRY(tensor_scalar_predicate(MORVEX_TRY(run(programs[0], in))[0]))) return carry;
              carry = MORVEX_TRY(run(programs[1], in))[0];
            }
            return fail("the while loop did not end");
          },
          [&](const region::Fori&) -> R {
            const auto& kind = std::get<kinds::Fori>(ir.kind);
            return MORVEX_TRY(forward_sweep(programs[0], kind.names, v, nullptr)).carries.back();
          },
          [&](const region::ForiJvp&) -> R {
            const auto& kind = std::get<kinds::ForiJvp>(ir.kind);
            return MORVEX_TRY(forward_sweep(programs[0], kind.names, v, &kind.tangent_inputs))
                .tangents.back();
          },
          [&](const region::ForiVjp& r) -> R {
            const auto& kind = std::get<kinds::ForiVjp>(ir.kind);
            return reverse_sweep(programs, kind.names, kind.layout, v, r.target,
                                 [](TensorInputs&, std::size_t) {});
          },
          [&](const region::ForiVjpJvp& r) -> R {
            const auto& kind = std::get<kinds::ForiVjpJvp>(ir.kind);
            const Sweep sweep =
                MORVEX_TRY(forward_sweep(programs[0], kind.names, v, &kind.step_tangent_inputs));
            ReverseState state(kind.layout, v.fields[2], v.fields[3]);
            for (std::size_t k = kind.names.upper - kind.names.lower; k-- > 0;) {
              TensorInputs in = step_inputs(v.captures, kind.names, sweep.carries[k], kind.names.lower + k);
              state.bind(in);
              TensorInputs tangents = v.tangents;
              tangents.insert_or_assign(kind.names.carry_name, sweep.tangents[k]);
              tangents.insert_or_assign(kind.layout.cotangent_name, *state.cotangent_tangent);
              add_tangents(in, kind.tangent_names, tangents);
              state.take(MORVEX_TRY(run(programs[1], in)));
            }
            return state.result(r.target, v.captures);
          },
          [&](const region::Scan& r) -> R {
            const auto& kind = std::get<kinds::Scan>(ir.kind);
            DynamicTensor carry = v.fields[0];
            std::vector<DynamicTensor> outputs;
            for (std::size_t index = kind.names.lower; index < kind.names.upper; ++index) {
              std::vector<DynamicTensor> step =
                  MORVEX_TRY(run(programs[0], step_inputs(v.captures, kind.names, carry, index)));
              carry = step[0];
              outputs.push_back(step[1]);
            }
            if (r.target == TensorScanTarget::Carry) return carry;
            return stack_scan_outputs(std::move(outputs));
          },
          [&](const region::ScanVjp& r) -> R {
            const auto& kind = std::get<kinds::ScanVjp>(ir.kind);
            return reverse_sweep(programs, kind.names, kind.layout, v, r.target,
                                 [&](TensorInputs& in, std::size_t k) {
                                   in.insert_or_assign(kind.output_cotangent, row(v.fields[2], k));
                                 });
          },
          [&](const region::ScanVjpJvp& r) -> R {
            const auto& kind = std::get<kinds::ScanVjpJvp>(ir.kind);
            // The per-step output cotangent's name is the plan's; the layout names the carry's.
            const std::string& output_cotangent = held(r.plan).output_cotangent_name;
            const Sweep sweep =
                MORVEX_TRY(forward_sweep(programs[0], kind.names, v, &kind.step_tangent_inputs));
            ReverseState state(kind.layout, v.fields[2], v.fields[3]);
            for (std::size_t k = kind.names.upper - kind.names.lower; k-- > 0;) {
              TensorInputs in = step_inputs(v.captures, kind.names, sweep.carries[k], kind.names.lower + k);
              state.bind(in);
              in.insert_or_assign(output_cotangent, row(v.fields[4], k));
              TensorInputs tangents = v.tangents;
              tangents.insert_or_assign(kind.names.carry_name, sweep.tangents[k]);
              tangents.insert_or_assign(kind.layout.cotangent_name, *state.cotangent_tangent);
              tangents.insert_or_assign(output_cotangent, row(v.fields[5], k));
              add_tangents(in, kind.tangent_names, tangents);
              state.take(MORVEX_TRY(run(programs[1], in)));
            }
            return state.result(r.target, v.captures);
          },
      },
      node.kind);
}

// Equal shapes, and elements within a relative 1e-12 of the larger magnitude (or 1e-12
// absolutely): the derivative programs are other graphs of the same arithmetic.
::testing::AssertionResult close(const DynamicTensor& got, const DynamicTensor& want) {
  if (got.shape != want.shape) {
    return ::testing::AssertionFailure()
           << "shape " << format("{}", got.shape) << ", expected " << format("{}", want.shape);
  }
  const std::vector<double> a = ref::read_elements(got), b = ref::read_elements(want);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double scale = std::max({1.0, std::abs(a[i]), std::abs(b[i])});
    if (!(std::abs(a[i] - b[i]) <= 1e-12 * scale)) {
      return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << ", expected " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- the table of loops ---------------------------------------------------------------

struct LoopInput {
  std::string name;
  Shape shape;
};

struct LoopCase {
  const char* name;
  std::vector<LoopInput> inputs;
  // Appends the loop over the inputs (ids in order) and returns a scalar loss of it.
  std::function<NodeId(TensorIr&, const std::vector<NodeId>&)> build;
  // Whether reverse mode applies (not through a while loop).
  bool reverse = true;
};

NodeId constant_like(TensorIr& g, const Shape& shape, double start, double step) {
  std::vector<double> values(*element_count(shape));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = start + step * static_cast<double>(i);
  return g.constant(value(shape, values), false);
}

// tanh(c @ W + b) * 0.5 + c * 0.25 + i * 0.01 over c [2, 3], W [3, 3], b [3].
NodeId matmul_step(TensorIr& g) {
  const NodeId c = input(g, "c", {2, 3}, F64);
  const NodeId w = input(g, "W", {3, 3}, F64);
  const NodeId b = input(g, "b", {3}, F64);
  const NodeId i = input(g, "i", {}, F64);
  const NodeId layer = *g.tanh(*g.add(*g.matmul(c, w), b));
  const NodeId next = *g.add(*g.mul(layer, g.scalar_constant(0.5)), *g.mul(c, g.scalar_constant(0.25)));
  return *g.add(next, *g.mul(i, g.scalar_constant(0.01)));
}

// c * 0.8 + sum(c * w) * 0.1 + mean(tanh(c)) * (s + i * 0.001) over c [4], w [4], s [].
NodeId reduction_step(TensorIr& g) {
  const NodeId c = input(g, "c", {4}, F64);
  const NodeId w = input(g, "w", {4}, F64);
  const NodeId s = input(g, "s", {}, F64);
  const NodeId i = input(g, "i", {}, F64);
  const NodeId dot = *g.mul(*g.sum(*g.mul(c, w)), g.scalar_constant(0.1));
  const NodeId spread = *g.mul(*g.mean(*g.tanh(c)), *g.add(s, *g.mul(i, g.scalar_constant(0.001))));
  return *g.add(*g.add(*g.mul(c, g.scalar_constant(0.8)), dot), spread);
}

const LoopCase kLoopCases[] = {
    {"fori with a matrix product",
     {{"x", {2, 3}}, {"W", {3, 3}}, {"b", {3}}},
     [](TensorIr& g, const std::vector<NodeId>& in) {
       const auto loop = shared(TensorForiExecutionPlan::make(1, 5, body(matmul_step), "c", "i"));
       const NodeId carry = *regions::fori(g, in[0], *loop, {{"W", in[1]}, {"b", in[2]}});
       return *g.sum(*g.mul(carry, constant_like(g, {2, 3}, 0.3, -0.2)));
     }},
    {"fori with reductions, past the full-tape length",
     {{"x", {4}}, {"w", {4}}, {"s", {}}},
     [](TensorIr& g, const std::vector<NodeId>& in) {
       const auto loop = shared(TensorForiExecutionPlan::make(0, 7, body(reduction_step), "c", "i"));
       const NodeId carry = *regions::fori(g, in[0], *loop, {{"s", in[2]}, {"w", in[1]}});
       return *g.sum(*g.mul(carry, constant_like(g, {4}, -0.5, 0.4)));
     }},
    {"scan with a matrix product and a reduction per step",
     {{"x", {1, 3}}, {"M", {3, 3}}, {"w", {3}}},
     [](TensorIr& g, const std::vector<NodeId>& in) {
       const auto scan = shared(TensorScanExecutionPlan::make(
           2, 6, body_many([](TensorIr& b) {
             const NodeId c = input(b, "c", {1, 3}, F64);
             const NodeId m = input(b, "M", {3, 3}, F64);
             const NodeId w = input(b, "w", {3}, F64);
             const NodeId i = input(b, "i", {}, F64);
             const NodeId next =
                 *b.add(*b.tanh(*b.matmul(c, m)), *b.mul(c, *b.mul(i, b.scalar_constant(0.1))));
             return std::vector<NodeId>{next, *b.sum(*b.mul(*b.tanh(c), w))};
           }),
           "c", "i"));
       const auto [carry, outputs] = *regions::scan(g, in[0], *scan, {{"M", in[1]}, {"w", in[2]}});
       const NodeId stacked = *g.mul(*g.sum(*g.mul(outputs, outputs)), g.scalar_constant(0.5));
       return *g.add(*g.sum(*g.mul(carry, constant_like(g, {1, 3}, 0.7, -0.6))), stacked);
     }},
    {"scan whose per-step output is a matrix product",
     {{"x", {2, 2}}, {"A", {2, 2}}},
     [](TensorIr& g, const std::vector<NodeId>& in) {
       const auto scan = shared(TensorScanExecutionPlan::make(
           0, 3, body_many([](TensorIr& b) {
             const NodeId c = input(b, "c", {2, 2}, F64);
             const NodeId a = input(b, "A", {2, 2}, F64);
             const NodeId i = input(b, "i", {}, F64);
             const NodeId product = *b.add(*b.matmul(a, c), *b.mul(i, b.scalar_constant(0.05)));
             return std::vector<NodeId>{*b.tanh(product), *b.mul(product, c)};
           }),
           "c", "i"));
       const auto [carry, outputs] = *regions::scan(g, in[0], *scan, {{"A", in[1]}});
       return *g.add(*g.sum(*g.tanh(outputs)), *g.sum(carry));
     }},
    {"while loop over a matrix product",
     {{"x", {1, 2}}, {"A", {2, 2}}},
     [](TensorIr& g, const std::vector<NodeId>& in) {
       const auto loop = shared(TensorWhileExecutionPlan::make(
           body([](TensorIr& p) {
             return *p.compare(*p.sum(input(p, "c", {1, 2}, F64)), p.scalar_constant(6.0),
                               TensorComparison::Less);
           }),
           // Each step adds at least 0.4 to every element: the loop ends.
           body([](TensorIr& b) {
             const NodeId c = input(b, "c", {1, 2}, F64);
             const NodeId turn =
                 *b.mul(*b.tanh(*b.matmul(c, input(b, "A", {2, 2}, F64))), b.scalar_constant(0.1));
             return *b.add(*b.add(c, turn), b.scalar_constant(0.5));
           }),
           "c"));
       const NodeId carry = *regions::while_loop(g, in[0], *loop, {{"A", in[1]}});
       return *g.sum(*g.mul(carry, carry));
     },
     false},
};

// Inputs sampled away from anything special, the same for every program of a case.
TensorInputs case_inputs(const LoopCase& c, const std::string& suffix = "") {
  TensorInputs values;
  double start = 0.15;
  for (const LoopInput& spec : c.inputs) {
    const std::size_t n = *element_count(spec.shape);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(start + 1.3 * static_cast<double>(i)) * 0.4 + 0.1;
    start += 0.7;
    values.insert_or_assign(spec.name + suffix, value(spec.shape, x));
  }
  return values;
}

// Every loop node of the plan of `outputs`, checked; the kinds met are added to `met`.
void check_loop_nodes(const TensorIr& graph, const std::vector<NodeId>& outputs, const TensorInputs& at,
                      std::set<RegionKindCode>& met) {
  const CompiledPlan compiled = expect_value(compile_plan(graph, outputs, false));
  const NodeList& nodes = *compiled.plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    SCOPED_TRACE(format("{} node {}", region_kind_display_name(region->node->code()), id));
    met.insert(region->node->code());
    const RegionValues v = region_values(compiled.plan, id, at);
    Result<DynamicTensor> host = host_driven_value(nodes[id].op, v);
    ASSERT_TRUE(host.has_value()) << host.error();
    EXPECT_TRUE(close(*host, *v.reference));
  }
}

TEST(CudaHostLoopLowering, RegionProgramsSteppedOnTheCpuGiveTheLoopsAndTheirDerivatives) {
  for (const LoopCase& c : kLoopCases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    std::vector<NodeId> in;
    for (const LoopInput& spec : c.inputs) in.push_back(input(g, spec.name, spec.shape, F64));
    const NodeId loss = c.build(g, in);
    TensorInputs at = case_inputs(c);
    std::set<RegionKindCode> met;
    check_loop_nodes(g, {loss}, at, met);

    // Forward mode along tangents of every input.
    autodiff::TangentInputs tangent_names;
    for (const LoopInput& spec : c.inputs) tangent_names.emplace(spec.name, spec.name + "_t");
    const TensorInputs directions = case_inputs(c, "_t");
    TensorInputs with_tangents = at;
    with_tangents.insert(directions.begin(), directions.end());
    const NodeId losses[] = {loss};
    const autodiff::SymbolicJvpMany jvp =
        expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(g, losses, tangent_names));
    check_loop_nodes(jvp.graph, {jvp.tangents[0]}, with_tangents, met);
    if (!c.reverse) {
      EXPECT_TRUE(met.contains(RegionKindCode::While));
      continue;
    }

    // Reverse mode, then forward over reverse: the gradients and their tangents.
    const autodiff::VjpRequest requests[] = {{loss, autodiff::SymbolicCotangent::ones()}};
    const autodiff::SymbolicVjpMany vjp = expect_value(autodiff::symbolic_vjp_many(g, requests));
    std::vector<NodeId> gradients;
    for (const LoopInput& spec : c.inputs) gradients.push_back(vjp.gradients.at(spec.name));
    check_loop_nodes(vjp.graph, gradients, at, met);
    const autodiff::SymbolicJvpMany hvp =
        expect_value(autodiff::symbolic_jvp_many_with_tangent_inputs(vjp.graph, gradients, tangent_names));
    check_loop_nodes(hvp.graph, hvp.tangents, with_tangents, met);

    const bool scan = met.contains(RegionKindCode::Scan);
    const std::set<RegionKindCode> expected =
        scan ? std::set{RegionKindCode::Scan, RegionKindCode::ScanVjp, RegionKindCode::ScanVjpJvp}
             : std::set{RegionKindCode::Fori, RegionKindCode::ForiJvp, RegionKindCode::ForiVjp,
                        RegionKindCode::ForiVjpJvp};
    for (const RegionKindCode kind : expected) {
      EXPECT_TRUE(met.contains(kind)) << "no " << region_kind_display_name(kind) << " node was met";
    }
  }
}

}  // namespace cuda_host_loop_lowering_test_local
}  // namespace morvex::cuda::backend::host_loops
