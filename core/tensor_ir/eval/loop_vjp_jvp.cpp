// The forward-over-reverse run of a counted loop: the tangents of the loop's gradients for
// tangents of the initial carry, the external captures and the cotangents.
//
// The forward sweep carries (carry, carry tangent) pairs through the body's forward-mode
// plan and keeps the pair entering each step, on a tape for short loops and in square-root
// checkpoints beyond (regions/carry_checkpoints.hpp), so an n-step loop holds about
// 2·sqrt(n) pairs. The reverse sweep visits the pairs last step first; at each step the
// body's reverse-mode plan advances the running cotangent and the gradient tangent plans
// (autodiff/loops/forward_over_reverse_plans.hpp) give the step's gradient tangents, all read from one
// map of the step's named values. The carry's tangent replaces the running cotangent
// tangent; the external captures' are summed into float64 zeros. A reverse-mode run of the
// same loop may ride along on the same carries (`ForiReverseVisits`), its step computed in
// the same joined plan, which then shares the body's values between the two. The scan's run
// is scan_vjp_jvp.cpp.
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
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex {

namespace {

using namespace eval_detail;
// ---- the joined plan of a reverse step -------------------------------------------------


// Every name a reverse step binds, each once (the reverse-mode plan's cotangent may be the
// run's); nothing when two coincide.
std::optional<std::set<std::string, std::less<>>> bound_names(const TensorForiVjpJvpExecutionPlan& plan,
                                                              const std::string& reverse_cotangent) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  std::set<std::string, std::less<>> bound{loop.carry_name, loop.index_name, plan.cotangent_name};
  bool apart = bound.size() == 3;
  for (const auto& [name, shape] : loop.external_captures) apart = apart && bound.insert(name).second;
  for (const auto& [name, tangent] : plan.tangent_names) apart = apart && bound.insert(tangent).second;
  if (reverse_cotangent != plan.cotangent_name) apart = apart && bound.insert(reverse_cotangent).second;
  if (!apart) return std::nullopt;
  return bound;
}

// The plans of `steps` inlined into one graph over one input per name and compiled: the
// reverse-mode plan's carry gradient (its cotangent read under the run's cotangent name),
// the gradient tangent plans, and with `second`, every output of the reverse-mode plan
// again with its cotangent read under that name.
Result<TensorExecutionPlan> joined_plan(const TensorForiVjpJvpExecutionPlan& plan,
                                        const TensorRegionVjpPlan& reverse,
                                        const TensorForiVjpJvpSteps& steps, const std::string* second) {
  JoinedGraph joined;
  std::vector<NodeId> outputs = MORVEX_TRY(
      joined.inline_plan(reverse.plan, {&steps.reverse_output, 1}, {{steps.reverse_cotangent, plan.cotangent_name}}));
  for (const auto& [name, nodes, output] : steps.gradients) {
    outputs.push_back(
        MORVEX_TRY(joined.inline_plan(plan.gradient_tangent_plans.find(name)->second, {&output, 1})).front());
  }
  if (second != nullptr) {
    const std::vector<NodeId> gradients =
        MORVEX_TRY(joined.inline_plan(reverse.plan, reverse.plan.output_node_ids, {{steps.reverse_cotangent, *second}}));
    outputs.insert(outputs.end(), gradients.begin(), gradients.end());
  }
  return joined.compile(outputs);
}

// The joined plan of a reverse step (`TensorForiVjpJvpSteps`): the reverse-mode plan's
// carry gradient, then the carry's and every external capture's gradient tangent plan,
// inlined into one graph over one input per name and compiled together. Every named value
// a step puts in the map must then reach each plan as it does when the plans run one by
// one: so the names of the captures, the carry, the index, the cotangents and the tangents
// must be distinct (the reverse-mode plan's cotangent is read under the run's cotangent
// name, which holds the same value), and each input of one name must have one shape, dtype
// and weak flag in every plan. A failure means the run takes the plans one by one, which
// reports whatever is missing in its own words.
//
// With `only`, the gradient tangents of the external captures it names (sorted) and none of
// the others', every name checked all the same.
Result<TensorForiVjpJvpSteps> joined_reverse_step(const TensorForiVjpJvpExecutionPlan& plan,
                                                  const TensorRegionVjpPlan& reverse,
                                                  const std::vector<std::string>* only = nullptr) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const auto carry_gradient = reverse.gradient_node_ids.find(loop.carry_name);
  const auto carry_tangent = plan.tangent_names.find(loop.carry_name);
  const auto cotangent_tangent = plan.tangent_names.find(plan.cotangent_name);
  if (reverse.cotangent_names.size() != 1 || carry_gradient == reverse.gradient_node_ids.end() ||
      reverse.plan.output_node_ids.size() != reverse.gradient_node_ids.size() ||
      carry_tangent == plan.tangent_names.end() || cotangent_tangent == plan.tangent_names.end()) {
    return fail(std::string(kApart));
  }
  TensorForiVjpJvpSteps steps;
  steps.reverse_nodes = reverse.plan.nodes;
  steps.reverse_output = reverse.plan.output_node_ids[static_cast<std::size_t>(
      std::distance(reverse.gradient_node_ids.begin(), carry_gradient))];
  steps.reverse_cotangent = reverse.cotangent_names[0];
  steps.carry_name = loop.carry_name;
  steps.index_name = loop.index_name;
  steps.cotangent_name = plan.cotangent_name;
  steps.tangent_names = plan.tangent_names;
  if (only != nullptr) steps.only = *only;
  std::vector<std::string> names{loop.carry_name};
  for (const auto& [name, shape] : loop.external_captures) names.push_back(name);
  for (const std::string& name : names) {
    if (only != nullptr && name != loop.carry_name && !std::ranges::binary_search(*only, name)) {
      if (!plan.gradient_tangent_plans.contains(name)) return fail(std::string(kApart));
      continue;
    }
    const auto gradient_plan = plan.gradient_tangent_plans.find(name);
    if (gradient_plan == plan.gradient_tangent_plans.end()) return fail(std::string(kApart));
    steps.gradients.emplace_back(name, gradient_plan->second.nodes, gradient_plan->second.output_node_id);
  }
  if (!bound_names(plan, steps.reverse_cotangent)) return fail(std::string(kApart));
  steps.plan = MORVEX_TRY(joined_plan(plan, reverse, steps, nullptr));
  return steps;
}

// The joined plan of `steps` with every output of the reverse-mode plan after its own,
// seeded with a second cotangent under a name no step binds otherwise.
Result<TensorForiVjpJvpSteps::WithGradients> joined_with_gradients(const TensorForiVjpJvpExecutionPlan& plan,
                                                                   const TensorRegionVjpPlan& reverse,
                                                                   const TensorForiVjpJvpSteps& steps) {
  std::optional<std::set<std::string, std::less<>>> bound = bound_names(plan, steps.reverse_cotangent);
  if (!bound) return fail(std::string(kApart));
  for (const auto& [name, id] : *reverse.plan.input_nodes) bound->insert(name);
  for (const auto& [name, gradient] : plan.gradient_tangent_plans) {
    for (const auto& [input, id] : *gradient.input_nodes) bound->insert(input);
  }
  std::string name = format("{}_reverse", plan.cotangent_name);
  while (bound->contains(name)) name += '_';
  TensorExecutionPlan joined = MORVEX_TRY(joined_plan(plan, reverse, steps, &name));
  return TensorForiVjpJvpSteps::WithGradients{std::move(joined), std::move(name),
                                              reverse.plan.output_node_ids};
}

// ---- the reverse sweep of a counted loop --------------------------------------------------

// The reverse sweep of a counted loop's forward-over-reverse run, one step at a time, last
// step first: the running cotangent and its tangent, the sums of the external captures'
// gradient tangents, and `visits`, a reverse-mode run of the same loop riding along when
// given. Each step runs the joined plan of a reverse step (`TensorForiVjpJvpSteps`) on its
// step program (the carry, the cotangent and their tangents varying; the captures and their
// tangents bound once) when the plans join and the step program serves the step; else the
// plans run one by one on one map of named values, with the same bits.
class ForiVjpJvpReverseSweep {
 public:
  ForiVjpJvpReverseSweep(const TensorForiVjpJvpExecutionPlan& plan, const TensorInputs& captures,
                         const TensorInputs& capture_tangents, TensorInputs accumulators,
                         DynamicTensor cotangent, DynamicTensor cotangent_tangent, ForiReverseVisits* visits,
                         const std::vector<std::string>* wanted)
      : plan_(plan),
        loop_(plan.loop_plan),
        visits_(visits),
        wanted_(wanted),
        accumulators_(std::move(accumulators)),
        ct_(std::move(cotangent)),
        ct_tangent_(std::move(cotangent_tangent)),
        values_(captures) {
    // The captures and their tangents are put in once; each step replaces the carry, the
    // index, the cotangents and the tangents in place (what `body_inputs` and the tangent
    // names would give afresh).
    for (const auto& [name, tangent_name] : plan.tangent_names) {
      if (name == loop_.carry_name || name == plan.cotangent_name) continue;
      if (const auto tangent = capture_tangents.find(name); tangent != capture_tangents.end()) {
        values_.insert_or_assign(tangent_name, tangent->second);
      }
    }
  }
  // The step program holds the joined plan it was made from.
  ForiVjpJvpReverseSweep(const ForiVjpJvpReverseSweep&) = delete;
  ForiVjpJvpReverseSweep& operator=(const ForiVjpJvpReverseSweep&) = delete;

  // Step k, entered by the pair `entered`; the visiting run's step comes first, in the
  // joined plan when that holds it. A step on the step program hands the pair back in
  // `entered`, for the forward steps that recompute the next block to write.
  Result<void> step(std::size_t k, Pair& entered) {
    if (!program_tried_) {
      program_tried_ = true;
      MORVEX_TRY(make_step_program());
      way_ = choose();
    }
    if (visits_ != nullptr && !joined_) visits_->visit(k, entered.first);
    for (StepWay way = way_;; way = choose(way)) {
      switch (way) {
        case StepWay::StepProgram:
          if (MORVEX_TRY(step_on_program(k, entered))) return {};
          break;
        case StepWay::Walk:
          if (joined_) visits_->visit(k, entered.first);
          return step_plan_by_plan(k, std::move(entered));
        default: MORVEX_UNREACHABLE("not a way of a forward-over-reverse step");
      }
    }
  }

  // The gradient tangents once every step ran: the captures' sums, and the carry's under the
  // loop's carry name.
  TensorForiVjpJvpEvaluation finish() && {
    accumulators_.insert_or_assign(loop_.carry_name, std::move(ct_tangent_));
    return std::move(accumulators_);
  }

 private:
  // The step program of the joined plan, when the plans join: of the joined plan with the
  // reverse-mode plan's gradients for a fifth varying input, the visiting run's cotangent,
  // when `visits_` runs that plan and that program can be made (then `joined_`).
  Result<void> make_step_program() {
    const TensorRegionVjpPlan* vjp = MORVEX_TRY(built_plan(autodiff::vjp_plan(loop_)));
    const TensorForiVjpJvpSteps* joined = cut_joined_plan(*vjp);
    if (joined == nullptr) {
      joined = joined_plan_of(plan_, *vjp, owned_joined_plan_,
                              [](const auto& plan, const auto& reverse) { return joined_reverse_step(plan, reverse); });
    }
    if (joined == nullptr) return {};
    // The sums its outputs after the carry's go to, in order.
    for (auto part = joined->gradients.begin() + 1; part != joined->gradients.end(); ++part) {
      sums_.push_back(&accumulators_.at(std::get<0>(*part)));
    }
    // The entered pair last, lent to the program.
    const std::string& carry_tangent = joined->tangent_names.at(loop_.carry_name);
    std::vector<std::string> varying{plan_.cotangent_name, joined->tangent_names.at(plan_.cotangent_name)};
    if (visits_ != nullptr && visits_->runs(*vjp)) {
      const Result<TensorForiVjpJvpSteps::WithGradients>& with =
          joined->with_gradients->get([&] { return joined_with_gradients(plan_, *vjp, *joined); });
      if (with && with->reverse_outputs == vjp->plan.output_node_ids) {
        std::vector<std::string> visiting = varying;
        visiting.insert(visiting.end(), {with->cotangent_name, loop_.carry_name, carry_tangent});
        step_program_ = eval_detail::FusedPlanSteps::make(with->plan, values_, loop_.index_name, visiting, 2);
        joined_ = step_program_.has_value();
      }
    }
    if (!step_program_) {
      varying.insert(varying.end(), {loop_.carry_name, carry_tangent});
      step_program_ = eval_detail::FusedPlanSteps::make(joined->plan, values_, loop_.index_name, varying, 2);
    }
    return {};
  }

  // The way of a step (after the way that declined it).
  StepWay choose(std::optional<StepWay> declined = std::nullopt) const {
    return choose_way(StepSetups{.step_program = step_program_.has_value()}, LoopMode::ForwardOverReverse, {},
                      StepSpan::One, declined);
  }

  // Step k on the step program, the visiting run's step with it when `joined_`: false when
  // the program cannot serve it, with every value handed back.
  Result<bool> step_on_program(std::size_t k, Pair& entered) {
    const auto hand_back = [&](std::span<DynamicTensor> varying) {
      ct_ = std::move(varying[0]);
      ct_tangent_ = std::move(varying[1]);
      entered.first = std::move(varying[varying.size() - 2]);
      entered.second = std::move(varying.back());
    };
    // Whether the visiting run's step k runs in this program too.
    bool visited = false;
    if (joined_) {
      std::optional<DynamicTensor> cotangent = visits_->cotangent(k);
      visited = cotangent.has_value();
      // A visiting run that stopped still gives the program an input: its outputs are dropped.
      DynamicTensor visiting = visited ? std::move(*cotangent) : ct_;
      std::array<DynamicTensor, 5> varying{std::move(ct_), std::move(ct_tangent_), std::move(visiting),
                                           std::move(entered.first), std::move(entered.second)};
      if (!step_program_->run(varying, loop_.lower + k, program_outputs_)) {
        hand_back(varying);
        if (visited) visits_->restore(std::move(varying[2]));
        return false;
      }
      entered = Pair{std::move(varying[3]), std::move(varying[4])};
    } else {
      std::array<DynamicTensor, 4> varying{std::move(ct_), std::move(ct_tangent_), std::move(entered.first),
                                           std::move(entered.second)};
      if (!step_program_->run(varying, loop_.lower + k, program_outputs_)) {
        hand_back(varying);
        return false;
      }
      entered = Pair{std::move(varying[2]), std::move(varying[3])};
    }
    // The external captures' tangents, in name order.
    std::size_t output = 2;
    for (DynamicTensor* sum : sums_) {
      if (Result<void> added = eval_detail::accumulate(*sum, program_outputs_[output++]); !added) {
        program_outputs_.clear();
        return fail(std::move(added).error());
      }
    }
    if (visited) visits_->take_outputs(k, std::span(program_outputs_).subspan(output));
    ct_ = std::move(program_outputs_[0]);
    ct_tangent_ = std::move(program_outputs_[1]);
    step_program_->give_back(program_outputs_);
    return true;
  }

  // The joined plan for the wanted gradient tangents only (kept by the plan), when that
  // leaves some out and neither the reverse-mode plan nor the plans of those left out can
  // fail; else none.
  const TensorForiVjpJvpSteps* cut_joined_plan(const TensorRegionVjpPlan& reverse) {
    if (wanted_ == nullptr || plan_.steps_for == nullptr ||
        !cut_hides_no_failure(loop_.external_captures, *wanted_, reverse, {&plan_.gradient_tangent_plans})) {
      return nullptr;
    }
    cut_ = plan_.steps_for->get(*wanted_, [&] { return joined_reverse_step(plan_, reverse, wanted_); });
    return *cut_ && (*cut_)->made_for(plan_, reverse) ? &**cut_ : nullptr;
  }

  // Step k through the plans one by one on the map of named values: the body's gradients
  // through its reverse-mode plan seeded with the running cotangent, then each gradient
  // tangent plan.
  Result<void> step_plan_by_plan(std::size_t k, Pair entered) {
    values_.insert_or_assign(loop_.carry_name, std::move(entered.first));
    values_.insert_or_assign(loop_.index_name,
                             MORVEX_TRY(DynamicTensor::make({}, {static_cast<double>(loop_.lower + k)})));
    const TensorRegionVjpPlan* vjp = MORVEX_TRY(built_plan(autodiff::vjp_plan(loop_)));
    MORVEX_ASSERT(vjp->cotangent_names.size() == 1, "a counted-loop body has one cotangent");
    values_.insert_or_assign(vjp->cotangent_names[0], ct_);
    std::vector<DynamicTensor> gradients = MORVEX_TRY(evaluate_many(vjp->plan, values_));
    values_.insert_or_assign(plan_.cotangent_name, ct_);
    MORVEX_TRY(put_tangent(values_, plan_.tangent_names, loop_.carry_name, std::move(entered.second),
                           "Fori VJP JVP has no carry tangent input"));
    MORVEX_TRY(put_tangent(values_, plan_.tangent_names, plan_.cotangent_name, ct_tangent_,
                           "Fori VJP JVP has no cotangent tangent input"));
    const auto carry_plan = plan_.gradient_tangent_plans.find(loop_.carry_name);
    if (carry_plan == plan_.gradient_tangent_plans.end())
      return fail("Fori VJP JVP has no carry gradient plan");
    DynamicTensor next_tangent = MORVEX_TRY(execute_cpu(carry_plan->second, values_));
    for (const auto& [name, shape] : loop_.external_captures) {
      const auto gradient_plan = plan_.gradient_tangent_plans.find(name);
      if (gradient_plan == plan_.gradient_tangent_plans.end()) {
        return fail(format("Fori VJP JVP has no gradient plan for {}", quoted_name(name)));
      }
      const DynamicTensor tangent = MORVEX_TRY(execute_cpu(gradient_plan->second, values_));
      const auto sum = accumulators_.find(name);
      if (sum == accumulators_.end())
        return fail(format("Fori VJP JVP gradient {} is missing", quoted_name(name)));
      MORVEX_TRY(eval_detail::accumulate(sum->second, tangent));
    }
    if (!carry_gradient_position_) {
      const auto found = vjp->gradient_node_ids.find(loop_.carry_name);
      if (found == vjp->gradient_node_ids.end()) return fail("Fori body VJP has no carry gradient");
      carry_gradient_position_ =
          static_cast<std::size_t>(std::distance(vjp->gradient_node_ids.begin(), found));
    }
    ct_ = std::move(gradients[*carry_gradient_position_]);
    ct_tangent_ = std::move(next_tangent);
    return {};
  }

  const TensorForiVjpJvpExecutionPlan& plan_;
  const TensorForiExecutionPlan& loop_;
  ForiReverseVisits* visits_;
  const std::vector<std::string>* wanted_;
  TensorInputs accumulators_;
  DynamicTensor ct_, ct_tangent_;
  TensorInputs values_;
  std::optional<std::size_t> carry_gradient_position_;
  std::optional<Result<TensorForiVjpJvpSteps>> owned_joined_plan_;
  std::shared_ptr<const Result<TensorForiVjpJvpSteps>> cut_;
  std::vector<DynamicTensor*> sums_;  // of the program's capture outputs
  std::optional<eval_detail::FusedPlanSteps> step_program_;
  bool joined_ = false;
  bool program_tried_ = false;
  StepWay way_ = StepWay::Walk;  // of every step, chosen at the first
  std::vector<DynamicTensor> program_outputs_;
};

}  // namespace

Result<TensorForiVjpJvpEvaluation> jvp(const TensorForiVjpJvpExecutionPlan& plan, DynamicTensor carry,
                                       DynamicTensor carry_tangent, DynamicTensor cotangent,
                                       DynamicTensor cotangent_tangent, const TensorInputs& captures,
                                       const TensorInputs& capture_tangents,
                                       std::optional<TensorPairCheckpoints> forward_sweep,
                                       ForiReverseVisits* visits, const std::vector<std::string>* wanted) {
  const parallel::SteadyAffinity steady;
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  MORVEX_TRY(loop.validate_external_inputs(captures));
  MORVEX_TRY(loop.validate_external_inputs(capture_tangents));
  const auto carry_capture = loop.body.captures.find(loop.carry_name);
  if (carry_capture == loop.body.captures.end()) return fail("fori loop carry capture is missing");
  const Shape& shape = carry_capture->second;
  if (carry.shape != shape || carry_tangent.shape != shape || cotangent.shape != shape ||
      cotangent_tangent.shape != shape) {
    return fail("Fori VJP JVP carry or cotangent shape does not match carry shape");
  }
  // The pair steps of the body's forward-mode plan, made at the first step (whose failure
  // a failure to make them is).
  std::optional<eval_detail::TangentSteps> tangent_steps;
  const PairStep step = [&](Pair pair, std::size_t k) -> Result<Pair> {
    if (!tangent_steps) {
      tangent_steps.emplace(MORVEX_TRY(
          eval_detail::TangentSteps::make(loop, captures, capture_tangents, pair.first, pair.second)));
    }
    return tangent_steps->next(std::move(pair.first), std::move(pair.second), loop.lower + k);
  };
  const PairRecompute recompute = [&](const Pair& pair, std::size_t k) -> Result<Pair> {
    if (!tangent_steps) return step(pair, k);
    return tangent_steps->recompute(pair, loop.lower + k);
  };
  ForiVjpJvpReverseSweep reverse(plan, captures, capture_tangents,
                                 MORVEX_TRY(zero_accumulators(loop.external_captures)), std::move(cotangent),
                                 std::move(cotangent_tangent), visits, wanted);
  MORVEX_TRY(sweep_pairs(Pair{std::move(carry), std::move(carry_tangent)}, loop.upper - loop.lower, step,
                         recompute, std::move(forward_sweep),
                         [&](std::size_t k, Pair entered) -> Result<void> {
                           MORVEX_TRY(reverse.step(k, entered));
                           if (tangent_steps) tangent_steps->give_back(std::move(entered));
                           return {};
                         }));
  return std::move(reverse).finish();
}

}  // namespace morvex
