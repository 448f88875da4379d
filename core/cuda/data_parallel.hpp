// A program run on several GPUs of one node at once, as code above the CUDA back end sees
// it: one float32 replica per device ordinal, each on its own input map, with every
// output combined across the replicas by NCCL (a sum or an average) and read back from the
// first replica.
//
// Compilation checks the ordinals (at least two, all distinct), the driver, NCCL and the
// device count before it compiles anything; every replica goes through the caller's
// driver, so an emulation of the binding reaches each of them. Calls on one executable
// serialise on its communicators' lock. After a failure past the start of the replica
// runs the communicators are aborted and the next call creates them again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cuda/cuda.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda {

// The back end's types of the same names, which this header does not see.
enum class ReplicaReduction { Sum = 0, Mean = 1 };

struct DataParallelTiming {
  std::chrono::nanoseconds replica_enqueue{0};
  std::chrono::nanoseconds collective{0};
  std::chrono::nanoseconds output_readback{0};
};

struct DataParallelResult {
  // One value per output of the plan, in order, in each output's dtype.
  std::vector<DynamicTensor> outputs;
  DataParallelTiming timing;
};

class DataParallelExecutable {
 public:
  virtual ~DataParallelExecutable() = default;
  // The ordinal of each replica, in replica order.
  virtual std::vector<std::size_t> device_ordinals() const = 0;
  virtual std::size_t replica_count() const = 0;
  // The plan's output node ids, in output order.
  virtual const std::vector<NodeId>& output_nodes() const = 0;
  // One input map per replica, in replica order.
  virtual Result<DataParallelResult> execute_replicas(std::span<const TensorInputs> inputs,
                                                      ReplicaReduction reduction) const = 0;
};

Result<std::shared_ptr<const DataParallelExecutable>> compile_data_parallel(TensorExecutionPlan plan,
                                                                            std::vector<std::size_t> ordinals,
                                                                            const Driver& driver = {});

}  // namespace morvex::cuda

namespace morvex::cuda {

// The loss and the gradients of named parameters computed on several GPUs at once: the
// inputs named as mapped are split along axis 0 into one equal slice per replica, every
// other input goes whole to every replica, and the replicas' losses and gradients are
// combined by `reduction`. Input shapes are fixed when it is made.
class DataParallelValueAndGrad {
 public:
  using Shapes = std::map<std::string, Shape, std::less<>>;
  using Names = std::set<std::string, std::less<>>;

  struct Values {
    DynamicTensor loss;
    // In name order.
    std::vector<std::pair<std::string, DynamicTensor>> gradients;
  };

  // From the loss traced with per-replica shapes: its value-and-gradient program (the
  // builder's errors), the plan, and the replicas compiled on `ordinals` (the data-parallel
  // compilation's errors). `input_shapes` are the full shapes a call must pass.
  static Result<std::unique_ptr<DataParallelValueAndGrad>> make(const TensorIr& source, NodeId loss,
                                                                std::vector<std::string> parameters,
                                                                Shapes input_shapes, Names mapped,
                                                                std::vector<std::size_t> ordinals,
                                                                ReplicaReduction reduction, const Driver& driver = {});

  // "CUDA data-parallel value-and-grad expects exactly input shapes {...}" unless `values`
  // holds exactly the declared names with their full shapes; then the replicas' runs.
  Result<Values> operator()(const TensorInputs& values) const;

  std::size_t replica_count() const { return plan_->replica_count(); }
  std::vector<std::size_t> device_ordinals() const { return plan_->device_ordinals(); }
  // Absent before the first successful call.
  Result<std::optional<DataParallelTiming>> last_timing() const;

 private:
  DataParallelValueAndGrad() = default;

  Result<std::vector<TensorInputs>> replica_inputs(const TensorInputs& values) const;
  Result<const DynamicTensor*> output_of(const DataParallelResult& result, NodeId node, std::string not_retained,
                                         std::string missing) const;

  std::shared_ptr<const DataParallelExecutable> plan_;
  Shapes input_shapes_;
  Names mapped_inputs_;
  std::map<std::string, NodeId, std::less<>> gradient_outputs_;
  std::unique_ptr<PoisonMutex<std::optional<DataParallelTiming>>> last_timing_;
  NodeId loss_output_ = 0;
  ReplicaReduction reduction_ = ReplicaReduction::Mean;
};

}  // namespace morvex::cuda
