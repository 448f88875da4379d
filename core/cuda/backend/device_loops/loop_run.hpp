// What the interpreter's loop nodes of one run share: the plan, the stream, the program's
// module, the value slots, the pool and the results a group's first member computed for
// the group's later members.
//
// A group of loop nodes is computed as one step by the first member reached (its
// producer), which keeps its own result and files the others here; every later member
// moves its own into its slot at its turn without any device work, and an entry goes when
// its last result is taken. The filed results belong to one run: a run that ends (also
// with a failure) frees, rather than pools, what is still filed, and the next run computes
// the group again.
#pragma once

#include <map>
#include <memory>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "support/format.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The two results of a forward scan, one of them taken by the node that launched it: the
// final carry and the stacked per-step outputs.
template <class T>
struct ScanResults {
  std::optional<driver::DeviceBuffer<T>> carry;
  std::optional<driver::DeviceBuffer<T>> outputs;
};

// The filed results of the forward scans of one run, by group key.
template <class T>
using ScanCache = std::map<NodeId, ScanResults<T>>;

// The results a reverse-mode group's producer filed for its other members, by member node.
template <class T>
struct GroupResults {
  std::map<NodeId, driver::DeviceBuffer<T>> results;
};
template <class T>
using ForiVjpResults = GroupResults<T>;

// The filed results of one interpreter run, by group key.
template <class T>
using ForiVjpCache = std::map<NodeId, GroupResults<T>>;
template <class T>
using ScanVjpCache = std::map<NodeId, GroupResults<T>>;
template <class T>
using ScanVjpJvpCache = std::map<NodeId, GroupResults<T>>;

// What a loop node of one run works with.
template <class T>
struct LoopNodeRun {
  const TensorExecutionPlan& plan;
  const std::shared_ptr<const driver::Stream>& stream;
  const driver::Module& module;
  Slots<T>& slots;
  BufferPool<T>& pool;
  ForiVjpCache<T>& fori_vjp;
  ScanCache<T>& scans;
  ScanVjpCache<T>& scan_vjp;
  ScanVjpJvpCache<T>& scan_vjp_jvp;
};

// The most threads one loop launch runs.
inline constexpr std::uint64_t kMaxLoopThreads = std::numeric_limits<std::uint32_t>::max();

// The steps every loop node of a run takes, worded with the node's kind ("Fori VJP",
// "Scan", ...): its slot, its operands and its kernel.
template <class T>
class LoopNodeStep {
 public:
  LoopNodeStep(LoopNodeRun<T>& run, NodeId id) : run_(run), id_(id) {}

 protected:
  // The slots of the nodes below the loop node, where its operands are.
  std::span<const Slot<T>> below() const {
    return std::span<const Slot<T>>(run_.slots).first(std::min<std::size_t>(id_, run_.slots.size()));
  }

  // "CUDA {kind} node {} is missing its buffer slot" when the node has no slot.
  Result<void> has_slot(std::string_view kind) const {
    MORVEX_ASSERT(id_ <= run_.slots.size(), "a loop node beyond the value slots");
    if (id_ == run_.slots.size())
      return fail(format("CUDA {} node {} is missing its buffer slot", kind, id_));
    return {};
  }

  // The node's slot holds a buffer of `count` elements: the one already there, or a pooled one.
  Result<void> fill_slot(std::string_view kind, std::uint64_t count) {
    MORVEX_TRY(has_slot(kind));
    if (!run_.slots[id_]) run_.slots[id_] = MORVEX_TRY(take_buffer(run_.stream, run_.pool, count, id_));
    return {};
  }

  // The node's kernel "morvex_node_{id}" of the run's module.
  Result<driver::Function> kernel(std::string_view kind) const {
    Result<driver::Function> function = run_.module.function(text::node_kernel_name(id_));
    if (!function)
      return fail(format("failed to load CUDA {} node {} kernel: {}", kind, id_, function.error()));
    return function;
  }

  // A later member of a computed group moves its filed result (in `cache` at `filed`)
  // into its slot: "CUDA {kind} group {} has no cached result for node {}", "CUDA {kind}
  // node {} unexpectedly owns a result buffer before cache reuse".
  Result<void> take_filed_result(std::map<NodeId, GroupResults<T>>& cache,
                                 typename std::map<NodeId, GroupResults<T>>::iterator filed, std::string_view kind) {
    auto& results = filed->second.results;
    const auto found = results.find(id_);
    if (found == results.end()) {
      return fail(format("CUDA {} group {} has no cached result for node {}", kind, filed->first, id_));
    }
    driver::DeviceBuffer<T> result = std::move(found->second);
    results.erase(found);
    if (results.empty()) cache.erase(filed);
    if (run_.slots[id_]) {
      return fail(format("CUDA {} node {} unexpectedly owns a result buffer before cache reuse", kind, id_));
    }
    run_.slots[id_] = std::move(result);
    return {};
  }

  // The member ids of a group `members` whose producer this node must be: "CUDA {kind}
  // group {} reached node {} before its producer" otherwise.
  Result<std::vector<NodeId>> producer_of(const std::vector<text::GroupMember>& members, NodeId group,
                                          std::string_view kind) const {
    if (members.empty() || members.front().id != id_) {
      return fail(format("CUDA {} group {} reached node {} before its producer", kind, group, id_));
    }
    std::vector<NodeId> ids;
    for (const text::GroupMember& member : members) ids.push_back(member.id);
    return ids;
  }

  // The producer keeps its own result of `outputs` (member `ids[k]` owns `outputs[k]`) and
  // files every other member's under `group` in `cache`.
  void file_group_results(std::map<NodeId, GroupResults<T>>& cache, NodeId group, std::span<const NodeId> ids,
                          std::vector<driver::DeviceBuffer<T>>& outputs) {
    GroupResults<T> filed;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == id_) {
        run_.slots[id_] = std::move(outputs[k]);
      } else {
        filed.results.emplace(ids[k], std::move(outputs[k]));
      }
    }
    if (!filed.results.empty()) cache.insert_or_assign(group, std::move(filed));
  }

  LoopNodeRun<T>& run_;
  NodeId id_;
};

}  // namespace morvex::cuda::backend
