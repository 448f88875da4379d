/*
 * Implements the bookkeeping that moves a plan's device values between slots, the pool and the
 * allocator, along with the use counts that drive it. `take_buffer` and `recycle` move buffers
 * between the pool's per-length stacks and the allocator, with `pooled` tracking their total size.
 * `upload_input` and `release_value` move buffers between slots and the pool. During a run,
 * `release_dead_values` decrements counts that start from `remaining_use_counts` and empties
 * operand slots at their last use. `pool_frontier_budget` replays a similar release rule once over
 * the whole plan to find the peak of live elements.
 */
#include "cuda/backend/buffer_pool.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// `saturating_add` sticks at this value instead of wrapping.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

// A saturated sum may hold less than the values taken out of it again.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Node kinds are told apart only by which alternative of the op variant the node holds.
bool is_input(const TensorNode& node) { return std::holds_alternative<ops::Input>(node.op); }
bool is_constant(const TensorNode& node) { return std::holds_alternative<ops::Constant>(node.op); }

}  // namespace

template <class T>
void BufferPool<T>::recycle(driver::DeviceBuffer<T> buffer) {
  // Example with budget 100 and pooled 80 held as {20: [a], 60: [b]}, when a 30 comes in. 110 is
  // over budget and the smallest size 20 is below 30, so `a` is evicted and pooled drops to 60. 90
  // now fits, so the 30 is kept and pooled becomes 90.
  const std::size_t len = buffer.len();
  if (!recording) {
    if (len > budget) return;  // dropped: freed on its stream
    // Eviction goes from the smallest length up and stops once the incoming buffer fits or nothing
    // is left.
    while (saturating_add(pooled, len) > budget && !free.empty()) {
      auto smallest = free.begin();
      // A pooled buffer at least as large as the incoming one is never evicted for it.
      if (smallest->first >= len) return;
      // The back of a stack is its newest buffer, the same one `take_buffer` hands out.
      smallest->second.pop_back();
      pooled -= smallest->first;
      // Erasing the emptied stack keeps every key in `free` non-empty, which `take_buffer`'s
      // lookup and this loop rely on.
      if (smallest->second.empty()) free.erase(smallest);
    }
  }
  // Recording mode skips straight to here, so `pooled` may exceed `budget` until recording ends.
  pooled = saturating_add(pooled, len);
  free[len].push_back(std::move(buffer));
}

template <class T>
Result<const driver::DeviceBuffer<T>*> slot_value(std::span<const Slot<T>> slots, NodeId id) {
  // A missing id and an empty slot give the same error.
  if (id >= slots.size() || !slots[id]) return fail(format("CUDA operand node {} is missing its buffer", id));
  return &*slots[id];
}

template <class T>
Result<driver::DeviceBuffer<T>> take_buffer(const std::shared_ptr<const driver::Stream>& stream,
                                            BufferPool<T>& pool, std::size_t n, NodeId node) {
  // Only an exact length match is reused; a larger free buffer is not split or lent.
  if (auto found = pool.free.find(n); found != pool.free.end()) {
    driver::DeviceBuffer<T> buffer = std::move(found->second.back());
    found->second.pop_back();
    pool.pooled -= n;
    if (found->second.empty()) pool.free.erase(found);
    return buffer;
  }
  // A pooled buffer may still be handed out while recording; only a new allocation is refused.
  if (pool.recording) {
    return fail(format("CUDA node {} needs a new buffer while its loop region is recorded as a graph", node));
  }
  // Only fresh buffers are zero-filled; reused ones keep their old contents.
  Result<driver::DeviceBuffer<T>> buffer = driver::DeviceBuffer<T>::zeroed(stream, n);
  if (!buffer) return fail(format("failed to allocate CUDA node {}: {}", node, buffer.error()));
  return buffer;
}

template <class T>
Result<void> upload_input(const std::shared_ptr<const driver::Stream>& stream, Slot<T>& slot,
                          BufferPool<T>& pool, std::span<const T> values, std::string_view name) {
  // An upload belongs to no node, hence `kNoNode`; a slot that is already filled keeps its buffer.
  if (!slot) slot = MORVEX_TRY(take_buffer(stream, pool, values.size(), kNoNode));
  if (Result<void> copied = slot->upload_prefix(values); !copied) {
    return fail(format("failed to update CUDA input {}: {}", quoted_name(name), copied.error()));
  }
  return {};
}

template <class T>
Result<void> release_value(Slots<T>& slots, BufferPool<T>& pool, NodeId id) {
  if (id >= slots.size()) return fail(format("CUDA node {} is missing its buffer slot", id));
  // The exchange leaves the slot empty before the buffer goes to the pool, so a second release of
  // the same id does nothing.
  if (std::optional<driver::DeviceBuffer<T>> buffer = std::exchange(slots[id], std::nullopt)) {
    pool.recycle(std::move(*buffer));
  }
  return {};
}

namespace {

// Counts one use of each of `operands` and releases those whose last use that was, unless
// `kept(operand)`.
template <class T, class Kept>
Result<void> release_operands(std::span<const NodeId> operands, const Kept& kept, Slots<T>& slots,
                              BufferPool<T>& pool, std::vector<std::size_t>& counts) {
  for (const NodeId operand : operands) {
    if (operand >= counts.size()) return fail(format("CUDA input node {} does not exist", operand));
    // An operand already at zero would wrap the unsigned count, so it is reported instead.
    if (counts[operand] == 0) return fail(format("CUDA input node {} has an invalid use count", operand));
    // Counts drop once per occurrence, so an operand read twice by one node loses two uses.
    if (--counts[operand] != 0) continue;
    if (kept(operand)) continue;
    MORVEX_TRY(release_value(slots, pool, operand));
  }
  return {};
}

}  // namespace

template <class T>
Result<void> release_dead_values(const TensorExecutionPlan& plan, NodeId id, Slots<T>& slots,
                                 BufferPool<T>& pool, const RetainedInputs& retained,
                                 std::vector<std::size_t>& counts) {
  const NodeList& nodes = *plan.nodes;
  // The output check scans `output_node_ids` for each operand; the table-based overload below
  // replaces this with precomputed flags.
  const auto kept = [&](NodeId operand) {
    const TensorNode& node = nodes[operand];
    return std::ranges::find(plan.output_node_ids, operand) != plan.output_node_ids.end() || is_constant(node) ||
           (is_input(node) && retained.contains(std::get<ops::Input>(node.op).name));
  };
  return release_operands(tensor_op_inputs(nodes[id].op), kept, slots, pool, counts);
}

template <class T>
Result<void> release_dead_values(const PlanTables& tables, NodeId id, Slots<T>& slots, BufferPool<T>& pool,
                                 const std::vector<bool>& retained_nodes, std::vector<std::size_t>& counts) {
  const auto kept = [&](NodeId operand) { return tables.kept[operand] || retained_nodes[operand]; };
  return release_operands(tables.operands(id), kept, slots, pool, counts);
}

std::vector<bool> retained_input_nodes(const TensorExecutionPlan& plan, const PlanTables& tables,
                                       const RetainedInputs& retained) {
  const NodeList& nodes = *plan.nodes;
  std::vector<bool> flags(nodes.size(), false);
  // With no retained names every flag stays false, so the walk is skipped.
  if (retained.empty()) return flags;
  auto at = retained.begin();
  // The cursor `at` is carried from one input to the next and passed to `seek_name`, and an input
  // is flagged only when the name found equals its own.
  for (const NodeId id : tables.inputs_by_name) {
    const std::string& name = std::get<ops::Input>(nodes[id].op).name;
    at = seek_name(retained, at, name);
    flags[id] = at != retained.end() && *at == name;
  }
  return flags;
}

std::vector<std::size_t> remaining_use_counts(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  std::vector<std::size_t> counts(nodes.size(), 0);
  for (const TensorNode& node : nodes) {
    // Counts every occurrence, so these counts match the per-occurrence decrements of
    // `release_dead_values`.
    for (const NodeId operand : tensor_op_inputs(node.op)) ++counts[operand];
  }
  return counts;
}

Result<std::uint64_t> pool_frontier_budget(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  std::vector<std::uint64_t> size(nodes.size());
  // Any node whose element count fails aborts the budget with that error.
  for (NodeId id = 0; id < nodes.size(); ++id) size[id] = MORVEX_TRY(element_count(nodes[id].shape));
  std::vector<std::size_t> counts = remaining_use_counts(plan);
  const std::unordered_set<NodeId> outputs(plan.output_node_ids.begin(), plan.output_node_ids.end());
  // Values that never leave the pool's reach: counted live from their node to the end.
  const auto lives_to_the_end = [&](NodeId id) {
    return outputs.contains(id) || is_input(nodes[id]) || is_constant(nodes[id]);
  };
  std::uint64_t live = 0;
  std::uint64_t peak = 0;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    live = saturating_add(live, size[id]);
    // The peak is taken after the node's value is added but before its operands are released,
    // since operands and result coexist while the node runs. For a chain input (10) to b (10) to
    // output c (10): 10, then 20, then 30, so the peak is 30.
    peak = std::max(peak, live);
    for (const NodeId operand : tensor_op_inputs(nodes[id].op)) {
      if (--counts[operand] == 0 && !lives_to_the_end(operand)) live = saturating_sub(live, size[operand]);
    }
    // A value with no consumer that is not kept is released as soon as its node is done.
    if (counts[id] == 0 && !lives_to_the_end(id)) live = saturating_sub(live, size[id]);
  }
  return peak;
}

#define MORVEX_CUDA_POOL_INSTANCES(T)                                                                        \
  template struct BufferPool<T>;                                                                             \
  template Result<const driver::DeviceBuffer<T>*> slot_value(std::span<const Slot<T>>, NodeId);              \
  template Result<driver::DeviceBuffer<T>> take_buffer(const std::shared_ptr<const driver::Stream>&,         \
                                                       BufferPool<T>&, std::size_t, NodeId);                 \
  template Result<void> upload_input(const std::shared_ptr<const driver::Stream>&, Slot<T>&, BufferPool<T>&, \
                                     std::span<const T>, std::string_view);                                  \
  template Result<void> release_value(Slots<T>&, BufferPool<T>&, NodeId);                                    \
  template Result<void> release_dead_values(const TensorExecutionPlan&, NodeId, Slots<T>&, BufferPool<T>&,   \
                                            const RetainedInputs&, std::vector<std::size_t>&);               \
  template Result<void> release_dead_values(const PlanTables&, NodeId, Slots<T>&, BufferPool<T>&,           \
                                            const std::vector<bool>&, std::vector<std::size_t>&);
// As in the products file, each element type the header declares is instantiated explicitly here.
MORVEX_CUDA_POOL_INSTANCES(float)
MORVEX_CUDA_POOL_INSTANCES(double)
#undef MORVEX_CUDA_POOL_INSTANCES

}  // namespace morvex::cuda::backend
