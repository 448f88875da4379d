// The loss of a training plan on the emulated device: a one-output plan runs whole; a plan
// of several outputs runs its cached primary plan on the resident parameters, which it
// borrows without a copy and gives back; retained inputs read back; the buffer count;
// and the value-and-gradient program's values against the CPU evaluator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda/backend/training/primary_plan.hpp"
#include "cuda_fast_path_cases.hpp"
#include "compiled_plans.hpp"
#include "cuda_training_cases.hpp"
#include "device_agreement.hpp"

namespace morvex::cuda::emulation {
namespace primary_plan_test_local {

using namespace testing;
using namespace training_cases;

constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;

class PrimaryPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // p0 [3] and p1 [2] with their data, and the loss's value on the CPU for given parameters.
  void compile(TensorDType dtype) {
    loss_ = std::make_unique<LinearLoss>(std::vector<std::size_t>{3, 2}, dtype);
    program_ = std::make_unique<TrainingProgram>(
        compile_training(loss_->graph, loss_->loss, loss_->parameters, dtype, make_driver(binding_)));
    values_ = {{"p0", {1, 2, 3}}, {"g0", {0.5, -1, 2}}, {"p1", {-1, 0.5}}, {"g1", {3, 2}}};
    dtype_ = dtype;
  }

  TensorInputs inputs() const { return training_inputs(values_, loss_->shapes, dtype_); }

  double cpu_loss(const HostValues& parameters) const {
    double total = 0.0;
    for (const auto& [p, g] : {std::pair{"p0", "g0"}, std::pair{"p1", "g1"}}) {
      for (std::size_t i = 0; i < values_.at(g).size(); ++i) total += parameters.at(p)[i] * values_.at(g)[i];
    }
    return total;
  }

  double device_loss() const {
    Result<DynamicTensor> loss = program_->plan().execute_primary_retaining(inputs(), retained_);
    EXPECT_TRUE(loss.has_value()) << loss.error();
    if (!loss) return 0.0;
    EXPECT_EQ(loss->shape, Shape{});
    EXPECT_EQ(loss->dtype, dtype_);
    return loss->storage.to_vec().at(0);
  }

  HostValues resident() const {
    HostValues out;
    for (const std::string& name : loss_->parameters)
      out[name] = program_->plan().retained_input_to_host(name).value().storage.to_vec();
    return out;
  }

  bool primary_cached() const {
    return typed_plan<double>(program_->executable)
        .primary_plan->with([](const std::optional<backend::ExecutionPlan<double>>& cached) { return cached.has_value(); })
        .value();
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
  std::unique_ptr<LinearLoss> loss_;
  std::unique_ptr<TrainingProgram> program_;
  HostValues values_;
  TensorDType dtype_ = F64;
  const RetainedInputs retained_{"p0", "p1"};
};

TEST_F(PrimaryPlans, TheLossComesFromTheResidentParametersThroughAPlanCompiledOnce) {
  compile(F64);
  // Before any training step: every input is uploaded, and the buffers stay.
  binding_->reset_counters();
  EXPECT_EQ(device_loss(), cpu_loss(values_));
  EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.compiles, 1u);
  EXPECT_EQ(counters.uploads, 5u);  // p0, g0, p1, g1 and the seed
  EXPECT_TRUE(primary_cached());

  // The training run that follows keeps the parameters it finds resident.
  binding_->reset_counters();
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  EXPECT_EQ(binding_->counters().uploads, 3u);
  ASSERT_TRUE(program_->plan().optimizer_step(program_->gradients(), {0.5, std::nullopt, std::nullopt}));

  // After the step the loss is that of the updated parameters, which are neither uploaded
  // again nor copied; the stale host values passed for them are not used.
  const HostValues updated = resident();
  EXPECT_NE(updated.at("p0"), values_.at("p0"));
  binding_->reset_counters();
  EXPECT_EQ(device_loss(), cpu_loss(updated));
  counters = binding_->counters();
  EXPECT_EQ(counters.compiles, 0u);
  EXPECT_EQ(counters.uploads, 3u);
  EXPECT_EQ(counters.device_copies, 0u);
  EXPECT_EQ(counters.downloads, 1u);
  EXPECT_EQ(counters.launches_of("morvex_device_sgd"), 0u);
  // The parameters went back to the training plan: they read back and train on.
  EXPECT_EQ(resident(), updated);
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  EXPECT_TRUE(program_->plan().optimizer_step(program_->gradients(), {0.5, std::nullopt, std::nullopt}));
}

TEST_F(PrimaryPlans, AOneOutputPlanRunsWholeAndCachesNothing) {
  compile(F64);
  const auto executable = compile_for_emulation(binding_, loss_->graph, {loss_->loss}, true);
  const Executable& plan = *std::get<compiler::executable::Cuda>(executable.plan).compiled;
  TensorInputs in = inputs();
  const Result<DynamicTensor> loss = plan.execute_primary_retaining(in, retained_);
  ASSERT_TRUE(loss.has_value()) << loss.error();
  EXPECT_EQ(loss->storage.to_vec(), std::vector<double>{cpu_loss(values_)});
  EXPECT_FALSE(typed_plan<double>(executable).primary_plan->with([](const auto& cached) { return cached.has_value(); }).value());
  // The parameters stayed resident: a new value for p0 is not taken.
  in.insert_or_assign("p0", eval_test::value({3}, {0, 0, 0}, F64));
  EXPECT_EQ(plan.execute_primary_retaining(in, retained_)->storage.to_vec(), std::vector<double>{cpu_loss(values_)});
  HostValues zeroed = values_;
  zeroed["p0"] = {0, 0, 0};
  EXPECT_EQ(plan.execute_primary_retaining(in, {})->storage.to_vec(), std::vector<double>{cpu_loss(zeroed)});
}

TEST_F(PrimaryPlans, EveryInputIsCheckedRetainedOnesIncluded) {
  compile(F32);
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  TensorInputs wrong = inputs();
  wrong.insert_or_assign("p0", eval_test::value({4}, {1, 2, 3, 4}, F32));
  EXPECT_EQ(program_->plan().execute_primary_retaining(wrong, retained_).error(),
            "input \"p0\" has shape [4], expected [3]");
  wrong = inputs();
  wrong.erase("g1");
  EXPECT_EQ(program_->plan().execute_primary_retaining(wrong, retained_).error(), "missing input \"g1\"");
}

TEST_F(PrimaryPlans, RetainedInputsReadBack) {
  compile(F32);
  EXPECT_EQ(program_->plan().retained_input_to_host("zz\n").error(), "CUDA plan has no input \"zz\\n\"");
  EXPECT_EQ(program_->plan().retained_input_to_host("p0").error(), "CUDA input \"p0\" has not been initialized");
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  const Result<DynamicTensor> p1 = program_->plan().retained_input_to_host("p1");
  ASSERT_TRUE(p1.has_value()) << p1.error();
  EXPECT_EQ(p1->dtype, F32);
  EXPECT_EQ(p1->shape, Shape{2});
  EXPECT_EQ(p1->storage.to_vec(), values_.at("p1"));
}

TEST_F(PrimaryPlans, ALossThatIsAParameterIsReadFromTheLoanAndTheParameterStays) {
  TensorIr g;
  const NodeId w = eval_test::input(g, "w", {}, F64);
  program_ = std::make_unique<TrainingProgram>(compile_training(g, w, {"w"}, F64, make_driver(binding_)));
  const TensorInputs in{{"w", eval_test::value({}, {2.5})},
                        {std::string(kLossCotangentName), eval_test::value({}, {1.0})}};
  const RetainedInputs retained{"w"};
  ASSERT_TRUE(program_->plan().execute_retaining(in, retained, false).has_value());
  const backend::ExecutionPlan<double>& plan = typed_plan<double>(program_->executable);
  const NodeId w_id = *backend::input_node_id(plan, "w");
  const auto address = [&] {
    return plan.state->with([&](backend::ExecutionState<double>& state) { return state.slots[w_id]->address(); })
        .value();
  };
  const driver::DevicePtr before = address();
  const Result<DynamicTensor> loss = program_->plan().execute_primary_retaining(in, retained);
  ASSERT_TRUE(loss.has_value()) << loss.error();
  EXPECT_EQ(loss->storage.to_vec(), std::vector<double>{2.5});
  EXPECT_EQ(address(), before);
  plan.primary_plan->with([](std::optional<backend::ExecutionPlan<double>>& primary) {
    ASSERT_TRUE(primary.has_value());
    primary->state->with([](backend::ExecutionState<double>& state) {
      for (const auto& slot : state.slots) EXPECT_FALSE(slot.has_value());
    });
  });
  // The parameter trains on and the next loss sees the step.
  const Result<void> stepped = program_->plan().optimizer_step(program_->gradients(), {0.5, std::nullopt, std::nullopt});
  ASSERT_TRUE(stepped.has_value()) << stepped.error();
  EXPECT_EQ(program_->plan().execute_primary_retaining(in, retained)->storage.to_vec(), std::vector<double>{2.0});
}

TEST_F(PrimaryPlans, TheBufferCountHoldsThePrimaryPlanAndNoOptimizerState) {
  compile(F64);
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  const std::uint64_t trained = program_->plan().device_buffer_count().value();
  ASSERT_TRUE(program_->plan().optimizer_step(program_->gradients(),
                                              {0.1, 1.0, DeviceAdamSettings{0.9, 0.99, 1e-8, 0.0}}));
  EXPECT_EQ(program_->plan().device_buffer_count().value(), trained);  // moments, scalars, partials aside
  device_loss();
  const backend::ExecutionPlan<double>& plan = typed_plan<double>(program_->executable);
  const std::uint64_t primary = plan.primary_plan
                                    ->with([](std::optional<backend::ExecutionPlan<double>>& cached) {
                                      return backend::device_buffer_count(*cached);
                                    })
                                    .value();
  EXPECT_GT(primary, 0u);
  EXPECT_EQ(program_->plan().device_buffer_count().value(), trained + primary);
}

TEST_F(PrimaryPlans, AFailedPrimaryCompilationLeavesTheCacheEmptyForTheNextCall) {
  compile(F64);
  binding_->set_faults({.compile_at = 1});
  const Result<DynamicTensor> failed = program_->plan().execute_primary_retaining(inputs(), retained_);
  binding_->set_faults({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("failed to compile CUDA device program with NVRTC: ")) << failed.error();
  EXPECT_FALSE(primary_cached());
  EXPECT_EQ(device_loss(), cpu_loss(values_));
  EXPECT_TRUE(primary_cached());
}

// One thread trains (a run, then an SGD step) while others evaluate the loss and count
// buffers and read a parameter back: the cache and state locks are always taken in the
// same order, so nobody waits forever, and a loss never sees the parameters lent out or
// half updated: each is the loss after some whole number of steps.
TEST_F(PrimaryPlans, TrainingLossEvaluationAndBufferCountsFromSeveralThreads) {
  compile(F64);
  constexpr int kSteps = 8;
  const double learning_rate = 0.5;
  std::vector<double> losses;  // the loss after k steps
  HostValues parameters{{"p0", values_.at("p0")}, {"p1", values_.at("p1")}};
  for (int k = 0;; ++k) {
    losses.push_back(cpu_loss(parameters));
    if (k == kSteps) break;
    for (const auto& [p, g] : {std::pair{"p0", "g0"}, std::pair{"p1", "g1"}}) {
      for (std::size_t i = 0; i < parameters.at(p).size(); ++i)
        parameters.at(p)[i] = parameters.at(p)[i] - learning_rate * values_.at(g)[i];
    }
  }
  const auto some_step = [&](double loss) {
    for (const double expected : losses)
      if (std::abs(loss - expected) <= 1e-12 * std::max(1.0, std::abs(expected))) return true;
    return false;
  };
  ASSERT_TRUE(program_->plan().execute_retaining(inputs(), retained_, false).has_value());
  std::vector<std::string> failures;
  std::mutex failures_lock;
  const auto failed = [&](std::string what) {
    const std::lock_guard<std::mutex> hold(failures_lock);
    failures.push_back(std::move(what));
  };
  std::atomic<bool> training = true;
  std::thread trainer([&] {
    for (int k = 0; k < kSteps; ++k) {
      const auto ran = program_->plan().execute_retaining(inputs(), retained_, false);
      if (!ran) failed("run: " + ran.error());
      const Result<void> stepped =
          program_->plan().optimizer_step(program_->gradients(), {learning_rate, std::nullopt, std::nullopt});
      if (!stepped) failed("step: " + stepped.error());
    }
    training = false;
  });
  std::thread evaluator([&] {
    while (training) {
      const Result<DynamicTensor> loss = program_->plan().execute_primary_retaining(inputs(), retained_);
      if (!loss) {
        failed("loss: " + loss.error());
      } else if (!some_step(loss->storage.to_vec().at(0))) {
        failed("a loss of no whole step: " + std::to_string(loss->storage.to_vec().at(0)));
      }
    }
  });
  std::thread counter([&] {
    while (training) {
      if (const Result<std::uint64_t> count = program_->plan().device_buffer_count(); !count)
        failed("count: " + count.error());
      if (const Result<DynamicTensor> p0 = program_->plan().retained_input_to_host("p0"); !p0)
        failed("read back: " + p0.error());
    }
  });
  trainer.join();
  evaluator.join();
  counter.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(resident(), parameters);
}

// mean((tanh(x @ w + b) - y)^2) over parameters b and w, both precisions, against the CPU
// evaluator of the same program, with reused device memory poisoned on the second run.
TEST_F(PrimaryPlans, TheValueAndGradientProgramAgreesWithTheCpu) {
  for (const TensorDType dtype : {F32, F64}) {
    cuda_fast_path_cases::Inputs in(dtype);
    TensorIr& g = in.graph;
    const NodeId x = in("x", {4, 3});
    const NodeId w = in("w", {3, 2});
    const NodeId b = in("b", {2});
    const NodeId y = in("y", {4, 2});
    const NodeId error = *g.sub(*g.tanh(*g.add(*g.matmul(x, w), b)), y);
    const NodeId loss = *g.mean(*g.mul(error, error));
    const TrainingProgram trainer = compile_training(g, loss, {"b", "w"}, dtype, make_driver(binding_));
    in.values.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}, dtype));
    EXPECT_TRUE(device_matches_cpu(*binding_, trainer.compiled(), in.values,
                                   poisoned_runs(*binding_, trainer.executable)))
        << (dtype == F64 ? "float64" : "float32");
  }
}

}  // namespace primary_plan_test_local
}  // namespace morvex::cuda::emulation
