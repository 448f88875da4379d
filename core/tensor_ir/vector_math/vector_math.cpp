// The choice of a kernel per function, once per process, and the entry points.
#include "tensor_ir/vector_math/vector_math.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "kernel_set.hpp"
#include "probe_inputs.hpp"
#include "support/isa.hpp"
#include "support/result.hpp"
#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex::vector_math {

namespace {

const KernelSet* set_of(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar: return nullptr;
    case Kernel::Avx2: return &kAvx2Kernels;
    case Kernel::Avx2Fma: return &kAvx2FmaKernels;
    case Kernel::Avx512: return &kAvx512Kernels;
    case Kernel::Avx512Fma: return &kAvx512FmaKernels;
  }
  MORVEX_UNREACHABLE("unknown vector kernel");
}

bool processor_runs(Kernel kernel) {
  const bool fma =
#if defined(__x86_64__)
      (__builtin_cpu_init(), __builtin_cpu_supports("fma"));
#else
      false;
#endif
  switch (kernel) {
    case Kernel::Scalar: return true;
    case Kernel::Avx2: return simd::supported(simd::Isa::Avx2);
    case Kernel::Avx2Fma: return simd::supported(simd::Isa::Avx2) && fma;
    case Kernel::Avx512: return simd::supported(simd::Isa::Avx512);
    case Kernel::Avx512Fma: return simd::supported(simd::Isa::Avx512) && fma;
  }
  MORVEX_UNREACHABLE("unknown vector kernel");
}

// The probe of one function: its inputs and the library's results, computed once for all
// candidates.
struct Probe {
  std::vector<double> inputs;
  std::vector<double> expected;
};

Probe probe_of(UnaryMathKind kind) {
  Probe probe{probe_inputs(kind), {}};
  const auto f = scalar::kHostUnaryMath[static_cast<std::size_t>(kind)];
  probe.expected.reserve(probe.inputs.size());
  for (const double x : probe.inputs) probe.expected.push_back(f(x));
  return probe;
}

// Whether `batch` gives the library's bits on every probe input.
bool agrees(const Probe& probe, Batch batch) {
  std::vector<double> results(probe.inputs.size());
  batch(probe.inputs.data(), results.data(), probe.inputs.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(results[i]) != std::bit_cast<std::uint64_t>(probe.expected[i])) return false;
  }
  return true;
}

struct Choice {
  Kernel kernel = Kernel::Scalar;
  Batch batch = nullptr;
};

// The widest kernels first; of the two builds only one can pass the probe, whose inputs
// separate them.
std::array<Choice, kUnaryMathKindCount> choose() {
  std::array<Choice, kUnaryMathKindCount> choices{};
  if (!known_library()) return choices;
  const simd::Isa widest = simd::best_isa();
  std::vector<Kernel> candidates;
  if (widest >= simd::Isa::Avx512) candidates.insert(candidates.end(), {Kernel::Avx512Fma, Kernel::Avx512});
  if (widest >= simd::Isa::Avx2) candidates.insert(candidates.end(), {Kernel::Avx2Fma, Kernel::Avx2});
  for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
    if (std::none_of(candidates.begin(), candidates.end(),
                     [&](Kernel kernel) { return candidate(kind, kernel) != nullptr; })) {
      continue;
    }
    const Probe probe = probe_of(kind);
    for (const Kernel kernel : candidates) {
      const Batch batch = candidate(kind, kernel);
      if (batch != nullptr && agrees(probe, batch)) {
        choices[static_cast<std::size_t>(kind)] = {kernel, batch};
        break;
      }
    }
  }
  return choices;
}

// Chosen when the library is loaded, before any thread of it can exist: chosen on first use,
// it would be a static left half built while its probes run (a millisecond), which a fork
// from another thread could copy into a child that would then wait for it for ever. (Read
// before then, by another initialiser, it holds no kernel, and the library's functions
// serve.)
const std::array<Choice, kUnaryMathKindCount> kChosen = choose();

const std::array<Choice, kUnaryMathKindCount>& choices() { return kChosen; }

}  // namespace

bool known_library() {
#if defined(__GLIBC__) && defined(__x86_64__)
  // The version whose exp, log, expm1, log1p, tanh, sinh, cosh and atanh the kernels
  // repeat. Its builds differ between patch levels of distributions (which functions got
  // a fused multiply-add build); the probe tells those apart.
  return std::string_view(gnu_get_libc_version()) == "2.36";
#else
  return false;
#endif
}

Batch candidate(UnaryMathKind kind, Kernel kernel) {
  const KernelSet* set = set_of(kernel);
  if (set == nullptr || !processor_runs(kernel)) return nullptr;
  return (*set)[static_cast<std::size_t>(kind)];
}

Kernel kernel_of(UnaryMathKind kind) { return choices()[static_cast<std::size_t>(kind)].kernel; }

Batch batch_of(UnaryMathKind kind) { return choices()[static_cast<std::size_t>(kind)].batch; }

void evaluate(UnaryMathKind kind, std::span<const double> in, std::span<double> out) {
  MORVEX_ASSERT(in.size() == out.size(), "vector math over spans of different lengths");
  if (const Batch batch = batch_of(kind)) {
    batch(in.data(), out.data(), in.size());
    return;
  }
  const auto f = scalar::kHostUnaryMath[static_cast<std::size_t>(kind)];
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = f(in[i]);
}

void evaluate(UnaryMathKind kind, std::span<const float> in, std::span<float> out) {
  MORVEX_ASSERT(in.size() == out.size(), "vector math over spans of different lengths");
  constexpr std::size_t kBlock = 256;
  double wide[kBlock];
  for (std::size_t offset = 0; offset < in.size(); offset += kBlock) {
    const std::size_t len = std::min(kBlock, in.size() - offset);
    for (std::size_t j = 0; j < len; ++j) wide[j] = in[offset + j];
    evaluate(kind, std::span<const double>(wide, len), std::span<double>(wide, len));
    for (std::size_t j = 0; j < len; ++j) out[offset + j] = round_to_f32(wide[j]);
  }
}

}  // namespace morvex::vector_math
