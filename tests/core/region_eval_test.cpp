// Region nodes evaluated on the CPU.
//
// The strongest check is differential: each program below is written once against an
// emitter and built twice, once with region nodes (bodies compiled into plans and bound by
// the region builders) and once unrolled by the test into straight-line nodes (a loop body
// repeated per index, a conditional as a selection between both branches, a while loop
// as a bounded number of guarded steps, a scan's outputs reshaped and joined). The region
// graph, run with and without fusion and without release, must give the unrolled graph's
// bits.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include "region_checks.hpp"
#include "tensor_ir/eval/region_nodes.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex {
namespace region_eval_test_local {

using namespace region_test;

// The value of a result the test cannot go on without; a failure ends the test (as an
// exception) instead of reading an empty result.
template <class T>
T must(Result<T> result) {
  // Throwing instead of asserting lets `must` run inside the emitter callbacks and helpers that
  // return values; GoogleTest reports an exception that escapes a test body as a failure of that
  // test.
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

// ---- emitters -----------------------------------------------------------------------------

// Name -> node of the graph being built.
using Named = std::map<std::string, NodeId>;
// Declared early because every body callback takes an `Emitter&`, so a body can emit nested
// constructs through the same emitter, as the nested programs below do.
struct Emitter;
using LoopBody = std::function<NodeId(Emitter&, TensorIr&, NodeId carry, NodeId index, const Named&)>;
using ScanBody =
    std::function<std::pair<NodeId, NodeId>(Emitter&, TensorIr&, NodeId carry, NodeId index, const Named&)>;
using CarryBody = std::function<NodeId(Emitter&, TensorIr&, NodeId carry, const Named&)>;
using Branch = std::function<NodeId(Emitter&, TensorIr&, const Named&)>;

// The control-flow constructs a program uses; the captures are nodes of `g` by name.
struct Emitter {
  virtual ~Emitter() = default;
  // Both implementations run the body for each index in [lower, upper), passing each step's result
  // on as the next carry; when lower equals upper the carry comes back untouched.
  virtual NodeId fori(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper, const Named& captures,
                      const LoopBody& body) = 0;
  // The final carry and the stacked outputs.
  virtual std::pair<NodeId, NodeId> scan(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper,
                                         const Named& captures, const ScanBody& body) = 0;
  // `trips` bounds the unrolled form; the loop must end within it.
  virtual NodeId while_loop(TensorIr& g, NodeId carry, const Named& captures, const CarryBody& predicate,
                            const CarryBody& body, std::size_t trips) = 0;
  // Branches take no carry: everything they read comes in through `captures`, and both branches
  // get the whole capture set.
  virtual NodeId cond(TensorIr& g, NodeId predicate, const Named& captures, const Branch& on_true,
                      const Branch& on_false) = 0;
};

// Builds region nodes: each body in a graph of its own over inputs named like the
// captures ("c" the carry, "i" the index), compiled and bound in reverse name order.
struct RegionEmitter : Emitter {
  // `id` is a node of `g`, but the result is a node of `body`: a placeholder input with the same
  // shape and dtype, which the bound capture later fills.
  static NodeId like(TensorIr& body, const std::string& name, const TensorIr& g, NodeId id) {
    const TensorNode& node = g.nodes()[id];
    return input(body, name, node.shape, node.dtype);
  }
  // Ids in the result belong to `body`, while those in `captures` belong to the enclosing graph;
  // callers pass the result to the body callback and keep `captures` for binding.
  static Named inputs_for(TensorIr& body, const TensorIr& g, const Named& captures) {
    Named out;
    for (const auto& [name, id] : captures) out[name] = like(body, name, g, id);
    return out;
  }
  // The captures the compiled plan kept, in reverse name order.
  static std::vector<CaptureBinding> bindings(const Named& captures, const CaptureShapes& kept) {
    std::vector<CaptureBinding> out;
    for (auto it = captures.rbegin(); it != captures.rend(); ++it) {
      if (kept.contains(it->first)) out.emplace_back(it->first, it->second);
    }
    return out;
  }

  NodeId fori(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper, const Named& captures,
              const LoopBody& body) override {
    // The body graph gets a carry placeholder shaped like the outer carry and a float64 scalar
    // index. The callback receives `*this`, so constructs nested in the body become regions of
    // `b`.
    TensorIr b;
    const NodeId c = like(b, "c", g, carry);
    const NodeId i = input(b, "i", {}, F64);
    const NodeId next = body(*this, b, c, i, inputs_for(b, g, captures));
    auto plan = must(TensorForiExecutionPlan::make(lower, upper, must(compile_region(b, next)), "c", "i"));
    // Bindings pair capture names with node ids of `g`, the graph the region node is added to, not
    // with the placeholders in `b`.
    std::vector<CaptureBinding> bound = bindings(captures, plan.external_captures);
    return must(regions::fori(g, carry, std::move(plan), std::move(bound)));
  }

  std::pair<NodeId, NodeId> scan(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper,
                                 const Named& captures, const ScanBody& body) override {
    TensorIr b;
    const NodeId c = like(b, "c", g, carry);
    const NodeId i = input(b, "i", {}, F64);
    const auto [next, out] = body(*this, b, c, i, inputs_for(b, g, captures));
    // The order is fixed: the next carry first, then the per-step output, matching the pair a
    // ScanBody returns.
    const NodeId outputs[] = {next, out};
    auto plan = must(
        TensorScanExecutionPlan::make(lower, upper, must(compile_region_many(b, outputs)).plan, "c", "i"));
    std::vector<CaptureBinding> bound = bindings(captures, plan.external_captures);
    return must(regions::scan(g, carry, std::move(plan), std::move(bound)));
  }

  NodeId while_loop(TensorIr& g, NodeId carry, const Named& captures, const CarryBody& predicate,
                    const CarryBody& body, std::size_t) override {
    // The predicate and the body get separate graphs, each with its own carry and capture
    // placeholders. The `trips` bound is ignored here because the region itself runs until the
    // predicate fails.
    TensorIr p, b;
    const NodeId p_out = predicate(*this, p, like(p, "c", g, carry), inputs_for(p, g, captures));
    const NodeId b_out = body(*this, b, like(b, "c", g, carry), inputs_for(b, g, captures));
    auto plan = must(
        TensorWhileExecutionPlan::make(must(compile_region(p, p_out)), must(compile_region(b, b_out)), "c"));
    std::vector<CaptureBinding> bound = bindings(captures, plan.external_captures);
    return must(regions::while_loop(g, carry, std::move(plan), std::move(bound)));
  }

  NodeId cond(TensorIr& g, NodeId predicate, const Named& captures, const Branch& on_true,
              const Branch& on_false) override {
    // Each branch is built in its own graph over the same captures, and each branch result is
    // compiled separately.
    TensorIr t, f;
    const NodeId t_out = on_true(*this, t, inputs_for(t, g, captures));
    const NodeId f_out = on_false(*this, f, inputs_for(f, g, captures));
    auto plan =
        must(TensorCondExecutionPlan::make(must(compile_region(t, t_out)), must(compile_region(f, f_out))));
    std::vector<CaptureBinding> bound = bindings(captures, plan.on_true.captures);
    return must(regions::cond_with_captures(g, predicate, std::move(plan), std::move(bound)));
  }
};

// Writes every construct out as straight-line nodes of the enclosing graph.
struct UnrolledEmitter : Emitter {
  // The index as a loop body receives it: a strong float64 scalar.
  static NodeId index(TensorIr& g, std::size_t i) {
    // A new constant node is made for every step, so an unrolled fori(2, 7) adds five index
    // constants holding 2 through 6.
    return g.constant(must(DynamicTensor::make({}, {static_cast<double>(i)})), false);
  }

  NodeId fori(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper, const Named& captures,
              const LoopBody& body) override {
    // The body is called on `g` itself, so its nodes land in the enclosing graph. Nested
    // constructs go through this same emitter and are unrolled as well.
    for (std::size_t i = lower; i < upper; ++i) carry = body(*this, g, carry, index(g, i), captures);
    return carry;
  }

  std::pair<NodeId, NodeId> scan(TensorIr& g, NodeId carry, std::size_t lower, std::size_t upper,
                                 const Named& captures, const ScanBody& body) override {
    // Each step's output of shape S is reshaped to [1, ...S]; joining the pieces on axis 0 gives
    // [upper - lower, ...S]. A scan over 1..5 with [2] outputs yields four [1, 2] pieces and a [4,
    // 2] result.
    std::vector<NodeId> steps;
    for (std::size_t i = lower; i < upper; ++i) {
      const auto [next, out] = body(*this, g, carry, index(g, i), captures);
      Shape one_step{1};
      const Shape& shape = g.nodes()[out].shape;
      one_step.insert(one_step.end(), shape.begin(), shape.end());
      steps.push_back(must(g.reshape(out, one_step)));
      carry = next;
    }
    return {carry, must(g.concat(steps, 0))};
  }

  // Each step keeps the carry where the predicate fails; once it fails it keeps failing.
  NodeId while_loop(TensorIr& g, NodeId carry, const Named& captures, const CarryBody& predicate,
                    const CarryBody& body, std::size_t trips) override {
    // Every one of the `trips` steps emits both the predicate and the body, then keeps the body's
    // result only where `again` holds. The result equals the region's only if `trips` covers the
    // real number of iterations.
    for (std::size_t k = 0; k < trips; ++k) {
      const NodeId again = predicate(*this, g, carry, captures);
      carry = must(g.where_select(again, body(*this, g, carry, captures), carry));
    }
    return carry;
  }

  NodeId cond(TensorIr& g, NodeId predicate, const Named& captures, const Branch& on_true,
              const Branch& on_false) override {
    // Both branches are always emitted here. The predicate node passes unchanged to where_select,
    // so a float predicate such as -0.0 chooses a branch by where_select's rule, and the region
    // form must agree with it.
    const NodeId t = on_true(*this, g, captures);
    const NodeId f = on_false(*this, g, captures);
    return must(g.where_select(predicate, t, f));
  }
};

// ---- programs -----------------------------------------------------------------------------

struct ProgramInput {
  // A program input whose element values are written as doubles; `value` turns them into a tensor
  // of `shape` and `dtype` when the test runs.
  std::string name;
  Shape shape;
  TensorDType dtype;
  std::vector<double> data;
};

struct Program {
  std::string name;
  std::vector<ProgramInput> inputs;
  // Receives the emitter, the graph and the program inputs by name, and returns the output node.
  // Calling it with either emitter yields the two forms being compared.
  std::function<NodeId(Emitter&, TensorIr&, const Named&)> build;
};

// Builds a double from raw bits: one of two fixed NaN patterns, chosen by `negative` and differing
// only in the top (sign) bit, with `payload` ORed into the low bits. Element tests use it to check
// that payloads survive.
double nan_with(std::uint64_t payload, bool negative = false) {
  return ref::from_bits((negative ? 0xfff8'0000'0000'0000 : 0x7ff8'0000'0000'0000) | payload);
}

// std::map::at throws on an unknown name, so a misspelled input or capture fails the test instead
// of reading a default node.
NodeId at(const Named& named, const std::string& name) { return named.at(name); }

std::vector<Program> programs() {
  return {
      {"float32 counted loop over a captured weight and the index",
       {{"x", {4}, F32, {1.5, -0.0, 3e-3, -2.25}}, {"w", {4}, F32, {0.5, -1.25, 3.0, 0.1}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // The loop runs five steps, with i from 2 to 6. Each step computes c*w + float32(i)*0.1,
         // so the carry stays float32 and the index goes through a cast.
         return e.fori(g, at(in, "x"), 2, 7, {{"w", at(in, "w")}},
                       [](Emitter&, TensorIr& b, NodeId c, NodeId i, const Named& cap) {
                         const NodeId scaled = *b.mul(*b.cast(i, F32), b.scalar_constant(0.1));
                         return *b.add(*b.mul(c, at(cap, "w")), scaled);
                       });
       }},
      {"counted loop over an empty range",
       {{"x", {2}, F64, {0.5, -3}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // lower == upper, so the body never runs and the result is x*2 = {1, -6}; the region must
         // skip its body in the same way.
         const NodeId loop =
             e.fori(g, at(in, "x"), 3, 3, {}, [](Emitter&, TensorIr& b, NodeId c, NodeId, const Named&) {
               return *b.add(c, b.scalar_constant(1.0));
             });
         return *g.mul(loop, g.scalar_constant(2.0));
       }},
      {"while loop whose predicate alone reads the limit",
       {{"x", {3}, F64, {0.25, -0.5, 1.0}}, {"limit", {}, F64, {30}}, {"k", {}, F64, {2}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // Trace: sum(x) = 0.75, and each step maps the sum s to 2s + 0.375, giving 1.875, 4.125,
         // 8.625, 17.625 and 35.625. That last value is not below 30, so the loop stops after five
         // iterations, well inside the 12 unrolled trips.
         return e.while_loop(
             g, at(in, "x"), {{"limit", at(in, "limit")}, {"k", at(in, "k")}},
             [](Emitter&, TensorIr& b, NodeId c, const Named& cap) {
               return *b.compare(*b.sum(c), at(cap, "limit"), TensorComparison::Less);
             },
             [](Emitter&, TensorIr& b, NodeId c, const Named& cap) {
               return *b.add(*b.mul(c, at(cap, "k")), b.scalar_constant(0.125));
             },
             12);
       }},
      {"while loop whose predicate is false at the start",
       {{"x", {3}, F64, {0.25, -0.0, 1.0}}, {"limit", {}, F64, {-1}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // sum(x) = 1.25 is not below -1, so the loop never runs and x (with its -0.0) must come
         // out unchanged. In the unrolled form, sqrt is still emitted on each of the three trips,
         // but where_select discards it.
         return e.while_loop(
             g, at(in, "x"), {{"limit", at(in, "limit")}},
             [](Emitter&, TensorIr& b, NodeId c, const Named& cap) {
               return *b.compare(*b.sum(c), at(cap, "limit"), TensorComparison::Less);
             },
             [](Emitter&, TensorIr& b, NodeId c, const Named&) { return *b.sqrt(c); }, 3);
       }},
      {"conditionals on a float predicate and on -0",
       {{"x", {3}, F64, {1, -2, 4.5}}, {"a", {}, F64, {1.5}}, {"b", {}, F32, {0.25}}, {"z", {}, F64, {-0.0}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         const Named captures{{"x", at(in, "x")}, {"a", at(in, "a")}, {"b", at(in, "b")}};
         const Branch on_true = [](Emitter&, TensorIr& b, const Named& cap) {
           return *b.add(*b.mul(at(cap, "x"), at(cap, "a")), *b.cast(at(cap, "b"), F64));
         };
         const Branch on_false = [](Emitter&, TensorIr& b, const Named& cap) {
           return *b.mul(*b.sub(at(cap, "x"), at(cap, "a")), *b.cast(at(cap, "b"), F64));
         };
         // sum(x) = 3.5 > 0, so the first conditional takes on_true: x*1.5 + 0.25 = {1.75, -2.75,
         // 7}. The second uses the input z (-0.0) directly as its predicate.
         const NodeId positive = *g.greater(*g.sum(at(in, "x")), g.scalar_constant(0.0));
         const NodeId taken = e.cond(g, positive, captures, on_true, on_false);
         const NodeId skipped = e.cond(g, at(in, "z"), captures, on_true, on_false);
         return *g.sub(taken, skipped);
       }},
      {"scan read through both of its nodes",
       {{"x", {2}, F64, {0.75, -1.5}}, {"w", {2}, F32, {2, 0.3}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // Four steps (i = 1..4). Each stacks float32(c)*w, giving [4, 2] outputs; their axis-0
         // sum, cast back to float64, is added to the final carry, so both scan results reach the
         // output.
         const auto [carry, outputs] =
             e.scan(g, at(in, "x"), 1, 5, {{"w", at(in, "w")}},
                    [](Emitter&, TensorIr& b, NodeId c, NodeId i, const Named& cap) {
                      const NodeId next = *b.sub(*b.mul(c, b.scalar_constant(1.5)), i);
                      return std::pair{next, *b.mul(*b.cast(c, F32), at(cap, "w"))};
                    });
         return *g.add(*g.cast(*g.sum_axis(outputs, 0), F64), carry);
       }},
      {"scan read through its outputs only",
       {{"x", {}, F32, {0.1}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // Only the stacked outputs are used; the final carry node is left unread. Each output is
         // the square root of the carry before that step squares it, giving three values.
         return e
             .scan(g, at(in, "x"), 0, 3, {},
                   [](Emitter&, TensorIr& b, NodeId c, NodeId, const Named&) {
                     return std::pair{*b.mul(c, c), *b.sqrt(c)};
                   })
             .second;
       }},
      {"counted loop inside a conditional inside a scan",
       {{"x", {3}, F64, {0.5, -1, 2}}, {"w", {3}, F64, {1.5, 0.25, -2}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         const auto [carry, outputs] = e.scan(
             g, at(in, "x"), 0, 4, {{"w", at(in, "w")}},
             [](Emitter& e, TensorIr& b, NodeId c, NodeId i, const Named& cap) {
               // The index runs over 0..3, so `late` holds at steps 2 and 3, which run the inner
               // loop; steps 0 and 1 take v - w instead.
               const NodeId late = *b.greater(i, b.scalar_constant(1.5));
               // The captures are nodes of the scan body graph `b`: the current carry as "v" and
               // the body's own placeholder for "w". With the region emitter this builds a region
               // inside a region.
               const NodeId picked = e.cond(
                   b, late, {{"v", c}, {"w", at(cap, "w")}},
                   [](Emitter& e, TensorIr& t, const Named& tc) {
                     // Three inner steps of lc*w + 1, capturing the conditional's own "w", which
                     // brings the capture through a third level of nesting.
                     return e.fori(t, at(tc, "v"), 0, 3, {{"w", at(tc, "w")}},
                                   [](Emitter&, TensorIr& l, NodeId lc, NodeId, const Named& lcap) {
                                     return *l.add(*l.mul(lc, at(lcap, "w")), l.scalar_constant(1.0));
                                   });
                   },
                   [](Emitter&, TensorIr& f, const Named& fc) { return *f.sub(at(fc, "v"), at(fc, "w")); });
               // The next carry is half the chosen value. The stacked output is that value plus
               // the step's incoming carry, cast to float32, so the outer graph casts back before
               // summing.
               return std::pair{*b.mul(picked, b.scalar_constant(0.5)), *b.cast(*b.add(picked, c), F32)};
             });
         return *g.add(*g.sum_axis(*g.cast(outputs, F64), 0), carry);
       }},
      {"while loop with a conditional step inside a counted loop",
       {{"x", {2}, F64, {0.5, -0.25}}, {"limit", {}, F64, {10}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         return e.fori(g, at(in, "x"), 0, 3, {{"limit", at(in, "limit")}},
                       [](Emitter& e, TensorIr& b, NodeId c, NodeId i, const Named& cap) {
                         // The outer index `i` is passed in as a capture so the while body can use
                         // it. The unrolled form allows 16 trips for the sum of the carry to reach
                         // the limit.
                         const NodeId grown = e.while_loop(
                             b, c, {{"limit", at(cap, "limit")}, {"i", i}},
                             [](Emitter&, TensorIr& p, NodeId pc, const Named& pcap) {
                               return *p.compare(*p.sum(pc), at(pcap, "limit"), TensorComparison::Less);
                             },
                             [](Emitter& e, TensorIr& s, NodeId sc, const Named& scap) {
                               // The conditional's predicate is the float64 loop index itself, so
                               // which growth step the while body uses can differ between outer
                               // iterations.
                               return e.cond(
                                   s, at(scap, "i"), {{"v", sc}},
                                   [](Emitter&, TensorIr& t, const Named& tc) {
                                     return *t.add(*t.mul(at(tc, "v"), t.scalar_constant(1.5)),
                                                   t.scalar_constant(0.5));
                                   },
                                   [](Emitter&, TensorIr& f, const Named& fc) {
                                     return *f.add(at(fc, "v"), f.scalar_constant(1.0));
                                   });
                             },
                             16);
                         // After each inner loop, limit*0.25 = 2.5 is subtracted, so the next
                         // outer iteration starts below the limit again.
                         return *b.sub(grown, *b.mul(at(cap, "limit"), b.scalar_constant(0.25)));
                       });
       }},
      {"NaN payloads through a loop body and a fused sum after it",
       {{"x", {3}, F64, {nan_with(0x123), 1, -0.0}},
        {"y", {3}, F64, {nan_with(0x456), nan_with(0x789, true), 2}}},
       [](Emitter& e, TensorIr& g, const Named& in) {
         // Element 0 has a NaN in both x and y, element 1 only in y (sign set), and element 2
         // none. Two steps of (c + y)*0.5 then an elementwise sum with y and x check that both
         // forms give the same NaN bits.
         const NodeId loop = e.fori(g, at(in, "x"), 0, 2, {{"y", at(in, "y")}},
                                    [](Emitter&, TensorIr& b, NodeId c, NodeId, const Named& cap) {
                                      return *b.mul(*b.add(c, at(cap, "y")), b.scalar_constant(0.5));
                                    });
         return *g.add(*g.add(loop, at(in, "y")), at(in, "x"));
       }},
  };
}

// The graph owns every node; `output` is an id into that graph.
struct Built {
  TensorIr graph;
  NodeId output = 0;
};

// Inputs are added in the order the program lists them, before `build` emits anything, so both
// emitters give the inputs the same ids.
Built build(const Program& program, Emitter& emitter) {
  Built built;
  Named named;
  for (const ProgramInput& x : program.inputs) named[x.name] = input(built.graph, x.name, x.shape, x.dtype);
  built.output = program.build(emitter, built.graph, named);
  return built;
}

// Counts nodes whose op is an ops::Region; the test expects none in the unrolled graph and at
// least one in the region graph.
std::size_t region_nodes(const TensorIr& graph) {
  std::size_t count = 0;
  for (const TensorNode& node : graph.nodes()) count += std::holds_alternative<ops::Region>(node.op) ? 1 : 0;
  return count;
}

// Shape, logical dtype and storage dtype are checked separately. Elements are then compared by
// bits, so -0.0 differs from 0.0 and NaNs must match payload and sign.
void expect_same_bits(const Result<DynamicTensor>& got, const DynamicTensor& want, const std::string& evaluator) {
  SCOPED_TRACE(evaluator);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->shape, want.shape);
  EXPECT_EQ(got->dtype, want.dtype);
  EXPECT_EQ(got->storage.dtype(), want.storage.dtype());
  const std::vector<double> a = ref::read_elements(*got);
  const std::vector<double> b = ref::read_elements(want);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_TRUE(same_bits(a[k], b[k])) << "element " << k << ": " << a[k] << " versus " << b[k];
  }
}

// The unrolled graph's result is the reference. The region graph is then evaluated three ways
// against it: as a compiled plan through execute_cpu, through evaluate_tensor_nodes_fused over the
// same plan's nodes, and directly as a graph.
TEST(RegionEval, ProgramsEqualTheirUnrolledFormBitForBit) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    TensorInputs values;
    for (const ProgramInput& x : program.inputs)
      values.insert_or_assign(x.name, value(x.shape, x.data, x.dtype));

    UnrolledEmitter unrolled_emitter;
    const Built unrolled = build(program, unrolled_emitter);
    EXPECT_EQ(region_nodes(unrolled.graph), 0u);
    const DynamicTensor want = must(evaluate(unrolled.graph, unrolled.output, values));

    RegionEmitter region_emitter;
    const Built regions = build(program, region_emitter);
    EXPECT_GT(region_nodes(regions.graph), 0u);
    expect_well_formed(regions.graph.nodes());
    const TensorExecutionPlan plan = plan_of(regions.graph, regions.output);
    expect_same_bits(execute_cpu(plan, values), want, "fused plan");
    // The results are indexed by node id, so the plan's output node must have an entry before its
    // value is compared.
    const auto unfused = evaluate_tensor_nodes_fused(*plan.nodes, values, plan.output_node_ids, nullptr);
    ASSERT_TRUE(unfused.has_value()) << unfused.error();
    ASSERT_TRUE((*unfused)[plan.output_node_id].has_value());
    expect_same_bits(*(*unfused)[plan.output_node_id], want, "unfused plan");
    expect_same_bits(evaluate(regions.graph, regions.output, values), want, "graph, nothing released");
  }
}

// ---- single behaviours --------------------------------------------------------------------

TEST(RegionEval, AWhileLoopFalseAtOnceReturnsItsCarryAsGiven) {
  // The predicate sum(c) < 0 sees sum({NaN, 3}) = NaN, and NaN < 0 is false, so the body never
  // runs.
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId loop = must(regions::while_loop(
      g, x,
      must(TensorWhileExecutionPlan::make(body([](TensorIr& p) {
                                            return *p.compare(*p.sum(input(p, "c", {2}, F64)),
                                                              p.scalar_constant(0.0), TensorComparison::Less);
                                          }),
                                          increment_body("c", {2}), "c")),
      {}));
  const TensorInputs values = inputs({{"x", value({2}, {kNaN, 3})}});
  const auto result = evaluate(g, loop, values);
  expect_tensor(result, F64, {2}, {kNaN, 3});
  // The same storage identity shows that the loop hands back the input's storage itself, not a
  // copy of it.
  EXPECT_EQ(result->storage.identity(), values.at("x").storage.identity());
}

// Starting from x = 5, the counting scan over 0..3 stacks {5, 6, 7} and ends with carry 8.
TEST(RegionEval, ScanGroupGivesBothResultsAndAnEmptyRangeFails) {
  TensorIr g;
  const NodeId x = input(g, "x", {}, F64);
  const auto [carry, outputs] = must(regions::scan(g, x, *counting_scan(0, 3), {}));
  // Asking for the outputs twice, around the carry, checks that a repeated output id gets the same
  // value in both places.
  CompiledPlan compiled = must(compile_plan(g, std::vector<NodeId>{outputs, carry, outputs}, false));
  const auto results = evaluate_many(compiled.plan, inputs({{"x", value({}, {5})}}));
  ASSERT_TRUE(results.has_value()) << results.error();
  expect_tensor((*results)[0], F64, {3}, {5, 6, 7});
  expect_tensor((*results)[1], F64, {}, {8});
  expect_tensor((*results)[2], F64, {3}, {5, 6, 7});

  TensorIr empty;
  // A range of 2..2 gives no steps; building the node succeeds, but executing it fails.
  const auto nodes = must(regions::scan(empty, input(empty, "x", {}, F64), *counting_scan(2, 2), {}));
  expect_error(execute_cpu(plan_of(empty, nodes.first), inputs({{"x", value({}, {5})}})),
               "scan requires at least one output");
}

// A graph over inputs x (f64 []), a (f64 [2]) and u (f64 [2]) whose last node is `region`,
// evaluated without release; ids from 3 on are missing.
Result<DynamicTensor> evaluate_region_node(RegionNode region, double x = 1.0) {
  // The inputs take ids 0, 1 and 2 (x, a, u), which the cases below use as operands: 0 is a
  // scalar, 1 and 2 have shape [2].
  TensorIr g;
  input(g, "x", {}, F64);
  input(g, "a", {2}, F64);
  input(g, "u", {2}, F64);
  const NodeId id = node(g, region_op(std::move(region)), {2});
  return evaluate(g, id,
                  inputs({{"x", value({}, {x})}, {"a", value({2}, {1, 2})}, {"u", value({2}, {3, 4})}}));
}

TEST(RegionEval, ReadsAndFailuresOfEachKind) {
  // Shared plans over a [2] carry: a conditional that increments in both branches, a while loop on
  // sum(c) < 0, and a two-step fori.
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body("c", {2}), increment_body("c", {2})));
  const auto loop = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(*g.sum(input(g, "c", {2}, F64)), g.scalar_constant(0.0), TensorComparison::Less);
      }),
      increment_body("c", {2}), "c"));
  const auto fori = shared(TensorForiExecutionPlan::make(0, 2, increment_body("c", {2}), "c", "i"));
  // A forward-over-reverse fori plan whose tangent names are empty, used to reach the
  // missing-carry-tangent error.
  const auto fori_vjp_jvp = std::make_shared<const TensorForiVjpJvpExecutionPlan>(
      TensorForiVjpJvpExecutionPlan{*fori, "", "", {}, {}});
  // Each step gives c + w as the next carry and c itself as the output, so two steps stack into
  // [2, 2] and the capture "w" must have shape [2].
  const auto weighted = shared(
      TensorScanExecutionPlan::make(0, 2, body_many([](TensorIr& g) {
                                      const NodeId c = input(g, "c", {2}, F64);
                                      return std::vector<NodeId>{*g.add(c, input(g, "w", {2}, F64)), c};
                                    }),
                                    "c", "i"));
  const auto scan_vjp_jvp = std::make_shared<const TensorScanVjpJvpExecutionPlan>(
      TensorScanVjpJvpExecutionPlan{*weighted, "", "", "", {}, {}, {}, {increment_body()}});
  const auto carry = LoopGradientTarget::carry();
  struct Case {
    std::string label;
    RegionNode node;
    std::string message;
  };
  // Each case names the error its node must give. The cases also fix the order of checks: captures
  // are looked up before the carry, and shapes are checked only after every operand has a value.
  const std::vector<Case> cases = {
      // A conditional's predicate is decided before any capture is looked up.
      {"cond, non-finite predicate", RegionNode{region::Cond{0, cond}, {{"c", 99}}},
       "conditional predicate must be finite"},
      {"cond, vector predicate", RegionNode{region::Cond{1, cond}, {{"c", 1}}},
       "conditional predicate must be scalar, got shape [2]"},
      {"while, capture", RegionNode{region::While{99, loop}, {{"c", 98}}},
       "conditional capture node 98 has no evaluated value"},
      {"while, carry", RegionNode{region::While{99, loop}}, "node 99 has no evaluated value"},
      {"fori, capture before carry", RegionNode{region::Fori{99, fori}, {{"w", 98}}},
       "conditional capture node 98 has no evaluated value"},
      {"fori, carry", RegionNode{region::Fori{99, fori}}, "node 99 has no evaluated value"},
      {"fori, carry shape", RegionNode{region::Fori{0, fori}},
       "fori initial carry shape [] does not match [2]"},
      {"fori_jvp, tangent capture", RegionNode{region::ForiJvp{1, 2, fori}, {{"w", 1}}, {{"w", 98}}},
       "conditional capture node 98 has no evaluated value"},
      {"fori_jvp, carry tangent", RegionNode{region::ForiJvp{1, 99, fori}}, "node 99 has no evaluated value"},
      {"fori_jvp, tangent shape", RegionNode{region::ForiJvp{1, 0, fori}},
       "fori carry and tangent must both have shape [2]"},
      {"fori_vjp, cotangent", RegionNode{region::ForiVjp{1, 99, fori, carry, 3}},
       "node 99 has no evaluated value"},
      {"fori_vjp, cotangent shape", RegionNode{region::ForiVjp{1, 0, fori, carry, 3}},
       "fori carry and output cotangent must both have shape [2]"},
      {"fori_vjp_jvp, last operand", RegionNode{region::ForiVjpJvp{1, 2, 1, 99, fori_vjp_jvp, carry, 3}},
       "node 99 has no evaluated value"},
      // A plan without tangent names runs its forward sweep, then stops at the first reverse step.
      {"fori_vjp_jvp", RegionNode{region::ForiVjpJvp{1, 2, 1, 2, fori_vjp_jvp, carry, 3}},
       "Fori VJP JVP has no carry tangent input"},
      {"scan, capture shape", RegionNode{region::Scan{1, weighted, TensorScanTarget::Carry, 3}, {{"w", 0}}},
       "scan external capture \"w\" has an invalid shape"},
      // The stacked outputs of two steps have shape [2, 2].
      {"scan_vjp, output cotangent shape",
       RegionNode{region::ScanVjp{1, 2, 2, weighted, carry, 3}, {{"w", 2}}},
       "scan cotangent shapes do not match outputs"},
      {"scan_vjp_jvp, tangent capture",
       RegionNode{region::ScanVjpJvp{1, 2, 2, 2, 2, 2, scan_vjp_jvp, carry, 3}, {{"w", 2}}, {{"w", 97}}},
       "conditional capture node 97 has no evaluated value"},
      // The stacked outputs of two steps have shape [2, 2], the output cotangent tangent [2].
      {"scan_vjp_jvp, output cotangent shape",
       RegionNode{region::ScanVjpJvp{1, 2, 2, 2, 2, 2, scan_vjp_jvp, carry, 3}, {{"w", 2}}, {{"w", 2}}},
       "Scan VJP JVP input shapes do not match the Scan result shapes"},
  };
  // Every case runs with x = NaN, so the conditional using node 0 as its predicate fails on
  // finiteness before reaching its missing capture.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_error(evaluate_region_node(c.node, kNaN), c.message);
  }
  // With a finite predicate the conditional goes on to its captures.
  expect_error(evaluate_region_node(cases[0].node, 1.0),
               "conditional capture node 99 has no evaluated value");
}

TEST(RegionEval, EachGroupMemberTakesItsPartOfTheGroupResult) {
  // a and b are scalars and s a [3] vector, used as the parts of the group results below.
  const DynamicTensor a = value({}, {1}), b = value({}, {2}), s = value({3}, {4, 5, 6});
  const auto fori = increment_loop();
  const auto scan = counting_scan();
  const auto fori_vjp_jvp = std::make_shared<const TensorForiVjpJvpExecutionPlan>(
      TensorForiVjpJvpExecutionPlan{*fori, "", "", {}, {}});
  const auto scan_vjp_jvp = std::make_shared<const TensorScanVjpJvpExecutionPlan>(
      TensorScanVjpJvpExecutionPlan{*scan, "", "", "", {}, {}, {}, {increment_body()}});
  const auto carry = LoopGradientTarget::carry();
  const auto external = [](std::string name) { return LoopGradientTarget::capture(std::move(name)); };
  // A reverse-mode result whose carry gradient is `a` and whose capture gradients hold only "v" =
  // b.
  const LoopVjpEvaluation vjp{a, inputs({{"v", b}})};

  using eval_detail::group_member_value;
  // A scan group result holds the carry and the stacked outputs; the target picks a (the carry) or
  // s (the outputs).
  expect_tensor(
      group_member_value(region::Scan{.target = TensorScanTarget::Carry}, TensorScanEvaluation{a, s}), F64,
      {}, {1});
  expect_tensor(
      group_member_value(region::Scan{.target = TensorScanTarget::Outputs}, TensorScanEvaluation{a, s}), F64,
      {3}, {4, 5, 6});
  // The carry target gives the carry gradient a; a capture target looks its name up in the
  // gradient map, and "v" gives b.
  expect_tensor(group_member_value(region::ForiVjp{.target = carry}, vjp), F64, {}, {1});
  expect_tensor(group_member_value(region::ForiVjp{.target = external("v")}, vjp), F64, {}, {2});
  expect_error(group_member_value(region::ForiVjp{.target = external("w")}, vjp),
               "fori VJP has no gradient for \"w\"");
  // A newline in the capture name appears escaped as \n in the message.
  expect_error(group_member_value(region::ScanVjp{.target = external("w\n")}, vjp),
               "scan VJP has no gradient for \"w\\n\"");
  // The forward-over-reverse results file the carry's entry under the loop's carry name.
  expect_tensor(
      group_member_value(region::ForiVjpJvp{.plan = fori_vjp_jvp, .target = carry}, inputs({{"c", b}})), F64,
      {}, {2});
  // The carry's gradient is looked up under "c", the name the fori plan gives its carry, so a map
  // holding only "v" has no entry for it.
  expect_error(
      group_member_value(region::ForiVjpJvp{.plan = fori_vjp_jvp, .target = carry}, inputs({{"v", b}})),
      "fori VJP JVP has no gradient for \"c\"");
  expect_tensor(group_member_value(region::ScanVjpJvp{.plan = scan_vjp_jvp, .target = external("v")},
                                   inputs({{"v", b}})),
                F64, {}, {2});
  // A capture target finds "v" directly, but the carry target looks for "c" and fails on a map
  // that holds only "v".
  expect_error(
      group_member_value(region::ScanVjpJvp{.plan = scan_vjp_jvp, .target = carry}, inputs({{"v", b}})),
      "Scan VJP JVP has no gradient for \"c\"");
}

}  // namespace region_eval_test_local
}  // namespace morvex
