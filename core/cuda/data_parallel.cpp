/*
 * Compiles and runs a plan as one replica per GPU, and builds a loss-and-gradient callable on top
 * of it. compile_data_parallel wraps the back end's plan in CompiledDataParallel, which translates
 * the reduction enum and the timing record across the facade boundary.
 * DataParallelValueAndGrad::make derives the loss-and-gradient program, records which output ids
 * hold the loss and each gradient, and compiles it. Each call then checks the full input shapes,
 * builds one input map per replica, runs the replicas, picks the loss and gradients out by node
 * id, and stores the run's timing behind a poisoning lock.
 */
#include "cuda/data_parallel.hpp"

#include "cuda/backend/data_parallel/data_parallel.hpp"
#include "cuda/device_access.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/value_and_grad.hpp"
#include "support/format.hpp"

namespace morvex::cuda {

namespace {

// The enums share member names but are distinct types. The switch covers both members, so the
// unreachable marker can only be hit by a value outside the enum, such as a cast integer.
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
  // The back end's timing is copied into the facade's record in declaration order: enqueue,
  // collective, readback.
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
  // An empty ordinal list still builds a backend on ordinal 0; the data-parallel compilation is
  // what checks the ordinals and reports the failure.
  return std::make_shared<const CompiledDataParallel>(
      MORVEX_TRY(backend::compile_data_parallel(target, std::move(plan), std::move(ordinals))));
}

namespace {

constexpr std::string_view kTimingLockPoisoned = "CUDA data-parallel timing lock is poisoned";

// {"w": [3], "x": [8, 3]}.
std::string map_form(const DataParallelValueAndGrad::Shapes& shapes) {
  std::string out = "{";
  for (const auto& [name, shape] : shapes)
    out += (out.size() == 1 ? "" : ", ") + quoted_name(name) + ": " + list_form(shape);
  return out + "}";
}

}  // namespace

Result<std::unique_ptr<DataParallelValueAndGrad>> DataParallelValueAndGrad::make(
    const TensorIr& source, NodeId loss, std::vector<std::string> parameters, Shapes input_shapes, Names mapped,
    std::vector<std::size_t> ordinals, ReplicaReduction reduction, const Driver& driver) {
  ScalarValueAndGrad built = MORVEX_TRY(build_scalar_value_and_grad_program(source, loss, std::move(parameters)));
  TensorExecutionPlan plan = MORVEX_TRY(compile_plan(built.graph, built.outputs, false)).plan;
  // The constructor is private, which std::make_unique cannot reach, so the object is created with
  // new inside this member.
  std::unique_ptr<DataParallelValueAndGrad> made(new DataParallelValueAndGrad());
  // The loss first, then parameter k's gradient at position k + 1, as long as both last.
  made->loss_output_ = plan.output_node_ids.front();
  for (std::size_t k = 0; k < built.names.size() && k + 1 < plan.output_node_ids.size(); ++k)
    made->gradient_outputs_.insert_or_assign(built.names[k], plan.output_node_ids[k + 1]);
  made->plan_ = MORVEX_TRY(compile_data_parallel(std::move(plan), std::move(ordinals), driver));
  made->input_shapes_ = std::move(input_shapes);
  made->mapped_inputs_ = std::move(mapped);
  made->reduction_ = reduction;
  // The timing lock is created fresh for each instance, and it starts out holding an empty
  // optional.
  made->last_timing_ =
      std::make_unique<PoisonMutex<std::optional<DataParallelTiming>>>(std::string(kTimingLockPoisoned));
  return made;
}

Result<std::vector<TensorInputs>> DataParallelValueAndGrad::replica_inputs(const TensorInputs& values) const {
  const std::size_t replicas = plan_->replica_count();
  std::vector<TensorInputs> maps(replicas);
  // Each replica gets a whole copy of every unmapped input and one contiguous block of rows of
  // each mapped input. For example, with 8 rows and 2 replicas, rows is 4, so replica 0 takes rows
  // 0 to 3 and replica 1 takes rows 4 to 7.
  for (std::size_t r = 0; r < replicas; ++r) {
    for (const auto& [name, value] : values) {
      if (!mapped_inputs_.contains(name)) {
        maps[r].insert_or_assign(name, value);
        continue;
      }
      const std::size_t rows = value.shape[0] / replicas;
      maps[r].insert_or_assign(name, MORVEX_TRY(value.slice_axis(0, r * rows, rows)));
    }
    // Set after the caller's values, so every replica receives the scalar 1.0 under
    // kLossCotangentName even if the caller passed a value of that name.
    maps[r].insert_or_assign(std::string(kLossCotangentName), MORVEX_TRY(DynamicTensor::make({}, {1.0})));
  }
  return maps;
}

// The returned value of output node `node`; of two positions of one id the later wins.
Result<const DynamicTensor*> DataParallelValueAndGrad::output_of(const DataParallelResult& result, NodeId node,
                                                                 std::string not_retained,
                                                                 std::string missing) const {
  const std::vector<NodeId>& nodes = plan_->output_nodes();
  std::optional<std::size_t> position;
  // The scan never stops early, so position ends at the last match. A node missing from the plan's
  // outputs gives not_retained; a position past the outputs actually returned gives missing.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] == node) position = i;
  if (!position) return fail(std::move(not_retained));
  if (*position >= result.outputs.size()) return fail(std::move(missing));
  return &result.outputs[*position];
}

Result<DataParallelValueAndGrad::Values> DataParallelValueAndGrad::operator()(const TensorInputs& values) const {
  // With the counts equal and every declared name found with its declared shape, no undeclared
  // name can also be present.
  bool exact = values.size() == input_shapes_.size();
  for (const auto& [name, shape] : input_shapes_) {
    const auto found = values.find(name);
    exact = exact && found != values.end() && found->second.shape == shape;
  }
  if (!exact)
    return fail(format("CUDA data-parallel value-and-grad expects exactly input shapes {}", map_form(input_shapes_)));
  // Checked before building the replica maps, because replica_inputs divides each mapped input's
  // row count by the replica count.
  if (plan_->replica_count() == 0) return fail("CUDA data-parallel plan has no compiled replicas");
  const std::vector<TensorInputs> maps = MORVEX_TRY(replica_inputs(values));
  const DataParallelResult result = MORVEX_TRY(plan_->execute_replicas(maps, reduction_));
  // The loss goes in first with an empty gradient list. gradient_outputs_ is a sorted map, so
  // appending in its iteration order gives the name order that Values promises.
  Values out{*MORVEX_TRY(output_of(result, loss_output_, "CUDA data-parallel loss output was not retained",
                                   "CUDA data-parallel loss output is missing")),
             {}};
  for (const auto& [name, node] : gradient_outputs_) {
    const DynamicTensor* gradient = MORVEX_TRY(output_of(
        result, node, format("CUDA data-parallel gradient output for {} was not retained", quoted_name(name)),
        format("CUDA data-parallel gradient output for {} is missing", quoted_name(name))));
    out.gradients.emplace_back(name, *gradient);
  }
  // Timing is stored only after every output was found, so a failed call leaves the previous
  // timing in place. A poisoned lock turns an otherwise complete call into a failure.
  MORVEX_TRY(last_timing_->with([&](std::optional<DataParallelTiming>& timing) { timing = result.timing; }));
  return out;
}

Result<std::optional<DataParallelTiming>> DataParallelValueAndGrad::last_timing() const {
  // Returns a copy of the stored optional; a poisoned lock yields the failure with
  // kTimingLockPoisoned.
  return last_timing_->with([](std::optional<DataParallelTiming>& timing) { return timing; });
}

}  // namespace morvex::cuda
