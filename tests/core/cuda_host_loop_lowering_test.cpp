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
#include "cuda/text/loops/fori_jvp_names.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "cuda_text_checks.hpp"
#include "region_checks.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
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
  for (const LoopInput& declared : c.inputs) {
    const std::size_t n = *element_count(declared.shape);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(start + 1.3 * static_cast<double>(i)) * 0.4 + 0.1;
    start += 0.7;
    values.insert_or_assign(declared.name + suffix, value(declared.shape, x));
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
    for (const LoopInput& declared : c.inputs) in.push_back(input(g, declared.name, declared.shape, F64));
    const NodeId loss = c.build(g, in);
    TensorInputs at = case_inputs(c);
    std::set<RegionKindCode> met;
    check_loop_nodes(g, {loss}, at, met);

    // Forward mode along tangents of every input.
    autodiff::TangentInputs tangent_names;
    for (const LoopInput& declared : c.inputs) tangent_names.emplace(declared.name, declared.name + "_t");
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
    for (const LoopInput& declared : c.inputs) gradients.push_back(vjp.gradients.at(declared.name));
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

// ---- the lowering's names, layouts and refusals --------------------------------------------

using cuda_text_test::typed;

// A counted loop over the scalar carry "c" and index "i", with the scalar captures
// `captures` (in the body: c * (i + the captures' sum)).
std::shared_ptr<const TensorForiExecutionPlan> loop_over(const std::vector<std::string>& captures,
                                                         std::size_t upper = 3) {
  return shared(TensorForiExecutionPlan::make(0, upper, body([&](TensorIr& g) {
                                                NodeId factor = input(g, "i", {}, F64);
                                                for (const std::string& name : captures) {
                                                  factor = *g.add(factor, input(g, name, {}, F64));
                                                }
                                                return *g.mul(input(g, "c", {}, F64), factor);
                                              }),
                                              "c", "i"));
}

// A scan over the scalar carry "c" and index "i" whose body returns c + i and then
// `outputs` - 1 more outputs. Built field by field: the checking constructor takes exactly
// two outputs, and the lowering must not rely on that.
std::shared_ptr<const TensorScanExecutionPlan> scan_with_outputs(std::size_t outputs) {
  TensorScanExecutionPlan scan;
  scan.upper = 3;
  scan.body = expect_value(TensorMultiRegion::make(body_many([&](TensorIr& g) {
    const NodeId c = input(g, "c", {}, F64);
    std::vector<NodeId> out{*g.add(c, input(g, "i", {}, F64))};
    for (std::size_t k = 1; k < outputs; ++k) out.push_back(*g.mul(c, g.scalar_constant(double(k))));
    return out;
  })));
  scan.carry_name = "c";
  scan.index_name = "i";
  scan.derivatives = std::make_shared<const TensorLoopDerivatives>();
  return std::make_shared<const TensorScanExecutionPlan>(std::move(scan));
}

TEST(CudaHostLoopLowering, OnlyLoopsHaveAHostDrivenForm) {
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  EXPECT_EQ(host_loop_ir(region_op(RegionNode{region::Cond{0, cond}})).error(),
            "cond has no host-driven CUDA loop lowering");
  EXPECT_EQ(host_loop_ir(ops::Add{0, 1}).error(), "add has no host-driven CUDA loop lowering");
}

TEST(CudaHostLoopLowering, ForwardKindsRunTheirBodiesUnchanged) {
  const auto loop = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const HostLoopIr looped = expect_value(host_loop_ir(region_op(RegionNode{region::While{0, loop}})));
  EXPECT_EQ(std::get<kinds::While>(looped.kind).carry_name, "c");
  ASSERT_EQ(looped.regions.size(), 2u);
  EXPECT_EQ(looped.regions[0].nodes, loop->predicate.plan.nodes);
  EXPECT_EQ(looped.regions[1].nodes, loop->body.plan.nodes);

  const auto fori = loop_over({"w"}, 5);
  const HostLoopIr counted = expect_value(host_loop_ir(region_op(RegionNode{region::Fori{0, fori}})));
  const LoopNames& names = std::get<kinds::Fori>(counted.kind).names;
  EXPECT_EQ(std::tie(names.carry_name, names.index_name, names.lower, names.upper),
            std::tuple(std::string("c"), std::string("i"), std::uint64_t{0}, std::uint64_t{5}));
  ASSERT_EQ(counted.regions.size(), 1u);
  EXPECT_EQ(counted.regions[0].nodes, fori->body.plan.nodes);

  // A plain scan lowers whatever its body's output count; only the reverse kinds need two.
  const auto three = scan_with_outputs(3);
  const HostLoopIr scanned =
      expect_value(host_loop_ir(region_op(RegionNode{region::Scan{0, three, TensorScanTarget::Carry, 0}})));
  ASSERT_EQ(scanned.regions.size(), 1u);
  EXPECT_EQ(scanned.regions[0].output_node_ids.size(), 3u);
  EXPECT_EQ(
      host_loop_ir(region_op(RegionNode{region::ScanVjp{0, 0, 0, three, LoopGradientTarget::carry(), 0}}))
          .error(),
      "scan body must return a carry and an output");
}

TEST(CudaHostLoopLowering, ReservedNamesStepAsideForBodyInputs) {
  EXPECT_EQ(fresh_name("n", {}), "n");
  EXPECT_EQ(fresh_name("n", {"n", "n_", "m"}), "n__");
  // A body input named like the cotangent base pushes it one "_" further, two when both
  // names are inputs.
  for (const auto& [captures, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"w"}, "__morvex_cuda_loop_cotangent"},
           {{"__morvex_cuda_loop_cotangent"}, "__morvex_cuda_loop_cotangent_"},
           {{"__morvex_cuda_loop_cotangent", "__morvex_cuda_loop_cotangent_"},
            "__morvex_cuda_loop_cotangent__"}}) {
    const auto loop = loop_over(captures);
    const HostLoopIr ir =
        expect_value(host_loop_ir(region_op(RegionNode{region::ForiVjp{.loop_plan = loop}})));
    const ReverseLayout& layout = std::get<kinds::ForiVjp>(ir.kind).layout;
    EXPECT_EQ(layout.cotangent_name, expected);
    EXPECT_TRUE(ir.regions[1].input_nodes->contains(expected));
  }
  // The scan's output cotangent is made fresh after the carry cotangent took its name.
  const HostLoopIr scan = expect_value(host_loop_ir(
      region_op(RegionNode{region::ScanVjp{0, 0, 0, scan_with_outputs(2), LoopGradientTarget::carry(), 0}})));
  const auto& kind = std::get<kinds::ScanVjp>(scan.kind);
  EXPECT_EQ(kind.layout.cotangent_name, "__morvex_cuda_loop_cotangent");
  EXPECT_EQ(kind.output_cotangent, "__morvex_cuda_loop_output_cotangent");
  // The forward-mode step's tangent inputs: the index takes a position but no tangent.
  const auto fori = loop_over({"__morvex_cuda_fori_jvp_tangent_0", "w"});
  const autodiff::TangentInputs tangents = text::fori_jvp_tangent_names(*fori);
  EXPECT_EQ(tangents, (autodiff::TangentInputs{
                          {"__morvex_cuda_fori_jvp_tangent_0", "__morvex_cuda_fori_jvp_tangent_0_"},
                          {"c", "__morvex_cuda_fori_jvp_tangent_1"},
                          {"w", "__morvex_cuda_fori_jvp_tangent_3"}}));
  const HostLoopIr jvp = expect_value(host_loop_ir(region_op(RegionNode{region::ForiJvp{0, 0, fori}})));
  EXPECT_EQ(std::get<kinds::ForiJvp>(jvp.kind).tangent_inputs, tangents);
}

// The accumulators count every external capture for their names, and only those with a
// gradient get one; their inputs take the gradient's dtype.
TEST(CudaHostLoopLowering, AccumulatorsOfCapturesWithAGradient) {
  TensorIr g;
  const NodeId gradient = input(g, "gradient_of_c", {2}, F32);
  const CaptureShapes captures{{"a", {}}, {"b", {3}}, {"c", {2}}};
  NameSet taken{"__morvex_cuda_loop_accumulator_2"};
  std::vector<NodeId> outputs{gradient};
  const std::vector<Accumulator> accumulators =
      expect_value(push_accumulators(g, {{"c", gradient}}, captures, taken, outputs));
  ASSERT_EQ(accumulators.size(), 1u);
  EXPECT_EQ(accumulators[0].result_name, "c");
  EXPECT_EQ(accumulators[0].input_name, "__morvex_cuda_loop_accumulator_2_");
  EXPECT_EQ(accumulators[0].shape, (Shape{2}));
  EXPECT_TRUE(taken.contains("__morvex_cuda_loop_accumulator_2_"));
  const NodeId input = g.input_nodes().at("__morvex_cuda_loop_accumulator_2_");
  EXPECT_EQ(expect_value(g.node_dtype(input)), F32);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(expect_value(g.node(outputs[1]))->op, TensorOp(ops::Add{input, gradient}));
  EXPECT_EQ(push_accumulators(g, {{"a", 99}}, captures, taken, outputs).error(), "node 99 does not exist");
}

// Without a carry gradient the forward-over-reverse step's outputs begin with the first
// accumulator.
TEST(CudaHostLoopLowering, AStepWithoutACarryGradientOutputsOnlyAccumulators) {
  TensorIr g;
  const NodeId c = input(g, "c", {}, F64);
  const NodeId w = input(g, "w", {}, F64);
  const NodeId gradient = *g.mul(c, w);
  const ForwardOverReverse step = expect_value(
      forward_over_reverse_region(g, {{"w", gradient}}, "c", {{"w", {}}}, {{"c", "tc"}, {"w", "tw"}}));
  EXPECT_FALSE(step.has_carry_gradient);
  ASSERT_EQ(step.accumulators.size(), 1u);
  ASSERT_EQ(step.program.output_node_ids.size(), 1u);
  // (c w)' + acc = tc w + c tw + acc at c = 2, w = 3, tc = 0.5, tw = -1, acc = 10.
  const TensorInputs at = inputs({{"c", value({}, {2})},
                                  {"w", value({}, {3})},
                                  {"tc", value({}, {0.5})},
                                  {"tw", value({}, {-1})},
                                  {step.accumulators[0].input_name, value({}, {10})}});
  expect_tensor(execute_cpu(step.program, at), F64, {}, {1.5 - 2 + 10});
}

// The second-order scan's forward step sees no cotangent tangent; its reverse step sees
// both.
TEST(CudaHostLoopLowering, SecondOrderScanStepsTakeTheirOwnTangents) {
  const auto scan = scan_with_outputs(2);
  const TensorScanVjpJvpExecutionPlan plan = expect_value(autodiff::scan_vjp_jvp_plan(*scan, "__ns"));
  const auto held = std::make_shared<const TensorScanVjpJvpExecutionPlan>(plan);
  const HostLoopIr ir = expect_value(host_loop_ir(
      region_op(RegionNode{region::ScanVjpJvp{.plan = held, .target = LoopGradientTarget::carry()}})));
  const auto& kind = std::get<kinds::ScanVjpJvp>(ir.kind);
  EXPECT_EQ(kind.tangent_names, plan.tangent_names);
  EXPECT_EQ(kind.layout.cotangent_name, plan.carry_cotangent_name);
  for (const std::string* cotangent : {&plan.carry_cotangent_name, &plan.output_cotangent_name}) {
    const std::string& tangent = plan.tangent_names.at(*cotangent);
    EXPECT_FALSE(kind.step_tangent_inputs.contains(*cotangent));
    EXPECT_FALSE(ir.regions[0].input_nodes->contains(tangent));
    EXPECT_TRUE(ir.regions[1].input_nodes->contains(tangent));
  }
  EXPECT_TRUE(ir.regions[0].input_nodes->contains(plan.tangent_names.at("c")));
}

TEST(CudaHostLoopLowering, SmallPieces) {
  TensorIr g;
  for (const char* name : {"b", "a", "b"}) g.push_node(ops::Input{name}, {}, F64, false);
  EXPECT_EQ(graph_input_names(g), (NameSet{"a", "b"}));

  const auto scan =
      shared(TensorScanExecutionPlan::make(0, 2, body_many([](TensorIr& b) {
                                             const NodeId c = input(b, "c", {}, F64);
                                             return std::vector<NodeId>{c, *b.broadcast_to(c, {2, 3})};
                                           }),
                                           "c", "i"));
  EXPECT_EQ(expect_value(scan_output_count(
                region_op(RegionNode{region::Scan{0, scan, TensorScanTarget::Outputs, 0}}))),
            6u);
  EXPECT_EQ(scan_output_count(ops::Add{0, 1}).error(), "CUDA host-driven Scan node is not a Scan");
  EXPECT_EQ(scan_output_count(region_op(RegionNode{region::Fori{0, increment_loop()}})).error(),
            "CUDA host-driven Scan node is not a Scan");
  EXPECT_EQ(mismatch(7), "CUDA host-driven loop node 7 does not match its compiled regions");
}

// ---- which nodes run from the host ---------------------------------------------------------

// A decision that sends to the host exactly the nodes whose carry operand is `marked`, and
// every while loop.
LoweringDecision host_when_carry_is(NodeId marked) {
  return [marked](const TensorOp& op) {
    const auto* region = std::get_if<ops::Region>(&op);
    if (region == nullptr || region->node->code() == RegionKindCode::Cond)
      return text::LoopLowering::not_a_loop();
    if (region->node->code() == RegionKindCode::While || region->node->operands().front() == marked) {
      return text::LoopLowering::host_driven("marked");
    }
    return text::LoopLowering::lowerable();
  };
}

TEST(CudaHostDrivenNodes, AGroupRunsFromTheHostWhenAnyMemberMust) {
  const auto loop = increment_loop();
  const auto scan = counting_scan();
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  const auto while_plan = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), g.scalar_constant(3.0), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const auto vjp = [&](NodeId carry, NodeId group, std::optional<std::string> capture) {
    return typed(region_op(RegionNode{
        region::ForiVjp{carry, 0, loop, LoopGradientTarget{std::move(capture)}, group}, {{"w", 0}}, {}}));
  };
  const auto scan_vjp = [&](NodeId carry, NodeId group) {
    return typed(
        region_op(RegionNode{region::ScanVjp{carry, 0, 0, scan, LoopGradientTarget::carry(), group}}));
  };
  // 0, 1 inputs; a scan_vjp group (2, 4, 6) with one member marked; a fori_vjp group (3, 5)
  // that lowers; a lone fori (7) that lowers; a while loop (8); a conditional (9); an add.
  const TensorExecutionPlan plan = cuda_text_test::plan_of(
      {typed(ops::Input{"x"}), typed(ops::Input{"m"}), scan_vjp(0, 2), vjp(0, 3, std::nullopt),
       scan_vjp(1, 2), vjp(0, 3, "w"), scan_vjp(0, 2), typed(region_op(RegionNode{region::Fori{0, loop}})),
       typed(region_op(RegionNode{region::While{0, while_plan}})),
       typed(region_op(RegionNode{region::Cond{0, cond}, {{"c", 0}}, {}})), typed(ops::Add{0, 1})});
  for (const NodeId asked : {2, 4, 6})
    EXPECT_EQ(loop_group_members(plan, asked), (std::vector<NodeId>{2, 4, 6}));
  EXPECT_EQ(loop_group_members(plan, 5), (std::vector<NodeId>{3, 5}));
  for (const NodeId alone : {0, 7, 8, 9, 10})
    EXPECT_EQ(loop_group_members(plan, alone), (std::vector<NodeId>{alone}));

  EXPECT_EQ(host_driven_nodes(plan, host_when_carry_is(1)), (std::set<NodeId>{2, 4, 6, 8}));
  EXPECT_EQ(host_driven_nodes(plan, host_when_carry_is(99)), (std::set<NodeId>{8}));
  // The build's own decision: the counted loop (7) is one device kernel; the reverse-mode
  // group (3, 5) runs from the host as a whole, since its member for "w", a name the body
  // does not read, has no gradient to lower; scans (no device loop yet) and the while
  // loop run from the host; never a conditional or another operation.
  EXPECT_EQ(host_driven_nodes(plan), (std::set<NodeId>{2, 3, 4, 5, 6, 8}));
}

TEST(CudaHostDrivenNodes, TheDecisionOfEachKind) {
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  EXPECT_EQ(text::fused_loop_lowering(ops::Add{0, 1}).outcome, text::LoopLowering::Outcome::NotALoop);
  EXPECT_EQ(text::fused_loop_lowering(region_op(RegionNode{region::Cond{0, cond}})).outcome,
            text::LoopLowering::Outcome::NotALoop);
  const auto loop = increment_loop();
  // A counted loop over an element-wise body is one device kernel, in every form.
  for (const RegionKind& kind : {RegionKind{region::Fori{0, loop}}, RegionKind{region::ForiJvp{0, 0, loop}},
                                 RegionKind{region::ForiVjp{.loop_plan = loop}}}) {
    EXPECT_EQ(text::fused_loop_lowering(region_op(RegionNode{kind})).outcome,
              text::LoopLowering::Outcome::Lowerable);
  }
  const auto summing =
      shared(TensorForiExecutionPlan::make(0, 3, body([](TensorIr& g) {
                                             const NodeId c = input(g, "c", {3}, F64);
                                             return *g.add(c, *g.broadcast_to(*g.sum(c), {3}));
                                           }),
                                           "c", "i"));
  NodeId sum = 0;
  while (!std::holds_alternative<ops::Sum>((*summing->body.plan.nodes)[sum].op)) ++sum;
  const std::pair<RegionKind, std::string> loops[] = {
      {region::While{}, "while_loop has a data-dependent trip count"},
      {region::Fori{0, summing}, format("body node {} uses unsupported sum operation", sum)},
      {region::ForiVjp{.loop_plan = summing}, format("body node {} uses unsupported sum operation", sum)},
      {region::Scan{0, counting_scan()}, "CUDA Scan device loops are not available yet"},
  };
  for (const auto& [kind, reason] : loops) {
    const text::LoopLowering lowering = text::fused_loop_lowering(region_op(RegionNode{kind}));
    EXPECT_TRUE(lowering.is_host_driven());
    EXPECT_EQ(lowering.reason, reason);
  }
}

// ---- what the CUDA validation walks for loop nodes -----------------------------------------

std::vector<std::optional<std::string_view>> labels(const std::vector<regions::RegionPlan>& entries) {
  std::vector<std::optional<std::string_view>> out;
  for (const regions::RegionPlan& entry : entries) out.push_back(entry.label());
  return out;
}

TEST(CudaRegionPlans, HostDrivenLoopsListTheirRegionPrograms) {
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  const auto while_plan = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), g.scalar_constant(3.0), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const auto increments = increment_loop();
  const auto summing = shared(TensorForiExecutionPlan::make(0, 3, body([](TensorIr& g) {
                                                              const NodeId c = input(g, "c", {}, F64);
                                                              return *g.add(c, *g.sum(c));
                                                            }),
                                                            "c", "i"));
  const TensorExecutionPlan plan = cuda_text_test::plan_of(
      {typed(ops::Input{"x"}), typed(region_op(RegionNode{region::Cond{0, cond}, {{"c", 0}}, {}})),
       typed(region_op(RegionNode{region::While{0, while_plan}})),
       typed(region_op(RegionNode{region::ForiVjp{.loop_plan = increments}})),
       typed(region_op(RegionNode{region::ForiVjp{.loop_plan = summing}}))});
  const NodeList& nodes = *plan.nodes;
  const auto listed = [&](NodeId id) {
    auto entries = region_plans(plan, id, *std::get<ops::Region>(nodes[id].op).node);
    EXPECT_TRUE(entries.has_value()) << entries.error().message;
    return entries.has_value() ? std::move(*entries) : std::vector<regions::RegionPlan>{};
  };
  using Labels = std::vector<std::optional<std::string_view>>;
  const std::vector<regions::RegionPlan> branches = listed(1);
  EXPECT_EQ(labels(branches), (Labels{std::nullopt, std::nullopt}));
  EXPECT_EQ(branches[0].plan().nodes, cond->on_true.plan.nodes);
  const std::vector<regions::RegionPlan> looped = listed(2);
  EXPECT_EQ(labels(looped), (Labels{"host-driven loop region", "host-driven loop region"}));
  EXPECT_EQ(looped[0].plan().nodes, while_plan->predicate.plan.nodes);
  // A counted loop that is one device kernel lists its own body; one that runs from the
  // host the region programs of its host-driven form.
  const std::vector<regions::RegionPlan> device = listed(3);
  EXPECT_EQ(labels(device), (Labels{std::nullopt}));
  EXPECT_EQ(device[0].plan().nodes, increments->body.plan.nodes);
  EXPECT_EQ(labels(listed(4)), (Labels{"host-driven loop region", "host-driven loop region"}));
}

TEST(CudaRegionPlans, LoopsThatLowerNowhereAndInconsistentGroupsAreRefused) {
  const auto three = scan_with_outputs(3);
  const auto scan_vjp =
      typed(region_op(RegionNode{region::ScanVjp{0, 0, 0, three, LoopGradientTarget::carry(), 1}}));
  const TensorExecutionPlan nowhere = cuda_text_test::plan_of({typed(ops::Input{"x"}), scan_vjp});
  const auto refused = region_plans(nowhere, 1, *std::get<ops::Region>((*nowhere.nodes)[1].op).node);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().op, "scan_vjp");
  EXPECT_EQ(
      refused.error().message,
      "CUDA Scan VJP node 1 cannot lower to a device loop: CUDA Scan VJP device loops are not available yet; "
      "its host-driven region loop cannot lower either: scan body must return a carry and an output");
  // The walk reports the lister's failure as it is.
  EXPECT_EQ(cuda::validate_plan(nowhere).error().message, refused.error().message);

  // Two members of one ScanVjpJvp group that read different carries: refused before any
  // lowering is tried (the body of three outputs could not lower either).
  TensorScanVjpJvpExecutionPlan plan =
      expect_value(autodiff::scan_vjp_jvp_plan(*scan_with_outputs(2), "__ns"));
  plan.scan_plan = *three;
  const auto held = std::make_shared<const TensorScanVjpJvpExecutionPlan>(std::move(plan));
  const auto member = [&](NodeId carry) {
    return typed(region_op(RegionNode{region::ScanVjpJvp{.carry = carry, .plan = held, .group = 2}}));
  };
  const TensorExecutionPlan mixed =
      cuda_text_test::plan_of({typed(ops::Input{"x"}), typed(ops::Input{"y"}), member(0), member(1)});
  const auto grouped = region_plans(mixed, 3, *std::get<ops::Region>((*mixed.nodes)[3].op).node);
  EXPECT_EQ(
      grouped.error().message,
      "CUDA Scan VJP JVP node 3 has invalid group bindings: CUDA Scan VJP JVP group 2 mixes incompatible "
      "bindings");
  EXPECT_EQ(text::scan_vjp_jvp_group(mixed, 5).error(), "CUDA Scan VJP JVP group 5 has no result nodes");
  const TensorExecutionPlan consistent =
      cuda_text_test::plan_of({typed(ops::Input{"x"}), member(0), member(0)});
  EXPECT_EQ(
      region_plans(consistent, 1, *std::get<ops::Region>((*consistent.nodes)[1].op).node).error().message,
      "CUDA Scan VJP JVP node 1 cannot lower to a device loop: CUDA Scan VJP JVP device loops are not "
      "available "
      "yet; its host-driven region loop cannot lower either: scan body must return a carry and an output");
  const auto members = expect_value(text::scan_vjp_jvp_group(consistent, 2));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::tie(members[0].id, members[1].id), std::tuple(NodeId{1}, NodeId{2}));
}

}  // namespace cuda_host_loop_lowering_test_local
}  // namespace morvex::cuda::backend::host_loops
