// One program run on several GPUs of one node at once, one float32 replica per device,
// with chosen outputs combined across the replicas by NCCL all-reduce in place.
//
// `compile_data_parallel` checks the ordinals, the driver, NCCL and the device count,
// compiles one replica per ordinal (each a complete plan in its own device's context,
// through the caller's binding) and creates one communicator per replica in one NCCL
// call. `execute_replicas` starts every replica on its own inputs back to back, issues one
// NCCL group per reduced node (an all-reduce per replica, on the replica's default stream,
// with its own value buffer as source and destination), waits once per replica and reads
// the outputs back from the first replica.
//
// The communicators live behind one mutex held for a whole call, which serialises calls on
// a plan; a replica's state lock is taken inside it, one replica at a time. A failure
// after the communicators were taken aborts them; the next call creates them again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/driver/binding.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// How replica values are combined: codes 0 and 1, NCCL's operators Sum and Avg.
enum class ReplicaReduction { Sum = 0, Mean = 1 };

// "Sum", "Mean".
std::string_view debug_name(ReplicaReduction reduction);

// Communicators of the replicas, rank i for replica i; each is aborted when the list is
// dropped.
class CommunicatorList {
 public:
  CommunicatorList(std::shared_ptr<driver::Binding> binding, std::vector<driver::RawComm> comms)
      : binding_(std::move(binding)), comms_(std::move(comms)) {}
  CommunicatorList(CommunicatorList&& other) noexcept = default;
  CommunicatorList& operator=(CommunicatorList&& other) noexcept;
  ~CommunicatorList();

  driver::RawComm operator[](std::size_t rank) const { return comms_[rank]; }

 private:
  void abort() noexcept;

  std::shared_ptr<driver::Binding> binding_;
  std::vector<driver::RawComm> comms_;
};

struct NcclCommunicators {
  // Absent from a failed call's abort until the next call creates them again.
  std::optional<CommunicatorList> comms;
};

struct DataParallelPlan {
  // One per ordinal, in the caller's order; all compiled from the same plan, so node ids
  // agree across replicas.
  std::vector<ExecutionPlan<float>> replicas;
  std::vector<NodeId> output_nodes;
  // Absent in every plan `compile_data_parallel` makes.
  std::optional<std::vector<std::pair<NodeId, ReplicaReduction>>> sharding_schedule;
  std::shared_ptr<PoisonMutex<NcclCommunicators>> communicators;
};

struct DataParallelTiming {
  std::chrono::nanoseconds replica_enqueue{0};
  std::chrono::nanoseconds collective{0};
  std::chrono::nanoseconds output_readback{0};
};

struct DataParallelResult {
  // One value per entry of `output_nodes`, in order.
  std::vector<DynamicTensor> outputs;
  DataParallelTiming timing;
};

// Fails in this order: fewer than two ordinals, a repeated ordinal, the driver probe, the
// NCCL probe, the device count query and its sign, an ordinal at or above the count, a
// replica's compilation (its own message), the communicators' creation.
Result<DataParallelPlan> compile_data_parallel(const Backend& backend, TensorExecutionPlan plan,
                                               std::vector<std::size_t> ordinals);

// The ordinal of each replica, in replica order.
std::vector<std::size_t> device_ordinals(const DataParallelPlan& plan);

// Every output node reduced with `reduction`; a node listed twice among the outputs (two
// parameters sharing one gradient node) is reduced once, so its value is combined once.
Result<DataParallelResult> execute_replicas(const DataParallelPlan& plan, std::span<const TensorInputs> inputs,
                                            ReplicaReduction reduction);

// The pairs of `schedule` reduced in order.
Result<DataParallelResult> execute_collectives(const DataParallelPlan& plan, std::span<const TensorInputs> inputs,
                                               std::span<const std::pair<NodeId, ReplicaReduction>> schedule);

}  // namespace morvex::cuda::backend
