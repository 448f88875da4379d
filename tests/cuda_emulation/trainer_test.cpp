// The device trainer on the emulated device: a least-squares model trained for 20 steps
// with SGD, Adam and AdamW (with and without clipping) against a host loop that takes its
// gradients from the CPU evaluator of the same program; the frozen parameter's AdamW decay
// bit for bit; the loss through the primary plan; which values a call uploads; the
// construction's refusals; the learning-rate setter; the non-finite clip flag reaching
// frozen parameters; and steps from two threads, which serialise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compiled_plans.hpp"
#include "cuda/trainer.hpp"
#include "cuda_training_cases.hpp"

namespace morvex::cuda::emulation {
namespace trainer_test_local {

using namespace testing;
using namespace training_cases;

constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DeviceOptimizerConfig sgd(std::optional<double> clip = std::nullopt) { return {0.05, clip, std::nullopt}; }
DeviceOptimizerConfig adam(double weight_decay, std::optional<double> clip = std::nullopt) {
  return {0.1, clip, DeviceAdamSettings{0.9, 0.999, 1e-8, weight_decay}};
}

// loss = sum((X w + b - y)^2) over parameters w [3, 1] and b [5, 1]; the parameter "a" [2]
// is declared but unused, so the trainer freezes it. X [5, 3] and y [5, 1] are data.
struct LeastSquares {
  TensorIr graph;
  NodeId loss = 0;
  std::vector<std::string> parameters{"w", "b", "a"};
  std::map<std::string, Shape> shapes{{"w", {3, 1}}, {"b", {5, 1}}, {"a", {2}}, {"X", {5, 3}}, {"y", {5, 1}}};

  explicit LeastSquares(TensorDType dtype) {
    const auto in = [&](const std::string& name) { return *graph.input_typed(name, shapes.at(name), dtype); };
    const NodeId w = in("w"), b = in("b"), x = in("X"), y = in("y");
    in("a");
    const NodeId residual = *graph.sub(*graph.add(*graph.matmul(x, w), b), y);
    loss = *graph.sum(*graph.mul(residual, residual));
  }
};

// No residual starts at zero: Adam would normalise the rounding noise of a zero gradient
// into a whole step, differently on the device and on the host.
HostValues start_values() {
  return {{"w", {0.3, -0.2, 0.1}},
          {"b", {0.0, 0.1, -0.1, 0.2, 0.05}},
          {"a", {1.5, -2.25}},
          {"X", {1, 2, 0.5, -1, 0.25, 2, 0.5, -0.5, 1, 2, 1, -1, 0, 1.5, 0.75}},
          {"y", {1, -0.5, 0.75, 2, 1.25}}};
}

class Trainers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
  }

  // A trainer of the model at the precision of `dtype`, over a fresh compilation.
  std::unique_ptr<Trainer> make(TensorDType dtype, const DeviceOptimizerConfig& config,
                                HostValues values = start_values(), std::vector<std::string> retained = {"X"}) {
    model_ = std::make_unique<LeastSquares>(dtype);
    program_ = std::make_unique<TrainingProgram>(
        compile_training(model_->graph, model_->loss, model_->parameters, dtype, make_driver(binding_)));
    Result<std::unique_ptr<Trainer>> made =
        Trainer::make(executable(), program_->names, host_inputs(values, dtype), retained, config);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  std::shared_ptr<const Executable> executable() const {
    return std::get<compiler::executable::Cuda>(program_->executable.plan).compiled;
  }

  TensorInputs host_inputs(const HostValues& values, TensorDType dtype) const {
    TensorInputs inputs;
    for (const auto& [name, elements] : values)
      inputs.insert_or_assign(name, eval_test::value(model_->shapes.at(name), elements, dtype));
    return inputs;
  }

  // The gradients of the trainable parameters at `values`, from the CPU evaluator of the
  // same value-and-gradient program.
  HostValues cpu_gradients(const HostValues& values, TensorDType dtype) const {
    const compiler::MorvexMultiOutputExecutable cpu{compiler::executable::Cpu{program_->compiled()}};
    TensorInputs inputs = host_inputs(values, dtype);
    inputs.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}, dtype));
    Result<std::vector<DynamicTensor>> outputs = compiler::execute(cpu, inputs);
    MORVEX_ASSERT(outputs.has_value(), "the program runs on the CPU");
    HostValues gradients;
    for (std::size_t k = 0; k < program_->names.size(); ++k) {
      if (program_->names[k] != "a") gradients[program_->names[k]] = (*outputs)[k + 1].storage.to_vec();
    }
    return gradients;
  }

  std::map<std::string, std::vector<double>> parameters(const Trainer& trainer) const {
    std::map<std::string, std::vector<double>> out;
    auto parameters = trainer.parameters();
    EXPECT_TRUE(parameters.has_value()) << parameters.error();
    if (parameters)
      for (const auto& [name, value] : *parameters) out[name] = value.storage.to_vec();
    return out;
  }

  std::shared_ptr<EmulatedBinding> binding_ = std::make_shared<EmulatedBinding>();
  std::unique_ptr<LeastSquares> model_;
  std::unique_ptr<TrainingProgram> program_;
};

::testing::AssertionResult close(const std::vector<double>& device, const std::vector<double>& host, double tolerance) {
  if (device.size() != host.size()) return ::testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (!(std::abs(device[i] - host[i]) <= tolerance * std::max(1.0, std::abs(host[i]))))
      return ::testing::AssertionFailure() << "element " << i << ": device " << device[i] << ", host " << host[i];
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Trainers, TwentyStepsAgainstAHostLoopOfTheSameFormula) {
  struct Case {
    const char* name;
    TensorDType dtype;
    DeviceOptimizerConfig config;
  };
  const Case cases[] = {
      {"sgd", F64, sgd()},
      {"sgd clipped", F32, sgd(0.5)},
      {"adam", F64, adam(0.0)},
      {"adamw", F64, adam(0.01)},
      {"adamw clipped", F64, adam(0.01, 0.5)},
      {"adamw clipped float32", F32, adam(0.01, 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Trainer> trainer = make(c.dtype, c.config);
    ASSERT_NE(trainer, nullptr);
    HostValues values = start_values();
    for (auto& [name, elements] : values) elements = eval_test::rounded(elements, c.dtype);
    HostTrainer host{c.config, c.dtype, {{"w", values["w"]}, {"b", values["b"]}}, {}, {}, {}};
    double frozen = values["a"][0];
    for (int t = 0; t < 20; ++t) {
      HostValues at = values;
      at["w"] = host.parameters["w"];
      at["b"] = host.parameters["b"];
      host.step(cpu_gradients(at, c.dtype));
      ASSERT_TRUE(trainer->step(nullptr).has_value());
      if (c.config.adam && c.config.adam->weight_decay != 0.0) {
        const double lr = c.config.learning_rate, wd = c.config.adam->weight_decay, eps = c.config.adam->epsilon;
        frozen = stored(frozen - (0.0 / (std::sqrt(0.0 / (1.0 - 0.999)) + eps) + wd * frozen) * lr, c.dtype);
      }
    }
    const auto device = parameters(*trainer);
    const double tolerance = c.dtype == F64 ? 1e-12 : 2e-5;
    EXPECT_TRUE(close(device.at("w"), host.parameters["w"], tolerance));
    EXPECT_TRUE(close(device.at("b"), host.parameters["b"], tolerance));
    // The frozen parameter moves only by the decoupled decay, computed on the host.
    EXPECT_TRUE(eval_test::same_bits(device.at("a")[0], frozen)) << device.at("a")[0] << " vs " << frozen;
    // The loss of the trained parameters, through the primary plan.
    HostValues trained = values;
    trained["w"] = device.at("w");
    trained["b"] = device.at("b");
    Result<DynamicTensor> loss = trainer->loss(nullptr);
    ASSERT_TRUE(loss.has_value()) << loss.error();
    double expected = 0.0;
    for (std::size_t r = 0; r < 5; ++r) {
      double residual = trained["b"][r] - trained["y"][r];
      for (std::size_t j = 0; j < 3; ++j) residual += trained["X"][r * 3 + j] * trained["w"][j];
      expected += residual * residual;
    }
    EXPECT_TRUE(close(loss->storage.to_vec(), {expected}, c.dtype == F64 ? 1e-12 : 1e-5));
  }
}

TEST_F(Trainers, CallsUploadDataInputsButKeepResidentParameters) {
  std::unique_ptr<Trainer> trainer = make(F64, sgd());
  ASSERT_NE(trainer, nullptr);
  // No run has put the parameters on the device yet.
  EXPECT_EQ(trainer->parameters().error(), "CUDA input \"b\" has not been initialized");
  ASSERT_TRUE(trainer->loss(nullptr).has_value());
  const auto before = parameters(*trainer);
  EXPECT_EQ(before.at("w"), start_values()["w"]);
  // A value for a trainable parameter is stored but the device keeps its own.
  TensorInputs changed;
  changed.insert_or_assign("w", eval_test::value({3, 1}, {9, 9, 9}));
  ASSERT_TRUE(trainer->loss(&changed).has_value());
  EXPECT_EQ(parameters(*trainer).at("w"), before.at("w"));
  // A retained data input given to a call is uploaded for it and used by later calls.
  TensorInputs zero_data;
  zero_data.insert_or_assign("X", eval_test::value({5, 3}, std::vector<double>(15, 0.0)));
  zero_data.insert_or_assign("y", eval_test::value({5, 1}, std::vector<double>(5, 0.0)));
  ASSERT_TRUE(trainer->loss(&zero_data).has_value());
  Result<DynamicTensor> loss = trainer->loss(nullptr);
  ASSERT_TRUE(loss.has_value()) << loss.error();
  double expected = 0.0;
  for (const double b : before.at("b")) expected += b * b;
  EXPECT_TRUE(close(loss->storage.to_vec(), {expected}, 1e-12));
  // The seed given to a call replaces the stored one: the gradients scale with it.
  TensorInputs seed;
  seed.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {0.0}));
  ASSERT_TRUE(trainer->step(&seed).has_value());
  EXPECT_EQ(parameters(*trainer).at("b"), before.at("b"));
}

TEST_F(Trainers, ConstructionRefusalsAndTheFirstRunsMissingInput) {
  HostValues without_frozen = start_values();
  without_frozen.erase("a");
  model_ = std::make_unique<LeastSquares>(F64);
  program_ = std::make_unique<TrainingProgram>(
      compile_training(model_->graph, model_->loss, model_->parameters, F64, make_driver(binding_)));
  const std::vector<std::string> none;
  EXPECT_EQ(Trainer::make(executable(), program_->names, host_inputs(without_frozen, F64), none, sgd()).error(),
            "Trainer parameter \"a\" has no value");
  TensorInputs seeded = host_inputs(start_values(), F64);
  seeded.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}));
  EXPECT_EQ(Trainer::make(executable(), program_->names, seeded, none, sgd()).error(),
            "Trainer reserves input name \"__morvex_loss_cotangent\"");
  // A trainable parameter without a value: construction passes, the first run fails.
  HostValues without_w = start_values();
  without_w.erase("w");
  auto trainer = Trainer::make(executable(), program_->names, host_inputs(without_w, F64), none, sgd());
  ASSERT_TRUE(trainer.has_value()) << trainer.error();
  EXPECT_EQ((*trainer)->parameter_count(), 2u);
  EXPECT_EQ((*trainer)->retained_input_count(), 3u);
  EXPECT_EQ((*trainer)->step(nullptr).error(), "missing input \"w\"");
}

// Parameters the loss does not read are checked for a value in name order, whatever the
// order they were named in: the first name of that order without one is reported.
TEST_F(Trainers, FrozenParametersWithoutAValueAreReportedInNameOrder) {
  TensorIr graph;
  const NodeId w = *graph.input_typed("w", {2}, F64);
  for (const char* unused : {"c", "b", "a"}) ASSERT_TRUE(graph.input_typed(unused, {1}, F64).has_value());
  const NodeId loss = *graph.sum(*graph.mul(w, w));
  const TrainingProgram program = compile_training(graph, loss, {"w", "c", "b", "a"}, F64, make_driver(binding_));
  const auto compiled = std::get<compiler::executable::Cuda>(program.executable.plan).compiled;
  struct Case {
    std::vector<std::string> given;
    const char* missing;
  };
  const Case cases[] = {
      {{"w"}, "a"},
      {{"w", "c", "b"}, "a"},
      {{"w", "a"}, "b"},
      {{"w", "b", "a"}, "c"},
  };
  for (const Case& c : cases) {
    TensorInputs inputs;
    for (const std::string& name : c.given)
      inputs.insert_or_assign(name, eval_test::value(name == "w" ? Shape{2} : Shape{1},
                                                     name == "w" ? std::vector<double>{1, 2} : std::vector<double>{3}));
    const Result<std::unique_ptr<Trainer>> made = Trainer::make(compiled, program.names, inputs, {}, sgd());
    ASSERT_FALSE(made.has_value()) << c.missing;
    EXPECT_EQ(made.error(), "Trainer parameter \"" + std::string(c.missing) + "\" has no value");
  }
}

TEST_F(Trainers, LearningRateSetterKeepsTheOldRateOnARefusal) {
  std::unique_ptr<Trainer> trainer = make(F64, adam(0.0));
  ASSERT_NE(trainer, nullptr);
  for (const double refused : {kNaN, std::numeric_limits<double>::infinity(), -1e-300}) {
    EXPECT_EQ(trainer->set_learning_rate(refused).error(), "CUDA Adam learning_rate must be finite and nonnegative");
    EXPECT_EQ(trainer->learning_rate(), 0.1);
  }
  ASSERT_TRUE(trainer->set_learning_rate(-0.0).has_value());
  EXPECT_TRUE(std::signbit(trainer->learning_rate()));
  // A zero rate leaves every parameter as it was.
  ASSERT_TRUE(trainer->step(nullptr).has_value());
  EXPECT_EQ(parameters(*trainer).at("w"), start_values()["w"]);
}

TEST_F(Trainers, ANonFiniteClippedStepReportsFrozenParametersAsNaN) {
  HostValues values = start_values();
  values["y"][2] = std::numeric_limits<double>::infinity();
  std::unique_ptr<Trainer> trainer = make(F32, adam(0.01, 1.0), values);
  ASSERT_NE(trainer, nullptr);
  ASSERT_TRUE(trainer->step(nullptr).has_value());
  const auto after = parameters(*trainer);
  ASSERT_EQ(after.at("a").size(), 2u);
  for (const auto& [name, elements] : after)
    for (const double x : elements) EXPECT_TRUE(std::isnan(x)) << name;
  Result<std::vector<std::pair<std::string, DynamicTensor>>> typed = trainer->parameters();
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ((*typed)[0].first, "a");
  EXPECT_EQ((*typed)[0].second.dtype, F32);
  EXPECT_EQ((*typed)[0].second.shape, (Shape{2}));
}

TEST_F(Trainers, StepsFromTwoThreadsSerialise) {
  std::unique_ptr<Trainer> shared = make(F64, sgd());
  ASSERT_NE(shared, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      for (int s = 0; s < 3; ++s) EXPECT_TRUE(shared->step(nullptr).has_value());
    });
  for (std::thread& thread : threads) thread.join();
  const auto together = parameters(*shared);
  std::unique_ptr<Trainer> alone = make(F64, sgd());
  for (int s = 0; s < 6; ++s) ASSERT_TRUE(alone->step(nullptr).has_value());
  EXPECT_EQ(parameters(*alone), together);
}

}  // namespace trainer_test_local
}  // namespace morvex::cuda::emulation
