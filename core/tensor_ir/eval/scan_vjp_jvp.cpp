// The forward-over-reverse run of a scan: the tangents of the scan's gradients for tangents
// of the initial carry, the external captures and the cotangents of the final carry and of
// the stacked outputs, swept as the counted loop's run is (loop_vjp_jvp.cpp), each reverse
// step one joined program of the reverse-mode plan and the gradient tangent plans.
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "loop_vjp_jvp_steps.hpp"
#include "support/format.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/eval/step_ways.hpp"

namespace morvex {

namespace {

using namespace eval_detail;

}  // namespace

namespace {

// ---- the reverse sweep of a scan -------------------------------------------------------------

// The joined plan of a scan's reverse step (`TensorScanVjpJvpSteps`): the reverse-mode plan's
// carry gradient, then per gradient (the carry's, then every external capture's in name
// order) its carry-seeded and output-seeded plans and their sum, inlined into one graph over
// one input per name and compiled together. As for the counted loop, every name a step binds
// must be distinct (the reverse-mode plan's cotangents are read under the run's cotangent
// names, which hold the same values), each input of one name must agree between the plans,
// and the two parts of a gradient must be float64 values of one shape, whose sum is the
// addition of the run. A failure means the run takes the plans one by one.
//
// With `only`, the gradient tangents of the external captures it names (sorted) and none of
// the others'; every name is checked all the same, so that the plans join or not as they
// do for every capture.
Result<TensorScanVjpJvpSteps> joined_scan_step(const TensorScanVjpJvpExecutionPlan& plan,
                                               const TensorRegionVjpPlan& reverse,
                                               const std::vector<std::string>* only = nullptr) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const auto carry_gradient = reverse.gradient_node_ids.find(scan.carry_name);
  if (reverse.cotangent_names.size() != 2 || carry_gradient == reverse.gradient_node_ids.end() ||
      reverse.plan.output_node_ids.size() != reverse.gradient_node_ids.size()) {
    return fail(std::string(kApart));
  }
  for (const std::string* name : {&scan.carry_name, &plan.carry_cotangent_name, &plan.output_cotangent_name}) {
    if (!plan.tangent_names.contains(*name)) return fail(std::string(kApart));
  }
  std::set<std::string, std::less<>> bound{scan.carry_name, scan.index_name, plan.carry_cotangent_name,
                                           plan.output_cotangent_name};
  bool apart = bound.size() == 4;
  for (const auto& [name, shape] : scan.external_captures) apart = apart && bound.insert(name).second;
  for (const auto& [name, tangent] : plan.tangent_names) apart = apart && bound.insert(tangent).second;
  const std::vector<std::string>& cotangents = reverse.cotangent_names;
  if (cotangents[0] != plan.carry_cotangent_name) apart = apart && bound.insert(cotangents[0]).second;
  if (cotangents[1] != plan.output_cotangent_name) apart = apart && bound.insert(cotangents[1]).second;
  if (!apart) return fail(std::string(kApart));

  TensorScanVjpJvpSteps steps;
  steps.reverse_nodes = reverse.plan.nodes;
  steps.reverse_output = reverse.plan.output_node_ids[static_cast<std::size_t>(
      std::distance(reverse.gradient_node_ids.begin(), carry_gradient))];
  steps.reverse_cotangents = cotangents;
  steps.carry_name = scan.carry_name;
  steps.index_name = scan.index_name;
  steps.carry_cotangent_name = plan.carry_cotangent_name;
  steps.output_cotangent_name = plan.output_cotangent_name;
  steps.tangent_names = plan.tangent_names;
  if (only != nullptr) steps.only = *only;
  JoinedGraph joined;
  std::vector<NodeId> outputs = MORVEX_TRY(
      joined.inline_plan(reverse.plan, {&steps.reverse_output, 1},
                         {{cotangents[0], plan.carry_cotangent_name}, {cotangents[1], plan.output_cotangent_name}}));
  std::vector<std::string> names{scan.carry_name};
  for (const auto& [name, shape] : scan.external_captures) names.push_back(name);
  for (const std::string& name : names) {
    const auto carry_part = plan.carry_gradient_tangent_plans.find(name);
    const auto output_part = plan.output_gradient_tangent_plans.find(name);
    if (carry_part == plan.carry_gradient_tangent_plans.end() ||
        output_part == plan.output_gradient_tangent_plans.end()) {
      return fail(std::string(kApart));
    }
    if (only != nullptr && name != scan.carry_name && !std::ranges::binary_search(*only, name)) continue;
    const TensorExecutionPlan& a = carry_part->second;
    const TensorExecutionPlan& b = output_part->second;
    const NodeId from_carry = MORVEX_TRY(joined.inline_plan(a, {&a.output_node_id, 1})).front();
    const NodeId from_output = MORVEX_TRY(joined.inline_plan(b, {&b.output_node_id, 1})).front();
    const TensorNode& left = joined.graph.nodes()[from_carry];
    const TensorNode& right = joined.graph.nodes()[from_output];
    if (left.dtype != TensorDType::F64 || right.dtype != TensorDType::F64 || left.shape != right.shape) {
      return fail(std::string(kApart));
    }
    const NodeId sum = MORVEX_TRY(joined.graph.add(from_carry, from_output));
    if (joined.graph.nodes()[sum].dtype != TensorDType::F64) return fail(std::string(kApart));
    outputs.push_back(sum);
    steps.gradients.push_back({name, a.nodes, a.output_node_id, b.nodes, b.output_node_id});
  }
  steps.plan = MORVEX_TRY(joined.compile(outputs));
  return steps;
}

// The reverse sweep of a scan's forward-over-reverse run, one step at a time, last step
// first: the running cotangent and its tangent and the sums of the external captures'
// gradient tangents. Each step runs the joined plan of a reverse step on its step program
// (the cotangent and its tangent, the step's rows of the stacked outputs' cotangent and its
// tangent, and the entered pair varying; the captures and their tangents bound once) when
// the plans join and the program serves the step; else the plans run one by one on the
// step's named values, with the same bits.
class ScanVjpJvpReverseSweep {
 public:
  // `wanted`, when given, names the external captures whose gradient tangents the caller
  // reads (sorted): the step program then computes those only, when leaving out the others
  // hides no failure, and their sums stay zeros.
  ScanVjpJvpReverseSweep(const TensorScanVjpJvpExecutionPlan& plan, const TensorInputs& captures,
                         const TensorInputs& capture_tangents, TensorInputs accumulators, DynamicTensor cotangent,
                         DynamicTensor cotangent_tangent, const DynamicTensor& output_cotangent,
                         const DynamicTensor& output_cotangent_tangent, const std::vector<std::string>* wanted)
      : plan_(plan),
        wanted_(wanted),
        scan_(plan.scan_plan),
        captures_(captures),
        capture_tangents_(capture_tangents),
        output_cotangent_(output_cotangent),
        output_cotangent_tangent_(output_cotangent_tangent),
        step_shape_(plan.scan_plan.body.output_shapes[1]),
        accumulators_(std::move(accumulators)),
        ct_(std::move(cotangent)),
        ct_tangent_(std::move(cotangent_tangent)) {}
  // The step program holds the joined plan it was made from.
  ScanVjpJvpReverseSweep(const ScanVjpJvpReverseSweep&) = delete;
  ScanVjpJvpReverseSweep& operator=(const ScanVjpJvpReverseSweep&) = delete;

  // Step k, entered by the pair `entered`; a step on the step program hands the pair back in
  // `entered`.
  Result<void> step(std::size_t k, Pair& entered) {
    if (!program_tried_) {
      program_tried_ = true;
      MORVEX_TRY(make_step_program());
      way_ = choose();
    }
    for (StepWay way = way_;; way = choose(way)) {
      switch (way) {
        case StepWay::StepProgram:
          if (MORVEX_TRY(step_on_program(k, entered))) return {};
          break;
        case StepWay::Walk: return step_plan_by_plan(k, std::move(entered));
        default: MORVEX_UNREACHABLE("not a way of a forward-over-reverse step");
      }
    }
  }

  // The gradient tangents once every step ran: the captures' sums, and the carry's under the
  // scan's carry name.
  TensorScanVjpJvpEvaluation finish() && {
    accumulators_.insert_or_assign(scan_.carry_name, std::move(ct_tangent_));
    return std::move(accumulators_);
  }

 private:
  Result<void> make_step_program() {
    const TensorRegionVjpPlan* vjp = MORVEX_TRY(built_plan(autodiff::vjp_plan(scan_)));
    // A capture's tangent without a tangent name is the plans' failure to report.
    for (const auto& [name, shape] : scan_.external_captures) {
      if (capture_tangents_.contains(name) && !plan_.tangent_names.contains(name)) return {};
    }
    const TensorScanVjpJvpSteps* joined = cut_joined_plan(*vjp);
    if (joined == nullptr) {
      joined = joined_plan_of(plan_, *vjp, owned_joined_plan_,
                              [](const auto& plan, const auto& reverse) { return joined_scan_step(plan, reverse); });
    }
    if (joined == nullptr) return {};
    // The sums its outputs after the carry's go to, in order.
    for (auto part = joined->gradients.begin() + 1; part != joined->gradients.end(); ++part) {
      sums_.push_back(&accumulators_.at(part->name));
    }
    TensorInputs fixed = captures_;
    for (const auto& [name, shape] : scan_.external_captures) {
      if (const auto tangent = capture_tangents_.find(name); tangent != capture_tangents_.end()) {
        fixed.insert_or_assign(plan_.tangent_names.at(name), tangent->second);
      }
    }
    const auto& names = plan_.tangent_names;
    // The rows and the entered pair last, lent to the program.
    const std::vector<std::string> varying{plan_.carry_cotangent_name, names.at(plan_.carry_cotangent_name),
                                           plan_.output_cotangent_name, names.at(plan_.output_cotangent_name),
                                           scan_.carry_name,            names.at(scan_.carry_name)};
    step_program_ = eval_detail::FusedPlanSteps::make(joined->plan, fixed, scan_.index_name, varying, 4);
    return {};
  }

  // The way of a step (after the way that declined it).
  StepWay choose(std::optional<StepWay> declined = std::nullopt) const {
    return choose_way(StepSetups{.step_program = step_program_.has_value()}, LoopMode::ForwardOverReverse, {},
                      StepSpan::One, declined);
  }

  // Step k on the step program: false when it cannot serve it, with every value handed back.
  Result<bool> step_on_program(std::size_t k, Pair& entered) {
    DynamicTensor row = MORVEX_TRY(rows_.row(output_cotangent_, k, step_shape_));
    DynamicTensor row_tangent = MORVEX_TRY(row_tangents_.row(output_cotangent_tangent_, k, step_shape_));
    std::array<DynamicTensor, 6> varying{std::move(ct_),      std::move(ct_tangent_),    std::move(row),
                                         std::move(row_tangent), std::move(entered.first), std::move(entered.second)};
    const bool ran = step_program_->run(varying, scan_.lower + k, program_outputs_);
    rows_.give_back(std::move(varying[2]));
    row_tangents_.give_back(std::move(varying[3]));
    entered = Pair{std::move(varying[4]), std::move(varying[5])};
    if (!ran) {
      ct_ = std::move(varying[0]);
      ct_tangent_ = std::move(varying[1]);
      return false;
    }
    // The external captures' tangents, in name order.
    std::size_t output = 2;
    for (DynamicTensor* sum : sums_) {
      if (Result<void> added = eval_detail::accumulate(*sum, program_outputs_[output++]); !added) {
        program_outputs_.clear();
        return fail(std::move(added).error());
      }
    }
    ct_ = std::move(program_outputs_[0]);
    ct_tangent_ = std::move(program_outputs_[1]);
    step_program_->give_back(program_outputs_);
    return true;
  }

  // The joined plan for the wanted gradient tangents only (kept by the plan), when that
  // leaves some out and neither the reverse-mode plan nor the plans of those left out can
  // fail; else none.
  const TensorScanVjpJvpSteps* cut_joined_plan(const TensorRegionVjpPlan& reverse) {
    if (wanted_ == nullptr || plan_.steps_for == nullptr ||
        !cut_hides_no_failure(scan_.external_captures, *wanted_, reverse,
                              {&plan_.carry_gradient_tangent_plans, &plan_.output_gradient_tangent_plans})) {
      return nullptr;
    }
    cut_ = plan_.steps_for->get(*wanted_, [&] { return joined_scan_step(plan_, reverse, wanted_); });
    return *cut_ && (*cut_)->made_for(plan_, reverse) ? &**cut_ : nullptr;
  }

  // The gradient tangent of `name` from the step's named values: the carry-seeded part plus
  // the output-seeded part.
  Result<DynamicTensor> gradient_tangent(const std::string& name, const TensorInputs& values) const {
    const auto carry_part = plan_.carry_gradient_tangent_plans.find(name);
    if (carry_part == plan_.carry_gradient_tangent_plans.end()) {
      return fail(format("Scan VJP JVP has no carry gradient plan for {}", quoted_name(name)));
    }
    const auto output_part = plan_.output_gradient_tangent_plans.find(name);
    if (output_part == plan_.output_gradient_tangent_plans.end()) {
      return fail(format("Scan VJP JVP has no output gradient plan for {}", quoted_name(name)));
    }
    const DynamicTensor a = MORVEX_TRY(execute_cpu(carry_part->second, values));
    const DynamicTensor b = MORVEX_TRY(execute_cpu(output_part->second, values));
    return a.add(b);
  }

  // Step k through the plans one by one on the step's named values: the body's gradients
  // through its reverse-mode plan, then each gradient tangent's two parts.
  Result<void> step_plan_by_plan(std::size_t k, Pair entered) {
    TensorInputs values = MORVEX_TRY(scan_.inputs(std::move(entered.first), scan_.lower + k, captures_));
    DynamicTensor row = MORVEX_TRY(MORVEX_TRY(output_cotangent_.slice_axis(0, k, 1)).reshape(step_shape_));
    DynamicTensor row_tangent =
        MORVEX_TRY(MORVEX_TRY(output_cotangent_tangent_.slice_axis(0, k, 1)).reshape(step_shape_));
    const TensorRegionVjpPlan* vjp = MORVEX_TRY(built_plan(autodiff::vjp_plan(scan_)));
    TensorInputs gradients = MORVEX_TRY(evaluate(*vjp, values, std::array<DynamicTensor, 2>{ct_, row}));
    values.insert_or_assign(plan_.carry_cotangent_name, ct_);
    values.insert_or_assign(plan_.output_cotangent_name, std::move(row));
    MORVEX_TRY(put_tangent(values, plan_.tangent_names, scan_.carry_name, std::move(entered.second),
                           "Scan VJP JVP has no carry tangent input"));
    for (const auto& [name, shape] : scan_.external_captures) {
      const auto tangent = capture_tangents_.find(name);
      if (tangent == capture_tangents_.end()) continue;
      MORVEX_TRY(put_tangent(values, plan_.tangent_names, name, tangent->second,
                             format("Scan VJP JVP has no tangent input for {}", quoted_name(name))));
    }
    MORVEX_TRY(put_tangent(values, plan_.tangent_names, plan_.carry_cotangent_name, ct_tangent_,
                           "Scan VJP JVP has no carry cotangent tangent input"));
    MORVEX_TRY(put_tangent(values, plan_.tangent_names, plan_.output_cotangent_name, std::move(row_tangent),
                           "Scan VJP JVP has no output cotangent tangent input"));
    DynamicTensor next_tangent = MORVEX_TRY(gradient_tangent(scan_.carry_name, values));
    for (const auto& [name, shape] : scan_.external_captures) {
      const DynamicTensor tangent = MORVEX_TRY(gradient_tangent(name, values));
      const auto sum = accumulators_.find(name);
      if (sum == accumulators_.end())
        return fail(format("Scan VJP JVP gradient {} is missing", quoted_name(name)));
      MORVEX_TRY(eval_detail::accumulate(sum->second, tangent));
    }
    const auto carry_gradient = gradients.find(scan_.carry_name);
    if (carry_gradient == gradients.end()) return fail("Scan body VJP has no carry gradient");
    ct_ = carry_gradient->second;
    ct_tangent_ = std::move(next_tangent);
    return {};
  }

  const TensorScanVjpJvpExecutionPlan& plan_;
  const std::vector<std::string>* wanted_;
  const TensorScanExecutionPlan& scan_;
  const TensorInputs& captures_;
  const TensorInputs& capture_tangents_;
  const DynamicTensor& output_cotangent_;
  const DynamicTensor& output_cotangent_tangent_;
  const Shape& step_shape_;
  TensorInputs accumulators_;
  DynamicTensor ct_, ct_tangent_;
  std::optional<Result<TensorScanVjpJvpSteps>> owned_joined_plan_;
  std::shared_ptr<const Result<TensorScanVjpJvpSteps>> cut_;
  std::vector<DynamicTensor*> sums_;  // of the program's capture outputs
  std::optional<eval_detail::FusedPlanSteps> step_program_;
  bool program_tried_ = false;
  StepWay way_ = StepWay::Walk;  // of every step, chosen at the first
  eval_detail::CotangentRows rows_, row_tangents_;
  std::vector<DynamicTensor> program_outputs_;
};

}  // namespace

Result<TensorScanVjpJvpEvaluation> jvp(const TensorScanVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents,
                                       DynamicTensor final_carry_cotangent,
                                       DynamicTensor final_carry_cotangent_tangent,
                                       DynamicTensor output_cotangent,
                                       DynamicTensor output_cotangent_tangent,
                                       const std::vector<std::string>* wanted) {
  const parallel::SteadyAffinity steady;
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  MORVEX_TRY(scan.validate(carry, captures));
  MORVEX_TRY(scan.validate(carry_tangent, capture_tangents));
  const auto carry_capture = scan.body.captures.find(scan.carry_name);
  if (carry_capture == scan.body.captures.end()) return fail("scan carry capture is missing");
  const Shape& shape = carry_capture->second;
  const Shape stacked = MORVEX_TRY(scan.output_shape());
  if (carry_tangent.shape != shape || final_carry_cotangent.shape != shape ||
      final_carry_cotangent_tangent.shape != shape || output_cotangent.shape != stacked ||
      output_cotangent_tangent.shape != stacked) {
    return fail("Scan VJP JVP input shapes do not match the Scan result shapes");
  }
  // The pair steps of the forward-mode body plan, made at the first step (whose failure a
  // failure to make them is).
  std::optional<eval_detail::TangentSteps> tangent_steps;
  const PairStep step = [&](Pair pair, std::size_t k) -> Result<Pair> {
    if (!tangent_steps) {
      tangent_steps.emplace(MORVEX_TRY(eval_detail::TangentSteps::make(
          plan.forward_jvp, scan.carry_name, scan.index_name, captures, capture_tangents, pair.second)));
    }
    return tangent_steps->next(std::move(pair.first), std::move(pair.second), scan.lower + k);
  };
  const PairRecompute recompute = [&](const Pair& pair, std::size_t k) -> Result<Pair> {
    if (!tangent_steps) return step(pair, k);
    return tangent_steps->recompute(pair, scan.lower + k);
  };
  ScanVjpJvpReverseSweep reverse(plan, captures, capture_tangents,
                                 MORVEX_TRY(zero_accumulators(scan.external_captures)),
                                 std::move(final_carry_cotangent), std::move(final_carry_cotangent_tangent),
                                 output_cotangent, output_cotangent_tangent, wanted);
  MORVEX_TRY(sweep_pairs(Pair{std::move(carry), std::move(carry_tangent)}, scan.upper - scan.lower, step,
                         recompute, std::nullopt, [&](std::size_t k, Pair entered) -> Result<void> {
                           MORVEX_TRY(reverse.step(k, entered));
                           if (tangent_steps) tangent_steps->give_back(std::move(entered));
                           return {};
                         }));
  return std::move(reverse).finish();
}

}  // namespace morvex
