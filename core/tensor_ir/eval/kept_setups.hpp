// What finished host runs of a loop derivative hand on to later runs of the same loop: the
// first of the two things that outlive an evaluator call (evaluator.hpp); the second is the
// derived plans kept in a loop plan's shared slots.
//
// A reverse-mode run of a counted loop prepares a step program of the body's reverse-mode
// plan (fused_plan_steps.hpp), which computes once what depends on the external values
// alone. A later run with the same external values may take it instead of making its own.
// The store keeps such set-ups by loop plan: by the derivative slots that every copy of a
// loop plan shares (`SharedLoopDerivatives`), held weakly, so that the store never keeps a
// plan alive and the plan itself stays as it was compiled.
//
// What is kept, and for how long: at most `kMost` set-ups per loop plan, the oldest let go
// of first; each is held by one run at a time (`take` hands it out, `keep` takes it back);
// one that can serve no later run (`serves_later_runs`: the values it was made for are
// held by it alone, so no run can bring them again) is let go of at the plan's next `keep`;
// the set-ups of a plan that is gone are let go of at the next `take` or `keep` of any
// plan. Every `take` and `keep` runs under the store's one mutex, and lets go of set-ups
// only after releasing it. The evaluator's store is made when the library loads, and its
// fork handlers hold the mutex across `fork` (`lock`, `unlock`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::eval_detail {

// `Setup` answers `bool serves_later_runs() const`; each is held on the heap, so that a
// set-up changes hands without being moved.
template <class Setup>
class KeptSetups {
 public:
  static constexpr std::size_t kMost = 4;

  // The set-up kept last for `plan` for which `fits(const Setup&)` holds, taken out; null
  // when none does.
  template <class Fits>
  std::unique_ptr<Setup> take(const SharedLoopDerivatives& plan, Fits&& fits) {
    std::vector<std::unique_ptr<Setup>> dropped;  // let go of after the lock
    const std::lock_guard lock(mutex_);
    drop_gone_plans(dropped);
    const auto entry = kept_.find(plan);
    if (entry == kept_.end()) return nullptr;
    std::vector<std::unique_ptr<Setup>>& setups = entry->second;
    for (auto setup = setups.rbegin(); setup != setups.rend(); ++setup) {
      if (fits(std::as_const(**setup))) {
        std::unique_ptr<Setup> taken = std::move(*setup);
        setups.erase(std::next(setup).base());
        return taken;
      }
    }
    return nullptr;
  }

  // For fork handlers: the store's mutex held across `fork`, so that a child finds it free.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Keeps `setup` for later runs of `plan`, unless it can serve none.
  void keep(const SharedLoopDerivatives& plan, std::unique_ptr<Setup> setup) {
    std::vector<std::unique_ptr<Setup>> dropped;  // let go of after the lock, as `setup` is when not kept
    const std::lock_guard lock(mutex_);
    drop_gone_plans(dropped);
    std::vector<std::unique_ptr<Setup>>& setups = kept_[plan];
    const auto useless = std::ranges::stable_partition(
        setups, [](const std::unique_ptr<Setup>& kept) { return kept->serves_later_runs(); });
    std::ranges::move(useless, std::back_inserter(dropped));
    setups.erase(useless.begin(), useless.end());
    if (!setup->serves_later_runs()) return;
    if (setups.size() == kMost) {
      dropped.push_back(std::move(setups.front()));
      setups.erase(setups.begin());
    }
    setups.push_back(std::move(setup));
  }

 private:
  // Moves the set-ups of plans that are gone into `dropped`.
  void drop_gone_plans(std::vector<std::unique_ptr<Setup>>& dropped) {
    for (auto entry = kept_.begin(); entry != kept_.end();) {
      if (!entry->first.expired() && !entry->second.empty()) {
        ++entry;
        continue;
      }
      std::ranges::move(entry->second, std::back_inserter(dropped));
      entry = kept_.erase(entry);
    }
  }

  std::mutex mutex_;
  std::map<std::weak_ptr<const TensorLoopDerivatives>, std::vector<std::unique_ptr<Setup>>, std::owner_less<>>
      kept_;
};

}  // namespace morvex::eval_detail
