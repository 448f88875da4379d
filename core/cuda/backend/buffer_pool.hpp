// A compiled CUDA plan's device state: one value slot per node and a pool of free device
// buffers, with the bookkeeping that moves buffers between slots, the pool and the
// allocator.
//
// A slot holds its node's buffer while the value is live: from the moment it is produced
// or uploaded until it is released after its last use, handed back at the start of the
// next run, or taken by a caller. Outputs, Constant nodes and retained inputs keep their
// slots. The pool keeps free buffers by exact element count (a larger buffer is never
// lent for a smaller request), handing out the most recently returned one first and
// without clearing it; only fresh allocations are zero-filled. It keeps at most `budget`
// elements, the plan's peak of live elements computed once at compile time, so repeated
// runs of unchanged shapes find every buffer there. Over budget it evicts from the
// smallest size up, newest first within a size, and never a buffer at least as large as
// the one coming in. While a host-driven loop records a CUDA graph the pool is in
// recording mode: it keeps everything and refuses to allocate, since a graph must not
// capture an allocation.
//
// Counts are in elements of the plan's element type T (float or double). Nothing here
// locks: every operation runs under the plan's state mutex, held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cuda/backend/plan_tables.hpp"
#include "cuda/backend/training/optimizer_state.hpp"
#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// The node id passed for buffers that belong to no node (input uploads, scratch).
inline constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

// The names of inputs whose device values stay resident from run to run.
using RetainedInputs = std::set<std::string, std::less<>>;

template <class T>
using Slot = std::optional<driver::DeviceBuffer<T>>;
template <class T>
using Slots = std::vector<Slot<T>>;

// Device values by name, borrowed from the slots or the maps they were taken from.
template <class T>
using NamedBuffers = std::map<std::string, const driver::DeviceBuffer<T>*, std::less<>>;

template <class T>
struct BufferPool {
  // Free buffers by exact length; a key is present only while its stack is non-empty.
  std::map<std::size_t, std::vector<driver::DeviceBuffer<T>>> free;
  // Elements of every buffer in `free`.
  std::uint64_t pooled = 0;
  // Most elements kept outside recording mode.
  std::uint64_t budget = 0;
  bool recording = false;

  // Keeps `buffer` or frees it; never fails.
  void recycle(driver::DeviceBuffer<T> buffer);
};

template <class T>
struct ExecutionState {
  // Index = node id; empty until the first run sizes it to the node count.
  Slots<T> slots;
  BufferPool<T> pool;
  // The optimizer's state of the resident parameters (training/optimizer_step.hpp), kept
  // from step to step: Adam moments by parameter name, the clipping scratch, and the three
  // float64 optimizer scalars (peak, clip factor, sticky non-finite flag).
  std::map<std::string, AdamState<T>, std::less<>> adam_states;
  std::optional<GlobalNormScratch> global_norm_scratch;
  std::optional<driver::DeviceBuffer<double>> optimizer_scalars;
};

// The buffer in slot `id`, or "CUDA operand node {} is missing its buffer" when the id is
// beyond `slots` or the slot is empty. Callers pass the slots below the node they compute.
template <class T>
Result<const driver::DeviceBuffer<T>*> slot_value(std::span<const Slot<T>> slots, NodeId id);

// A buffer of exactly n elements for node `node` (`kNoNode` for none): the newest
// free one of that length, uncleared; otherwise a fresh zero-filled allocation on `stream`
// ("failed to allocate CUDA node {}: {}"), which recording mode refuses with "CUDA node {}
// needs a new buffer while its loop region is recorded as a graph".
template <class T>
Result<driver::DeviceBuffer<T>> take_buffer(const std::shared_ptr<const driver::Stream>& stream,
                                            BufferPool<T>& pool, std::size_t n, NodeId node);

// Fills an empty `slot` with a buffer as long as `values`, then copies `values` into the
// slot's buffer on the stream ("failed to update CUDA input {}: {}" with the quoted name).
template <class T>
Result<void> upload_input(const std::shared_ptr<const driver::Stream>& stream, Slot<T>& slot,
                          BufferPool<T>& pool, std::span<const T> values, std::string_view name);

// Empties slot `id` into the pool (an empty slot is no error); "CUDA node {} is missing
// its buffer slot" beyond the slots.
template <class T>
Result<void> release_value(Slots<T>& slots, BufferPool<T>& pool, NodeId id);

// After node `id` has run: counts one use of each operand (repeats counted) and releases
// the operands whose last use that was, unless they are outputs, Constant nodes or
// retained inputs. "CUDA input node {} does not exist" for an operand beyond `counts`,
// "CUDA input node {} has an invalid use count" for one already at 0.
template <class T>
Result<void> release_dead_values(const TensorExecutionPlan& plan, NodeId id, Slots<T>& slots,
                                 BufferPool<T>& pool, const RetainedInputs& retained,
                                 std::vector<std::size_t>& counts);
// The same with the operands and the kept nodes taken from the plan's tables, and the
// retained inputs marked by node (`retained_input_nodes`).
template <class T>
Result<void> release_dead_values(const PlanTables& tables, NodeId id, Slots<T>& slots, BufferPool<T>& pool,
                                 const std::vector<bool>& retained_nodes, std::vector<std::size_t>& counts);

// Which nodes are Input nodes of a retained name, by node id; looked up once per run.
std::vector<bool> retained_input_nodes(const TensorExecutionPlan& plan, const PlanTables& tables,
                                       const RetainedInputs& retained);

// How many times each node is read as an operand.
std::vector<std::size_t> remaining_use_counts(const TensorExecutionPlan& plan);

// The peak of live elements when the plan runs node by node in id order: inputs,
// constants and outputs live from their node to the end, every other value until its
// last consumer has been added. Sums saturate at 2^64 - 1. Fails with the element-count
// errors of a node's shape.
Result<std::uint64_t> pool_frontier_budget(const TensorExecutionPlan& plan);

}  // namespace morvex::cuda::backend
