// Whether the eager pair and slice-scalar lane loops vectorise.
//
// Times `binary_lanes` (a fresh result per call, as the eager kernels make it) in each
// instruction-set variant, on operands that stay in the first-level cache so that the
// loop's own throughput shows: the float64 pair loop (an addition), the float32 pair loop
// (an addition stored as float32) and the float64 slice-scalar loop (a multiplication by
// a number). The reference is the same loop over the same scalar functions, filling its
// result the same way, compiled without the vectorisers (eager_lanes_reference.cpp): one
// lane per instruction. A loop counts as vectorised when it is at least 1.5 times as
// fast as that reference; the variant chosen at run time must be. Results are checked bit for bit
// against the reference first. Each time is the minimum (and the median) of nine runs of
// a batch of calls. No benchmark-only packages; the process pins itself to one core
// (bench_protocol.hpp): `./build/release/bench/eager_lanes_bench`. Exits with status 1
// when a loop of the chosen variant does not vectorise.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"

#include "tensor_ir/eager/lanes.hpp"

namespace morvex::bench {
std::vector<double> scalar_pair_add(const double* a, const double* b, std::size_t n);
std::vector<float> scalar_pair_add_f32(const float* a, const float* b, std::size_t n);
std::vector<double> scalar_times_number(const double* a, double s, std::size_t n);
}  // namespace morvex::bench

namespace {

using namespace morvex;
using namespace morvex::eager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLanes = 1024;  // three operands of 8 KiB: first-level cache
constexpr int kRuns = 9;
constexpr int kBatch = 2000;

struct Timing {
  double min_ns;
  double median_ns;
};

Timing time_calls(const std::function<void()>& call) {
  call();
  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) call();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
  }
  std::sort(samples.begin(), samples.end());
  return {samples.front(), samples[samples.size() / 2]};
}

template <class E>
bool same_bits(const HostTensorStorage& storage, const std::vector<E>& want) {
  return storage.visit([&](auto got) {
    if constexpr (!std::is_same_v<typename decltype(got)::value_type, E>) {
      return false;
    } else {
      return got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size_bytes()) == 0;
    }
  });
}

struct LoopCase {
  std::string name;
  std::function<HostTensorStorage(Isa)> ours;
  std::function<void()> reference;
  std::function<bool(const HostTensorStorage&)> matches;
};

}  // namespace

int main() {
  const int core = protocol::pin_to_one_core();
  std::printf("eager_lanes_bench: core %d, ", core);
  protocol::print_load();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(-4.0, 4.0);
  std::vector<double> a(kLanes), b(kLanes);
  for (std::size_t i = 0; i < kLanes; ++i) a[i] = uniform(rng), b[i] = uniform(rng);
  std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end());
  const scalar::BinaryOp add = scalar::binary::Add{}, mul = scalar::binary::Mul{};
  const double number = 1.0000001;

  const std::vector<LoopCase> cases = {
      {"f64 pair loop (add)",
       [&](Isa isa) { return binary_lanes(add, lanes::F64{a}, lanes::F64{b}, kLanes, TensorDType::F64, isa); },
       [&] { bench::scalar_pair_add(a.data(), b.data(), kLanes); },
       [&](const HostTensorStorage& s) { return same_bits(s, bench::scalar_pair_add(a.data(), b.data(), kLanes)); }},
      {"f32 pair loop (add)",
       [&](Isa isa) { return binary_lanes(add, lanes::F32{af}, lanes::F32{bf}, kLanes, TensorDType::F32, isa); },
       [&] { bench::scalar_pair_add_f32(af.data(), bf.data(), kLanes); },
       [&](const HostTensorStorage& s) {
         return same_bits(s, bench::scalar_pair_add_f32(af.data(), bf.data(), kLanes));
       }},
      {"f64-scalar loop (mul)",
       [&](Isa isa) {
         return binary_lanes(mul, lanes::F64{a}, lanes::Scalar{number}, kLanes, TensorDType::F64, isa);
       },
       [&] { bench::scalar_times_number(a.data(), number, kLanes); },
       [&](const HostTensorStorage& s) { return same_bits(s, bench::scalar_times_number(a.data(), number, kLanes)); }},
  };

  std::vector<Isa> isas{Isa::Portable};
  if (simd::supported(Isa::Avx2)) isas.push_back(Isa::Avx2);
  const Isa chosen = best_isa();
  std::printf("eager_lanes_bench: %zu lanes per call (first-level cache); chosen variant %s\n", kLanes,
              chosen == Isa::Avx2 ? "avx2" : "portable");
  std::printf("%-24s %-9s %10s %10s %12s %7s  %s\n", "loop", "variant", "ns min", "median", "scalar ns", "speedup",
              "vectorised");
  bool all_vectorised = true;
  for (const LoopCase& c : cases) {
    const Timing reference = time_calls(c.reference);
    for (const Isa isa : isas) {
      if (!c.matches(c.ours(isa))) {
        std::printf("%s: the %s variant differs from the scalar loop\n", c.name.c_str(),
                    isa == Isa::Avx2 ? "avx2" : "portable");
        return 2;
      }
      const Timing ours = time_calls([&] { c.ours(isa); });
      const double speedup = reference.min_ns / ours.min_ns;
      const bool vectorised = speedup >= 1.5;
      if (isa == chosen && !vectorised) all_vectorised = false;
      // Only the chosen variant is held to the bar (the portable one has two-lane
      // vectors at most).
      std::printf("%-24s %-9s %10.1f %10.1f %12.1f %7.2f  %s\n", c.name.c_str(),
                  isa == Isa::Avx2 ? "avx2" : "portable", ours.min_ns, ours.median_ns, reference.min_ns, speedup,
                  isa != chosen ? "-" : vectorised ? "yes" : "NO");
    }
  }
  return all_vectorised ? 0 : 1;
}
