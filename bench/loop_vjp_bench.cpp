// Reverse mode of a counted loop on the host against the forward loop, side by side.
//
// The loop: a float64 carry of 16 elements, body tanh(c * w + 0.5) - c * 0.5 with w a
// captured vector, n = 10^2, 10^3, 10^4 and 10^5 steps. Ours: a graph whose outputs are
// the ForiVjp group of that loop (the carry's cotangent and w's gradient for a given
// cotangent of the final carry), run through the CPU evaluator (`evaluate_many` of the
// compiled plan, one run of the group); the run sweeps the loop forward keeping square-
// root checkpoints, then backward, recomputing one block of carries at a time and running
// the body's reverse-mode plan once per step. The reference: the same graph's forward
// Fori node through `execute_cpu`. Goal: the gradient within 6 times the forward loop
// at every n (a forward step, a recomputation and a reverse step each cost about one
// forward step, with a factor 2 of slack).
//
// Before timing, the forward value inside the reverse-mode run is checked equal bit for
// bit to the Fori node's value, and the gradients against a hand-written reverse sweep
// over doubles (to 1e-12 relative: the derivative plan orders its operations its own
// way). After a warm-up, both sides run in 7 interleaved rounds; the minimum and the
// median of the nanoseconds per loop step are printed, with the ratio gradient / forward.
//
// Peak live carries: a separate untimed pass runs the same loop over a carry of 1031
// elements (a block size nothing else allocates) under a counting allocator and prints
// the most carries alive at once beside the goal 2 * ceil(sqrt(n)) + 4.
//
// Subnormal values: the cotangent shrinks by a factor of at most 0.5 per step and, being
// rounded exactly as IEEE arithmetic rounds (nothing is ever flushed to zero), settles in
// some elements on the smallest subnormal values, which the rounded step maps to
// themselves; from about 300 steps before the end on, every reverse step multiplies
// subnormal operands, which many processors complete in microcode at many times the cost
// of an ordinary multiply. The benchmark counts those steps (in a sweep over doubles in
// the reverse-mode plan's order of operations, whose rounding it shares) and, as a
// diagnostic only, times both sides again
// with the processor set to flush subnormal values to zero (FTZ and DAZ): results then
// differ, and the library never runs that way; the figure shows what the subnormal
// multiplies cost.
//
// The benchmark pins itself to the first core of its affinity (one thread; the library
// starts none). No packages beyond the build itself. Run from the repository root:
//   cmake --build build/release --target loop_vjp_bench && ./build/release/bench/loop_vjp_bench
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "block_counter.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"
#include "tensor_ir/regions/carry_checkpoints.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace {

using morvex::DynamicTensor;
using morvex::NodeId;
using morvex::TensorIr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWidth = 16;
constexpr std::size_t kMemoryWidth = 1031;
constexpr int kRounds = 7;
constexpr std::size_t kSteps[] = {100, 1000, 10000, 100000};

// Pins the process to the first core it may run on.
bool pin_to_one_core() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return false;
    std::printf("pinned to core %d\n", cpu);
    return true;
  }
  return false;
}

template <class T>
T expect(morvex::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// The loop and the two graphs over it: the ForiVjp group and the Fori node.
struct Programs {
  morvex::TensorForiExecutionPlan loop;
  morvex::TensorExecutionPlan gradient;  // outputs: carry cotangent, w's gradient
  morvex::TensorExecutionPlan forward;
  morvex::TensorInputs inputs;
};

// The bodies: tanh(c * w + 0.5) - c * 0.5, whose cotangents shrink into subnormal values,
// and, with `normal`, tanh(c * w + 0.5) * 0.001 + c * 0.999, whose carries and cotangents
// stay normal (a step scales the cotangent by 0.999 to 0.99997: after 10^5 steps it is still
// above 1e-44).
Programs programs(std::size_t steps, std::size_t width, bool normal = false) {
  TensorIr body;
  const NodeId c = expect(body.input_typed("c", {width}, morvex::TensorDType::F64), "input");
  const NodeId w = expect(body.input_typed("w", {width}, morvex::TensorDType::F64), "input");
  const NodeId t = *body.tanh(*body.add(*body.mul(c, w), body.scalar_constant(0.5)));
  const NodeId next = normal ? *body.add(*body.mul(t, body.scalar_constant(0.001)),
                                         *body.mul(c, body.scalar_constant(0.999)))
                             : *body.sub(t, *body.mul(c, body.scalar_constant(0.5)));
  morvex::TensorForiExecutionPlan loop =
      expect(morvex::TensorForiExecutionPlan::make(
                 0, steps, expect(morvex::compile_region(body, next), "body"), "c", "i"),
             "loop plan");

  TensorIr g;
  const NodeId x = *g.input_typed("x", {width}, morvex::TensorDType::F64);
  const NodeId wx = *g.input_typed("w", {width}, morvex::TensorDType::F64);
  const NodeId u = *g.input_typed("u", {width}, morvex::TensorDType::F64);
  const NodeId forward = expect(morvex::regions::fori(g, x, loop, {{"w", wx}}), "fori");
  const NodeId group = g.node_count();
  const NodeId carry_ct = expect(
      morvex::regions::fori_vjp(g, x, u, loop, {{"w", wx}}, morvex::LoopGradientTarget::carry(), group),
      "fori_vjp");
  const NodeId w_grad = expect(
      morvex::regions::fori_vjp(g, x, u, loop, {{"w", wx}}, morvex::LoopGradientTarget::capture("w"), group),
      "fori_vjp");
  const NodeId members[] = {carry_ct, w_grad};

  std::vector<double> xs(width), ws(width), us(width);
  for (std::size_t k = 0; k < width; ++k) {
    xs[k] = 0.1 * static_cast<double>(k % 16) - 0.7;
    ws[k] = 0.5 + 0.03125 * static_cast<double>(k % 16);
    us[k] = 1.0 - 0.0625 * static_cast<double>(k % 16);
  }
  morvex::TensorInputs inputs;
  inputs.insert_or_assign("x", *DynamicTensor::make({width}, xs));
  inputs.insert_or_assign("w", *DynamicTensor::make({width}, ws));
  inputs.insert_or_assign("u", *DynamicTensor::make({width}, us));
  return {std::move(loop), expect(morvex::compile_plan(g, members, false), "compile").plan,
          expect(morvex::compile_cpu(g, forward), "compile"), std::move(inputs)};
}

// The reverse sweep written out over doubles, keeping every carry.
void hand_gradient(const Programs& p, std::size_t steps, bool normal, std::vector<double>& carry_ct,
                   std::vector<double>& w_grad) {
  const std::vector<double> x = p.inputs.at("x").storage.to_vec();
  const std::vector<double> w = p.inputs.at("w").storage.to_vec();
  carry_ct = p.inputs.at("u").storage.to_vec();
  w_grad.assign(x.size(), 0.0);
  std::vector<std::vector<double>> tape{x};
  for (std::size_t i = 0; i < steps; ++i) {
    std::vector<double> next(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double t = std::tanh(tape.back()[k] * w[k] + 0.5);
      next[k] = normal ? t * 0.001 + tape.back()[k] * 0.999 : t - tape.back()[k] * 0.5;
    }
    tape.push_back(std::move(next));
  }
  const double scale = normal ? 0.001 : 1.0;
  const double keep = normal ? 0.999 : -0.5;
  for (std::size_t i = steps; i-- > 0;) {
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double c = tape[i][k];
      const double t = std::tanh(c * w[k] + 0.5);
      const double slope = scale * (1.0 - t * t);
      w_grad[k] += carry_ct[k] * slope * c;
      carry_ct[k] = carry_ct[k] * (slope * w[k] + keep);
    }
  }
}

bool close(const DynamicTensor& got, const std::vector<double>& want) {
  const std::vector<double> values = got.storage.to_vec();
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::abs(values[k] - want[k]) > 1e-12 * std::max(1.0, std::abs(want[k]))) return false;
  }
  return values.size() == want.size();
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The reverse steps entered by a cotangent holding a subnormal value, in the reverse-mode
// plan's order of operations: the cotangent entering a step is
// (0 - ct) * 0.5 + (ct * (1 - t * t)) * w with t = tanh(c * w + 0.5).
std::size_t count_subnormal_steps(const Programs& p, std::size_t steps) {
  const std::vector<double> w = p.inputs.at("w").storage.to_vec();
  std::vector<double> ct = p.inputs.at("u").storage.to_vec();
  std::vector<std::vector<double>> tape{p.inputs.at("x").storage.to_vec()};
  for (std::size_t i = 0; i < steps; ++i) {
    std::vector<double> next(w.size());
    for (std::size_t k = 0; k < w.size(); ++k)
      next[k] = std::tanh(tape.back()[k] * w[k] + 0.5) - tape.back()[k] * 0.5;
    tape.push_back(std::move(next));
  }
  std::size_t count = 0;
  for (std::size_t i = steps; i-- > 0;) {
    count += std::ranges::any_of(ct, [](double v) { return std::fpclassify(v) == FP_SUBNORMAL; });
    for (std::size_t k = 0; k < w.size(); ++k) {
      const double t = std::tanh(tape[i][k] * w[k] + 0.5);
      ct[k] = (0.0 - ct[k]) * 0.5 + (ct[k] * (1.0 - t * t)) * w[k];
    }
  }
  return count;
}

// The results agree before anything is timed.
bool checked(const Programs& p, std::size_t steps, bool normal = false) {
  const DynamicTensor forward = expect(morvex::execute_cpu(p.forward, p.inputs), "forward run");
  const auto run =
      expect(morvex::value_and_vjp(p.loop, p.inputs.at("x"), {{"w", p.inputs.at("w")}}, p.inputs.at("u")),
             "reverse run");
  if (run.carry.storage.to_vec() != forward.storage.to_vec()) {
    std::fprintf(stderr, "n = %zu: the reverse-mode run's final carry differs from the Fori node's\n", steps);
    return false;
  }
  const std::vector<DynamicTensor> group =
      expect(morvex::evaluate_many(p.gradient, p.inputs), "gradient run");
  std::vector<double> carry_ct, w_grad;
  hand_gradient(p, steps, normal, carry_ct, w_grad);
  if (!close(group[0], carry_ct) || !close(group[1], w_grad)) {
    std::fprintf(stderr, "n = %zu: the gradients differ from the hand-written reverse sweep\n", steps);
    return false;
  }
  return true;
}

// The most carries of `kMemoryWidth` elements alive at once during one run of the group.
long peak_carries(std::size_t steps) {
  const Programs p = programs(steps, kMemoryWidth);
  const auto [peak, group] = morvex::block_counter::peak_of_size(
      kMemoryWidth * sizeof(double), [&] { return morvex::evaluate_many(p.gradient, p.inputs); });
  if (!group) {
    std::fprintf(stderr, "memory run failed: %s\n", group.error().c_str());
    std::exit(1);
  }
  return peak;
}

// Nanoseconds per step of both sides, min and median of `kRounds` interleaved rounds.
struct Timing {
  double f_min, f_med, g_min, g_med;
};

Timing timed(const Programs& p, std::size_t steps) {
  std::vector<double> forward_times, gradient_times;
  volatile double sink = 0;
  const auto forward = [&] { sink = morvex::execute_cpu(p.forward, p.inputs)->storage.at(0); };
  const auto gradient = [&] { sink = (*morvex::evaluate_many(p.gradient, p.inputs))[1].storage.at(0); };
  forward();
  gradient();
  for (int round = 0; round < kRounds; ++round) {
    forward_times.push_back(seconds(forward) / static_cast<double>(steps) * 1e9);
    gradient_times.push_back(seconds(gradient) / static_cast<double>(steps) * 1e9);
  }
  (void)sink;
  return {*std::min_element(forward_times.begin(), forward_times.end()), median(forward_times),
          *std::min_element(gradient_times.begin(), gradient_times.end()), median(gradient_times)};
}

// The C library's tanh alone over the arguments of one forward loop of the normal-valued
// body (the same 16 values per step, one call each): nanoseconds per step, min and median of
// `kRounds` rounds. Our loops compute tanh with the library's bits, so this is the part of a
// step that exact results fix; the gradient's sweeps compute it three times per step (the
// forward sweep, the recomputation of a block, the reverse step).
std::pair<double, double> library_tanh_per_step(const Programs& p, std::size_t steps) {
  const std::vector<double> x = p.inputs.at("x").storage.to_vec();
  const std::vector<double> w = p.inputs.at("w").storage.to_vec();
  std::vector<double> arguments;
  arguments.reserve(steps * x.size());
  std::vector<double> c = x;
  for (std::size_t i = 0; i < steps; ++i) {
    for (std::size_t k = 0; k < c.size(); ++k) {
      arguments.push_back(c[k] * w[k] + 0.5);
      c[k] = std::tanh(arguments.back()) * 0.001 + c[k] * 0.999;
    }
  }
  volatile double sink = 0;
  const auto run = [&] {
    double total = 0;
    for (const double a : arguments) total += std::tanh(a);
    sink = total;
  };
  run();
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) times.push_back(seconds(run) / static_cast<double>(steps) * 1e9);
  (void)sink;
  return {*std::min_element(times.begin(), times.end()), median(times)};
}

// `fn()` run with subnormal inputs read as zero and subnormal results flushed to zero,
// the previous mode restored after; nothing where the processor has no such mode.
template <class Fn>
std::optional<Timing> flushing_subnormals(Fn&& fn) {
#if defined(__x86_64__)
  const unsigned int saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
  const Timing timing = fn();
  _mm_setcsr(saved);
  return timing;
#else
  (void)fn;
  return std::nullopt;
#endif
}

struct Diagnostic {
  std::size_t steps;
  std::size_t subnormal_steps;
  std::optional<Timing> flushed;
};

}  // namespace

int main() {
  if (!pin_to_one_core()) {
    std::fprintf(stderr, "cannot pin to one core; refusing to run unpinned\n");
    return 1;
  }
  std::printf("loop_vjp_bench: ForiVjp group against the forward Fori node, %zu float64 elements,\n", kWidth);
  std::printf("body tanh(c * w + 0.5) - c * 0.5; ns per loop step, min and median of %d rounds\n\n", kRounds);
  std::printf("%8s  %21s  %21s  %15s  %22s\n", "n", "forward min/median", "gradient min/median",
              "ratio min/med", "peak carries (goal)");
  bool met = true;
  std::vector<Diagnostic> diagnostics;
  for (const std::size_t steps : kSteps) {
    const Programs p = programs(steps, kWidth);
    if (!checked(p, steps)) return 1;
    const Timing timing = timed(p, steps);
    const long peak = peak_carries(steps);
    const std::size_t root = *morvex::checkpoint_block_size(steps);
    const long goal = static_cast<long>(2 * root + 4);
    std::printf("%8zu  %9.1f / %9.1f  %9.1f / %9.1f  %6.2f / %6.2f  %10ld (%ld)\n", steps, timing.f_min,
                timing.f_med, timing.g_min, timing.g_med, timing.g_min / timing.f_min, timing.g_med / timing.f_med,
                peak, goal);
    met = met && timing.g_min / timing.f_min <= 6.0 && peak <= goal;
    diagnostics.push_back({steps, count_subnormal_steps(p, steps), flushing_subnormals([&] { return timed(p, steps); })});
  }
  std::printf(
      "\ngoals (gradient within 6 times the forward loop, peak carries within 2 ceil(sqrt n) + 4): %s\n",
      met ? "met" : "NOT met");
  std::printf("\nbody tanh(c * w + 0.5) * 0.001 + c * 0.999, whose values stay normal (no subnormal step)\n");
  std::printf("%8s  %21s  %21s  %15s  %21s\n", "n", "forward min/median", "gradient min/median", "ratio min/med",
              "C library tanh min/med");
  bool normal_met = true;
  for (const std::size_t steps : kSteps) {
    const Programs p = programs(steps, kWidth, true);
    if (!checked(p, steps, true)) return 1;
    const Timing t = timed(p, steps);
    const auto [tanh_min, tanh_med] = library_tanh_per_step(p, steps);
    std::printf("%8zu  %9.1f / %9.1f  %9.1f / %9.1f  %6.2f / %6.2f  %9.1f / %9.1f\n", steps, t.f_min, t.f_med,
                t.g_min, t.g_med, t.g_min / t.f_min, t.g_med / t.f_med, tanh_min, tanh_med);
    normal_met = normal_met && t.g_min / t.f_min <= 4.0;
  }
  std::printf("goal (gradient within 4 times the forward loop at every n): %s\n", normal_met ? "met" : "NOT met");
  std::printf("\nsubnormal cotangents: reverse steps entered by a cotangent holding a subnormal value, and\n"
              "(diagnostic only, results differ, the library never runs so) both sides timed with the\n"
              "processor flushing subnormal values to zero (FTZ/DAZ)\n");
  std::printf("%8s  %16s  %21s  %21s  %15s\n", "n", "subnormal steps", "forward min/median", "gradient min/median",
              "ratio min/med");
  for (const Diagnostic& d : diagnostics) {
    if (!d.flushed) {
      std::printf("%8zu  %16zu  (no FTZ/DAZ on this processor)\n", d.steps, d.subnormal_steps);
      continue;
    }
    const Timing& t = *d.flushed;
    std::printf("%8zu  %16zu  %9.1f / %9.1f  %9.1f / %9.1f  %6.2f / %6.2f\n", d.steps, d.subnormal_steps, t.f_min,
                t.f_med, t.g_min, t.g_med, t.g_min / t.f_min, t.g_med / t.f_med);
  }
  return 0;
}
