// Value-and-gradient programs compiled for a device (the emulated one, or a real GPU), as
// a device trainer drives them, and a host trainer that applies the same optimizer steps
// in float64. Shared by the emulated device's suites and the tests that run on a GPU.
//
// The loss of `LinearLoss` is the sum over its parameters p_k of sum(p_k * g_k), so the
// gradient of p_k is exactly the data input g_k: a test chooses every gradient element,
// NaN and huge values included, by what it feeds.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/cuda.hpp"
#include "cuda/value_and_grad.hpp"
#include "eval_checks.hpp"
#include "tensor_ir/optimizer/adam_element.hpp"
#include "tensor_ir/optimizer/optimizer_config.hpp"

namespace morvex::cuda::training_cases {

using device_optimizer::DeviceAdamSettings;
using device_optimizer::DeviceOptimizerConfig;
using HostValues = std::map<std::string, std::vector<double>, std::less<>>;

struct TrainingProgram {
  compiler::MorvexMultiOutputExecutable executable;
  std::vector<std::string> names;

  const Executable& plan() const { return *std::get<compiler::executable::Cuda>(executable.plan).compiled; }
  const TensorExecutionPlan& compiled() const { return compiler::compiled_plan(executable.plan); }
  // Each parameter's gradient output in the compiled plan.
  GradientNodes gradients() const {
    GradientNodes gradients;
    for (std::size_t k = 0; k < names.size(); ++k) gradients[names[k]] = compiled().output_node_ids[k + 1];
    return gradients;
  }
};

// The value-and-gradient program of `loss` over the parameters `names`, compiled through
// `driver` for device 0 at the precision of `dtype`.
inline TrainingProgram compile_training(const TensorIr& graph, NodeId loss, std::vector<std::string> names,
                                        TensorDType dtype, const Driver& driver) {
  Result<ScalarValueAndGrad> built = build_scalar_value_and_grad_program(graph, loss, std::move(names));
  MORVEX_ASSERT(built.has_value(), "the training program of a test builds: " + (built ? std::string() : built.error()));
  auto program = compiler::multi_output_program(std::move(built->graph), std::move(built->outputs));
  MORVEX_ASSERT(program.has_value(), "the training program of a test has its outputs");
  auto executable = compiler::compile_many_checked_with_precision(*program, compiler::CompileTarget::Cuda, 0,
                                                                  dtype == TensorDType::F64, driver);
  if (!executable) {
    const std::string message = std::visit([](const auto& error) { return error.message; }, executable.error());
    MORVEX_ASSERT(false, "the training program of a test compiles: " + message);
  }
  return {std::move(*executable), std::move(built->names)};
}

// Host values as inputs of `dtype`, with the loss cotangent seed bound to 1.
inline TensorInputs training_inputs(const HostValues& values, const std::map<std::string, Shape>& shapes,
                                    TensorDType dtype) {
  TensorInputs inputs;
  for (const auto& [name, elements] : values) inputs.insert_or_assign(name, eval_test::value(shapes.at(name), elements, dtype));
  inputs.insert_or_assign(std::string(kLossCotangentName), eval_test::value({}, {1.0}, dtype));
  return inputs;
}

// Parameters "p{k}" of the given lengths with data inputs "g{k}"; loss = sum_k sum(p_k * g_k).
struct LinearLoss {
  TensorIr graph;
  NodeId loss = 0;
  std::vector<std::string> parameters;
  std::map<std::string, Shape> shapes;

  LinearLoss(std::vector<std::size_t> lengths, TensorDType dtype) {
    std::optional<NodeId> total;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      const std::string p = "p" + std::to_string(k), g = "g" + std::to_string(k);
      shapes[p] = shapes[g] = {lengths[k]};
      parameters.push_back(p);
      const NodeId term = *graph.sum(*graph.mul(eval_test::input(graph, p, {lengths[k]}, dtype),
                                                eval_test::input(graph, g, {lengths[k]}, dtype)));
      total = total ? *graph.add(*total, term) : term;
    }
    loss = *total;
  }
};

// The value of `x` as an element of `dtype` holds it.
inline double stored(double x, TensorDType dtype) {
  return dtype == TensorDType::F32 ? static_cast<double>(static_cast<float>(x)) : x;
}

// The optimizer steps of the device in float64, one element at a time, the coefficients
// computed as the device step computes them; the clip factor from a plain sum of squares.
struct HostTrainer {
  DeviceOptimizerConfig config;
  TensorDType dtype;
  HostValues parameters;
  HostValues first, second;
  std::map<std::string, std::uint64_t, std::less<>> steps;

  void step(const HostValues& gradients) {
    double factor = 1.0;
    if (config.clip_norm) {
      double sum = 0.0;
      for (const auto& [name, g] : gradients)
        for (const double x : g) sum += x * x;
      const double norm = std::sqrt(sum);
      factor = norm <= *config.clip_norm ? 1.0 : *config.clip_norm / norm;
    }
    for (const auto& [name, g] : gradients) {
      std::vector<double>& p = parameters.at(name);
      const auto scaled = [&](double x) { return config.clip_norm ? stored(x * factor, dtype) : x; };
      if (!config.adam) {
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = p[i] - config.learning_rate * scaled(g[i]);
        continue;
      }
      const DeviceAdamSettings& adam = *config.adam;
      const double t = static_cast<double>(++steps[name]);
      const device_optimizer::AdamCoefficients<double> c{
          config.learning_rate, adam.beta1, adam.beta2, 1.0 - adam.beta1, 1.0 - adam.beta2, adam.epsilon,
          1.0 - std::pow(adam.beta1, t), 1.0 - std::pow(adam.beta2, t), adam.weight_decay};
      std::vector<double>& m = first.try_emplace(name, p.size(), 0.0).first->second;
      std::vector<double>& v = second.try_emplace(name, p.size(), 0.0).first->second;
      device_optimizer::F64Arith arith;
      for (std::size_t i = 0; i < p.size(); ++i) {
        const device_optimizer::AdamStep<double> out = device_optimizer::adam_element(arith, c, p[i], scaled(g[i]), m[i], v[i]);
        p[i] = out.parameter;
        m[i] = out.first;
        v[i] = out.second;
      }
    }
  }
};

// Each device value against the host's: bit for bit, or within float32 rounding.
inline ::testing::AssertionResult agree(const std::vector<double>& device, const std::vector<double>& host,
                                        bool exact) {
  if (device.size() != host.size()) return ::testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < host.size(); ++i) {
    const bool same = exact ? eval_test::same_bits(device[i], host[i])
                            : std::abs(device[i] - host[i]) <= 1e-5 * std::max(1.0, std::abs(host[i]));
    if (!same)
      return ::testing::AssertionFailure() << "element " << i << ": device " << device[i] << ", host " << host[i];
  }
  return ::testing::AssertionSuccess();
}

// Gradient element i of parameter k at step t, away from zero and of both signs.
inline double gradient_at(std::size_t k, std::size_t i, int t) {
  return std::sin(1.7 * t + 0.37 * static_cast<double>(i) + static_cast<double>(k)) * (1.0 + 0.5 * static_cast<double>(k));
}

}  // namespace morvex::cuda::training_cases
