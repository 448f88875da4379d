// The host side of one trainer step: `cuda::Trainer::step` (the call's retained set, one
// run of the value-and-gradient plan with the parameters resident, the optimizer step of
// every parameter) over the emulated device with its programs stubbed, so only the host's
// work and the emulated driver's calls are timed. Goal: under 20 microseconds plus 1 per
// parameter (the Python method adds one call around it).
//
// The loss is sum_k sum(p_k * g_k) over P parameters of 16 float32 elements (P = 1, 4,
// 16, 64), trained by Adam with clipping by the global norm (the most launches per step) and by
// plain SGD; the data g_k are retained, so a step uploads nothing. Every case first takes
// one step, which uploads every input.
//
// The process pins itself to one core; figures are per step in microseconds, the minimum
// and median of nine runs of 1,000 steps after a warm-up run. Run from the repository
// root:
//   cmake --build build/release --target trainer_step_bench && ./build/release/bench/trainer_step_bench
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "compiler/compiler.hpp"
#include "cuda/device_access.hpp"
#include "cuda/trainer.hpp"
#include "cuda/value_and_grad.hpp"
#include "emulated_binding.hpp"

namespace {

using namespace morvex;
using cuda::emulation::EmulatedBinding;
using cuda::emulation::EmulationOptions;
using device_optimizer::DeviceAdamSettings;
using device_optimizer::DeviceOptimizerConfig;

constexpr int kRuns = 9;
constexpr int kSteps = 1000;
constexpr std::size_t kLength = 16;

std::unique_ptr<cuda::Trainer> make_trainer(const std::shared_ptr<EmulatedBinding>& binding,
                                            std::size_t count, const DeviceOptimizerConfig& config) {
  TensorIr graph;
  std::vector<std::string> names, data;
  TensorInputs inputs;
  std::optional<NodeId> total;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string p = "p" + std::to_string(k), g = "g" + std::to_string(k);
    names.push_back(p);
    data.push_back(g);
    const NodeId term = graph
                            .sum(graph
                                     .mul(graph.input_typed(p, {kLength}, TensorDType::F32).value(),
                                          graph.input_typed(g, {kLength}, TensorDType::F32).value())
                                     .value())
                            .value();
    total = total ? graph.add(*total, term).value() : term;
    inputs.insert_or_assign(p, DynamicTensor::filled({kLength}, 0.5).value());
    inputs.insert_or_assign(g, DynamicTensor::filled({kLength}, 0.25).value());
  }
  cuda::ScalarValueAndGrad built = cuda::build_scalar_value_and_grad_program(graph, *total, names).value();
  auto program = compiler::multi_output_program(std::move(built.graph), std::move(built.outputs)).value();
  auto executable = compiler::compile_many_without_build_check(program, compiler::CompileTarget::Cuda, 0,
                                                               cuda::make_driver(binding));
  if (!executable) {
    std::fprintf(stderr, "compile failed: %s\n", executable.error().c_str());
    std::exit(1);
  }
  const auto& compiled = std::get<compiler::executable::Cuda>(executable->plan).compiled;
  return cuda::Trainer::make(compiled, built.names, std::move(inputs), data, config).value();
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::print_load();
  auto binding = std::make_shared<EmulatedBinding>(EmulationOptions{.stub_programs = true});
  std::printf("trainer step on the emulated device, programs stubbed (core %d); microseconds per step\n",
              core);
  std::printf("%-14s %5s %9s %9s %9s\n", "optimizer", "P", "min", "median", "goal");
  const DeviceOptimizerConfig configs[] = {
      {1e-3, 1.0, DeviceAdamSettings{0.9, 0.999, 1e-8, 0.0}},
      {1e-3, std::nullopt, std::nullopt},
  };
  for (const DeviceOptimizerConfig& config : configs) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{4}, std::size_t{16}, std::size_t{64}}) {
      std::unique_ptr<cuda::Trainer> trainer = make_trainer(binding, count, config);
      if (Result<void> first = trainer->step(nullptr); !first) {
        std::fprintf(stderr, "step failed: %s\n", first.error().c_str());
        return 1;
      }
      std::vector<double> samples;
      for (int run = 0; run <= kRuns; ++run) {
        const double seconds = protocol::seconds([&] {
          for (int s = 0; s < kSteps; ++s) (void)trainer->step(nullptr);
        });
        if (run > 0) samples.push_back(seconds / kSteps * 1e6);
      }
      const protocol::Timing t = protocol::timing(samples);
      std::printf("%-14s %5zu %9.2f %9.2f %9.2f\n", config.adam ? "adam clipped" : "sgd", count, t.min,
                  t.median, 20.0 + static_cast<double>(count));
    }
  }
  return 0;
}
