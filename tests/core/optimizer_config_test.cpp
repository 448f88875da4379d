/*
 * Checks the device optimizer's configuration rules and its update of one Adam element. validate
 * runs over a table of configs built by the sgd and adam helpers, each row naming the one message
 * expected, which pins both the accepted ranges and the order the checks report in.
 * trainer_optimizer_config is checked for its exact choice between "adam" and "sgd", for dropping
 * the Adam numbers under "sgd", and for passing what it built through validate. adam_element over
 * F64Arith is compared bit for bit with a hand-written float64 step, and a zero bias correction is
 * shown to set the division flag.
 */
#include "tensor_ir/optimizer/optimizer_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tensor_ir/optimizer/adam_element.hpp"

namespace morvex::device_optimizer {
namespace optimizer_config_test_local {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 5e-324 rounds to the smallest positive subnormal double, so it tests whether a bound at zero is
// strict: a subnormal learning rate or clip passes, while its negative as beta1 fails.
constexpr double kSubnormal = 5e-324;

constexpr const char* kOk = "";
// Messages are compared as exact text, so any change of wording in validate must be made here too.
constexpr const char* kLearningRate = "device optimizer learning_rate must be finite and nonnegative";
constexpr const char* kClip = "device optimizer clip_norm must be positive and finite";
constexpr const char* kBetas = "device Adam beta1 and beta2 must be in [0, 1)";
constexpr const char* kEpsilon = "device Adam epsilon must be positive and finite";
constexpr const char* kDecay = "device AdamW weight_decay must be finite and nonnegative";

struct ConfigCase {
  const char* what;
  DeviceOptimizerConfig config;
  const char* message;
};

// Fields go in aggregate order learning_rate, clip_norm, Adam settings; with no settings only the
// learning rate and, when given, the clip are checked.
DeviceOptimizerConfig sgd(double learning_rate, std::optional<double> clip = std::nullopt) {
  return {learning_rate, clip, std::nullopt};
}

// The default learning rate 0.01 passes and no clip is set, so a row fails on an Adam field unless
// it passes a bad last argument.
DeviceOptimizerConfig adam(double beta1, double beta2, double epsilon, double weight_decay,
                           double learning_rate = 0.01) {
  return {learning_rate, std::nullopt, DeviceAdamSettings{beta1, beta2, epsilon, weight_decay}};
}

TEST(DeviceOptimizerConfig, ValidateChecksInOrderAndStopsAtTheFirstFailure) {
  // Rows with two bad fields fix the order as learning rate, clip, betas, epsilon, decay, and only
  // the first failure is reported. A signed zero passes where zero is allowed (learning rate,
  // beta2, decay) and fails where a positive value is needed (clip, epsilon); NaN fails each check
  // it is tried on.
  const std::vector<ConfigCase> cases = {
      {"learning rate 0", sgd(0.0), kOk},
      {"learning rate -0", sgd(-0.0), kOk},
      {"subnormal learning rate", sgd(kSubnormal), kOk},
      {"learning rate -1e-300", sgd(-1e-300), kLearningRate},
      {"learning rate +inf", sgd(kInf), kLearningRate},
      {"learning rate NaN", sgd(kNaN), kLearningRate},
      {"learning rate before clip", sgd(-1.0, 0.0), kLearningRate},
      {"clip 0", sgd(0.1, 0.0), kClip},
      {"clip -0", sgd(0.1, -0.0), kClip},
      {"clip tiny", sgd(0.1, kSubnormal), kOk},
      {"clip +inf", sgd(0.1, kInf), kClip},
      {"clip NaN", sgd(0.1, kNaN), kClip},
      {"beta1 1", adam(1.0, 0.5, 1e-8, 0.0), kBetas},
      {"beta2 0", adam(0.5, 0.0, 1e-8, 0.0), kOk},
      {"beta2 -0", adam(0.5, -0.0, 1e-8, 0.0), kOk},
      {"beta1 just below 0", adam(-kSubnormal, 0.5, 1e-8, 0.0), kBetas},
      {"beta2 NaN", adam(0.5, kNaN, 1e-8, 0.0), kBetas},
      {"betas before epsilon", adam(1.0, 0.5, 0.0, 0.0), kBetas},
      {"epsilon 0", adam(0.5, 0.5, 0.0, 0.0), kEpsilon},
      {"epsilon -0", adam(0.5, 0.5, -0.0, 0.0), kEpsilon},
      {"epsilon +inf", adam(0.5, 0.5, kInf, 0.0), kEpsilon},
      {"epsilon before decay", adam(0.5, 0.5, kNaN, -1.0), kEpsilon},
      {"decay -1e-300", adam(0.5, 0.5, 1e-8, -1e-300), kDecay},
      {"decay +inf", adam(0.5, 0.5, 1e-8, kInf), kDecay},
      {"decay NaN", adam(0.5, 0.5, 1e-8, kNaN), kDecay},
      {"decay -0", adam(0.5, 0.5, 1e-8, -0.0), kOk},
      {"learning rate before Adam settings", adam(1.0, 0.5, 0.0, -1.0, -1.0), kLearningRate},
  };
  for (const ConfigCase& c : cases) {
    const Result<void> valid = validate(c.config);
    // An accepted config becomes an empty std::string, so accepted and refused rows share one
    // comparison and c.what names the failing row.
    EXPECT_EQ(valid ? std::string() : valid.error(), c.message) << c.what;
  }
}

TEST(DeviceOptimizerConfig, TrainerArgumentsNameTheOptimizerExactly) {
  // Arguments after the name are learning rate, beta1, beta2, epsilon, weight decay and clip, as
  // the "adam" call shows; the NaN beta1, beta2 of 2, zero epsilon and negative decay here would
  // each fail validate, yet "sgd" succeeds.
  const Result<DeviceOptimizerConfig> plain = trainer_optimizer_config("sgd", 0.5, kNaN, 2.0, 0.0, -1.0, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error();  // SGD ignores the Adam numbers
  EXPECT_EQ(plain->learning_rate, 0.5);
  EXPECT_FALSE(plain->adam.has_value());
  EXPECT_FALSE(plain->clip_norm.has_value());

  const Result<DeviceOptimizerConfig> adamw = trainer_optimizer_config("adam", 0.5, 0.9, 0.99, 1e-8, 0.1, 2.0);
  ASSERT_TRUE(adamw.has_value()) << adamw.error();
  ASSERT_TRUE(adamw->adam.has_value());
  EXPECT_EQ(adamw->adam->beta1, 0.9);
  EXPECT_EQ(adamw->adam->beta2, 0.99);
  EXPECT_EQ(adamw->adam->epsilon, 1e-8);
  EXPECT_EQ(adamw->adam->weight_decay, 0.1);
  EXPECT_EQ(adamw->clip_norm, 2.0);

  // The name must match exactly, so a capital letter, an extra letter or an empty name is refused;
  // the message quotes the name with its newline and quote escaped.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"Adam", R"(device optimizer must be "adam" or "sgd", got "Adam")"},
           {"adamw", R"(device optimizer must be "adam" or "sgd", got "adamw")"},
           {"", R"(device optimizer must be "adam" or "sgd", got "")"},
           {"sgd\n\"", R"(device optimizer must be "adam" or "sgd", got "sgd\n\"")"},
       }) {
    const Result<DeviceOptimizerConfig> refused = trainer_optimizer_config(name, 0.5, 0.9, 0.99, 1e-8, 0.0, 1.0);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), message);
  }
  // The settings are validated after they are built, with validate's message.
  EXPECT_EQ(trainer_optimizer_config("adam", 0.5, 0.9, 1.0, 1e-8, 0.0, std::nullopt).error(), kBetas);
  // Under "sgd" the clip is still built in and checked, so a zero clip gives validate's clip
  // message.
  EXPECT_EQ(trainer_optimizer_config("sgd", 0.5, 0.9, 0.99, 1e-8, 0.0, 0.0).error(), kClip);
}

// The Adam update of one element written out by hand in float64, one rounding per
// operation, for comparison with the shared formula over the host arithmetic.
struct ReferenceAdam {
  double parameter, first = 0.0, second = 0.0;

  // t is the 1-based step count behind both bias corrections; each product and sum is its own
  // expression so it rounds once. Weight decay joins the update after the moment ratio, not the
  // gradient, so it never enters first or second.
  void step(double gradient, double learning_rate, double beta1, double beta2, double epsilon, double decay,
            std::uint64_t t) {
    const double correction1 = 1.0 - std::pow(beta1, static_cast<double>(t));
    const double correction2 = 1.0 - std::pow(beta2, static_cast<double>(t));
    first = first * beta1 + gradient * (1.0 - beta1);
    const double square = gradient * gradient;
    second = second * beta2 + square * (1.0 - beta2);
    const double denominator = std::sqrt(second / correction2) + epsilon;
    double delta = first / correction1 / denominator;
    // Skipping the term at zero decay leaves delta as computed; adding 0 * parameter could change
    // it, to NaN when the parameter is infinite.
    if (decay != 0.0) delta = delta + decay * parameter;
    parameter = parameter - delta * learning_rate;
  }
};

TEST(AdamElementReference, TenStepsAgreeBitForBitWithAHandWrittenUpdate) {
  for (const double decay : {0.0, 0.01}) {
    const double learning_rate = 0.003, beta1 = 0.9, beta2 = 0.999, epsilon = 1e-8;
    ReferenceAdam reference{1.25};
    double parameter = 1.25, first = 0.0, second = 0.0;
    for (std::uint64_t t = 1; t <= 10; ++t) {
      // The gradient reads the updated parameter, so a one-bit difference at any step would carry
      // into every later step.
      const double gradient = std::sin(static_cast<double>(t)) * 3.0 + parameter;
      const AdamCoefficients<double> c{learning_rate,
                                       beta1,
                                       beta2,
                                       1.0 - beta1,
                                       1.0 - beta2,
                                       epsilon,
                                       1.0 - std::pow(beta1, static_cast<double>(t)),
                                       1.0 - std::pow(beta2, static_cast<double>(t)),
                                       decay};
      F64Arith arith;
      const AdamStep<double> step = adam_element(arith, c, parameter, gradient, first, second);
      reference.step(gradient, learning_rate, beta1, beta2, epsilon, decay, t);
      parameter = step.parameter;
      first = step.first;
      second = step.second;
      EXPECT_FALSE(arith.division_by_zero);
      ASSERT_EQ(parameter, reference.parameter) << "decay " << decay << ", step " << t;
      ASSERT_EQ(first, reference.first) << "decay " << decay << ", step " << t;
      ASSERT_EQ(second, reference.second) << "decay " << decay << ", step " << t;
    }
  }
}

TEST(AdamElementReference, AZeroFirstCorrectionSetsTheDivisionFlag) {
  // beta1 = 1 makes 1 - beta1^t exactly +0 at every step.
  const AdamCoefficients<double> c{0.1, 1.0, 0.5, 0.0, 0.5, 1e-8, 1.0 - std::pow(1.0, 1.0), 0.5, 0.0};
  F64Arith arith;
  // Traced: first = 0.5 * 1 + 2 * 0 = 0.5, second = 4 * 0.5 = 2, 2 / 0.5 = 4 so the denominator is
  // 2 + 1e-8; first / correction1 = 0.5 / +0 = +inf, and 1 - inf * 0.1 = -inf.
  const AdamStep<double> step = adam_element(arith, c, 1.0, 2.0, 0.5, 0.0);
  EXPECT_TRUE(arith.division_by_zero);
  EXPECT_EQ(step.first, 0.5);
  EXPECT_EQ(step.parameter, -kInf);  // 0.5 / +0 = +inf, subtracted
}

}  // namespace optimizer_config_test_local
}  // namespace morvex::device_optimizer
