#include "tensor_ir/eval/loop_derivatives.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/fused_loop_body.hpp"
#include "tensor_ir/eval/fused_plan_steps.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"

namespace morvex {

namespace {

using Checkpoints = TensorCarryCheckpoints<DynamicTensor>;

// ---- derivative plans --------------------------------------------------------------------

Result<TensorInputs> evaluate_vjp(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                                  std::span<DynamicTensor> cotangents) {
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    inputs.insert_or_assign(plan.cotangent_names[k], std::move(cotangents[k]));
  }
  std::vector<DynamicTensor> outputs = MORVEX_TRY(evaluate_many(plan.plan, inputs));
  MORVEX_ASSERT(outputs.size() == plan.gradient_node_ids.size(),
                "a reverse-mode body plan returns every gradient");
  TensorInputs gradients;
  std::size_t k = 0;
  for (const auto& [name, id] : plan.gradient_node_ids)
    gradients.emplace_hint(gradients.end(), name, std::move(outputs[k++]));
  return gradients;
}

// ---- the carries of a reverse sweep ------------------------------------------------------

// A step function over carries: the carry entering step k (counted from 0) to the next.
using CarryStep = std::function<Result<DynamicTensor>(DynamicTensor carry, std::size_t k)>;

// What the forward sweep of a reverse-mode run keeps: the checkpoints, or the tape of
// the carries that entered each step (the final carry is not on it).
struct KeptCarries {
  std::optional<Checkpoints> checkpoints;
  std::vector<DynamicTensor> tape;
};

// The n + 1 carries of a full tape, the final one last.
Result<std::vector<DynamicTensor>> run_with_tape(DynamicTensor carry, std::size_t n, const CarryStep& step) {
  // Sized by the trip count: a tape no storage can hold is refused before the first step.
  MORVEX_TRY(storage_count(Shape{n + 1, std::max<std::size_t>(carry.storage.size(), 1)}));
  std::vector<DynamicTensor> tape;
  tape.reserve(n + 1);
  tape.push_back(carry);
  for (std::size_t k = 0; k < n; ++k) {
    carry = MORVEX_TRY(step(std::move(carry), k));
    tape.push_back(carry);
  }
  return tape;
}

// The forward sweep: checkpoints when the trip count asks for them, else the tape.
Result<std::pair<DynamicTensor, KeptCarries>> forward_sweep(DynamicTensor carry, std::size_t n,
                                                            const CarryStep& step) {
  KeptCarries kept;
  if (const std::optional<std::size_t> block = Checkpoints::block_size(n)) {
    auto [last, store] = MORVEX_TRY(Checkpoints::forward(std::move(carry), n, *block, step));
    kept.checkpoints = std::move(store);
    return std::pair{std::move(last), std::move(kept)};
  }
  kept.tape = MORVEX_TRY(run_with_tape(std::move(carry), n, step));
  DynamicTensor last = std::move(kept.tape.back());
  kept.tape.pop_back();
  return std::pair{std::move(last), std::move(kept)};
}

// Calls `visit(k, carry entering step k)` for k = n - 1 down to 0, block by block; each
// carry is let go once visited.
template <class Visit>
Result<void> reverse_sweep(KeptCarries& kept, const CarryStep& step, Visit&& visit) {
  const auto walk = [&](std::size_t start, std::vector<DynamicTensor>& carries) -> Result<void> {
    while (!carries.empty()) {
      const std::size_t k = start + carries.size() - 1;
      DynamicTensor carry = std::move(carries.back());
      carries.pop_back();
      MORVEX_TRY(visit(k, std::move(carry)));
    }
    return {};
  };
  if (!kept.checkpoints) return walk(0, kept.tape);
  while (true) {
    std::optional<CarryBlock<DynamicTensor>> block = MORVEX_TRY(kept.checkpoints->pop_block(step));
    if (!block) return {};
    MORVEX_TRY(walk(block->start, block->carries));
  }
}

// Float64 zeros for every external capture, in name order.
Result<TensorInputs> zero_gradients(const CaptureShapes& externals) {
  TensorInputs out;
  for (const auto& [name, shape] : externals) {
    out.emplace_hint(out.end(), name, MORVEX_TRY(DynamicTensor::filled(shape, 0.0)));
  }
  return out;
}

// Adds each external gradient of one step into its accumulator; the carry's gradient is
// taken out as the cotangent flowing into the previous step.
Result<DynamicTensor> take_step_gradients(TensorInputs& gradients, const std::string& carry_name,
                                          const CaptureShapes& externals, TensorInputs& accumulators,
                                          std::string_view no_carry, std::string_view missing) {
  const auto carry = gradients.find(carry_name);
  if (carry == gradients.end()) return fail(std::string(no_carry));
  DynamicTensor ct = carry->second;
  for (const auto& [name, shape] : externals) {
    const auto gradient = gradients.find(name);
    if (gradient == gradients.end()) continue;
    const auto sum = accumulators.find(name);
    if (sum == accumulators.end()) return fail(format(missing, quoted_name(name)));
    MORVEX_TRY(sum->second.add_assign(gradient->second));
  }
  return ct;
}

Result<Shape> fori_carry_shape(const TensorForiExecutionPlan& plan) {
  const auto carry = plan.body.captures.find(plan.carry_name);
  if (carry == plan.body.captures.end()) return fail("fori loop carry capture is missing");
  return carry->second;
}

using eval_detail::StepInputs;

// The steps of a loop: the next carry from the body run on the step's inputs, through
// the body's fused program when a counted loop's body is one fused region
// (eval_detail::FusedLoopBody), else on the body plan's step program
// (eval_detail::FusedPlanSteps, keeping no storage from one step to the next), else
// through the walk.
class LoopSteps {
 public:
  // A counted loop: `execute_cpu` of the body plan.
  LoopSteps(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry)
      : lower_(plan.lower),
        inputs_(externals, plan.carry_name, plan.index_name, carry),
        fused_(eval_detail::FusedLoopBody::make(plan.body.plan, plan.carry_name, plan.index_name, carry,
                                                externals)),
        run_([&body = plan.body.plan](const TensorInputs& inputs) { return execute_cpu(body, inputs); }) {
    const std::vector<NodeId>& outputs = plan.body.plan.output_node_ids;
    if (!fused_ && outputs.size() == 1 && outputs.front() == plan.body.plan.output_node_id) {
      prepare(plan.body.plan, externals, plan.carry_name, plan.index_name);
    }
  }
  // A scan: `evaluate_many` of the body, keeping the next carry and dropping the output;
  // through the fused program of the body's carry alone when that is one fused region.
  LoopSteps(const TensorScanExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry)
      : lower_(plan.lower),
        inputs_(externals, plan.carry_name, plan.index_name, carry),
        carry_plan_(carry_only(plan.body.plan)),
        fused_(carry_plan_ ? eval_detail::FusedLoopBody::make(*carry_plan_, plan.carry_name, plan.index_name,
                                                               carry, externals)
                           : std::nullopt),
        run_([&body = plan.body.plan](const TensorInputs& inputs) -> Result<DynamicTensor> {
          std::vector<DynamicTensor> outputs = MORVEX_TRY(evaluate_many(body, inputs));
          return std::move(outputs.front());
        }) {
    prepare(plan.body.plan, externals, plan.carry_name, plan.index_name);
  }

  // The carry leaving step k (counted from 0) when `carry` enters it.
  Result<DynamicTensor> next(DynamicTensor carry, std::size_t k) {
    if (fused_ && MORVEX_TRY(fused_->advance(carry, lower_ + k))) return carry;
    if (step_program_) {
      std::array<DynamicTensor, 1> varying{std::move(carry)};
      if (step_program_->run(varying, lower_ + k, outputs_)) {
        DynamicTensor out = std::move(outputs_.front());
        outputs_.clear();
        // Nothing is kept between steps: a sweep keeps its own carries.
        step_program_->trim();
        return out;
      }
      carry = std::move(varying[0]);
    }
    const TensorInputs* inputs = MORVEX_TRY(inputs_.at(std::move(carry), lower_ + k));
    Result<DynamicTensor> out = run_(*inputs);
    inputs_.release();
    return out;
  }
  // The inputs of step k entered by `carry`, until `release`.
  Result<TensorInputs*> inputs(DynamicTensor carry, std::size_t k) {
    return inputs_.at(std::move(carry), lower_ + k);
  }
  void release() { inputs_.release(); }
  // Lets go of the storage that steps keep for the next carry (see FusedLoopBody::advance).
  void drop_spare() {
    if (fused_) fused_->drop_spare();
  }
  // The loop index of step k.
  std::size_t index(std::size_t k) const { return lower_ + k; }
  CarryStep step() {
    return [this](DynamicTensor carry, std::size_t k) { return next(std::move(carry), k); };
  }

 private:
  // The plan of a scan body's next carry alone, which the fused program reads.
  static std::optional<TensorExecutionPlan> carry_only(const TensorExecutionPlan& body) {
    Result<TensorExecutionPlan> plan = compile_region(autodiff::plan_graph(body), body.output_node_id);
    if (!plan) return std::nullopt;
    return std::move(*plan);
  }
  void prepare(const TensorExecutionPlan& body, const TensorInputs& externals, const std::string& carry_name,
               const std::string& index_name) {
    step_program_ = eval_detail::FusedPlanSteps::make(body, externals, index_name,
                                                      std::span<const std::string>(&carry_name, 1));
  }

  std::size_t lower_;
  StepInputs inputs_;
  std::optional<TensorExecutionPlan> carry_plan_;
  std::optional<eval_detail::FusedLoopBody> fused_;
  std::optional<eval_detail::FusedPlanSteps> step_program_;
  std::vector<DynamicTensor> outputs_;  // of one step on the step program
  std::function<Result<DynamicTensor>(const TensorInputs&)> run_;
};

// Where a reverse-mode plan's outputs go: the position of the carry's gradient and, per
// external capture in name order, that of its gradient (none when the plan gives none).
struct GradientPositions {
  std::optional<std::size_t> carry;
  std::vector<std::pair<TensorInputs::iterator, std::optional<std::size_t>>> externals;
};

GradientPositions gradient_positions(const TensorRegionVjpPlan& plan, const std::string& carry_name,
                                     TensorInputs& accumulators) {
  const auto position = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto found = plan.gradient_node_ids.find(name);
    if (found == plan.gradient_node_ids.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(plan.gradient_node_ids.begin(), found));
  };
  GradientPositions out{position(carry_name), {}};
  for (auto entry = accumulators.begin(); entry != accumulators.end(); ++entry) {
    out.externals.emplace_back(entry, position(entry->first));
  }
  return out;
}

// One reverse step through the body's reverse-mode plan: its gradients taken by position,
// without a map by name per step. Returns the cotangent entering the step.
Result<DynamicTensor> plan_step_gradients(const TensorRegionVjpPlan& plan, const GradientPositions& positions,
                                          TensorInputs& inputs, std::span<DynamicTensor> cotangents,
                                          std::string_view no_carry) {
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    inputs.insert_or_assign(plan.cotangent_names[k], std::move(cotangents[k]));
  }
  Result<std::vector<DynamicTensor>> outputs = evaluate_many(plan.plan, inputs);
  for (std::size_t k = 0; k < cotangents.size() && k < plan.cotangent_names.size(); ++k) {
    [[maybe_unused]] const DynamicTensor used = std::move(inputs.find(plan.cotangent_names[k])->second);
  }
  if (!outputs) return fail(std::move(outputs).error());
  if (!positions.carry) return fail(std::string(no_carry));
  for (const auto& [sum, position] : positions.externals) {
    if (position) MORVEX_TRY(sum->second.add_assign((*outputs)[*position]));
  }
  return std::move((*outputs)[*positions.carry]);
}

// The reverse steps of a loop through its body's reverse-mode plan: each step on the plan's
// step program (eval_detail::FusedPlanSteps) when it serves the step, else through the
// walk of `plan_step_gradients` on the step's named inputs.
class PlanReverseSteps {
 public:
  // `steps`: the loop's trip count, which decides how the reverse sweep holds its carries.
  PlanReverseSteps(const TensorRegionVjpPlan& plan, const std::string& carry_name, std::string_view index_name,
                   const TensorInputs& externals, TensorInputs& accumulators, std::size_t steps)
      : plan_(plan),
        positions_(gradient_positions(plan, carry_name, accumulators)),
        block_(std::max<std::size_t>(1, Checkpoints::block_size(steps).value_or(steps))) {
    std::vector<std::string> varying{carry_name};
    varying.insert(varying.end(), plan.cotangent_names.begin(), plan.cotangent_names.end());
    step_program_ = eval_detail::FusedPlanSteps::make(plan.plan, externals, index_name, varying);
  }

  // Step k of `steps` entered by `entered`, seeded with `cotangents`: adds the step's
  // external gradients into their sums and returns the cotangent entering the step.
  template <std::size_t N>
  Result<DynamicTensor> step(LoopSteps& steps, std::size_t k, DynamicTensor entered,
                             std::array<DynamicTensor, N> cotangents, std::string_view no_carry) {
    Result<DynamicTensor> entering = run(steps, k, std::move(entered), std::move(cotangents), no_carry);
    // The first step of a block is the last one visited before the sweep recomputes the
    // next block: the storages the step program keeps between steps are let go first, so that
    // they do not add to the carries alive then.
    if (step_program_ && k % block_ == 0) step_program_->trim();
    return entering;
  }

 private:
  template <std::size_t N>
  Result<DynamicTensor> run(LoopSteps& steps, std::size_t k, DynamicTensor entered,
                            std::array<DynamicTensor, N> cotangents, std::string_view no_carry) {
    if (step_program_ && positions_.carry && N == plan_.cotangent_names.size()) {
      std::array<DynamicTensor, N + 1> varying = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<DynamicTensor, N + 1>{std::move(entered), std::move(cotangents[I])...};
      }(std::make_index_sequence<N>());
      if (step_program_->run(varying, steps.index(k), outputs_)) {
        // The outputs are let go once used: none outlives its step.
        for (const auto& [sum, position] : positions_.externals) {
          if (!position) continue;
          if (Result<void> added = sum->second.add_assign(outputs_[*position]); !added) {
            outputs_.clear();
            return fail(std::move(added).error());
          }
        }
        DynamicTensor entering = std::move(outputs_[*positions_.carry]);
        step_program_->give_back(outputs_);
        return entering;
      }
      entered = std::move(varying[0]);
      std::ranges::move(varying.begin() + 1, varying.end(), cotangents.begin());
    }
    TensorInputs* inputs = MORVEX_TRY(steps.inputs(std::move(entered), k));
    Result<DynamicTensor> entering = plan_step_gradients(plan_, positions_, *inputs, cotangents, no_carry);
    steps.release();
    return entering;
  }

  const TensorRegionVjpPlan& plan_;
  GradientPositions positions_;
  std::size_t block_;  // steps per block of the reverse sweep (the whole tape is one)
  std::optional<eval_detail::FusedPlanSteps> step_program_;
  std::vector<DynamicTensor> outputs_;  // of one step on the step program, empty between steps
};

// The stored build of a derivative plan, or a copy of its stored failure.
template <class Plan>
Result<const Plan*> built(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

}  // namespace

Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 1> cotangents) {
  return evaluate_vjp(plan, std::move(inputs), cotangents);
}

Result<TensorInputs> evaluate(const TensorRegionVjpPlan& plan, TensorInputs inputs,
                              std::array<DynamicTensor, 2> cotangents) {
  return evaluate_vjp(plan, std::move(inputs), cotangents);
}

namespace {

// Every tangent input of a forward-mode body plan placed among `inputs`: the carry's
// tangent, and each external capture's from `external_tangents`.
Result<void> place_tangents(const TensorRegionJvpPlan& plan, TensorInputs& inputs, std::string_view carry_name,
                            const DynamicTensor& carry_tangent, const TensorInputs& external_tangents) {
  for (const auto& [input, tangent_name] : plan.tangent_names) {
    if (input == carry_name) {
      inputs.insert_or_assign(tangent_name, carry_tangent);
      continue;
    }
    const auto tangent = external_tangents.find(input);
    if (tangent == external_tangents.end()) {
      return fail(format("loop JVP lacks a tangent for capture {}", quoted_name(input)));
    }
    inputs.insert_or_assign(tangent_name, tangent->second);
  }
  return {};
}

}  // namespace

Result<std::pair<DynamicTensor, DynamicTensor>> evaluate(const TensorRegionJvpPlan& plan, TensorInputs inputs,
                                                         std::string_view carry_name,
                                                         DynamicTensor carry_tangent,
                                                         const TensorInputs& external_tangents) {
  MORVEX_TRY(place_tangents(plan, inputs, carry_name, carry_tangent, external_tangents));
  std::vector<DynamicTensor> outputs = MORVEX_TRY(evaluate_many(plan.plan, inputs));
  if (outputs.size() < 2) return fail("loop JVP plan did not return a value and a tangent");
  return std::pair{std::move(outputs[0]), std::move(outputs[1])};
}

// ---- counted loops ---------------------------------------------------------------------------

namespace {

// Reverse mode of a counted loop: the checks, the forward sweep keeping carries, float64
// zeros for the external gradients, and the reverse sweep, in which `reverse_step`
// (steps, loop step k, the carry entering it, the cotangent leaving it, the sums) returns
// the cotangent entering the step.
template <class ReverseStep>
Result<ForiVjpResult> fori_reverse_mode(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                        const TensorInputs& externals, DynamicTensor cotangent,
                                        ReverseStep&& reverse_step) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape || cotangent.shape != shape) {
    return fail(format("fori carry and output cotangent must both have shape {}", shape));
  }
  LoopSteps steps(plan, externals, carry);
  const CarryStep step = steps.step();
  auto [last, kept] = MORVEX_TRY(forward_sweep(std::move(carry), plan.upper - plan.lower, step));
  steps.drop_spare();
  TensorInputs accumulators = MORVEX_TRY(zero_gradients(plan.external_captures));
  DynamicTensor ct = std::move(cotangent);
  MORVEX_TRY(reverse_sweep(kept, step, [&](std::size_t k, DynamicTensor entered) -> Result<void> {
    ct = MORVEX_TRY(reverse_step(steps, k, std::move(entered), std::move(ct), accumulators));
    return {};
  }));
  return ForiVjpResult{std::move(last), {std::move(ct), std::move(accumulators)}};
}

constexpr std::string_view kNoForiCarryGradient = "fori loop body did not return a carry gradient";

}  // namespace

Result<ForiVjpResult> value_and_vjp_with(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                         const TensorInputs& externals, DynamicTensor cotangent,
                                         const StepGradient& step_gradient) {
  return fori_reverse_mode(
      plan, std::move(carry), externals, std::move(cotangent),
      [&](LoopSteps& steps, std::size_t k, DynamicTensor entered, DynamicTensor ct,
          TensorInputs& accumulators) -> Result<DynamicTensor> {
        TensorInputs inputs = *MORVEX_TRY(steps.inputs(std::move(entered), k));
        steps.release();
        TensorInputs gradients = MORVEX_TRY(step_gradient(std::move(inputs), std::move(ct)));
        return take_step_gradients(gradients, plan.carry_name, plan.external_captures, accumulators,
                                   kNoForiCarryGradient, "fori loop external gradient {} is missing");
      });
}

Result<ForiVjpResult> value_and_vjp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor cotangent) {
  // `value_and_vjp_with` through the body's reverse-mode plan, each step's gradients taken
  // by position rather than through a map by name.
  std::optional<PlanReverseSteps> reverse;
  return fori_reverse_mode(plan, std::move(carry), externals, std::move(cotangent),
                           [&](LoopSteps& steps, std::size_t k, DynamicTensor entered, DynamicTensor ct,
                               TensorInputs& accumulators) -> Result<DynamicTensor> {
                             const TensorRegionVjpPlan* vjp = MORVEX_TRY(built(autodiff::vjp_plan(plan)));
                             if (!reverse)
                               reverse.emplace(*vjp, plan.carry_name, plan.index_name, externals, accumulators,
                                               plan.upper - plan.lower);
                             return reverse->step(steps, k, std::move(entered), std::array{std::move(ct)},
                                                  kNoForiCarryGradient);
                           });
}

struct ForiReverseVisits::State {
  const TensorForiExecutionPlan& plan;
  TensorInputs externals;
  LoopSteps steps;
  TensorInputs accumulators;
  DynamicTensor ct;
  std::optional<PlanReverseSteps> reverse;
  // Where the plan's outputs go, for steps whose outputs a caller computes.
  std::optional<GradientPositions> positions;
  // The step the next visit must be; past the first after a failure.
  std::size_t next;
  bool failed = false;

  State(const TensorForiExecutionPlan& plan, const TensorInputs& externals, const DynamicTensor& carry,
        TensorInputs accumulators, DynamicTensor cotangent)
      : plan(plan),
        externals(externals),
        steps(plan, externals, carry),
        accumulators(std::move(accumulators)),
        ct(std::move(cotangent)),
        next(plan.upper - plan.lower) {}
};

ForiReverseVisits::ForiReverseVisits(std::unique_ptr<State> state) : state_(std::move(state)) {}
ForiReverseVisits::ForiReverseVisits(ForiReverseVisits&&) noexcept = default;
ForiReverseVisits& ForiReverseVisits::operator=(ForiReverseVisits&&) noexcept = default;
ForiReverseVisits::~ForiReverseVisits() = default;

std::optional<ForiReverseVisits> ForiReverseVisits::make(const TensorForiExecutionPlan& plan,
                                                         const DynamicTensor& carry,
                                                         const TensorInputs& externals,
                                                         DynamicTensor cotangent) {
  // The checks of `fori_reverse_mode`, and its float64 zeros.
  if (!plan.validate_external_inputs(externals)) return std::nullopt;
  const Result<Shape> shape = fori_carry_shape(plan);
  if (!shape || carry.shape != *shape || cotangent.shape != *shape) return std::nullopt;
  Result<TensorInputs> zeros = zero_gradients(plan.external_captures);
  if (!zeros) return std::nullopt;
  return ForiReverseVisits(
      std::make_unique<State>(plan, externals, carry, std::move(*zeros), std::move(cotangent)));
}

void ForiReverseVisits::visit(std::size_t k, DynamicTensor carry) {
  State& state = *state_;
  if (state.failed || state.next == 0 || k + 1 != state.next) {
    state.failed = true;
    return;
  }
  // The step of `value_and_vjp`.
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state.plan));
  if (!vjp) {
    state.failed = true;
    return;
  }
  if (!state.reverse) {
    state.reverse.emplace(**vjp, state.plan.carry_name, state.plan.index_name, state.externals,
                          state.accumulators, state.plan.upper - state.plan.lower);
  }
  Result<DynamicTensor> entering = state.reverse->step(state.steps, k, std::move(carry),
                                                       std::array{std::move(state.ct)}, kNoForiCarryGradient);
  if (!entering) {
    state.failed = true;
    return;
  }
  state.ct = std::move(*entering);
  state.next = k;
}

bool ForiReverseVisits::runs(const TensorRegionVjpPlan& plan) const {
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state_->plan));
  return vjp && *vjp == &plan;
}

std::optional<DynamicTensor> ForiReverseVisits::cotangent(std::size_t k) {
  State& state = *state_;
  if (state.failed || state.next == 0 || k + 1 != state.next) {
    state.failed = true;
    return std::nullopt;
  }
  return std::move(state.ct);
}

void ForiReverseVisits::restore(DynamicTensor cotangent) { state_->ct = std::move(cotangent); }

void ForiReverseVisits::take_outputs(std::size_t k, std::span<DynamicTensor> outputs) {
  // What `PlanReverseSteps` does with the outputs of its step program.
  State& state = *state_;
  const Result<const TensorRegionVjpPlan*> vjp = built(autodiff::vjp_plan(state.plan));
  if (!vjp) {
    state.failed = true;
    return;
  }
  if (!state.positions)
    state.positions = gradient_positions(**vjp, state.plan.carry_name, state.accumulators);
  if (!state.positions->carry || outputs.size() != (*vjp)->plan.output_node_ids.size()) {
    state.failed = true;
    return;
  }
  for (const auto& [sum, position] : state.positions->externals) {
    if (position && !sum->second.add_assign(outputs[*position])) {
      state.failed = true;
      return;
    }
  }
  state.ct = std::move(outputs[*state.positions->carry]);
  state.next = k;
}

std::optional<TensorForiVjpEvaluation> ForiReverseVisits::take() {
  State& state = *state_;
  if (state.failed || state.next != 0) return std::nullopt;
  state.failed = true;
  return TensorForiVjpEvaluation{std::move(state.ct), std::move(state.accumulators)};
}

namespace {

// The operands of a counted loop's forward mode: every external value and its tangent,
// and the carry and its tangent of the carry's shape.
Result<void> check_jvp_operands(const TensorForiExecutionPlan& plan, const DynamicTensor& carry,
                                const DynamicTensor& carry_tangent, const TensorInputs& externals,
                                const TensorInputs& external_tangents) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  MORVEX_TRY(plan.validate_external_inputs(external_tangents));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape || carry_tangent.shape != shape) {
    return fail(format("fori carry and tangent must both have shape {}", shape));
  }
  return {};
}

}  // namespace

Result<std::pair<DynamicTensor, DynamicTensor>> jvp_with(const TensorForiExecutionPlan& plan,
                                                         DynamicTensor carry, DynamicTensor carry_tangent,
                                                         const TensorInputs& externals,
                                                         const TensorInputs& external_tangents,
                                                         const StepTangent& step_tangent) {
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  for (std::size_t index = plan.lower; index < plan.upper; ++index) {
    TensorInputs inputs = MORVEX_TRY(plan.body_inputs(std::move(carry), index, externals));
    std::tie(carry, carry_tangent) = MORVEX_TRY(step_tangent(std::move(inputs), std::move(carry_tangent)));
  }
  return std::pair{std::move(carry), std::move(carry_tangent)};
}

Result<std::pair<DynamicTensor, DynamicTensor>> jvp(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                                    DynamicTensor carry_tangent,
                                                    const TensorInputs& externals,
                                                    const TensorInputs& external_tangents) {
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  if (plan.lower == plan.upper) return std::pair{std::move(carry), std::move(carry_tangent)};
  // `jvp_with` through the body's forward-mode plan, the external values and their
  // tangents bound once for the whole run.
  eval_detail::TangentSteps steps =
      MORVEX_TRY(eval_detail::TangentSteps::make(plan, externals, external_tangents, carry, carry_tangent));
  for (std::size_t index = plan.lower; index < plan.upper; ++index) {
    std::tie(carry, carry_tangent) = MORVEX_TRY(steps.next(std::move(carry), std::move(carry_tangent), index));
  }
  return std::pair{std::move(carry), std::move(carry_tangent)};
}

Result<ForiJvpSweep> jvp_keeping_checkpoints(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                             DynamicTensor carry_tangent, const TensorInputs& externals,
                                             const TensorInputs& external_tangents) {
  const std::size_t n = plan.upper - plan.lower;
  const std::optional<std::size_t> block = TensorPairCheckpoints::block_size(n);
  if (!block) {
    return ForiJvpSweep{MORVEX_TRY(jvp(plan, std::move(carry), std::move(carry_tangent), externals,
                                       external_tangents)),
                        std::nullopt};
  }
  // `jvp` with the steps of `TensorPairCheckpoints::forward`: the same steps in the same order.
  MORVEX_TRY(check_jvp_operands(plan, carry, carry_tangent, externals, external_tangents));
  eval_detail::TangentSteps steps =
      MORVEX_TRY(eval_detail::TangentSteps::make(plan, externals, external_tangents, carry, carry_tangent));
  using Pair = std::pair<DynamicTensor, DynamicTensor>;
  auto [last, store] = MORVEX_TRY(TensorPairCheckpoints::forward(
      Pair{std::move(carry), std::move(carry_tangent)}, n, *block, [&](Pair pair, std::size_t k) -> Result<Pair> {
        return steps.next(std::move(pair.first), std::move(pair.second), plan.lower + k);
      }));
  return ForiJvpSweep{std::move(last), std::move(store)};
}

Result<std::pair<DynamicTensor, std::vector<DynamicTensor>>> evaluate_with_tape(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorInputs& externals) {
  MORVEX_TRY(plan.validate_external_inputs(externals));
  const Shape shape = MORVEX_TRY(fori_carry_shape(plan));
  if (carry.shape != shape) {
    return fail(format("fori initial carry shape {} does not match {}", carry.shape, shape));
  }
  LoopSteps steps(plan, externals, carry);
  std::vector<DynamicTensor> tape =
      MORVEX_TRY(run_with_tape(std::move(carry), plan.upper - plan.lower, steps.step()));
  DynamicTensor last = tape.back();
  return std::pair{std::move(last), std::move(tape)};
}

// ---- scans -----------------------------------------------------------------------------------

Result<TensorScanVjpEvaluation> vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                    const TensorInputs& externals, DynamicTensor final_carry_cotangent,
                                    DynamicTensor output_cotangent) {
  MORVEX_TRY(plan.validate(carry, externals));
  const std::size_t n = plan.upper - plan.lower;
  if (n == 0) return fail("scan requires at least one output");
  LoopSteps steps(plan, externals, carry);
  const CarryStep step = steps.step();
  KeptCarries kept;
  {
    // The final carry only gives the shape its cotangent must have.
    auto [last, carries] = MORVEX_TRY(forward_sweep(std::move(carry), n, step));
    const Shape output_shape = MORVEX_TRY(plan.output_shape());
    if (final_carry_cotangent.shape != last.shape || output_cotangent.shape != output_shape) {
      return fail("scan cotangent shapes do not match outputs");
    }
    kept = std::move(carries);
  }
  TensorInputs accumulators = MORVEX_TRY(zero_gradients(plan.external_captures));
  DynamicTensor ct = std::move(final_carry_cotangent);
  const Shape& step_shape = plan.body.output_shapes[1];
  std::optional<PlanReverseSteps> reverse;
  MORVEX_TRY(reverse_sweep(kept, step, [&](std::size_t k, DynamicTensor entered) -> Result<void> {
    DynamicTensor row = MORVEX_TRY(MORVEX_TRY(output_cotangent.slice_axis(0, k, 1)).reshape(step_shape));
    const TensorRegionVjpPlan* vjp = MORVEX_TRY(built(autodiff::vjp_plan(plan)));
    if (!reverse) reverse.emplace(*vjp, plan.carry_name, plan.index_name, externals, accumulators, n);
    ct = MORVEX_TRY(reverse->step(steps, k, std::move(entered), std::array{std::move(ct), std::move(row)},
                                  "scan body has no carry gradient"));
    return {};
  }));
  return TensorScanVjpEvaluation{std::move(ct), std::move(accumulators)};
}

}  // namespace morvex

namespace morvex::eval_detail {

StepInputs::StepInputs(const TensorInputs& externals, const std::string& carry_name, const std::string& index_name,
                       DynamicTensor carry)
    : values_(externals) {
  carry_ = values_.insert_or_assign(carry_name, std::move(carry)).first;
  index_ = values_.insert_or_assign(index_name, carry_->second).first;
  release();
}

Result<TensorInputs*> StepInputs::at(DynamicTensor carry, std::size_t index) {
  index_->second = MORVEX_TRY(DynamicTensor::make({}, {static_cast<double>(index)}));
  carry_->second = std::move(carry);
  return &values_;
}

void StepInputs::release() {
  [[maybe_unused]] const DynamicTensor carry = std::move(carry_->second);
  [[maybe_unused]] const DynamicTensor index = std::move(index_->second);
}

Result<TangentSteps> TangentSteps::make(const TensorForiExecutionPlan& plan, const TensorInputs& externals,
                                        const TensorInputs& external_tangents, const DynamicTensor& carry,
                                        const DynamicTensor& carry_tangent) {
  const TensorRegionJvpPlan* forward = MORVEX_TRY(built(autodiff::forward_jvp_plan(plan)));
  // The carry's tangent is placed with the others and replaced at every step.
  TensorInputs base = externals;
  MORVEX_TRY(place_tangents(*forward, base, plan.carry_name, carry_tangent, external_tangents));
  TangentSteps steps(*forward, StepInputs(base, plan.carry_name, plan.index_name, carry));
  std::vector<std::string> varying{plan.carry_name};
  if (const auto found = forward->tangent_names.find(plan.carry_name); found != forward->tangent_names.end()) {
    steps.carry_tangent_name_ = found->second;
    varying.push_back(found->second);
  }
  steps.varying_ = varying.size();
  if (forward->plan.output_node_ids.size() >= 2) {
    steps.step_program_ = FusedPlanSteps::make(forward->plan, base, plan.index_name, varying);
  }
  return steps;
}

Result<std::pair<DynamicTensor, DynamicTensor>> TangentSteps::next(DynamicTensor carry, DynamicTensor tangent,
                                                                   std::size_t index) {
  if (step_program_) {
    std::array<DynamicTensor, 2> step{std::move(carry), std::move(tangent)};
    if (step_program_->run(std::span(step).first(varying_), index, outputs_)) {
      std::pair<DynamicTensor, DynamicTensor> out{std::move(outputs_[0]), std::move(outputs_[1])};
      step_program_->give_back(outputs_);
      return out;
    }
    carry = std::move(step[0]);
    tangent = std::move(step[1]);
  }
  TensorInputs& values = *MORVEX_TRY(inputs_.at(std::move(carry), index));
  if (carry_tangent_name_) {
    if (!tangent_slot_) tangent_slot_ = values.find(*carry_tangent_name_);
    (*tangent_slot_)->second = std::move(tangent);
  }
  Result<std::vector<DynamicTensor>> outputs = evaluate_many(forward_->plan, values);
  // Let go of the step's values, so that the next step may reuse their storage.
  inputs_.release();
  if (tangent_slot_) {
    [[maybe_unused]] const DynamicTensor released = std::move((*tangent_slot_)->second);
  }
  if (!outputs) return fail(std::move(outputs).error());
  if (outputs->size() < 2) return fail("loop JVP plan did not return a value and a tangent");
  return std::pair{std::move((*outputs)[0]), std::move((*outputs)[1])};
}

}  // namespace morvex::eval_detail
