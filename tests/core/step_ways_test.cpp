// Every way a loop's steps can run (step_ways.hpp) against the walk: one table of loop
// bodies, dtypes, trip counts (none, one, a partial last group of steps, long runs across
// checkpoints) and NaN placements, run in every mode. Each run is made as the engine
// chooses, then once with each way of its modes forced; every result and every failure
// must equal, bit for bit, the body's plans walked step by step by hand, and the caller's
// values must keep theirs. A forced way that declines a case says so (the engine counts
// it) and the case runs the walk; the table also checks that the engine picks the fast
// ways the bodies are built for, and that every way serves some case.
#include "tensor_ir/eval/step_ways.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "loop_derivative_way_cases.hpp"
#include "loop_way_cases.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/region_loops.hpp"

namespace morvex {
namespace step_ways_test_local {

using namespace region_test;
using namespace loop_way_cases;
using eval_detail::ScopedStepWay;

// ---- the seeds of the derivative runs -----------------------------------------------------

// What a case's derivative runs start from besides its values: the cotangent of the final
// carry, the tangents of the carry and the captures, the cotangent's tangent, and a scan's
// output cotangent and its tangent, row k for step k.
struct Seeds {
  DynamicTensor u = value({}, {0.0}), dc = value({}, {0.0}), du = value({}, {0.0});
  TensorInputs tangents;
  DynamicTensor rows = value({}, {0.0}), row_tangents = value({}, {0.0});
};

// A NaN in element `at` of `value`, kept in its dtype.
DynamicTensor with_nan(const DynamicTensor& value, std::size_t at, double nan = kNaN) {
  std::vector<double> elements = ref::read_elements(value);
  elements[at % elements.size()] = nan;
  return region_test::value(value.shape, elements, value.dtype);
}

Seeds seeds_of(const Case& c, const Shape& output_shape) {
  const Shape& shape = c.carry.shape;
  const TensorDType dtype = c.carry.dtype;
  const std::size_t n = c.upper - c.lower;
  Seeds s;
  s.u = wave_value(shape, 0.7, dtype);
  s.dc = wave_value(shape, 2.9, dtype, 0.4);
  s.du = wave_value(shape, 1.9, dtype, 0.6);
  for (const auto& [name, captured] : c.captures) {
    s.tangents.emplace(name,
                       wave_value(captured.shape, 0.4 + static_cast<double>(name[0]), captured.dtype, 0.5));
  }
  // A scan without steps fails before it reads its output cotangent; no value has no rows.
  Shape stacked{std::max<std::size_t>(n, 1)};
  stacked.insert(stacked.end(), output_shape.begin(), output_shape.end());
  s.rows = wave_value(stacked, 0.3, F64);
  s.row_tangents = wave_value(stacked, 1.1, F64);
  if (c.nans & kNanCotangent) s.u = with_nan(s.u, 1);
  if (c.nans & kNanInfiniteCotangent) s.u = with_nan(s.u, 0, kInf);
  if (c.nans & kNanCarryTangent) s.dc = with_nan(s.dc, 1);
  if (c.nans & kNanCotangentTangent) s.du = with_nan(s.du, 1);
  if ((c.nans & kNanCaptureTangent) && !s.tangents.empty()) {
    DynamicTensor& first = s.tangents.begin()->second;
    first = with_nan(first, 0);
  }
  if ((c.nans & kNanRow) && n != 0)
    s.rows = with_nan(s.rows, (n / 2) * element_count(output_shape).value() + 1);
  return s;
}

// ---- runs and their oracles -----------------------------------------------------------------

// A run's results by name, or its failure.
using Outcome = Result<std::vector<std::pair<std::string, DynamicTensor>>>;

Outcome named_values(std::vector<std::pair<std::string, DynamicTensor>> values) { return values; }

// Adds named gradients (float64 sums or any value) to `out` in name order.
void append(std::vector<std::pair<std::string, DynamicTensor>>& out, const TensorInputs& values) {
  for (const auto& [name, value] : values) out.emplace_back(name, value);
}

// The plans of a case.
struct Plans {
  TensorForiExecutionPlan fori;
  std::optional<TensorScanExecutionPlan> scan;
  std::optional<TensorForiVjpJvpExecutionPlan> fori_vjp_jvp;
  std::optional<TensorScanVjpJvpExecutionPlan> scan_vjp_jvp;
};

Plans plans_of(const Case& c) {
  TensorExecutionPlan fori_body = body([&](TensorIr& g) { return c.body(g).front(); });
  if (c.portable && fori_body.cpu_fusion != nullptr) {
    auto portable = std::make_shared<CpuFusionPlan>(*fori_body.cpu_fusion);
    for (auto& region : portable->regions) region.program.isa = fusion::Isa::Portable;
    fori_body.cpu_fusion = std::move(portable);
  }
  Plans plans{expect_value(TensorForiExecutionPlan::make(c.lower, c.upper, std::move(fori_body), "c", "i")),
              std::nullopt, std::nullopt, std::nullopt};
  const auto has = [&](Run run) { return std::ranges::find(c.runs, run) != c.runs.end(); };
  if (has(Run::Scan) || has(Run::ScanVjp) || has(Run::ScanVjpJvp)) {
    plans.scan = expect_value(TensorScanExecutionPlan::make(c.lower, c.upper, body_many(c.body), "c", "i"));
  }
  if (has(Run::ForiVjpJvp)) plans.fori_vjp_jvp = expect_value(autodiff::fori_vjp_jvp_plan(plans.fori, "ns"));
  if (has(Run::ScanVjpJvp)) plans.scan_vjp_jvp = expect_value(autodiff::scan_vjp_jvp_plan(*plans.scan, "ns"));
  return plans;
}

// The run in the engine.
Outcome run_in_engine(Run run, const Plans& plans, const Case& c, const Seeds& s) {
  switch (run) {
    case Run::Fori: {
      DynamicTensor carry = MORVEX_TRY(evaluate(plans.fori, c.carry, c.captures));
      return named_values({{"carry", std::move(carry)}});
    }
    case Run::Scan: {
      TensorScanEvaluation ran = MORVEX_TRY(evaluate(*plans.scan, c.carry, c.captures));
      return named_values({{"carry", std::move(ran.carry)}, {"outputs", std::move(ran.outputs)}});
    }
    case Run::ForiJvp: {
      auto [carry, tangent] = MORVEX_TRY(jvp(plans.fori, c.carry, s.dc, c.captures, s.tangents));
      return named_values({{"carry", std::move(carry)}, {"tangent", std::move(tangent)}});
    }
    case Run::ForiVjp: {
      ForiVjpResult ran = MORVEX_TRY(value_and_vjp(plans.fori, c.carry, c.captures, s.u));
      std::vector<std::pair<std::string, DynamicTensor>> out{
          {"carry", std::move(ran.carry)}, {"cotangent", std::move(ran.gradients.carry_cotangent)}};
      append(out, ran.gradients.external_gradients);
      return out;
    }
    case Run::ScanVjp: {
      TensorScanVjpEvaluation ran = MORVEX_TRY(vjp(*plans.scan, c.carry, c.captures, s.u, s.rows));
      std::vector<std::pair<std::string, DynamicTensor>> out{{"cotangent", std::move(ran.carry_cotangent)}};
      append(out, ran.external_gradients);
      return out;
    }
    case Run::ForiVjpJvp: {
      std::vector<std::pair<std::string, DynamicTensor>> out;
      append(out, MORVEX_TRY(jvp(*plans.fori_vjp_jvp, c.carry, s.dc, s.u, s.du, c.captures, s.tangents)));
      return out;
    }
    case Run::ScanVjpJvp: {
      std::vector<std::pair<std::string, DynamicTensor>> out;
      append(out, MORVEX_TRY(jvp(*plans.scan_vjp_jvp, c.carry, s.dc, c.captures, s.tangents, s.u, s.du,
                                 s.rows, s.row_tangents)));
      return out;
    }
  }
  MORVEX_UNREACHABLE("unknown run");
}

// Float64 zeros of each external capture's shape: the sums of the gradients.
TensorInputs zeros_of(const CaptureShapes& captures) {
  TensorInputs out;
  for (const auto& [name, shape] : captures) out.emplace(name, *DynamicTensor::filled(shape, 0.0));
  return out;
}

// The step's input map as the plan's own helper makes it for the walk.
TensorInputs step_values(const TensorForiExecutionPlan& fori, const DynamicTensor& carry, std::size_t index,
                         const TensorInputs& captures) {
  return expect_value(fori.body_inputs(carry, index, captures));
}

// Row k of a stacked value, of the step's shape.
DynamicTensor row_of(const DynamicTensor& stacked, std::size_t k, const Shape& shape) {
  return expect_value(expect_value(stacked.slice_axis(0, k, 1)).reshape(shape));
}

// A derivative plan's stored build, or its failure.
template <class Plan>
Result<const Plan*> built(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

// The run with each step's plans walked by hand, one step at a time.
Outcome run_by_hand(Run run, const Plans& plans, const Case& c, const Seeds& s) {
  const TensorForiExecutionPlan& fori = plans.fori;
  const std::size_t n = c.upper - c.lower;
  // The carries entering each step of the counted loop, the final one last.
  const auto fori_tape = [&]() -> Result<std::vector<DynamicTensor>> {
    std::vector<DynamicTensor> tape{c.carry};
    for (std::size_t k = 0; k < n; ++k) {
      tape.push_back(
          MORVEX_TRY(execute_cpu(fori.body.plan, step_values(fori, tape.back(), c.lower + k, c.captures))));
    }
    return tape;
  };
  // The scan's step values and outputs, the final carry last.
  const auto scan_tape = [&](std::vector<TensorInputs>& steps,
                             std::vector<DynamicTensor>& outputs) -> Result<DynamicTensor> {
    DynamicTensor carry = c.carry;
    for (std::size_t k = 0; k < n; ++k) {
      TensorInputs values = MORVEX_TRY(plans.scan->inputs(carry, c.lower + k, c.captures));
      std::vector<DynamicTensor> step = MORVEX_TRY(evaluate_many(plans.scan->body.plan, values));
      carry = std::move(step[0]);
      outputs.push_back(std::move(step[1]));
      steps.push_back(std::move(values));
    }
    return carry;
  };
  switch (run) {
    case Run::Fori: {
      std::vector<DynamicTensor> tape = MORVEX_TRY(fori_tape());
      return named_values({{"carry", std::move(tape.back())}});
    }
    case Run::Scan: {
      if (n == 0) return fail("scan requires at least one output");
      std::vector<TensorInputs> steps;
      std::vector<DynamicTensor> outputs;
      DynamicTensor carry = MORVEX_TRY(scan_tape(steps, outputs));
      std::vector<double> stacked;
      for (const DynamicTensor& output : outputs) {
        const std::vector<double> row = ref::read_elements(output);
        stacked.insert(stacked.end(), row.begin(), row.end());
      }
      Shape shape{n};
      shape.insert(shape.end(), outputs[0].shape.begin(), outputs[0].shape.end());
      return named_values(
          {{"carry", std::move(carry)},
           {"outputs", DynamicTensor{HostTensorStorage::of(std::move(stacked)), shape, F64}}});
    }
    case Run::ForiJvp: {
      const TensorRegionJvpPlan& forward = *autodiff::forward_jvp_plan(fori);
      DynamicTensor carry = c.carry, tangent = s.dc;
      for (std::size_t k = 0; k < n; ++k) {
        std::tie(carry, tangent) = MORVEX_TRY(
            evaluate(forward, step_values(fori, carry, c.lower + k, c.captures), "c", tangent, s.tangents));
      }
      return named_values({{"carry", std::move(carry)}, {"tangent", std::move(tangent)}});
    }
    case Run::ForiVjp: {
      std::vector<DynamicTensor> tape = MORVEX_TRY(fori_tape());
      TensorInputs sums = zeros_of(fori.external_captures);
      DynamicTensor ct = s.u;
      for (std::size_t k = n; k-- > 0;) {
        TensorInputs gradients = MORVEX_TRY(evaluate(*MORVEX_TRY(built(autodiff::vjp_plan(fori))),
                                                     step_values(fori, tape[k], c.lower + k, c.captures),
                                                     std::array<DynamicTensor, 1>{ct}));
        ct = gradients.at("c");
        for (auto& [name, sum] : sums) MORVEX_TRY(sum.add_assign(gradients.at(name)));
      }
      std::vector<std::pair<std::string, DynamicTensor>> out{{"carry", tape.back()}, {"cotangent", ct}};
      append(out, sums);
      return out;
    }
    case Run::ScanVjp: {
      if (n == 0) return fail("scan requires at least one output");
      std::vector<TensorInputs> steps;
      std::vector<DynamicTensor> outputs;
      MORVEX_TRY(scan_tape(steps, outputs));
      const TensorRegionVjpPlan& reverse = *autodiff::vjp_plan(*plans.scan);
      TensorInputs sums = zeros_of(plans.scan->external_captures);
      DynamicTensor ct = s.u;
      for (std::size_t k = n; k-- > 0;) {
        TensorInputs gradients = MORVEX_TRY(
            evaluate(reverse, steps[k],
                     std::array<DynamicTensor, 2>{ct, row_of(s.rows, k, plans.scan->body.output_shapes[1])}));
        ct = gradients.at("c");
        for (auto& [name, sum] : sums) MORVEX_TRY(sum.add_assign(gradients.at(name)));
      }
      std::vector<std::pair<std::string, DynamicTensor>> out{{"cotangent", ct}};
      append(out, sums);
      return out;
    }
    case Run::ForiVjpJvp: {
      std::vector<std::pair<std::string, DynamicTensor>> out;
      append(out, MORVEX_TRY(region_test::fori_vjp_jvp_by_hand(*plans.fori_vjp_jvp, c.carry, s.dc, s.u, s.du,
                                                               c.captures, s.tangents)));
      return out;
    }
    case Run::ScanVjpJvp: {
      const TensorScanVjpJvpExecutionPlan& plan = *plans.scan_vjp_jvp;
      const TensorScanExecutionPlan& scan = *plans.scan;
      const Shape& row_shape = scan.body.output_shapes[1];
      std::vector<std::pair<DynamicTensor, DynamicTensor>> tape;
      DynamicTensor carry = c.carry, tangent = s.dc;
      for (std::size_t k = 0; k < n; ++k) {
        tape.emplace_back(carry, tangent);
        std::tie(carry, tangent) =
            MORVEX_TRY(evaluate(plan.forward_jvp, MORVEX_TRY(scan.inputs(carry, c.lower + k, c.captures)),
                                "c", tangent, s.tangents));
      }
      DynamicTensor ct = s.u, ct_tangent = s.du;
      TensorInputs sums = zeros_of(scan.external_captures);
      for (std::size_t k = n; k-- > 0;) {
        const DynamicTensor row = row_of(s.rows, k, row_shape);
        TensorInputs values = MORVEX_TRY(scan.inputs(tape[k].first, c.lower + k, c.captures));
        const TensorInputs gradients =
            MORVEX_TRY(evaluate(*autodiff::vjp_plan(scan), values, std::array<DynamicTensor, 2>{ct, row}));
        values.insert_or_assign(plan.carry_cotangent_name, ct);
        values.insert_or_assign(plan.output_cotangent_name, row);
        values.insert_or_assign(plan.tangent_names.at("c"), tape[k].second);
        for (const auto& [name, tangent_value] : s.tangents) {
          values.insert_or_assign(plan.tangent_names.at(name), tangent_value);
        }
        values.insert_or_assign(plan.tangent_names.at(plan.carry_cotangent_name), ct_tangent);
        values.insert_or_assign(plan.tangent_names.at(plan.output_cotangent_name),
                                row_of(s.row_tangents, k, row_shape));
        const auto both = [&](const std::string& name) -> Result<DynamicTensor> {
          const DynamicTensor a = MORVEX_TRY(execute_cpu(plan.carry_gradient_tangent_plans.at(name), values));
          const DynamicTensor b =
              MORVEX_TRY(execute_cpu(plan.output_gradient_tangent_plans.at(name), values));
          return a.add(b);
        };
        for (auto& [name, sum] : sums) MORVEX_TRY(sum.add_assign(MORVEX_TRY(both(name))));
        ct_tangent = MORVEX_TRY(both("c"));
        ct = gradients.at("c");
      }
      sums.insert_or_assign("c", ct_tangent);
      std::vector<std::pair<std::string, DynamicTensor>> out;
      append(out, sums);
      return out;
    }
  }
  MORVEX_UNREACHABLE("unknown run");
}

// ---- comparisons ------------------------------------------------------------------------------

// The elements of a value as their bit patterns in its own element type.
std::vector<std::uint64_t> element_bits(const DynamicTensor& value) {
  std::vector<std::uint64_t> out;
  value.storage.visit([&](auto elements) {
    for (const auto element : elements) {
      using E = std::remove_cvref_t<decltype(element)>;
      if constexpr (std::is_same_v<E, double>) out.push_back(std::bit_cast<std::uint64_t>(element));
      if constexpr (std::is_same_v<E, float>) out.push_back(std::bit_cast<std::uint32_t>(element));
      if constexpr (std::is_same_v<E, std::uint8_t>) out.push_back(element);
    }
  });
  return out;
}

// The same failure, or the same names with values of the same dtype, shape and bits.
void expect_same(const Outcome& got, const Outcome& want) {
  if (!want) {
    ASSERT_FALSE(got.has_value()) << "expected the failure: " << want.error();
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t j = 0; j < want->size(); ++j) {
    const auto& [name, value] = (*want)[j];
    SCOPED_TRACE(name);
    EXPECT_EQ((*got)[j].first, name);
    EXPECT_EQ((*got)[j].second.dtype, value.dtype);
    EXPECT_EQ((*got)[j].second.shape, value.shape);
    EXPECT_EQ(element_bits((*got)[j].second), element_bits(value));
  }
}

// The bits of every value a run is handed, to hold against them after it.
std::vector<std::vector<std::uint64_t>> handed_bits(const Case& c, const Seeds& s) {
  std::vector<std::vector<std::uint64_t>> out{element_bits(c.carry), element_bits(s.u),
                                              element_bits(s.dc),    element_bits(s.du),
                                              element_bits(s.rows),  element_bits(s.row_tangents)};
  for (const TensorInputs* values : {&c.captures, &s.tangents}) {
    for (const auto& [name, value] : *values) out.push_back(element_bits(value));
  }
  return out;
}

// ---- the table's runs -----------------------------------------------------------------------

// Per way, the cases whose runs it served when forced, and those it declined.
struct WayCounts {
  std::size_t served = 0, declined = 0;
};

void run_case(const Case& c, std::map<StepWay, WayCounts>& counts) {
  SCOPED_TRACE(c.label);
  const Plans plans = plans_of(c);
  const Shape output_shape = plans.scan ? plans.scan->body.output_shapes[1] : Shape{};
  const Seeds seeds = seeds_of(c, output_shape);
  const std::vector<std::vector<std::uint64_t>> handed = handed_bits(c, seeds);
  for (const Run run : c.runs) {
    SCOPED_TRACE(kind_of(run).name);
    const Outcome want = run_by_hand(run, plans, c, seeds);
    {
      const ScopedStepWay recorded;
      expect_same(run_in_engine(run, plans, c, seeds), want);
      for (const auto& [chosen_run, way] : c.chosen) {
        if (chosen_run == run) {
          EXPECT_GT(recorded.chosen(way), 0u) << kind_name(way) << " was not chosen";
        }
      }
      for (const auto& [chosen_run, way] : c.not_chosen) {
        if (chosen_run == run) {
          EXPECT_EQ(recorded.chosen(way), 0u) << kind_name(way) << " was chosen";
        }
      }
    }
    for (const StepWay way : ways_of(run)) {
      SCOPED_TRACE(format("forced: {}", kind_name(way)));
      const ScopedStepWay forced(way);
      expect_same(run_in_engine(run, plans, c, seeds), want);
      if (forced.chosen(way) > 0) ++counts[way].served;
      if (forced.declined(way) > 0) ++counts[way].declined;
    }
    EXPECT_EQ(handed_bits(c, seeds), handed) << "a run changed a value it was handed";
  }
}

// Runs every case of `add` (each `add_*_cases`) in every way, and expects each of `ways`
// to serve some case when forced.
void run_table(void (*add)(std::vector<Case>&), std::initializer_list<StepWay> ways) {
  std::vector<Case> cases;
  add(cases);
  std::map<StepWay, WayCounts> counts;
  for (const Case& c : cases) run_case(c, counts);
  for (const StepWay way : ways) {
    SCOPED_TRACE(format("{}: {} ({} cases served, {} declined)", kind_name(way),
                        eval_detail::way_description(way), counts[way].served, counts[way].declined));
    EXPECT_GT(counts[way].served, 0u);
  }
}

void add_counted_loops(std::vector<Case>& cases) {
  add_forward_cases(cases);
  add_fused_cases(cases);
}

TEST(StepWays, CountedLoopsGiveTheWalksBitsInEveryWay) {
  run_table(add_counted_loops, {StepWay::ChunkLoop, StepWay::TiledLoop, StepWay::FusedStep, StepWay::Walk});
}

TEST(StepWays, ScansGiveTheWalksBitsInEveryWay) {
  run_table(add_scan_cases,
            {StepWay::ScanBlocks, StepWay::ScanPrograms, StepWay::StepProgram, StepWay::Walk});
}

TEST(StepWays, LoopDerivativesGiveTheWalksBitsInEveryWayOfEveryMode) {
  run_table(add_derivative_cases,
            {StepWay::FusedStep, StepWay::StepProgram, StepWay::WarmProgram, StepWay::Walk});
}

TEST(StepWays, ReverseSweepsGiveTheWalksBitsInEveryWay) {
  run_table(add_sweep_cases, {StepWay::ChunkRows, StepWay::ChunkLoop, StepWay::TiledLoop, StepWay::FusedStep,
                              StepWay::WarmProgram, StepWay::JoinedBlock});
}

TEST(StepWays, JoinedReverseBlocksGiveTheWalksBitsInEveryWay) {
  run_table(add_joined_cases, {StepWay::JoinedBlock, StepWay::WarmProgram, StepWay::StepProgram});
}

}  // namespace step_ways_test_local
}  // namespace morvex
