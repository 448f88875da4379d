// The compiled bodies of control-flow regions: the conditional, while-loop, counted-loop
// and scan plans that region nodes hold, the single- and multi-output body wrappers they
// are made of, and the derivative slots of loop bodies.
//
// Every plan comes from a checking constructor (`make`) that takes its body plans over and
// establishes what the region builders, the evaluator and the CUDA back end rely on (the
// body returns the carry's shape and dtype, no body input is bool, ...); afterwards it
// never changes. Copies share the bodies' node lists; the counted-loop and scan plans
// also share one `TensorLoopDerivatives`, so a derivative plan built through one copy
// serves every copy, while `make` and `with_body` start a new, empty one.
//
// The region model (region_node.hpp) holds these types through shared pointers without
// seeing their definitions, which keeps the graph below the plan compiler. Running the
// loop plans is the evaluator's part (eval/region_loops.hpp); this module only prepares
// what one iteration reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/fields.hpp"
#include "support/fork_safe_slots.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex {

// Input name -> shape, in byte-wise name order.
using CaptureShapes = std::map<std::string, Shape, std::less<>>;

// A compiled single-output body and the shape of each of its named inputs.
struct TensorRegion {
  TensorExecutionPlan plan;
  // One entry per Input node of `plan`; an input the compiler pruned has none.
  CaptureShapes captures;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(captures))

  static TensorRegion make(TensorExecutionPlan plan);
  // The shape of the plan's output node ("execution plan output node does not exist").
  Result<Shape> output_shape() const;
};

// A compiled body with several outputs, their shapes in output order.
struct TensorMultiRegion {
  TensorExecutionPlan plan;
  CaptureShapes captures;
  std::vector<Shape> output_shapes;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(captures), MORVEX_ATTRIBUTE(output_shapes))

  // Fails on a plan without outputs or with an output beyond its node list.
  static Result<TensorMultiRegion> make(TensorExecutionPlan plan);
};

// The first check of every loop constructor: "{label} input {name} has dtype bool; loop
// regions accept only floating values, ..." for the first bool Input node in id order.
Result<void> check_loop_region_inputs(const TensorExecutionPlan& plan, std::string_view label);
// The body's node `output` has the dtype of its input `carry_name`.
Result<void> check_region_output_dtype(const TensorExecutionPlan& plan, NodeId output,
                                       std::string_view carry_name, std::string_view label);
// Every name of `expected`, in name order, has a value of its shape in `values` ("missing
// {label} external capture {name}", "{label} external capture {name} has shape ...");
// other values are ignored.
Result<void> check_external_values(std::string_view label, const CaptureShapes& expected,
                                   const TensorInputs& values);

// ---- derivative plans of loop bodies --------------------------------------------------
//
// A loop body is differentiated once per loop plan and the derivative compiled into an
// ordinary plan that runs once per loop step. The builds are the differentiation
// module's (autodiff/loops/body_plans.hpp), the runs the evaluator's
// (eval/loop_derivatives.hpp); these records are what both share.

// The reverse-mode program of a loop body: from the body's inputs and one cotangent per
// body output, the gradient of every body input except the loop index.
struct TensorRegionVjpPlan {
  TensorExecutionPlan plan;
  // Entry k names the input of `plan` that seeds body output k.
  std::vector<std::string> cotangent_names;
  // Body input name -> its gradient's node in the derivative graph; in name order, the
  // keys name the outputs of `plan` one by one.
  std::map<std::string, NodeId, std::less<>> gradient_node_ids;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(cotangent_names),
                MORVEX_ATTRIBUTE(gradient_node_ids))
};

// The forward-mode program of a single-output loop body: output 0 is the body's value,
// output 1 its tangent.
struct TensorRegionJvpPlan {
  TensorExecutionPlan plan;
  // Body input name -> the name of its tangent input in `plan`.
  std::map<std::string, std::string, std::less<>> tangent_names;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(plan), MORVEX_ATTRIBUTE(tangent_names))
};

// An outcome built at most once, by the first request, even when several threads ask at
// the same time; the others wait and read it. A failed build is kept like a built value
// and is the answer to every later request. Only an exception leaving the build leaves the
// slot empty: the lock is released as it passes, and the next request builds again.
// (A mutex rather than std::call_once: with the GNU library call_once is pthread_once, and
// an exception unwinding out of pthread_once is undefined; where it does not reset the
// flag, every later request would wait for ever.) Once built, a request is one acquire load.
//
// A build may be long and run on a thread without the interpreter lock, so a fork may meet
// it. A request that waits or builds is counted in the fork-safe register
// (support/fork_safe_slots.hpp) for as long as it may hold the mutex, and the value is
// stored and published under the register's lock, never during the build: a child forked
// meanwhile finds the slot empty with its mutex given anew, and builds its own value,
// while the parent's build goes on to store its own.
template <class T>
class OnceSlot {
 public:
  template <class Build>
  const Result<T>& get(Build&& build) const {
    if (const Result<T>* ready = ready_.load(std::memory_order_acquire)) return *ready;
    const fork_safe::SlotEntry entry(mutex_);
    const std::lock_guard lock(mutex_);
    if (const Result<T>* ready = ready_.load(std::memory_order_relaxed)) return *ready;
    Result<T> built = build();
    const fork_safe::SlotChange change;
    value_.emplace(std::move(built));
    ready_.store(&*value_, std::memory_order_release);
    return *value_;
  }
  // The stored outcome, or null while nobody has asked.
  const Result<T>* peek() const { return ready_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<Result<T>> value_;
  mutable std::atomic<const Result<T>*> ready_{nullptr};
};

// Outcomes made from a plan for a list of names, each made at most once, by the first
// request for its names, and kept for later ones. The build runs under the mutex; a
// request is counted in the fork-safe register while it may hold the mutex, and an outcome
// is inserted under the register's lock, as a `OnceSlot` stores its value, so that a child
// forked during a build finds the mutex free and the outcome absent.
template <class T>
class OutcomesByNames {
 public:
  template <class Build>
  std::shared_ptr<const Result<T>> get(const std::vector<std::string>& names, Build&& build) const {
    const fork_safe::SlotEntry entry(mutex_);
    const std::lock_guard lock(mutex_);
    if (const auto found = outcomes_.find(names); found != outcomes_.end()) return found->second;
    auto outcome = std::make_shared<const Result<T>>(build());
    const fork_safe::SlotChange change;
    outcomes_.emplace(names, outcome);
    return outcome;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::vector<std::string>, std::shared_ptr<const Result<T>>> outcomes_;
};

// The derivative plans of one loop body, shared by every copy of its loop plan. A scan
// uses only `vjp`. `vjp_for` holds the host runs' reverse-mode plans cut down to the
// carry's gradient and those of some external captures, by the names of those captures.
struct TensorLoopDerivatives {
  OnceSlot<TensorRegionVjpPlan> vjp;
  OnceSlot<TensorRegionJvpPlan> forward_jvp;
  OutcomesByNames<TensorRegionVjpPlan> vjp_for;
};
using SharedLoopDerivatives = std::shared_ptr<const TensorLoopDerivatives>;

// ---- the plans of the region kinds ----------------------------------------------------

// Two branches with equal output shapes and float dtypes and identical named inputs.
struct TensorCondExecutionPlan {
  TensorRegion on_true;
  TensorRegion on_false;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(on_true), MORVEX_ATTRIBUTE(on_false))

  static Result<TensorCondExecutionPlan> make(TensorExecutionPlan on_true, TensorExecutionPlan on_false);
  // The true branch's output shape.
  Result<Shape> output_shape() const;
};

// A predicate (a bool scalar) and a body mapping the carry to the next carry, both over
// the carry and the external values.
struct TensorWhileExecutionPlan {
  TensorRegion predicate;
  TensorRegion body;
  std::string carry_name;
  // Every input of the body or the predicate except the carry.
  CaptureShapes external_captures;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(predicate), MORVEX_ATTRIBUTE(body), MORVEX_ATTRIBUTE(carry_name),
                MORVEX_ATTRIBUTE(external_captures))

  static Result<TensorWhileExecutionPlan> make(TensorExecutionPlan predicate, TensorExecutionPlan body,
                                               std::string carry_name);
};

// A body run for the indices lower, ..., upper - 1, mapping the carry to the next carry;
// the index reaches it as a float64 scalar (exact up to 2^53, the nearest float64 beyond).
struct TensorForiExecutionPlan {
  std::size_t lower = 0;
  std::size_t upper = 0;
  TensorRegion body;
  std::string carry_name;
  std::string index_name;
  // Every body input except the carry and the index: what a region node must bind.
  CaptureShapes external_captures;
  SharedLoopDerivatives derivatives;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(lower), MORVEX_ATTRIBUTE(upper), MORVEX_ATTRIBUTE(body),
                MORVEX_ATTRIBUTE(carry_name), MORVEX_ATTRIBUTE(index_name),
                MORVEX_ATTRIBUTE(external_captures), MORVEX_ATTRIBUTE(derivatives))

  static Result<TensorForiExecutionPlan> make(std::size_t lower, std::size_t upper, TensorExecutionPlan body,
                                              std::string carry_name, std::string index_name);
  // `make` with this plan's bounds and names over another body, with its own new slots.
  Result<TensorForiExecutionPlan> with_body(TensorExecutionPlan body) const;

  // The named inputs of iteration `index`: the external values (sharing storage), the
  // carry and the index.
  Result<TensorInputs> body_inputs(DynamicTensor carry, std::size_t index,
                                   const TensorInputs& externals) const;
  Result<Shape> carry_shape() const;
  // Every external capture present with its shape; other entries are ignored.
  Result<void> validate_external_inputs(const TensorInputs& externals) const;
};

// A counted loop whose body returns the next carry and a per-step output; the outputs are
// stacked along a new leading axis.
struct TensorScanExecutionPlan {
  std::size_t lower = 0;
  std::size_t upper = 0;
  // Outputs: the next carry, then the per-step output.
  TensorMultiRegion body;
  std::string carry_name;
  std::string index_name;
  CaptureShapes external_captures;
  SharedLoopDerivatives derivatives;
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(lower), MORVEX_ATTRIBUTE(upper), MORVEX_ATTRIBUTE(body),
                MORVEX_ATTRIBUTE(carry_name), MORVEX_ATTRIBUTE(index_name),
                MORVEX_ATTRIBUTE(external_captures), MORVEX_ATTRIBUTE(derivatives))

  static Result<TensorScanExecutionPlan> make(std::size_t lower, std::size_t upper, TensorExecutionPlan body,
                                              std::string carry_name, std::string index_name);
  Result<TensorScanExecutionPlan> with_body(TensorExecutionPlan body) const;

  Result<Shape> carry_shape() const;
  // [upper - lower] followed by the per-step output shape.
  Result<Shape> output_shape() const;
  // The named inputs of step `index`, as for the counted loop.
  Result<TensorInputs> inputs(DynamicTensor carry, std::size_t index, const TensorInputs& externals) const;
  // The initial carry's shape, then every external capture present with its shape.
  Result<void> validate(const DynamicTensor& carry, const TensorInputs& externals) const;
};

// The per-step outputs joined along a new leading axis, step `lower` first, as float64.
Result<DynamicTensor> stack_scan_outputs(std::vector<DynamicTensor> outputs);

struct TensorForiVjpJvpExecutionPlan;

// The joined plan of the reverse step of a counted loop's forward-over-reverse run: the
// carry gradient of the body's reverse-mode plan and every gradient tangent plan, compiled
// together, so that what they share (the body's values above all) is computed once per
// step instead of once per plan. Output 0 is the carry's gradient, output 1 the carry's
// gradient tangent, then each external capture's gradient tangent in name order; each is
// the same computation as in the plan it comes from, so it has the same bits. The
// reverse-mode plan's cotangent input is read under the run's cotangent name (both carry
// the running cotangent). Built by the evaluator's host run on first use, from the plans
// it records, which it holds so that a run can tell whether it still belongs to them.
struct TensorForiVjpJvpSteps {
  TensorExecutionPlan plan;
  // What it was made from: the reverse-mode plan's nodes, carry gradient output and
  // cotangent name; the names of the run; and per gradient (the carry's, then the external
  // captures' in name order) its name and its plan's nodes and output.
  std::shared_ptr<const NodeList> reverse_nodes;
  NodeId reverse_output = 0;
  std::string reverse_cotangent;
  std::string carry_name;
  std::string index_name;
  std::string cotangent_name;
  std::map<std::string, std::string, std::less<>> tangent_names;
  std::vector<std::tuple<std::string, std::shared_ptr<const NodeList>, NodeId>> gradients;
  // When given, the external captures (sorted) whose gradient tangents it computes, the
  // others left out; else every capture's.
  std::optional<std::vector<std::string>> only;

  // The same joined plan with every gradient of the reverse-mode plan after its outputs (in
  // the plan's output order), seeded with a second cotangent, the input `cotangent_name`:
  // for a run whose reverse sweep also serves a reverse-mode run of the same loop over the
  // same carries, whose step then shares the body's values with this one's. Made on first
  // use, with the reverse-mode plan's outputs it was made for.
  struct WithGradients {
    TensorExecutionPlan plan;
    std::string cotangent_name;
    std::vector<NodeId> reverse_outputs;
  };
  std::shared_ptr<const OnceSlot<WithGradients>> with_gradients = std::make_shared<OnceSlot<WithGradients>>();

  // Whether this was made from `plan` as it is, with `reverse` its loop's reverse-mode plan.
  bool made_for(const TensorForiVjpJvpExecutionPlan& plan, const TensorRegionVjpPlan& reverse) const;
};

// The forward-over-reverse plan of a counted loop: the loop (whose body derivative slots
// it uses) and one plan per gradient tangent, by name. Built by the differentiation of
// regions.
struct TensorForiVjpJvpExecutionPlan {
  TensorForiExecutionPlan loop_plan;
  // The prefix of the derivative plans' input names (`namespace` in the model, a reserved
  // word here).
  std::string input_namespace;
  std::string cotangent_name;
  std::map<std::string, std::string, std::less<>> tangent_names;
  std::map<std::string, TensorExecutionPlan, std::less<>> gradient_tangent_plans;
  // Not a field of the record: the host run's joined plan of a reverse step, built on first
  // use and shared by copies (each run checks it against the fields, `made_for`).
  std::shared_ptr<const OnceSlot<TensorForiVjpJvpSteps>> steps = std::make_shared<OnceSlot<TensorForiVjpJvpSteps>>();
  // Those for the gradient tangents of some external captures only, by their names.
  std::shared_ptr<const OutcomesByNames<TensorForiVjpJvpSteps>> steps_for =
      std::make_shared<OutcomesByNames<TensorForiVjpJvpSteps>>();
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(loop_plan), MORVEX_ATTRIBUTE(input_namespace),
                MORVEX_ATTRIBUTE(cotangent_name), MORVEX_ATTRIBUTE(tangent_names),
                MORVEX_ATTRIBUTE(gradient_tangent_plans))
};

struct TensorScanVjpJvpExecutionPlan;

// The joined plan of the reverse step of a scan's forward-over-reverse run, as
// `TensorForiVjpJvpSteps` is a counted loop's: the carry gradient of the body's reverse-mode
// plan, then the carry's and every external capture's gradient tangent in name order, each
// the sum of its carry-seeded and its output-seeded plan's values (the addition the run
// makes), all compiled together. The reverse-mode plan's two cotangents are read under the
// run's carry and output cotangent names. Made by the evaluator's host run on first use,
// with what it was made from.
struct TensorScanVjpJvpSteps {
  TensorExecutionPlan plan;
  std::shared_ptr<const NodeList> reverse_nodes;
  NodeId reverse_output = 0;
  std::vector<std::string> reverse_cotangents;
  std::string carry_name;
  std::string index_name;
  std::string carry_cotangent_name;
  std::string output_cotangent_name;
  std::map<std::string, std::string, std::less<>> tangent_names;
  // Per gradient (the carry's, then the external captures' in name order): its name, and
  // the nodes and output of its carry-seeded and output-seeded plans.
  struct Parts {
    std::string name;
    std::shared_ptr<const NodeList> carry_nodes;
    NodeId carry_output = 0;
    std::shared_ptr<const NodeList> output_nodes;
    NodeId output_output = 0;
  };
  std::vector<Parts> gradients;
  // When given, the external captures (sorted) whose gradient tangents it computes, the
  // others left out; else every capture's.
  std::optional<std::vector<std::string>> only;

  // Whether this was made from `plan` as it is, with `reverse` its scan's reverse-mode plan.
  bool made_for(const TensorScanVjpJvpExecutionPlan& plan, const TensorRegionVjpPlan& reverse) const;
};

// The forward-over-reverse plan of a scan, with its own forward-mode body plan.
struct TensorScanVjpJvpExecutionPlan {
  TensorScanExecutionPlan scan_plan;
  std::string input_namespace;
  std::string carry_cotangent_name;
  std::string output_cotangent_name;
  std::map<std::string, std::string, std::less<>> tangent_names;
  std::map<std::string, TensorExecutionPlan, std::less<>> carry_gradient_tangent_plans;
  std::map<std::string, TensorExecutionPlan, std::less<>> output_gradient_tangent_plans;
  TensorRegionJvpPlan forward_jvp;
  // Not a field of the record: the host run's joined plan of a reverse step, as the counted
  // loop's plan keeps its own, and those for the gradient tangents of some external
  // captures only, by the names of those captures.
  std::shared_ptr<const OnceSlot<TensorScanVjpJvpSteps>> steps = std::make_shared<OnceSlot<TensorScanVjpJvpSteps>>();
  std::shared_ptr<const OutcomesByNames<TensorScanVjpJvpSteps>> steps_for =
      std::make_shared<OutcomesByNames<TensorScanVjpJvpSteps>>();
  MORVEX_FIELDS(MORVEX_ATTRIBUTE(scan_plan), MORVEX_ATTRIBUTE(input_namespace),
                MORVEX_ATTRIBUTE(carry_cotangent_name), MORVEX_ATTRIBUTE(output_cotangent_name),
                MORVEX_ATTRIBUTE(tangent_names), MORVEX_ATTRIBUTE(carry_gradient_tangent_plans),
                MORVEX_ATTRIBUTE(output_gradient_tangent_plans), MORVEX_ATTRIBUTE(forward_jvp))
};

// Debug forms: the type name and every field by name in declared order.
std::string debug_string(const TensorRegion& region);
std::string debug_string(const TensorMultiRegion& region);
std::string debug_string(const TensorCondExecutionPlan& plan);
std::string debug_string(const TensorWhileExecutionPlan& plan);
std::string debug_string(const TensorForiExecutionPlan& plan);
std::string debug_string(const TensorScanExecutionPlan& plan);
std::string debug_string(const TensorForiVjpJvpExecutionPlan& plan);
std::string debug_string(const TensorScanVjpJvpExecutionPlan& plan);
std::string debug_string(const TensorRegionVjpPlan& plan);
std::string debug_string(const TensorRegionJvpPlan& plan);
std::string debug_string(const TensorLoopDerivatives& derivatives);

namespace regions {

// The values of a region node's capture (or tangent capture) bindings, by name, taken
// from the evaluator's value table (sharing storage); a later binding of a name wins.
Result<TensorInputs> tensor_forward_capture_values(const std::vector<CaptureBinding>& bindings,
                                                   std::span<const std::optional<DynamicTensor>> values);

}  // namespace regions

}  // namespace morvex
