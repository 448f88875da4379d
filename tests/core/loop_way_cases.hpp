// The table of loop runs that step_ways_test.cpp runs in every way of the loop-step
// engine: what a case is, and the counted loops and scans of the suites of the loop runs,
// over dtypes, trip counts and NaN placements, each with the runs (modes) it is made in and
// the fast ways the engine must choose for it. The cases of the loop derivatives are in
// loop_derivative_way_cases.hpp.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "loop_body_cases.hpp"
#include "support/format.hpp"
#include "tensor_ir/eval/step_ways.hpp"

namespace morvex::loop_way_cases {

using namespace region_test;

// ---- runs and modes --------------------------------------------------------------------

enum class Run { Fori, Scan, ForiJvp, ForiVjp, ScanVjp, ForiVjpJvp, ScanVjpJvp };

struct RunKind {
  Run run;
  const char* name;
  std::vector<LoopMode> modes;  // the modes whose steps it takes
};

inline const RunKind kRuns[] = {
    {Run::Fori, "counted loop", {LoopMode::Forward}},
    {Run::Scan, "scan", {LoopMode::Scan}},
    {Run::ForiJvp, "forward mode of a counted loop", {LoopMode::Tangent}},
    {Run::ForiVjp, "reverse mode of a counted loop", {LoopMode::Forward, LoopMode::Reverse}},
    {Run::ScanVjp, "reverse mode of a scan", {LoopMode::Forward, LoopMode::Reverse}},
    {Run::ForiVjpJvp,
     "forward over reverse of a counted loop",
     {LoopMode::Tangent, LoopMode::ForwardOverReverse}},
    {Run::ScanVjpJvp, "forward over reverse of a scan", {LoopMode::Tangent, LoopMode::ForwardOverReverse}},
};

inline const RunKind& kind_of(Run run) { return kRuns[static_cast<std::size_t>(run)]; }

// The ways of a run's modes, each once.
inline std::vector<StepWay> ways_of(Run run) {
  std::vector<StepWay> out;
  for (const LoopMode mode : kind_of(run).modes) {
    for (const StepWay way : eval_detail::ways_of(mode)) {
      if (std::ranges::find(out, way) == out.end()) out.push_back(way);
    }
  }
  return out;
}

// ---- the table ---------------------------------------------------------------------------

// Where a case puts a NaN besides its values: in the cotangent of the final carry, the
// carry's tangent, a capture's tangent, the cotangent's tangent, or one row of a scan's
// output cotangent; or an infinity in the cotangent, which makes NaNs where it meets a zero.
enum Nan : unsigned {
  kNoNan = 0,
  kNanCotangent = 1,
  kNanCarryTangent = 2,
  kNanCaptureTangent = 4,
  kNanCotangentTangent = 8,
  kNanRow = 16,
  kNanInfiniteCotangent = 32,  // an infinity in the cotangent's first element
};

struct Case {
  std::string label;
  // The next carry over the carry "c", the index "i" and the captures, and a scan's output
  // after it.
  std::function<std::vector<NodeId>(TensorIr&)> body;
  DynamicTensor carry = value({}, {0.0});
  TensorInputs captures;
  std::size_t lower = 0, upper = 0;
  std::vector<Run> runs;
  unsigned nans = kNoNan;
  // Whether the fused programs of the counted loop's body run their portable instruction set.
  bool portable = false;
  // Ways the engine must choose on its own for the case's runs of these kinds, and ways it
  // must not.
  std::vector<std::pair<Run, StepWay>> chosen, not_chosen;
};

// `count` values from a phase, of `dtype`, scaled.
inline std::vector<double> wave(std::size_t count, double phase, double scale = 1.0) {
  std::vector<double> out(count);
  for (std::size_t j = 0; j < count; ++j) out[j] = scale * std::sin(0.37 * static_cast<double>(j) + phase);
  return out;
}

inline DynamicTensor wave_value(const Shape& shape, double phase, TensorDType dtype, double scale = 1.0) {
  return value(shape, wave(element_count(shape).value(), phase, scale), dtype);
}

inline double nan_with(std::uint64_t payload) {
  return std::bit_cast<double>(std::uint64_t{0x7ff0000000000000} | payload);
}

using Next = std::function<NodeId(TensorIr&, const Shape&, TensorDType)>;

// The bodies of the counted loops' fused runs: chunk by chunk whatever the carry's size (a
// body of float64 arithmetic, or float32 arithmetic in float32), while the carry fits in a
// chunk (a body with a step that calls its lane loop), or where the carry has rank one (an
// external read broadcast otherwise); every operand form, the index, a math function,
// selections and NaNs the NaN watch must give up on.
enum class Chunks { Any, One, RankOne };
struct ForwardBody {
  const char* label;
  Chunks chunks;
  std::vector<std::string> captures;
  Next next;
};

inline const ForwardBody kForwardBodies[] = {
    {"arithmetic",
     Chunks::Any,
     {},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       return *g.sub(*g.add(*g.mul(c, k(g, 1.0001)), k(g, 0.5)), *g.mul(c, k(g, 0.5)));
     }},
    {"a quotient, a square and a difference from a constant",
     Chunks::Any,
     {"w"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       const NodeId w = named(g, "w", shape, t);
       const NodeId x = *g.add(*g.mul(c, k(g, 0.5)), w);
       const NodeId z = *g.sub(k(g, 0.75), *g.mul(*g.mul(x, x), k(g, 0.25)));
       return *g.div(z, *g.add(*g.mul(w, w), k(g, 3.0)));
     }},
    {"the index and an external",
     Chunks::Any,
     {"w"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       const NodeId i = named(g, "i", {}, t);
       return *g.add(*g.mul(*g.sub(c, named(g, "w", shape, t)), k(g, 0.75)), *g.mul(i, k(g, 1e-3)));
     }},
    {"an external read broadcast",
     Chunks::RankOne,
     {"r"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       return *g.sub(*g.mul(c, k(g, 0.5)), named(g, "r", shape.empty() ? Shape{} : Shape{shape.back()}, t));
     }},
    {"tanh and a scalar external",
     Chunks::One,
     {"s"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       return *g.sub(*g.tanh(*g.add(*g.mul(c, named(g, "s", {}, t)), k(g, 0.5))), *g.mul(c, k(g, 0.5)));
     }},
    {"a selection by the index",
     Chunks::One,
     {"w"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       const NodeId late = *g.compare(named(g, "i", {}, t), k(g, 5.5), TensorComparison::Greater);
       return *g.where_select(late, *g.mul(c, k(g, -0.5)), *g.add(c, named(g, "w", shape, t)));
     }},
    {"a selection by the carry",
     Chunks::One,
     {"w"},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       const NodeId above = *g.compare(c, named(g, "w", shape, t), TensorComparison::Greater);
       return *g.where_select(above, *g.mul(c, k(g, 0.5)), *g.add(*g.mul(c, k(g, -0.25)), k(g, 1.0)));
     }},
    // 0 / (i - 3) is NaN at i = 3 only, where NaN + NaN makes the fused runs give up.
    {"an iteration the NaN watch gives up",
     Chunks::One,
     {},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       const NodeId x = *g.div(*g.mul(c, k(g, 0.0)), *g.sub(named(g, "i", {}, t), k(g, 3.0)));
       const NodeId y = *g.add(x, x);
       const NodeId next = *g.add(*g.mul(c, k(g, 0.5)), k(g, 1.0));
       return *g.where_select(*g.compare(y, y, TensorComparison::Equal), *g.add(next, y), next);
     }},
    // A NaN carry meets itself in the addition: the walk's rule decides the payload.
    {"NaN meeting NaN in the carry",
     Chunks::Any,
     {},
     [](TensorIr& g, const Shape& shape, TensorDType t) {
       const NodeId c = named(g, "c", shape, t);
       return *g.add(*g.mul(c, k(g, 0.5)), *g.mul(c, k(g, 0.25)));
     }},
};

// Random values between -3 and 3 with zeros of both signs, subnormals and, unless
// `only_finite`, NaNs of two payloads, infinities and huge values.
inline std::vector<double> random_values(std::mt19937_64& random, std::size_t count, bool only_finite) {
  const double odd[] = {nan_with(0x8000000000a11), -nan_with(0x8000000000b22), kInf, -kInf, 1e300};
  const double finite[] = {-0.0, 0.0, std::numeric_limits<double>::denorm_min(), -4e-310,
                           static_cast<double>(std::numeric_limits<float>::denorm_min())};
  std::uniform_real_distribution<double> uniform(-3.0, 3.0);
  std::vector<double> out(count);
  for (std::size_t j = 0; j < count; ++j) {
    if (random() % 4 != 0) {
      out[j] = uniform(random);
    } else if (only_finite || random() % 2 == 0) {
      out[j] = finite[random() % std::size(finite)];
    } else {
      out[j] = odd[random() % std::size(odd)];
    }
  }
  return out;
}

// The counted loops of the forward bodies over carries of one element, of part of a chunk
// or tile, of several chunks and of several tiles; for none, one and many iterations; on
// finite values, where a chunked loop runs to the end, and with NaNs and infinities, where
// it hands the loop on. The smaller ones run in every mode.
inline void add_forward_cases(std::vector<Case>& cases) {
  std::mt19937_64 random(65);
  const Shape shapes[] = {{}, {2}, {16}, {3, 5}, {40}, {300}, {2, 513}};
  const std::pair<std::size_t, std::size_t> ranges[] = {{4, 4}, {0, 1}, {5, 7}, {0, 40}, {3, 70}};
  for (const ForwardBody& b : kForwardBodies) {
    for (const TensorDType dtype : {F64, F32}) {
      for (const Shape& shape : shapes) {
        const std::size_t count = element_count(shape).value();
        const TensorExecutionPlan plan = body([&](TensorIr& g) { return b.next(g, shape, dtype); });
        EXPECT_TRUE(plan.cpu_fusion != nullptr && plan.cpu_fusion->regions.size() == 1) << b.label;
        const FusedProgram& program = plan.cpu_fusion->regions.front().program;
        const bool chunks = count >= 2 && program.runs_loops() &&
                            (b.chunks == Chunks::Any || (b.chunks == Chunks::One && count <= 16) ||
                             (b.chunks == Chunks::RankOne && shape.size() == 1));
        EXPECT_EQ(program.runs_loops_in_chunks(), chunks) << b.label << ", shape " << format("{}", shape);
        for (const bool only_finite : {true, false}) {
          TensorInputs captures;
          for (const std::string& name : b.captures) {
            const Shape capture = name == "s"   ? Shape{}
                                  : name == "r" ? (shape.empty() ? Shape{} : Shape{shape.back()})
                                                : shape;
            const std::vector<double> values =
                name == "s" ? std::vector<double>{std::uniform_real_distribution<double>(-3.0, 3.0)(random)}
                            : random_values(random, element_count(capture).value(), only_finite);
            captures.emplace(name, value(capture, values, dtype));
          }
          const DynamicTensor carry = value(shape, random_values(random, count, only_finite), dtype);
          for (const auto& [lower, upper] : ranges) {
            const Next next = b.next;
            Case c{.label = format("{}, {}, shape {}, {}, {}..{}", b.label, dtype_name(dtype), shape,
                                   only_finite ? "finite" : "NaNs", lower, upper),
                   .body = [next, shape,
                            dtype](TensorIr& g) { return std::vector<NodeId>{next(g, shape, dtype)}; },
                   .carry = carry,
                   .captures = captures,
                   .lower = lower,
                   .upper = upper,
                   .runs = {Run::Fori}};
            // A program whose run would spread over threads (tests may force them for any
            // size) runs no loop of its own: its steps go one by one.
            if (only_finite && upper > lower && count >= 2) {
              c.chosen.emplace_back(Run::Fori, !program.runs_loops() ? StepWay::FusedStep
                                               : chunks              ? StepWay::ChunkLoop
                                                                     : StepWay::TiledLoop);
            }
            // The loops of the portable instruction set as well.
            Case portable = c;
            portable.label += ", portable";
            portable.portable = true;
            cases.push_back(std::move(c));
            cases.push_back(std::move(portable));
          }
        }
      }
    }
  }
}

// Counted loops whose body is one fused region, on values the walk treats in its own way:
// NaN payloads (an addition of two NaNs declines the step), infinities and signed zeros;
// a float32 carry and an index beyond 2^24, rounded as the walk rounds them; an external of
// another dtype than the input it binds (the walk converts it); an external read
// broadcast; tanh; and one step declined in the middle, the steps after it fused again.
inline void add_fused_cases(std::vector<Case>& cases) {
  const std::size_t big = std::size_t{1} << 24;
  const auto arithmetic = [](TensorDType dtype) {
    return [dtype](TensorIr& g) {
      const NodeId c = input(g, "c", {5}, dtype);
      const NodeId i = input(g, "i", {}, dtype);
      const NodeId w = input(g, "w", {5}, dtype);
      return std::vector<NodeId>{
          *g.sub(*g.mul(*g.add(c, w), g.scalar_constant(0.5)), *g.mul(i, g.scalar_constant(0.25)))};
    };
  };
  struct Fused {
    const char* label;
    std::size_t lower, upper;
    std::function<std::vector<NodeId>(TensorIr&)> body;
    DynamicTensor carry;
    TensorInputs externals;
  };
  const Fused fused[] = {
      {"float64 with NaN payloads, infinities and signed zeros", 0, 6, arithmetic(F64),
       value({5}, {nan_with(0x8000000000a11), -0.0, kInf, 1.5, -2.0}),
       inputs({{"w", value({5}, {-nan_with(0x8000000000b22), -0.0, 1.0, kNaN, 0.0})}})},
      {"float32 carry and index beyond 2^24", big - 2, big + 3, arithmetic(F32),
       value({5}, {0.1, -0.0, 3.0, 1e30, -7.5}, F32),
       inputs({{"w", value({5}, {0.3, 0.7, -1.1, 2.0, 1e-3}, F32)}})},
      {"an external of another dtype than its input", 1, 4, arithmetic(F32),
       value({5}, {0.1, 0.2, 0.3, 0.4, 0.5}, F32),
       inputs({{"w", value({5}, {0.1, 0.2, 0.3, 0.4, 0.5}, F64)}})},
      {"tanh",
       0,
       5,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {5}, F64);
         return std::vector<NodeId>{
             *g.sub(*g.tanh(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5))),
                    *g.mul(c, g.scalar_constant(0.5)))};
       },
       value({5}, {-2.0, -0.5, 0.0, 0.7, 3.0}),
       {}},
      {"an external read broadcast", 0, 4,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {2, 3}, F64);
         return std::vector<NodeId>{*g.add(*g.mul(c, input(g, "w", {3}, F64)), input(g, "i", {}, F64))};
       },
       value({2, 3}, {1, 2, 3, 4, 5, 6}), inputs({{"w", value({3}, {0.5, -1.0, 0.25})}})},
      // 0 / (i - 2) is NaN at i = 2 only, where NaN + NaN makes the program decline.
      {"one iteration declined in the middle",
       0,
       5,
       [](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId d = *g.sub(input(g, "i", {}, F64), g.scalar_constant(2.0));
         const NodeId x = *g.div(*g.mul(c, g.scalar_constant(0.0)), d);
         const NodeId y = *g.add(x, x);
         const NodeId next = *g.add(*g.add(*g.mul(c, g.scalar_constant(0.5)), y), g.scalar_constant(1.0));
         return std::vector<NodeId>{*g.where_select(*g.compare(y, y, TensorComparison::Equal), next, c)};
       },
       value({3}, {1.0, -3.0, 8.0}),
       {}},
  };
  for (const Fused& f : fused) {
    cases.push_back(Case{.label = f.label,
                         .body = f.body,
                         .carry = f.carry,
                         .captures = f.externals,
                         .lower = f.lower,
                         .upper = f.upper,
                         .runs = {Run::Fori}});
  }
}

using Build = std::function<std::vector<NodeId>(TensorIr&)>;

// The scans of the prepared steps, and the counted loops over their next carries: a body
// of fused programs and float64 sums (`programs`), run in blocks in the chunk loop for a
// carry of one chunk (`chunks`), else on the step program or the walk; outputs from the
// next carry, the entering carry, another region, sums over NaN payloads, signed zeros and
// subnormals, float32 values; NaNs made at a step, a program giving up at a step early or
// in a later group of steps, the last group not full.
inline void add_scan_cases(std::vector<Case>& cases) {
  const auto tanh_body = [](bool output_is_carry) {
    return Build([output_is_carry](TensorIr& g) {
      const NodeId c = input(g, "c", {4}, F64);
      const NodeId next = *g.sub(*g.tanh(*g.add(*g.mul(c, input(g, "w", {4}, F64)), g.scalar_constant(0.5))),
                                 *g.mul(c, g.scalar_constant(0.5)));
      return std::vector<NodeId>{next, output_is_carry ? next : *g.mul(next, next)};
    });
  };
  const auto summed_over = [](std::size_t n) {
    return Build([n](TensorIr& g) {
      const NodeId c = input(g, "c", {n}, F64);
      const NodeId next = *g.sub(*g.add(*g.mul(c, g.scalar_constant(1.0001)), g.scalar_constant(0.5)),
                                 *g.mul(c, g.scalar_constant(0.5)));
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  const Build summed = summed_over(4);
  const double tiny = std::numeric_limits<double>::denorm_min();
  const TensorInputs w = inputs({{"w", value({4}, {0.9, 1.1, -0.7, 1.3})}});
  // `n` values between -2 and 2, with a negative zero among them, of `dtype`.
  const auto spread = [](std::size_t n, TensorDType dtype = F64) {
    std::vector<double> out(n);
    for (std::size_t j = 0; j < n; ++j) out[j] = std::sin(1.7 * static_cast<double>(j) + 0.3) * 2.0;
    out[n / 2] = -0.0;
    return value({n}, out, dtype);
  };
  // A next carry that is NaN from step `k` on: (c + 1 / (i - k)) - 1 / (i - k) is inf - inf at
  // i = k; with `tanh` a step the chunk loop calls, so that it watches every inline addition.
  const auto nan_from_step = [](double k, bool tanh) {
    return Build([k, tanh](TensorIr& g) {
      const NodeId c = input(g, "c", {16}, F64);
      const NodeId d = *g.div(g.scalar_constant(1.0), *g.sub(input(g, "i", {}, F64), g.scalar_constant(k)));
      NodeId next = *g.sub(*g.add(*g.mul(c, g.scalar_constant(0.5)), d), d);
      if (tanh) next = *g.tanh(next);
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  // The next carry c * 0.5 + 1, the output (y + y) for y = (next * 0) / (i - k), which is
  // NaN + NaN at step k.
  const auto output_gives_up_at = [](double k) {
    return Build([k](TensorIr& g) {
      const NodeId c = input(g, "c", {8}, F64);
      const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(1.0));
      const NodeId y =
          *g.div(*g.mul(next, g.scalar_constant(0.0)), *g.sub(input(g, "i", {}, F64), g.scalar_constant(k)));
      return std::vector<NodeId>{next, *g.add(y, y)};
    });
  };
  // The next carry c * 0.5 + 0.25, replaced at step k by the external `w` (a selection,
  // which the chunk loop calls: a NaN it makes is not watched for), the output its sum.
  const auto replaced_at_step = [](std::size_t n, double k) {
    return Build([n, k](TensorIr& g) {
      const NodeId c = input(g, "c", {n}, F64);
      const NodeId at_k = *g.compare(input(g, "i", {}, F64), g.scalar_constant(k), TensorComparison::Equal);
      const NodeId next = *g.where_select(at_k, input(g, "w", {n}, F64),
                                          *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(0.25)));
      return std::vector<NodeId>{next, *g.sum(next)};
    });
  };
  // Two NaN payloads meet in each sum, the left one first; then a signed zero, an infinity.
  const TensorInputs payloads =
      inputs({{"w", value({6}, {1.0, nan_with(0xa11), -0.0, nan_with(0x8000000000b22), 2.0, kInf})}});
  std::vector<double> subnormals(16);
  for (std::size_t j = 0; j < 16; ++j) {
    subnormals[j] = (j % 3 == 0 ? -1.0 : 1.0) * tiny * static_cast<double>(j * 7 + 1);
  }
  struct Scan {
    const char* label;
    std::size_t lower, upper;
    Build body;
    DynamicTensor carry;
    TensorInputs externals;
    bool programs;
    bool chunks = false;
  };
  const Scan scans[] = {
      {"the output is the next carry", 0, 9, tanh_body(true), value({4}, {0.3, -0.2, 0.5, 1.0}), w, true,
       true},
      {"the output is another region", 2, 11, tanh_body(false), value({4}, {0.3, -0.2, 0.5, 1.0}), w, true,
       true},
      {"a NaN payload in the carry", 0, 4, tanh_body(false),
       value({4}, {nan_with(0x8000000000a11), -0.0, 0.5, 1.0}), w, true, true},
      {"a scalar output per step: the sum of the next carry",
       3,
       40,
       summed,
       value({4}, {0.3, -0.2, 0.5, 1.0}),
       {},
       true,
       true},
      // The sum meets two NaNs (the left one's payload wins); subnormals rounded to negative
      // zeros, whose sum stays negative.
      {"a sum over NaN payloads",
       0,
       3,
       summed,
       value({4}, {nan_with(0xa11), 1.0, nan_with(0x8000000000b22), -2.0}),
       {},
       true,
       true},
      {"a sum of negative zeros and subnormals",
       0,
       3,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {4}, F64);
         const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), *g.mul(c, g.scalar_constant(0.25)));
         return std::vector<NodeId>{next, *g.sum(next)};
       }),
       value({4}, {-0.0, -0.0, -tiny, -tiny}),
       {},
       true,
       true},
      {"an output from the entering carry, the index and an external", 1, 6, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {4}, F64);
         const NodeId weights = input(g, "w", {4}, F64);
         const NodeId next = *g.tanh(*g.add(*g.mul(c, weights), g.scalar_constant(0.25)));
         return std::vector<NodeId>{next, *g.sub(*g.mul(c, input(g, "i", {}, F64)), weights)};
       }),
       value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"the output is the carry entering the step",
       0,
       5,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {2}, F64);
         return std::vector<NodeId>{*g.add(*g.mul(c, g.scalar_constant(0.75)), g.scalar_constant(0.5)), c};
       }),
       value({2}, {0.3, -0.0}),
       {},
       true,
       true},
      {"float32 values",
       0,
       6,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F32);
         const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
         return std::vector<NodeId>{next, *g.mul(*g.add(next, g.scalar_constant(0.125)), c)};
       }),
       value({3}, {0.3, -0.2, 0.7}, F32),
       {},
       true,
       true},
      // A matrix product is no program: the step program serves the steps.
      {"a matrix product in the body", 0, 5, Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {1, 2}, F64);
         const NodeId next =
             *g.tanh(*g.add(*g.matmul(c, input(g, "m", {2, 2}, F64)), g.scalar_constant(0.1)));
         return std::vector<NodeId>{next, *g.sum(*g.mul(next, next))};
       }),
       value({1, 2}, {0.3, -0.2}), inputs({{"m", value({2, 2}, {0.9, -0.3, 0.4, 1.1})}}), false},
      {"an unfused reduction",
       0,
       7,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId total = *g.broadcast_to(*g.mul(*g.sum(c), g.scalar_constant(0.1)), {3});
         return std::vector<NodeId>{*g.add(*g.tanh(c), total),
                                    *g.cast(*g.mul(c, input(g, "i", {}, F64)), F32)};
       }),
       value({3}, {0.3, -0.2, 0.5}),
       {},
       true},
      // 0 / (i - 2) is NaN at i = 2 only, where NaN + NaN makes the region give up.
      {"one step declined in the middle",
       0,
       5,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {3}, F64);
         const NodeId d = *g.sub(input(g, "i", {}, F64), g.scalar_constant(2.0));
         const NodeId x = *g.div(*g.mul(c, g.scalar_constant(0.0)), d);
         const NodeId y = *g.add(x, x);
         const NodeId next = *g.add(*g.add(*g.mul(c, g.scalar_constant(0.5)), y), g.scalar_constant(1.0));
         return std::vector<NodeId>{*g.where_select(*g.compare(y, y, TensorComparison::Equal), next, c), y};
       }),
       value({3}, {1.0, -3.0, 8.0}),
       {},
       true},
      // A packed carry [2, 3]: its rows sliced out, advanced, and joined again, the per-step
      // output a column slice of the joined rows.
      {"slices and a concatenation",
       1,
       8,
       Build([](TensorIr& g) {
         const NodeId c = input(g, "c", {2, 3}, F64);
         const NodeId top = *g.slice(c, 0, 0, 1);
         const NodeId bottom = *g.slice(c, 0, 1, 1);
         const NodeId t = *g.tanh(*g.add(*g.mul(top, g.scalar_constant(0.9)), bottom));
         const NodeId u = *g.mul(*g.sub(g.scalar_constant(1.0), *g.mul(t, t)), bottom);
         const std::array joined{t, u};
         const NodeId next = *g.concat(joined, 0);
         const std::array columns{*g.slice(next, 1, 1, 2), *g.slice(next, 1, 0, 1)};
         return std::vector<NodeId>{next, *g.concat(columns, 1)};
       }),
       value({2, 3}, {0.3, -0.2, 0.5, 1.0, -0.4, 0.25}),
       {},
       false},
      // Carries of one chunk run their steps in the chunk loop; one element or more than a
      // chunk do not. The long range crosses blocks of steps.
      {"a carry of one element", 0, 21, summed_over(1), value({1}, {0.75}), {}, true},
      {"a carry of 16 elements", 2, 39, summed_over(16), spread(16), {}, true, true},
      {"a carry of 17 elements", 0, 19, summed_over(17), spread(17), {}, true},
      {"many steps of a carry of 16 elements", 0, 9000, summed_over(16), spread(16), {}, true, true},
      {"subnormals",
       0,
       30,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {16}, F64);
             const NodeId next =
                 *g.mul(*g.add(c, *g.mul(c, g.scalar_constant(0.25))), g.scalar_constant(0.375));
             return std::vector<NodeId>{next, *g.sum(next)};
           }),
       value({16}, subnormals),
       {},
       true,
       true},
      {"a NaN made at step 5, inline steps only", 0, 40, nan_from_step(5, false), spread(16), {}, true, true},
      {"a NaN made at step 5, a step of its own", 0, 40, nan_from_step(5, true), spread(16), {}, true, true},
      // The first block of steps runs in the chunk loop, the second gives up.
      {"a NaN made after a block", 0, 4400, nan_from_step(4300, false), spread(16), {}, true, true},
      // Infinities of both signs stay in the carry: every sum is NaN without a NaN operand.
      {"infinities of both signs",
       0,
       20,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {3}, F64);
             const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)), g.scalar_constant(0.25));
             return std::vector<NodeId>{next, *g.sum(next)};
           }),
       value({3}, {kInf, 1.0, -kInf}),
       {},
       true,
       true},
      {"NaN payloads in a carry of 16 elements",
       0,
       12,
       summed_over(16),
       value({16}, {nan_with(0xa11), 1.0, nan_with(0x8000000000b22), -2.0, 0.5, 0.25, -0.0, 3.0, 1.0, 2.0,
                    3.0, 4.0, 5.0, 6.0, 7.0, nan_with(0x1)}),
       {},
       true,
       true},
      // The output's program gives up at step 3 (NaN + NaN): that step is walked; at step 40,
      // in the second group of steps the chunk loop hands over, the block runs again step by
      // step.
      {"the output's program gives up at a step", 0, 12, output_gives_up_at(3.0), spread(8), {}, true, true},
      {"the output's program gives up in a later group of steps",
       0,
       50,
       output_gives_up_at(40.0),
       spread(8),
       {},
       true,
       true},
      {"the index in the carry's region",
       1,
       30,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {5}, F64);
             const NodeId next = *g.add(*g.mul(c, g.scalar_constant(0.5)),
                                        *g.mul(input(g, "i", {}, F64), g.scalar_constant(0.25)));
             return std::vector<NodeId>{next, *g.sum(c)};
           }),
       spread(5),
       {},
       true,
       true},
      {"float32 values, the output the next carry",
       0,
       25,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {6}, F32);
             const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
             return std::vector<NodeId>{next, next};
           }),
       spread(6, F32),
       {},
       true,
       true},
      {"float32 values, the output the carry entering the step",
       0,
       25,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {6}, F32);
             return std::vector<NodeId>{*g.add(*g.mul(c, g.scalar_constant(0.75)), g.scalar_constant(0.5)),
                                        c};
           }),
       value({6}, {-0.0, 1e-40, -1e-42, 0.3, -0.2, 3.0}, F32),
       {},
       true,
       true},
      {"sums of 7 elements over groups of steps", 0, 81, summed_over(7), spread(7), {}, true, true},
      {"sums of 13 elements over groups of steps", 3, 98, summed_over(13), spread(13), {}, true, true},
      {"NaN payloads reach the sums at the last step", 0, 45, replaced_at_step(6, 44.0), spread(6), payloads,
       true, true},
      {"the output is another region, over groups of steps", 0, 70, tanh_body(false),
       value({4}, {0.3, -0.2, 0.5, 1.0}), w, true, true},
      {"float32 values over groups of steps",
       1,
       70,
       Build(
           [](TensorIr& g) {
             const NodeId c = input(g, "c", {3}, F32);
             const NodeId next = *g.sub(*g.mul(c, g.scalar_constant(1.5)), *g.mul(c, c));
             const NodeId i = *g.cast(input(g, "i", {}, F64), F32);
             return std::vector<NodeId>{next, *g.mul(*g.add(next, g.scalar_constant(0.125)), i)};
           }),
       value({3}, {0.3, -0.2, 0.7}, F32),
       {},
       true,
       true},
      // Bound through a conversion, which the walk makes: every step is walked.
      {"an external of another dtype than its input", 0, 3, tanh_body(false),
       value({4}, {0.1, 0.2, 0.3, 0.4}), inputs({{"w", value({4}, {0.9, 1.1, -0.7, 1.3}, F32)}}), false},
  };
  for (const Scan& scan : scans) {
    Case c{.label = scan.label,
           .body = scan.body,
           .carry = scan.carry,
           .captures = scan.externals,
           .lower = scan.lower,
           .upper = scan.upper,
           .runs = {Run::Scan, Run::Fori}};
    if (scan.chunks) c.chosen.emplace_back(Run::Scan, StepWay::ScanBlocks);
    if (scan.programs && !scan.chunks) c.chosen.emplace_back(Run::Scan, StepWay::ScanPrograms);
    if (!scan.programs) c.not_chosen.emplace_back(Run::Scan, StepWay::ScanPrograms);
    if (!scan.chunks) c.not_chosen.emplace_back(Run::Scan, StepWay::ScanBlocks);
    cases.push_back(std::move(c));
  }
}

}  // namespace morvex::loop_way_cases
