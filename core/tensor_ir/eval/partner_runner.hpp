// The CPU runs of partner steps (plan/loop_partners.hpp), for the driver (driver.cpp).
//
// At each step the runner decides whether the partner nodes share one run or each runs
// alone. A shared run must give every node the bits it gets alone, which the plans decide
// at the run: the same bounds, names, captures and body derivative plans, a trip count that
// keeps checkpoints where a sweep is shared, and a forward-mode body plan whose value output
// is the body's computation (`same_computation`) where that plan's run stands for the
// counted loop's. When the plans do not allow it, or the shared run fails where a node
// alone would not have run yet, the step files nothing and every member runs alone at its
// own turn, meeting its own failure there.
//
// The runner also owns the failure order of a waiting group: a forward-over-reverse group
// whose reverse sweep waits for its reverse partner still comes first in node order, so
// when any later turn fails (or runs out of memory) before that partner's, the group's
// reverse sweep runs then and its own failure, if any, is the walk's.
#pragma once

#include <new>
#include <optional>

#include "support/result.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/eval/region_nodes.hpp"
#include "tensor_ir/plan/loop_partners.hpp"

namespace morvex::eval_detail {

// A forward-over-reverse run of a counted loop whose forward sweep ran at its group's first
// member and whose reverse sweep waits for its reverse partner: the group's operands as its
// run read them, and the checkpoints of the sweep.
struct WaitingSweep {
  const SweepPartners* partners = nullptr;
  TensorInputs captures;
  TensorInputs capture_tangents;
  DynamicTensor carry, carry_tangent, cotangent, cotangent_tangent;
  TensorPairCheckpoints checkpoints;
};

class PartnerRunner {
 public:
  PartnerRunner(const NodeList& nodes, const LoopPartners& groups) : nodes_(nodes), groups_(groups) {}

  // Runs `step` on the values before its position. A member whose turn is still to come
  // finds its value filed for it: in `values` (a loop node), or as its group's result in
  // `caches` (a member of a grouped operation); a waiting group's members get theirs in
  // `values` at the step of its reverse partner. Fails with the failure of a forward-over-
  // reverse group that shared its forward sweep, which it would meet alone at its turn.
  Result<void> run(const PartnerStep& step, ValueTable& values, RegionGroupCaches& caches);

  // Whether a waiting group owes node `id` its value: the node takes none at its turn.
  bool owes(NodeId id) const;
  // Lets go of a waiting group, for a walk that starts again.
  void drop_waiting() { waiting_.reset(); }

  // One turn of the walk (`turn`: the steps at a position and the node's own turn) in the
  // walk's failure order.
  template <class Turn>
  Result<bool> in_order(Turn&& turn) {
    if (!waiting_) return turn();
    Result<bool> done = [&]() -> Result<bool> {
      try {
        return turn();
      } catch (const std::bad_alloc&) {
        if (Result<void> settled = settle(); !settled) return fail(std::move(settled).error());
        throw;
      }
    }();
    if (!done && waiting_) MORVEX_TRY(settle());
    return done;
  }

 private:
  Result<void> run_loop_with_tangent(const PartnerStep& step, ValueTable& values,
                                     RegionGroupCaches& caches);
  Result<void> start_sweep(const PartnerStep& step, ValueTable& values, RegionGroupCaches& caches);
  Result<void> finish_sweep(const PartnerStep& step, ValueTable& values, RegionGroupCaches& caches);
  // The waiting group's reverse sweep for its failure alone, keeping no value.
  Result<void> settle();

  const NodeList& nodes_;
  const LoopPartners& groups_;
  // At most one group waits at a time.
  std::optional<WaitingSweep> waiting_;
};

}  // namespace morvex::eval_detail
