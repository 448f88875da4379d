// Optimizer steps on the emulated device: the device Adam against the shared host formula
// (a float32 step bit for bit against that formula over floats with its numbers rounded once),
// ten steps of SGD, Adam and AdamW with and without clipping against a host loop, what a
// step does and does not do on the device (no copy to the host, buffers made once), the
// entry checks before any device work, the clip factor and the sticky non-finite flag,
// a failed launch that leaves the step counter alone, and the launch checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/backend/training/optimizer_step.hpp"
#include "cuda_training_cases.hpp"
#include "tensor_ir/optimizer/global_norm.hpp"

namespace morvex::cuda::emulation {
namespace optimizer_step_test_local {

using namespace testing;
using namespace training_cases;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;
const std::string kInjected = "CUDA_ERROR_INVALID_VALUE: invalid argument (injected failure)";

DeviceOptimizerConfig sgd(double learning_rate, std::optional<double> clip = std::nullopt) {
  return {learning_rate, clip, std::nullopt};
}
DeviceOptimizerConfig adam(double weight_decay, std::optional<double> clip = std::nullopt) {
  return {0.01, clip, DeviceAdamSettings{0.9, 0.999, 1e-8, weight_decay}};
}

class OptimizerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // Parameters p0 [300] (two partials blocks) and p1 [5].
  void compile(TensorDType dtype, std::vector<std::size_t> lengths = {300, 5}) {
    dtype_ = dtype;
    loss_ = std::make_unique<LinearLoss>(std::move(lengths), dtype);
    program_ = std::make_unique<TrainingProgram>(
        compile_training(loss_->graph, loss_->loss, loss_->parameters, dtype, make_driver(binding_)));
    for (const std::string& name : loss_->parameters) {
      std::vector<double>& p = parameters_[name];
      for (std::size_t i = 0; i < loss_->shapes.at(name)[0]; ++i)
        p.push_back(stored(0.5 - 0.01 * static_cast<double>(i), dtype));
    }
  }

  // The plan's device state as compilation left it (no value, no optimizer state), so a
  // case starts afresh without another compilation.
  void fresh_state() {
    const auto clear = [](auto& state) {
      state.slots.clear();
      state.adam_states.clear();
      state.global_norm_scratch.reset();
      state.optimizer_scalars.reset();
    };
    if (dtype_ == F64) {
      with_state<double>(clear);
    } else {
      with_state<float>(clear);
    }
  }

  // One training run with the parameters resident and these gradients.
  ::testing::AssertionResult run(const HostValues& gradients) {
    HostValues values = parameters_;
    for (const auto& [name, g] : gradients) values["g" + name.substr(1)] = g;
    RetainedInputs retained(loss_->parameters.begin(), loss_->parameters.end());
    Result<std::optional<DynamicTensor>> ran =
        program_->plan().execute_retaining(training_inputs(values, loss_->shapes, dtype_), retained, false);
    if (!ran) return ::testing::AssertionFailure() << ran.error();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult step(const DeviceOptimizerConfig& config) {
    Result<void> stepped = program_->plan().optimizer_step(program_->gradients(), config);
    if (!stepped) return ::testing::AssertionFailure() << stepped.error();
    return ::testing::AssertionSuccess();
  }

  // The gradients of step t, as the device holds them.
  HostValues gradients(int t) const {
    HostValues out;
    for (std::size_t k = 0; k < loss_->parameters.size(); ++k) {
      const std::string& name = loss_->parameters[k];
      for (std::size_t i = 0; i < parameters_.at(name).size(); ++i)
        out[name].push_back(stored(gradient_at(k, i, t), dtype_));
    }
    return out;
  }

  std::vector<double> device_values(const std::string& name) const {
    Result<DynamicTensor> value = program_->plan().retained_input_to_host(name);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? value->storage.to_vec() : std::vector<double>{};
  }

  template <class T, class Fn>
  void with_state(Fn fn) {
    const backend::ExecutionPlan<T>& plan = typed_plan<T>(program_->executable);
    ASSERT_TRUE(plan.state->with(fn).has_value());
  }

  // The float64 optimizer scalars, of a plan of either precision.
  std::vector<double> scalars() {
    std::vector<double> values;
    const auto read = [&](auto& state) {
      if (state.optimizer_scalars) values = state.optimizer_scalars->read().value();
    };
    if (dtype_ == F64) {
      with_state<double>(read);
    } else {
      with_state<float>(read);
    }
    return values;
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
  TensorDType dtype_ = F64;
  std::unique_ptr<LinearLoss> loss_;
  std::unique_ptr<TrainingProgram> program_;
  HostValues parameters_;
};

TEST_F(OptimizerSteps, TenStepsAgainstAHostLoopOfTheSameFormula) {
  struct Case {
    const char* name;
    DeviceOptimizerConfig config;
  };
  const Case cases[] = {
      {"sgd", sgd(0.05)},
      {"sgd clipped", sgd(0.05, 1.5)},
      {"adam", adam(0.0)},
      {"adam clipped", adam(0.0, 1.5)},
      {"adamw", adam(0.1)},
      {"adamw clipped", adam(0.1, 1.5)},
  };
  for (const TensorDType dtype : {F64, F32}) {
    parameters_.clear();
    compile(dtype);
    for (const Case& c : cases) {
      fresh_state();
      HostTrainer host{c.config, dtype, parameters_, {}, {}, {}};
      for (int t = 1; t <= 10; ++t) {
        const HostValues g = gradients(t);
        ASSERT_TRUE(run(g)) << c.name;
        ASSERT_TRUE(step(c.config)) << c.name;
        host.step(g);
      }
      // Unclipped float64 steps compute what the host computes, operation for operation;
      // a clip factor may differ from the host's sequential sum by its summation order.
      const bool exact = dtype == F64 && !c.config.clip_norm;
      for (const std::string& name : loss_->parameters) {
        EXPECT_TRUE(agree(device_values(name), host.parameters.at(name), exact))
            << c.name << " " << name << (dtype == F64 ? " float64" : " float32");
      }
    }
  }
}

TEST_F(OptimizerSteps, AStepCopiesNothingToTheHostAndMakesItsBuffersOnce) {
  compile(F64);
  const DeviceOptimizerConfig config = adam(0.0, 1.0);
  const GradientNodes p1_only{{"p1", program_->gradients().at("p1")}};
  ASSERT_TRUE(run(gradients(1)));
  // p1 alone: the scalars, one partials block and p1's two moments.
  binding_->reset_counters();
  ASSERT_TRUE(program_->plan().optimizer_step(p1_only, config));
  EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.allocations, 1u + 1u + 2u);
  // Both: larger partials (2 blocks for p0, 1 for p1) and p0's moments.
  binding_->reset_counters();
  ASSERT_TRUE(step(config));
  counters = binding_->counters();
  EXPECT_EQ(counters.allocations, 1u + 2u);
  EXPECT_EQ(counters.launches_of("morvex_global_norm_partials"), 2u * 2u);  // two passes, two parameters
  EXPECT_EQ(counters.launches_of("morvex_global_norm_reduce"), 2u);
  EXPECT_EQ(counters.launches_of("morvex_device_adam"), 2u);
  EXPECT_EQ(counters.launches_of("morvex_device_sgd"), 0u);

  // From then on a step allocates nothing, copies nothing and waits for nothing; fewer
  // blocks fit the partials already there, and an unclipped step runs no norm pass.
  ASSERT_TRUE(run(gradients(2)));
  binding_->reset_counters();
  ASSERT_TRUE(step(config));
  ASSERT_TRUE(program_->plan().optimizer_step(p1_only, config));
  ASSERT_TRUE(step(adam(0.0)));
  counters = binding_->counters();
  EXPECT_EQ(counters.allocations, 0u);
  EXPECT_EQ(counters.downloads, 0u);
  EXPECT_EQ(counters.uploads, 0u);
  EXPECT_EQ(counters.device_copies, 0u);
  EXPECT_EQ(counters.synchronizations, 0u);
  EXPECT_EQ(counters.launches_of("morvex_global_norm_reduce"), 4u);
  with_state<double>([](backend::ExecutionState<double>& state) {
    ASSERT_TRUE(state.global_norm_scratch.has_value());
    EXPECT_EQ(state.global_norm_scratch->partials.len(), 3u);
    // Each parameter counts its own steps.
    EXPECT_EQ(state.adam_states.at("p0").step_count, 3u);
    EXPECT_EQ(state.adam_states.at("p1").step_count, 5u);
  });
  // Asking for the flag reads the scalars back; without a step it touches nothing.
  binding_->reset_counters();
  EXPECT_EQ(program_->plan().nonfinite_clip_seen(), false);
  EXPECT_EQ(binding_->counters().downloads, 1u);
  fresh_state();
  binding_->reset_counters();
  EXPECT_EQ(program_->plan().nonfinite_clip_seen(), false);
  EXPECT_EQ(binding_->counters().downloads, 0u);
}

TEST_F(OptimizerSteps, TheDeviceAdamMatchesTheHostFormula) {
  // Gradients of zero (both signs) and of large and tiny magnitudes, with decay; three
  // steps, element for element.
  for (const TensorDType dtype : {F64, F32}) {
    parameters_.clear();
    compile(dtype, {3, 2});
    HostValues g{{"p0", {0.0, -0.0, 1e-30}}, {"p1", {-3.5, 1e15}}};
    for (auto& [name, values] : g)
      for (double& x : values) x = stored(x, dtype);
    const DeviceOptimizerConfig config = adam(0.25);
    HostTrainer host{config, dtype, parameters_, {}, {}, {}};
    for (int t = 0; t < 3; ++t) {
      ASSERT_TRUE(run(g));
      ASSERT_TRUE(step(config));
      host.step(g);
    }
    for (const std::string& name : loss_->parameters) {
      EXPECT_TRUE(agree(device_values(name), host.parameters.at(name), dtype == F64))
          << name << (dtype == F64 ? " float64" : " float32");
    }
  }
}

// The shared formula over float values, one rounding per operation as the emulated device
// computes (its programs are built without contraction).
struct F32Arith {
  using Value = float;
  float add(float a, float b) { return a + b; }
  float sub(float a, float b) { return a - b; }
  float mul(float a, float b) { return a * b; }
  float div(float a, float b) { return a / b; }
  float sqrt(float a) { return std::sqrt(a); }
  float bind(const char*, float a) { return a; }
  float when_nonzero(float c, float target, float a) { return c != 0.0f ? a : target; }
};

// A float32 plan gets each of the nine numbers computed in float64 (the bias corrections
// too) and rounded once; computing 1 - 0.999^t in float instead moves the result.
TEST_F(OptimizerSteps, AFloat32StepTakesItsNineNumbersRoundedOnceFromFloat64) {
  compile(F32, {3, 2});
  const DeviceOptimizerConfig config{0.01, 2.0, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.25}};
  const auto f = [](double x) { return static_cast<float>(x); };
  std::map<std::string, std::vector<float>> p, m, v;
  for (const std::string& name : loss_->parameters) {
    for (const double x : parameters_.at(name)) p[name].push_back(f(x));
    m[name] = v[name] = std::vector<float>(p[name].size(), 0.0f);
  }
  for (int t = 1; t <= 4; ++t) {
    const HostValues g = gradients(t);
    ASSERT_TRUE(run(g));
    ASSERT_TRUE(step(config));
    double squares = 0.0;
    for (const auto& [name, values] : g)
      for (const double x : values) squares += x * x;
    const double factor = std::min(1.0, *config.clip_norm / std::sqrt(squares));
    const DeviceAdamSettings& a = *config.adam;
    const device_optimizer::AdamCoefficients<float> c{
        f(config.learning_rate), f(a.beta1),         f(a.beta2), f(1.0 - a.beta1), f(1.0 - a.beta2), f(a.epsilon),
        f(1.0 - std::pow(a.beta1, t)), f(1.0 - std::pow(a.beta2, t)), f(a.weight_decay)};
    F32Arith arith;
    for (const auto& [name, values] : g) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        const float clipped = f(static_cast<double>(f(values[i])) * factor);
        const device_optimizer::AdamStep<float> out =
            device_optimizer::adam_element(arith, c, p[name][i], clipped, m[name][i], v[name][i]);
        p[name][i] = out.parameter;
        m[name][i] = out.first;
        v[name][i] = out.second;
      }
    }
  }
  for (const std::string& name : loss_->parameters) {
    const std::vector<float>& host = p.at(name);
    EXPECT_TRUE(agree(device_values(name), std::vector<double>(host.begin(), host.end()), true)) << name;
  }
}

TEST_F(OptimizerSteps, EntryChecksComeBeforeAnyDeviceWork) {
  compile(F64);
  const GradientNodes valid = program_->gradients();
  const NodeId p0_input = *backend::input_node_id(typed_plan<double>(program_->executable), "p0");
  struct Case {
    const char* name;
    GradientNodes gradients;
    DeviceOptimizerConfig config;
    bool after_a_run;
    std::string message;
  };
  const Case cases[] = {
      {"bad settings", valid, sgd(-1.0), true, "device optimizer learning_rate must be finite and nonnegative"},
      {"not an input", {{"p0", valid.at("p0")}, {"q\"", valid.at("p1")}}, sgd(0.1), true,
       "CUDA plan has no input \"q\\\"\""},
      {"gradient before its input", {{"p0", p0_input}}, sgd(0.1), true,
       "CUDA optimizer parameter \"p0\" needs a computed gradient node after its input"},
      {"gradient of another size", {{"p0", valid.at("p1")}}, sgd(0.1), true,
       "CUDA optimizer parameter \"p0\" and its gradient have different sizes"},
      {"gradient beyond the plan", {{"p0", 100000}}, sgd(0.1), true,
       "CUDA optimizer parameter \"p0\" and its gradient have different sizes"},
      {"never run", valid, sgd(0.1, 1.0), false, "CUDA input \"p0\" has not been initialized"},
  };
  for (const Case& c : cases) {
    fresh_state();
    if (c.after_a_run) {
      ASSERT_TRUE(run(gradients(1)));
    }
    binding_->reset_counters();
    const Result<void> stepped = program_->plan().optimizer_step(c.gradients, c.config);
    ASSERT_FALSE(stepped.has_value()) << c.name;
    EXPECT_EQ(stepped.error(), c.message) << c.name;
    const EmulationCounters counters = binding_->counters();
    EXPECT_EQ(counters.allocations, 0u) << c.name;
    EXPECT_TRUE(counters.launches.empty()) << c.name;
    EXPECT_TRUE(scalars().empty()) << c.name;
  }
}

TEST_F(OptimizerSteps, TheClipFactorAndTheStickyNonFiniteFlag) {
  struct Case {
    const char* name;
    std::vector<double> p0, p1;  // gradients of [3] and [2]
    double clip;
    std::vector<double> scalars;  // peak, factor, flag
  };
  const double big = 1e300;
  const Case cases[] = {
      {"all zero", {0, 0, 0}, {0, 0}, 1.0, {0, 1, 0}},
      {"norm at the bound", {3, 0, 0}, {0, -4}, 5.0, {4, 1, 0}},
      {"norm above the bound", {3, 0, 0}, {0, -4}, 2.5, {4, 0.5, 0}},
      // Squares of 1e300 overflow; divided by the peak first they do not.
      {"huge gradients", {big, 0, 0}, {0, -big}, 1.0, {big, 1.0 / (big * std::sqrt(2.0)), 0}},
      {"a NaN element", {1, kNaN, 2}, {0, 1}, 1.0, {kNaN, kNaN, 1}},
      {"an infinite element", {1, kInf, 2}, {0, 1}, 1.0, {kInf, kNaN, 1}},
  };
  compile(F64, {3, 2});
  for (const Case& c : cases) {
    fresh_state();
    EXPECT_EQ(program_->plan().nonfinite_clip_seen(), false);
    ASSERT_TRUE(run({{"p0", c.p0}, {"p1", c.p1}}));
    ASSERT_TRUE(step(sgd(0.5, c.clip)));
    const std::vector<double> found = scalars();
    ASSERT_EQ(found.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isnan(c.scalars[i]) ? std::isnan(found[i])
                                           : found[i] == c.scalars[i] ||
                                                 std::abs(found[i] - c.scalars[i]) <= 1e-15 * std::abs(c.scalars[i]))
          << c.name << ", scalar " << i << ": " << found[i];
    }
    const bool nonfinite = c.scalars[2] != 0.0;
    EXPECT_EQ(program_->plan().nonfinite_clip_seen(), nonfinite) << c.name;
    if (!nonfinite) continue;
    // Every clipped update wrote NaN, and a later finite step leaves the flag set.
    for (const std::string& name : loss_->parameters) {
      for (const double x : device_values(name)) EXPECT_TRUE(std::isnan(x)) << c.name << " " << name;
    }
    ASSERT_TRUE(run({{"p0", {1, 1, 1}}, {"p1", {1, 1}}}));
    ASSERT_TRUE(step(sgd(0.5, c.clip)));
    EXPECT_EQ(program_->plan().nonfinite_clip_seen(), true) << c.name;
  }
}

// p0's 65536 elements fill 256 partials blocks and p1's block comes after them, so the
// single reduce block folds more partials than it has threads. p1 holds the largest
// element: a reduce that stopped at the first 256 partials would miss both the peak and
// most of the norm.
TEST_F(OptimizerSteps, TheNormReductionFoldsEveryPartialBeyondItsThreads) {
  compile(F64, {65536, 5});
  HostValues g = gradients(1);
  for (double& x : g.at("p0")) x *= 1e-3;
  g.at("p1") = {0.5, 0.0, -40.0, 0.0, 3.0};
  double squares = 0.0;
  for (const auto& [name, values] : g)
    for (const double x : values) squares += x * x;
  ASSERT_TRUE(run(g));
  ASSERT_TRUE(step(sgd(0.5, 2.0)));
  with_state<double>([](backend::ExecutionState<double>& state) {
    ASSERT_TRUE(state.global_norm_scratch.has_value());
    EXPECT_EQ(state.global_norm_scratch->partials.len(), 257u);
  });
  const std::vector<double> found = scalars();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], 40.0);
  const double factor = 2.0 / std::sqrt(squares);
  EXPECT_NEAR(found[1], factor, 1e-14 * factor);
  EXPECT_EQ(found[2], 0.0);
  // The update used that factor: p1's third element moved by 0.5 * 2 * 40 / norm.
  EXPECT_NEAR(device_values("p1")[2], parameters_.at("p1")[2] + 0.5 * 40.0 * factor, 1e-14);
}

// The host's clip factor has the device's bits over 258 partials: varied elements (whose
// sum depends on its order: a sequential sum moves the last bits of these factors), huge
// and tiny ones (whose plain squares overflow or underflow), float64 and float32 gradients.
// Non-finite elements give NaN on both sides (the clip factor case table above, and the
// host's own test).
TEST_F(OptimizerSteps, TheHostClipFactorHasTheDevicesBits) {
  struct Case {
    const char* name;
    TensorDType dtype;
    double scale;
    double clip;
  };
  const Case cases[] = {
      {"varied", F64, 1.0, 1.0},
      {"huge", F64, 1e300, 1.0},
      {"tiny", F64, 1e-200, 1e-200},
      {"varied float32", F32, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    if (parameters_.empty() || dtype_ != c.dtype) {
      parameters_.clear();
      compile(c.dtype, {65536, 300});
    }
    HostValues g = gradients(1);
    for (auto& [name, values] : g)
      for (double& x : values) x = stored(x * c.scale, c.dtype);
    fresh_state();
    ASSERT_TRUE(run(g)) << c.name;
    ASSERT_TRUE(step(sgd(0.5, c.clip))) << c.name;
    const std::vector<std::span<const double>> spans{g.at("p0"), g.at("p1")};
    const double host = device_optimizer::clip_factor(spans, c.clip);
    const std::vector<double> found = scalars();
    ASSERT_EQ(found.size(), 3u) << c.name;
    EXPECT_LT(host, 1.0) << c.name;
    EXPECT_TRUE(eval_test::same_bits(found[1], host)) << c.name << ": device " << found[1] << ", host " << host;
  }
}

TEST_F(OptimizerSteps, ClippingWithoutParametersStillRunsBothPasses) {
  compile(F64);
  binding_->reset_counters();
  ASSERT_TRUE(program_->plan().optimizer_step({}, sgd(0.1, 2.0)));
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.launches_of("morvex_global_norm_partials"), 0u);
  EXPECT_EQ(counters.launches_of("morvex_global_norm_reduce"), 2u);
  EXPECT_EQ(scalars(), (std::vector<double>{0, 1, 0}));
  // Without clipping and parameters a step does nothing but make the scalars once.
  fresh_state();
  binding_->reset_counters();
  ASSERT_TRUE(program_->plan().optimizer_step({}, adam(0.0)));
  EXPECT_TRUE(binding_->counters().launches.empty());
  EXPECT_EQ(scalars(), (std::vector<double>{0, 0, 0}));
}

TEST_F(OptimizerSteps, AFailedLaunchLeavesThatParametersStepCounterWhereItWas) {
  compile(F64, {3, 2});
  const DeviceOptimizerConfig config = adam(0.0);
  const HostValues g = gradients(1);
  HostTrainer host{config, F64, parameters_, {}, {}, {}};
  ASSERT_TRUE(run(g));
  ASSERT_TRUE(step(config));
  host.step(g);
  // The second Adam launch of the next step (p1's) fails; p0's update stays.
  ASSERT_TRUE(run(g));
  binding_->set_faults({.launch_at = 2});
  const Result<void> failed = program_->plan().optimizer_step(program_->gradients(), config);
  binding_->set_faults({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed to launch CUDA Adam kernel: " + kInjected);
  host.step({{"p0", g.at("p0")}});
  with_state<double>([](backend::ExecutionState<double>& state) {
    EXPECT_EQ(state.adam_states.at("p0").step_count, 2u);
    EXPECT_EQ(state.adam_states.at("p1").step_count, 1u);
  });
  // The next step is p1's second: its bias correction has not run ahead.
  ASSERT_TRUE(run(g));
  ASSERT_TRUE(step(config));
  host.step(g);
  for (const std::string& name : loss_->parameters)
    EXPECT_TRUE(agree(device_values(name), host.parameters.at(name), true)) << name;
}

TEST_F(OptimizerSteps, TheNormPassesKeepTheirBlockOf256Threads) {
  compile(F32);
  binding_->set_function_limits("morvex_global_norm_partials", {.max_threads_per_block = 128, .registers = 40});
  ASSERT_TRUE(run(gradients(1)));
  const Result<void> stepped = program_->plan().optimizer_step(program_->gradients(), sgd(0.1, 1.0));
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error(),
            "CUDA global-norm kernel needs 256 threads per block, but this device can launch it with at most 128 "
            "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses 40 registers per thread)");
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(program_->executable);
  const driver::Function reduce = plan.module->function("morvex_global_norm_reduce").value();
  const Result<driver::LaunchConfig> too_many = backend::reduction_config(reduce, std::uint64_t{1} << 32);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "CUDA global-norm block count exceeds u32");
  const driver::LaunchConfig one = backend::reduction_config(reduce, 1).value();
  EXPECT_EQ(one, (driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}));
}

TEST_F(OptimizerSteps, AWholePlanFusedKernelModuleCarriesTheOptimizerKernels) {
  TensorIr g;
  const NodeId x = eval_test::input(g, "x", {4}, F32);
  const auto executable = compile_for_emulation(binding_, g, {*g.exp(x)}, false);
  ASSERT_EQ(execution_path(executable), "fused");
  const backend::ExecutionPlan<float>& plan = typed_plan<float>(executable);
  for (const char* name : {"morvex_global_norm_partials", "morvex_global_norm_reduce", "morvex_device_sgd",
                           "morvex_device_adam"}) {
    EXPECT_TRUE(plan.module->function(name).has_value()) << name;
  }
}

}  // namespace optimizer_step_test_local
}  // namespace morvex::cuda::emulation
