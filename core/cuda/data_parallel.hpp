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
#include <memory>
#include <span>
#include <vector>

#include "cuda/cuda.hpp"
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
