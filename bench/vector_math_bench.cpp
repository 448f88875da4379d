// The vector kernels of the elementary functions against the C library call per element,
// in nanoseconds per element: every kernel the processor runs (AVX2 and AVX-512, the
// builds with and without fused multiply-adds, the chosen one marked) for exp, tanh, log,
// expm1, log1p, sinh, cosh and atanh over 10^3, 10^4 and 10^6 float64 arguments, and the
// chosen kernel for float32 arguments (widened, computed, rounded once).
//
// Only the kernel of the build the C library runs gives its bits; the others are timed
// for comparison and marked. Before timing, the chosen kernel's results are checked equal
// to the library's. Protocol of bench_protocol.hpp: one core, a warm-up, the minimum and
// median of seven runs (each the mean of enough calls to fill about 20 ms).
//
//   cmake --build build/release --target vector_math_bench && build/release/bench/vector_math_bench
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

namespace {

using morvex::UnaryMathKind;
using morvex::vector_math::Kernel;

constexpr int kRuns = 7;

// Nanoseconds per element of `fn` over `n` elements.
template <class Fn>
protocol::Timing per_element(Fn&& fn, std::size_t n) {
  fn();
  const double once = std::max(protocol::seconds(fn), 1e-7);
  const int calls = std::max(1, static_cast<int>(0.02 / once));
  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    samples.push_back(protocol::seconds([&] {
                        for (int c = 0; c < calls; ++c) fn();
                      }) /
                      calls / static_cast<double>(n) * 1e9);
  }
  return protocol::timing(samples);
}

std::vector<double> arguments(UnaryMathKind kind, std::size_t n) {
  std::mt19937_64 generator(5);
  double low = -3.0;
  double high = 3.0;
  if (kind == UnaryMathKind::Log) low = 0.01;
  if (kind == UnaryMathKind::Log1p) low = -0.99;
  if (kind == UnaryMathKind::Arctanh) low = -0.99, high = 0.99;
  std::uniform_real_distribution<double> range(low, high);
  std::vector<double> out(n);
  for (double& x : out) x = range(generator);
  return out;
}

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  std::printf("vector_math_bench: core %d, C library kernels %s; ", core,
              morvex::vector_math::known_library() ? "known" : "unknown (every function keeps the library call)");
  protocol::print_load();
  std::printf("ns per element, min / median of %d runs; * marks the chosen kernel (the library's build), "
              "others are timed only\n",
              kRuns);
  const UnaryMathKind kinds[] = {UnaryMathKind::Exp,   UnaryMathKind::Tanh, UnaryMathKind::Log,
                                 UnaryMathKind::Expm1, UnaryMathKind::Log1p, UnaryMathKind::Sinh,
                                 UnaryMathKind::Cosh,  UnaryMathKind::Arctanh};
  const Kernel kernels[] = {Kernel::Avx2Fma, Kernel::Avx2, Kernel::Avx512Fma, Kernel::Avx512};
  for (const UnaryMathKind kind : kinds) {
    const auto library = morvex::scalar::kHostUnaryMath[static_cast<std::size_t>(kind)];
    for (const std::size_t n : {std::size_t{1000}, std::size_t{10000}, std::size_t{1000000}}) {
      const std::vector<double> in = arguments(kind, n);
      std::vector<double> out(n);
      std::vector<double> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = library(in[i]);
      morvex::vector_math::evaluate(kind, in, out);
      for (std::size_t i = 0; i < n; ++i) {
        if (std::bit_cast<std::uint64_t>(out[i]) != std::bit_cast<std::uint64_t>(expected[i])) {
          std::fprintf(stderr, "%s differs from the library at %a\n", std::string(kind_name(kind)).c_str(), in[i]);
          return 1;
        }
      }
      const protocol::Timing scalar = per_element(
          [&] {
            for (std::size_t i = 0; i < n; ++i) out[i] = library(in[i]);
          },
          n);
      std::printf("%-8s n=%-8zu library %6.2f / %6.2f", std::string(kind_name(kind)).c_str(), n, scalar.min,
                  scalar.median);
      for (const Kernel kernel : kernels) {
        const morvex::vector_math::Batch batch = morvex::vector_math::candidate(kind, kernel);
        if (batch == nullptr) continue;
        const protocol::Timing t = per_element([&] { batch(in.data(), out.data(), n); }, n);
        const bool chosen = morvex::vector_math::kernel_of(kind) == kernel;
        std::printf("  %s%s %5.2f / %5.2f", chosen ? "*" : " ", std::string(kind_name(kernel)).c_str(), t.min,
                    t.median);
      }
      // float32: the chosen kernel, widened, computed and rounded once.
      std::vector<float> in32(in.begin(), in.end());
      std::vector<float> out32(n);
      const protocol::Timing f32 = per_element([&] { morvex::vector_math::evaluate(kind, in32, out32); }, n);
      std::printf("  float32 %5.2f / %5.2f\n", f32.min, f32.median);
    }
  }
  return 0;
}
