// What the forward-over-reverse runs of counted loops (loop_vjp_jvp.cpp) and scans
// (scan_vjp_jvp.cpp) share: the sweep over (carry, tangent) pairs, the graph that joins the
// plans of a reverse step into one, and the condition under which a step may compute some
// gradient tangents only.
#pragma once

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/eval/loop_steps.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::eval_detail {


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

template <class Plan>
Result<const Plan*> built_plan(const Result<Plan>& slot) {
  if (!slot) return fail(slot.error());
  return &*slot;
}

// `values[name]` = `value`, where `name` is the tangent name of `key`; `missing` when
// `key` has none.
inline Result<void> put_tangent(TensorInputs& values, const std::map<std::string, std::string, std::less<>>& names,
                         std::string_view key, DynamicTensor value, std::string_view missing) {
  const auto name = names.find(key);
  if (name == names.end()) return fail(std::string(missing));
  values.insert_or_assign(name->second, std::move(value));
  return {};
}


inline constexpr std::string_view kApart = "the plans of a reverse step do not join";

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
inline bool cut_hides_no_failure(const CaptureShapes& captures, const std::vector<std::string>& wanted,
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

}  // namespace morvex::eval_detail
