// The forward-over-reverse runs of a counted loop and a scan: the tangents of the loop's
// gradients for tangents of the initial carry, the external captures and the cotangents.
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
// the same joined plan, which then shares the body's values between the two.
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

#include "support/format.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex {

namespace {

// A carry and its tangent.
using Pair = std::pair<DynamicTensor, DynamicTensor>;
using PairStep = std::function<Result<Pair>(Pair pair, std::size_t k)>;
// The same step from a pair the sweep keeps.
using PairRecompute = std::function<Result<Pair>(const Pair& pair, std::size_t k)>;

// The pairs entering every step of an n-step loop, visited last step first by
// `visit(k, pair entering step k)`: the forward sweep keeps checkpoints when the trip
// count asks for them and a tape otherwise; the final pair is dropped. Checkpoints the
// same sweep made before (`made`, of this trip count and block) replace the forward sweep.
template <class Visit>
Result<void> sweep_pairs(Pair start, std::size_t n, const PairStep& step, const PairRecompute& recompute,
                         std::optional<TensorPairCheckpoints> made, Visit&& visit) {
  const auto walk = [&](std::size_t first, std::vector<Pair>& pairs) -> Result<void> {
    while (!pairs.empty()) {
      const std::size_t k = first + pairs.size() - 1;
      Pair entered = std::move(pairs.back());
      pairs.pop_back();
      MORVEX_TRY(visit(k, std::move(entered)));
    }
    return {};
  };
  if (const std::optional<std::size_t> block = TensorCarryCheckpoints<Pair>::block_size(n)) {
    TensorCarryCheckpoints<Pair> store;
    if (made && made->block == *block && made->steps == n) {
      store = std::move(*made);
    } else {
      store = std::move(MORVEX_TRY(TensorCarryCheckpoints<Pair>::forward(std::move(start), n, *block, step)).second);
    }
    while (true) {
      std::optional<CarryBlock<Pair>> popped = MORVEX_TRY(store.pop_block(recompute));
      if (!popped) return {};
      MORVEX_TRY(walk(popped->start, popped->carries));
    }
  }
  std::vector<Pair> tape;
  tape.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    tape.push_back(start);
    start = MORVEX_TRY(step(std::move(start), k));
  }
  return walk(0, tape);
}

Result<TensorInputs> zero_accumulators(const CaptureShapes& externals) {
  TensorInputs out;
  for (const auto& [name, shape] : externals) {
    out.emplace_hint(out.end(), name, MORVEX_TRY(DynamicTensor::filled(shape, 0.0)));
  }
  return out;
}

template <class Plan>
Result<const Plan*> built_plan(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

// `values[name]` = `value`, where `name` is the tangent name of `key`; `missing` when
// `key` has none.
Result<void> put_tangent(TensorInputs& values, const std::map<std::string, std::string, std::less<>>& names,
                         std::string_view key, DynamicTensor value, std::string_view missing) {
  const auto name = names.find(key);
  if (name == names.end()) return fail(std::string(missing));
  values.insert_or_assign(name->second, std::move(value));
  return {};
}

// ---- the joined plan of a reverse step -------------------------------------------------

constexpr std::string_view kApart = "the plans of a reverse step do not join";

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

// Plans inlined into one graph over one input per name, to be compiled together.
class JoinedGraph {
 public:
  // The nodes of `outputs` of `source`, each of its inputs bound to the input of its name,
  // or of the name `renamed` maps it to; inputs of one name must agree in shape, dtype and
  // weak flag.
  Result<std::vector<NodeId>> inline_plan(const TensorExecutionPlan& source, std::span<const NodeId> outputs,
                                          const std::map<std::string, std::string, std::less<>>& renamed = {}) {
    InlineBindings bindings;
    for (const auto& [name, id] : *source.input_nodes) {
      const TensorNode& declared = (*source.nodes)[id];
      const auto rename = renamed.find(name);
      const std::string& target = rename != renamed.end() ? rename->second : name;
      const auto [entry, made] = inputs_.try_emplace(target, 0);
      if (made) {
        entry->second = graph.push_node(ops::Input{target}, declared.shape, declared.dtype, declared.weak);
      } else {
        const TensorNode& have = graph.nodes()[entry->second];
        if (have.shape != declared.shape || have.dtype != declared.dtype || have.weak != declared.weak) {
          return fail(std::string(kApart));
        }
      }
      bindings.emplace(name, entry->second);
    }
    return graph.inline_graph(autodiff::plan_graph(source), bindings, outputs);
  }

  Result<TensorExecutionPlan> compile(const std::vector<NodeId>& outputs) const {
    return MORVEX_TRY(compile_plan(graph, outputs, false)).plan;
  }

  TensorIr graph;

 private:
  std::map<std::string, NodeId, std::less<>> inputs_;
};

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

// The joined plan of a reverse step for `plan` (`make(plan, reverse)` builds one): the one
// it keeps when that belongs to it as it is, else one made for this run alone (`owned`);
// none when the plans do not join.
template <class Steps, class Plan, class Make>
const Steps* joined_plan_of(const Plan& plan, const TensorRegionVjpPlan& reverse,
                            std::optional<Result<Steps>>& owned, Make&& make) {
  if (plan.steps != nullptr) {
    const Result<Steps>& kept = plan.steps->get([&] { return make(plan, reverse); });
    if (kept && kept->made_for(plan, reverse)) return &*kept;
  }
  owned.emplace(make(plan, reverse));
  return *owned ? &**owned : nullptr;
}

// Whether a reverse step may compute the gradient tangents of the `wanted` captures alone
// (sorted): it leaves some capture out, and neither the reverse-mode plan nor any of the
// plans of those left out can fail, so that leaving them out hides no failure.
bool cut_hides_no_failure(const CaptureShapes& captures, const std::vector<std::string>& wanted,
                          const TensorRegionVjpPlan& reverse,
                          std::initializer_list<const std::map<std::string, TensorExecutionPlan, std::less<>>*> plans) {
  if (!eval_detail::walks_without_failure(reverse.plan)) return false;
  bool all = true;
  for (const auto& [name, shape] : captures) {
    if (std::ranges::binary_search(wanted, name)) continue;
    all = false;
    for (const auto* parts : plans) {
      const auto part = parts->find(name);
      if (part != parts->end() && !eval_detail::walks_without_failure(part->second)) return false;
    }
  }
  return !all;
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
    }
    if (visits_ != nullptr && !joined_) visits_->visit(k, entered.first);
    if (MORVEX_TRY(step_on_program(k, entered))) return {};
    if (joined_) visits_->visit(k, entered.first);
    return step_plan_by_plan(k, std::move(entered));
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

  // Step k on the step program, the visiting run's step with it when `joined_`: false when
  // the program cannot serve it, with every value handed back.
  Result<bool> step_on_program(std::size_t k, Pair& entered) {
    if (!step_program_) return false;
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
    }
    if (MORVEX_TRY(step_on_program(k, entered))) return {};
    return step_plan_by_plan(k, std::move(entered));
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

  // Step k on the step program: false when it cannot serve it, with every value handed back.
  Result<bool> step_on_program(std::size_t k, Pair& entered) {
    if (!step_program_) return false;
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
