// The device Adam step on a GPU: one optimizer step over 10^7 resident parameters, in
// float32 and float64, unclipped and clipped by the global gradient norm.
//
// Ours: `optimizer_step` of a compiled value-and-gradient plan (loss = sum(p * g), one
// parameter p of 10^7 elements) after one run that leaves p resident and its gradient on
// the device. A sample is ten steps and then a read of the 24 bytes of optimizer scalars,
// which waits for the queued steps; the figure is per step. Peer: an Adam update written
// out in JAX (the same formula, moments and parameter donated so it updates in place,
// optionally after scaling the gradient by the clip factor of its global norm) under
// `jax.jit` on JAX's GPU backend, run in a child Python process that times ten steps per
// sample and waits for the result. Goals (not gating): the Adam step within 1.2 times JAX;
// clipping adds at most two reduction passes (their launch count is a test on the emulated
// device; here the clipped step over the unclipped one).
//
// A GPU figure; the machines these benchmarks have run on have no device. Skipped with a
// message where no CUDA device can be used; the ratios are skipped where JAX has no GPU
// backend (the interpreter is `python3`, or MORVEX_BENCH_PYTHON). Run from the repository
// root:
//   cmake --build build/release --target cuda_adam_step_bench && ./build/release/bench/cuda_adam_step_bench
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "compiler/compiler.hpp"
#include "cuda/cuda.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/value_and_grad.hpp"

namespace {

using namespace morvex;

constexpr std::size_t kParameters = 10'000'000;
constexpr int kRuns = 7;
constexpr int kStepsPerSample = 10;

// argv: element count, "float32" or "float64", clip bound (0: none), runs, steps per
// sample. Prints "min median" seconds per step, or "skip <reason>".
constexpr const char* kJaxAdam = R"py(
import sys, time, statistics
n, dtype, clip, runs, steps = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
try:
    import jax
except ImportError as error:
    print("skip", error); sys.exit(0)
if dtype == "float64":
    jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp
if jax.default_backend() != "gpu":
    print("skip JAX backend is", jax.default_backend()); sys.exit(0)
lr, b1, b2, eps = 1e-3, 0.9, 0.999, 1e-8

def step(p, g, m, v, t):
    if clip > 0:
        norm = jnp.sqrt(jnp.sum(g * g))
        g = g * jnp.where(norm <= clip, 1.0, clip / norm).astype(g.dtype)
    m = m * b1 + g * (1 - b1)
    v = v * b2 + (g * g) * (1 - b2)
    delta = (m / (1 - b1 ** t)) / (jnp.sqrt(v / (1 - b2 ** t)) + eps)
    return p - delta * lr, m, v

step = jax.jit(step, donate_argnums=(0, 2, 3))
p = jnp.full((n,), 0.5, dtype=dtype); g = jnp.full((n,), 0.25, dtype=dtype)
m = jnp.zeros((n,), dtype=dtype); v = jnp.zeros((n,), dtype=dtype)
t = 1
p, m, v = step(p, g, m, v, float(t)); p.block_until_ready()
samples = []
for _ in range(runs):
    start = time.perf_counter()
    for _ in range(steps):
        t += 1
        p, m, v = step(p, g, m, v, float(t))
    p.block_until_ready()
    samples.append((time.perf_counter() - start) / steps)
print(min(samples), statistics.median(samples))
)py";

struct StepTimes {
  double min = 0.0, median = 0.0;
};

// The JAX figures of one case, or the reason there are none.
std::optional<StepTimes> jax_step(bool float64, double clip, std::string* why) {
  char path[] = "/tmp/morvex_jax_adam_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *why = "no temporary file for the JAX script";
    return std::nullopt;
  }
  const std::string script(kJaxAdam);
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  const char* python = std::getenv("MORVEX_BENCH_PYTHON");
  char command[512];
  std::snprintf(command, sizeof command, "%s %s %zu %s %g %d %d", python != nullptr ? python : "python3", path,
                kParameters, float64 ? "float64" : "float32", clip, kRuns, kStepsPerSample);
  std::string out;
  if (FILE* pipe = written ? popen(command, "r") : nullptr) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  unlink(path);
  StepTimes times;
  if (std::sscanf(out.c_str(), "%lf %lf", &times.min, &times.median) == 2) return times;
  *why = out.empty() ? "the JAX script printed nothing" : out.substr(0, out.find('\n'));
  return std::nullopt;
}

struct Trainer {
  compiler::MorvexMultiOutputExecutable executable;
  cuda::GradientNodes gradients;
  const cuda::Executable& plan() const { return *std::get<compiler::executable::Cuda>(executable.plan).compiled; }
};

// loss = sum(p * g) over one parameter p, compiled for the GPU and run once with p kept
// resident, so its gradient (the data g) sits on the device.
Result<Trainer> trainer(bool float64) {
  const TensorDType dtype = float64 ? TensorDType::F64 : TensorDType::F32;
  TensorIr graph;
  const NodeId p = MORVEX_TRY(graph.input_typed("p", {kParameters}, dtype));
  const NodeId g = MORVEX_TRY(graph.input_typed("g", {kParameters}, dtype));
  const NodeId loss = MORVEX_TRY(graph.sum(MORVEX_TRY(graph.mul(p, g))));
  cuda::ScalarValueAndGrad built = MORVEX_TRY(cuda::build_scalar_value_and_grad_program(graph, loss, {"p"}));
  auto program = MORVEX_TRY(compiler::multi_output_program(std::move(built.graph), std::move(built.outputs)));
  auto compiled = compiler::compile_many_checked_with_precision(program, compiler::CompileTarget::Cuda, 0, float64);
  if (!compiled) return fail(std::visit([](const auto& e) { return e.message; }, compiled.error()));
  Trainer out{std::move(*compiled), {}};
  out.gradients["p"] = compiler::compiled_plan(out.executable.plan).output_node_ids[1];
  const auto filled = [&](Shape shape, double value) {
    return DynamicTensor::from_storage(
        std::move(shape),
        HostTensorStorage::from_f64(std::vector<double>(element_count(shape).value(), value), dtype));
  };
  TensorInputs inputs;
  inputs.insert_or_assign("p", MORVEX_TRY(filled({kParameters}, 0.5)));
  inputs.insert_or_assign("g", MORVEX_TRY(filled({kParameters}, 0.25)));
  inputs.insert_or_assign(std::string(cuda::kLossCotangentName), MORVEX_TRY(filled({}, 1.0)));
  MORVEX_TRY(out.plan().execute_retaining(inputs, {"p"}, false));
  return out;
}

// Seconds per step: ten queued steps, then the scalars read back (which waits for them).
Result<StepTimes> our_step(const Trainer& trainer, const device_optimizer::DeviceOptimizerConfig& config) {
  const auto steps = [&]() -> Result<void> {
    for (int s = 0; s < kStepsPerSample; ++s) MORVEX_TRY(trainer.plan().optimizer_step(trainer.gradients, config));
    MORVEX_TRY(trainer.plan().nonfinite_clip_seen());
    return {};
  };
  MORVEX_TRY(steps());  // warm-up: moments, scalars and partials made, kernels loaded
  std::vector<double> samples;
  Result<void> ran;
  for (int r = 0; r < kRuns && ran; ++r) samples.push_back(protocol::seconds([&] { ran = steps(); }) / kStepsPerSample);
  MORVEX_TRY(ran);
  const protocol::Timing t = protocol::timing(samples);
  return StepTimes{t.min, t.median};
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  protocol::one_thread_everywhere();
  const std::shared_ptr<cuda::driver::Binding> binding = cuda::driver::system_binding();
  if (Result<void> driver = binding->ensure_driver_available(); !driver) {
    std::printf("no CUDA device can be used here: cuda_adam_step_bench skipped (%s)\n", driver.error().c_str());
    return 0;
  }
  std::printf("cuda_adam_step_bench: pinned to core %d; one Adam step over %zu parameters\n", core, kParameters);
  protocol::print_load();
  std::printf("%-24s %12s %12s %12s %12s %10s\n", "", "min ms", "median ms", "JAX min", "JAX median", "ours/JAX");
  for (const bool float64 : {false, true}) {
    const Result<Trainer> trained = trainer(float64);
    if (!trained) {
      std::printf("%s: the training plan failed: %s\n", float64 ? "float64" : "float32", trained.error().c_str());
      return 1;
    }
    double unclipped = 0.0;
    for (const double clip : {0.0, 1.0}) {
      device_optimizer::DeviceOptimizerConfig config{1e-3, std::nullopt,
                                                     device_optimizer::DeviceAdamSettings{0.9, 0.999, 1e-8, 0.0}};
      if (clip > 0) config.clip_norm = clip;
      const Result<StepTimes> ours = our_step(*trained, config);
      if (!ours) {
        std::printf("the device step failed: %s\n", ours.error().c_str());
        return 1;
      }
      char label[64];
      std::snprintf(label, sizeof label, "%s%s", float64 ? "float64" : "float32", clip > 0 ? ", clipped" : "");
      std::string why;
      const std::optional<StepTimes> jax = jax_step(float64, clip, &why);
      if (jax) {
        std::printf("%-24s %12.3f %12.3f %12.3f %12.3f %10.2f\n", label, ours->min * 1e3, ours->median * 1e3,
                    jax->min * 1e3, jax->median * 1e3, ours->median / jax->median);
      } else {
        std::printf("%-24s %12.3f %12.3f   JAX skipped: %s\n", label, ours->min * 1e3, ours->median * 1e3, why.c_str());
      }
      if (clip == 0.0) {
        unclipped = ours->median;
      } else {
        std::printf("%-24s clipped / unclipped step %.2f\n", "", ours->median / unclipped);
      }
    }
  }
  std::printf("goals: ours/JAX at most 1.2 unclipped; clipping adds at most two reduction passes\n");
  return 0;
}
