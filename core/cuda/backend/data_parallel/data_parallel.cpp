/*
 * Compiles one float replica of a plan per device and drives them together, combining chosen
 * output nodes across replicas with NCCL all-reduce in place. The communicators sit in an optional
 * inside a poison mutex shared by copies of the plan: execute_collectives takes them out for the
 * whole call, returns them on success and drops them on failure, which aborts them so the next
 * call creates new ones. execute_replicas builds the reduction schedule, deduplicated output nodes
 * or a matching sharding schedule, and passes it on. run_with enqueues every replica, posts one
 * NCCL group per scheduled node, waits on each replica's stream and reads outputs from the first
 * replica.
 */
#include "cuda/backend/data_parallel/data_parallel.hpp"

#include <set>
#include <string>

#include "cuda/backend/execution.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

using Clock = std::chrono::steady_clock;

// Message the communicator mutex reports once it is poisoned.
constexpr std::string_view kCommunicatorLockPoisoned = "CUDA data-parallel NCCL communicator lock is poisoned";

// Mean maps to NCCL's Avg, so NCCL divides by the replica count: values 2 and 4 on two replicas
// give 6 under Sum and 3 under Mean.
driver::NcclReduction nccl_operator(ReplicaReduction reduction) {
  switch (reduction) {
    case ReplicaReduction::Sum: return driver::NcclReduction::Sum;
    case ReplicaReduction::Mean: return driver::NcclReduction::Avg;
  }
  MORVEX_UNREACHABLE("unknown replica reduction");
}

// One communicator per replica, bound to the replica's device, created in one call.
Result<CommunicatorList> create_nccl_communicators(const std::vector<ExecutionPlan<float>>& replicas) {
  // Devices are listed in replica order, so communicator rank i belongs to replica i.
  std::vector<int> devices;
  for (const ExecutionPlan<float>& replica : replicas) devices.push_back(static_cast<int>(replica.device_ordinal));
  // Requires at least one replica; both callers rule out an empty list before reaching this.
  const std::shared_ptr<driver::Binding>& binding = replicas.front().context->shared_binding();
  Result<std::vector<driver::RawComm>> comms = binding->nccl_init_all(devices);
  if (!comms) return fail(format("failed to initialize NCCL communicators: {}", comms.error()));
  return CommunicatorList(binding, std::move(*comms));
}

// Product of the node's extents in the first replica's program.
Result<std::size_t> expected_elements(const DataParallelPlan& plan, NodeId node) {
  const NodeList& nodes = *plan.replicas.front().plan.nodes;
  if (node >= nodes.size()) return fail(format("CUDA data-parallel output node {} does not exist", node));
  // A scalar with an empty shape yields 1; shape [4, 8] yields 32, and a product that overflows
  // fails instead of wrapping.
  std::size_t count = 1;
  for (const std::size_t extent : nodes[node].shape) {
    if (__builtin_mul_overflow(count, extent, &count))
      return fail(format("CUDA data-parallel output node {} size overflows usize", node));
  }
  return count;
}

// One NCCL group: the all-reduce of `node` on every replica, in replica order. The group
// is closed whenever it was opened; a failure inside it keeps its own message.
Result<void> reduce_node(const DataParallelPlan& plan, const CommunicatorList& comms, NodeId node,
                         ReplicaReduction reduction) {
  // Computed before the group opens, so its failure never leaves a group open.
  const std::size_t expected = MORVEX_TRY(expected_elements(plan, node));
  driver::Binding& binding = plan.replicas.front().context->binding();
  if (Result<void> started = binding.nccl_group_start(); !started)
    return fail(format("NCCL group start failed for node {}: {}", node, started.error()));
  Result<void> posted;
  // The loop stops at the first replica that cannot post, leaving the remaining replicas unposted.
  for (std::size_t i = 0; i < plan.replicas.size() && posted; ++i) {
    const ExecutionPlan<float>& replica = plan.replicas[i];
    // Each replica's lock is held only for its own iteration, while its slot is checked and its
    // all-reduce is posted.
    auto state = replica.state->lock();
    if (!state) {
      posted = fail(format("CUDA data-parallel replica {} state lock is poisoned", i));
      break;
    }
    const Slots<float>& slots = (*state)->slots;
    // The slot must still hold the node's value from the replica run; a missing or empty slot
    // means it was not retained.
    if (node >= slots.size() || !slots[node]) {
      posted = fail(format("CUDA data-parallel replica {} output node {} was not retained", i, node));
      break;
    }
    const driver::DeviceBuffer<float>& buffer = *slots[node];
    if (buffer.len() != expected) {
      posted = fail(format("CUDA data-parallel replica {} output node {} has {} elements, expected {}", i, node,
                           buffer.len(), expected));
      break;
    }
    // Passing the same pointer as source and destination reduces in place. Posting on the
    // replica's default stream orders the collective after that replica's queued program.
    Result<void> reduced = binding.nccl_all_reduce(buffer.pointer(), buffer.pointer(), buffer.len(),
                                                   nccl_operator(reduction), comms[i],
                                                   replica.context->default_stream()->raw());
    if (!reduced)
      posted = fail(format("NCCL all-reduce failed for output node {} on replica {}: {}", node, i, reduced.error()));
  }
  // The group is closed even after a posting failure; the posting error then takes precedence over
  // any error from closing.
  Result<void> ended = binding.nccl_group_end();
  if (!posted) return posted;
  if (!ended) return fail(format("NCCL group end failed for node {}: {}", node, ended.error()));
  return {};
}

// Steps that run with the communicators taken: the replica runs, the collectives, the
// waits and the readback.
Result<DataParallelResult> run_with(const DataParallelPlan& plan, const CommunicatorList& comms,
                                    std::span<const TensorInputs> inputs,
                                    std::span<const std::pair<NodeId, ReplicaReduction>> schedule) {
  DataParallelResult result;
  const RetainedInputs none;
  const Clock::time_point t0 = Clock::now();
  for (std::size_t i = 0; i < plan.replicas.size(); ++i)
    MORVEX_TRY(execute_retaining_inner(plan.replicas[i], inputs[i], none, false));
  result.timing.replica_enqueue = Clock::now() - t0;
  // With no replicas the loop above does nothing, so this is the first point that notices.
  if (plan.replicas.empty()) return fail("CUDA data-parallel plan has no replicas");

  const Clock::time_point t1 = Clock::now();
  for (const auto& [node, reduction] : schedule) MORVEX_TRY(reduce_node(plan, comms, node, reduction));
  // Synchronizing each default stream waits for that replica's program as well as its all-reduces,
  // so the collective time also counts device work still pending from the replica runs.
  for (const ExecutionPlan<float>& replica : plan.replicas) {
    if (Result<void> done = replica.context->default_stream()->synchronize(); !done)
      return fail(format("failed to synchronize CUDA execution plan: {}", done.error()));
  }
  result.timing.collective = Clock::now() - t1;

  const Clock::time_point t2 = Clock::now();
  // Only the first replica is read. Scheduled nodes hold the combined value on every replica,
  // while an unscheduled output is the first replica's own value.
  for (const NodeId node : plan.output_nodes)
    result.outputs.push_back(MORVEX_TRY(computed_node_to_host(plan.replicas.front(), node)));
  result.timing.output_readback = Clock::now() - t2;
  return result;
}

}  // namespace

std::string_view debug_name(ReplicaReduction reduction) {
  switch (reduction) {
    case ReplicaReduction::Sum: return "Sum";
    case ReplicaReduction::Mean: return "Mean";
  }
  MORVEX_UNREACHABLE("unknown replica reduction");
}

CommunicatorList& CommunicatorList::operator=(CommunicatorList&& other) noexcept {
  // Self-assignment is skipped because aborting first would destroy the very communicators being
  // assigned.
  if (this != &other) {
    abort();
    // A moved-from shared_ptr is null, so the source's own abort later returns at once.
    binding_ = std::move(other.binding_);
    comms_ = std::move(other.comms_);
  }
  return *this;
}

CommunicatorList::~CommunicatorList() { abort(); }

// A communicator that cannot be aborted is lost either way; nothing else can be done.
void CommunicatorList::abort() noexcept {
  // A null binding marks a moved-from or already aborted list.
  if (binding_ == nullptr) return;
  // Abort results are ignored; clearing the list and resetting the binding make a second abort a
  // no-op.
  for (const driver::RawComm comm : comms_) (void)binding_->nccl_abort(comm);
  comms_.clear();
  binding_.reset();
}

Result<DataParallelPlan> compile_data_parallel(const Backend& backend, TensorExecutionPlan plan,
                                               std::vector<std::size_t> ordinals) {
  if (ordinals.size() < 2) return fail("CUDA data-parallel execution requires at least two device ordinals");
  std::set<std::size_t> seen;
  for (const std::size_t ordinal : ordinals) {
    // Ordinals {0, 1, 0} fail here because 0 repeats.
    if (!seen.insert(ordinal).second) return fail("CUDA data-parallel device ordinals must be unique");
  }
  driver::Binding& binding = *backend.binding;
  MORVEX_TRY(binding.ensure_driver_available());
  if (!binding.nccl_available()) {
    return fail(
        "NCCL library is unavailable. Install NCCL and add the directory that provides libnccl.so to "
        "LD_LIBRARY_PATH");
  }
  Result<int> count = binding.device_count();
  if (!count) return fail(format("failed to query CUDA device count: {}", count.error()));
  // Checked before the cast below, where -1 would become a huge count that every ordinal passes.
  if (*count < 0) return fail("CUDA driver reported a negative device count");
  for (const std::size_t ordinal : ordinals) {
    // With two devices reported, ordinal 2 is rejected.
    if (ordinal >= static_cast<std::size_t>(*count)) {
      return fail(format("CUDA data-parallel device ordinal {} is unavailable; CUDA reports {} device(s)", ordinal,
                         *count));
    }
  }
  DataParallelPlan out;
  for (const std::size_t ordinal : ordinals) {
    // Each replica compiles its own copy of the plan on a Backend for its ordinal, sharing the
    // caller's binding.
    out.replicas.push_back(
        MORVEX_TRY(compile_in_context<float>(Backend{ordinal, backend.binding}, plan, nullptr)));
  }
  // Communicators are created only after every replica compiled; a failure here discards the
  // compiled replicas.
  CommunicatorList comms = MORVEX_TRY(create_nccl_communicators(out.replicas));
  out.output_nodes = plan.output_node_ids;
  // The shared_ptr makes copies of the plan share one lock and one communicator set.
  out.communicators = std::make_shared<PoisonMutex<NcclCommunicators>>(std::string(kCommunicatorLockPoisoned),
                                                                        NcclCommunicators{std::move(comms)});
  return out;
}

std::vector<std::size_t> device_ordinals(const DataParallelPlan& plan) {
  std::vector<std::size_t> ordinals;
  for (const ExecutionPlan<float>& replica : plan.replicas) ordinals.push_back(replica.device_ordinal);
  return ordinals;
}

Result<DataParallelResult> execute_replicas(const DataParallelPlan& plan, std::span<const TensorInputs> inputs,
                                            ReplicaReduction reduction) {
  // A sharding schedule is used as given, but only when every entry already uses the requested
  // reduction.
  if (plan.sharding_schedule) {
    for (const auto& [node, scheduled] : *plan.sharding_schedule) {
      if (scheduled != reduction) {
        return fail(format(
            "CUDA data-parallel sharding schedule reduces node {} with {}, but execute_replicas requested {}; use "
            "execute_sharded",
            node, debug_name(scheduled), debug_name(reduction)));
      }
    }
    return execute_collectives(plan, inputs, *plan.sharding_schedule);
  }
  // Reducing a buffer twice would combine it twice (R^2 times its value under a sum).
  std::vector<std::pair<NodeId, ReplicaReduction>> schedule;
  std::set<NodeId> scheduled;
  for (const NodeId node : plan.output_nodes) {
    // The first occurrence keeps its place, so outputs [3, 5, 3] give the schedule (3, r), (5, r).
    if (scheduled.insert(node).second) schedule.emplace_back(node, reduction);
  }
  return execute_collectives(plan, inputs, schedule);
}

Result<DataParallelResult> execute_collectives(const DataParallelPlan& plan, std::span<const TensorInputs> inputs,
                                               std::span<const std::pair<NodeId, ReplicaReduction>> schedule) {
  // Checked before the lock is taken, so a wrong input count never touches the communicators.
  if (inputs.size() != plan.replicas.size()) {
    return fail(format("CUDA data-parallel plan has {} replicas but received {} input maps", plan.replicas.size(),
                       inputs.size()));
  }
  auto guard = MORVEX_TRY(plan.communicators->lock());
  // The field stays empty while the call runs, so a failing run leaves nothing to put back.
  std::optional<CommunicatorList> taken = std::exchange(guard->comms, std::nullopt);
  if (!taken) {
    // Guards the front() call inside communicator creation.
    if (plan.replicas.empty()) return fail("CUDA data-parallel plan has no replicas");
    Result<CommunicatorList> created = create_nccl_communicators(plan.replicas);
    // A failed re-creation leaves the field empty, so the next call tries again.
    if (!created) return fail(format("failed to recreate NCCL communicators: {}", created.error()));
    taken.emplace(std::move(*created));
  }
  Result<DataParallelResult> result = run_with(plan, *taken, inputs, schedule);
  if (!result) {
    // Dropping the taken list aborts every communicator; the next call makes new ones.
    taken.reset();
    return fail(format("{}; the plan's NCCL communicators were aborted and the next call recreates them",
                       result.error()));
  }
  // Only a successful run returns the communicators for reuse.
  guard->comms = std::move(taken);
  return result;
}

}  // namespace morvex::cuda::backend
