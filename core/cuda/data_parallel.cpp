#include "cuda/data_parallel.hpp"

#include "cuda/backend/data_parallel/data_parallel.hpp"
#include "cuda/device_access.hpp"
#include "cuda/driver/dlopen_binding.hpp"

namespace morvex::cuda {

namespace {

backend::ReplicaReduction backend_reduction(ReplicaReduction reduction) {
  switch (reduction) {
    case ReplicaReduction::Sum: return backend::ReplicaReduction::Sum;
    case ReplicaReduction::Mean: return backend::ReplicaReduction::Mean;
  }
  MORVEX_UNREACHABLE("unknown replica reduction");
}

class CompiledDataParallel final : public DataParallelExecutable {
 public:
  explicit CompiledDataParallel(backend::DataParallelPlan plan) : plan_(std::move(plan)) {}

  std::vector<std::size_t> device_ordinals() const override { return backend::device_ordinals(plan_); }
  std::size_t replica_count() const override { return plan_.replicas.size(); }
  const std::vector<NodeId>& output_nodes() const override { return plan_.output_nodes; }
  Result<DataParallelResult> execute_replicas(std::span<const TensorInputs> inputs,
                                              ReplicaReduction reduction) const override {
    backend::DataParallelResult ran =
        MORVEX_TRY(backend::execute_replicas(plan_, inputs, backend_reduction(reduction)));
    return DataParallelResult{std::move(ran.outputs),
                              {ran.timing.replica_enqueue, ran.timing.collective, ran.timing.output_readback}};
  }

 private:
  backend::DataParallelPlan plan_;
};

}  // namespace

Result<std::shared_ptr<const DataParallelExecutable>> compile_data_parallel(TensorExecutionPlan plan,
                                                                            std::vector<std::size_t> ordinals,
                                                                            const Driver& driver) {
  // The first ordinal's backend; every replica is compiled for its own ordinal.
  const backend::Backend target{
      ordinals.empty() ? 0 : ordinals.front(),
      driver.binding() != nullptr ? driver.binding()->binding : driver::system_binding()};
  return std::make_shared<const CompiledDataParallel>(
      MORVEX_TRY(backend::compile_data_parallel(target, std::move(plan), std::move(ordinals))));
}

}  // namespace morvex::cuda
