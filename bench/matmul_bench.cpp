// Matrix product benchmark.
//
// Measures `matmul_host_float_block` on float64 square products (256 and 1024) against
// two references in the same run: the plain i-p-j triple loop that defines the result
// bits, and single-threaded OpenBLAS `dgemm` (benchmark-only dependency: Debian's
// libopenblas-dev). Besides the variant chosen at run time, every instruction-set
// variant the processor supports is measured on its own. Before any ratio is printed,
// each of our results must be bit-identical to the plain loop, and OpenBLAS's must agree
// with it to rounding: every side runs once (the warm-up) and is checked before it is
// timed. The process pins itself to one core and OpenBLAS runs one thread
// (bench_protocol.hpp); each side is timed in at least five repetitions, and its minimum
// and median are printed in milliseconds with the ratios ours / reference (below 1:
// faster) of both.

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_protocol.hpp"
#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/host_storage/matmul_kernels.hpp"

namespace {

// The loop whose bits every product variant must reproduce.
void plain_loop(const double* a, const double* b, double* out, std::size_t m, std::size_t k,
                std::size_t n) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t p = 0; p < k; ++p) {
      const double s = a[i * k + p];
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] = b[p * n + j] * s + out[i * n + j];
    }
  }
}

// fn on a zeroed output: once, leaving its result in `out` for the checks.
template <class Fn>
void run_once(std::vector<double>& out, Fn&& fn) {
  std::fill(out.begin(), out.end(), 0.0);
  fn();
}

// Seconds of `reps` runs of fn, each on a zeroed output: minimum and median. The output
// keeps the result of the last run.
template <class Fn>
protocol::Timing timed(int reps, std::vector<double>& out, Fn&& fn) {
  std::vector<double> samples;
  for (int r = 0; r < reps; ++r) {
    std::fill(out.begin(), out.end(), 0.0);
    samples.push_back(protocol::seconds(fn));
  }
  return protocol::timing(samples);
}

void print_timing(const char* name, const protocol::Timing& t) {
  std::printf("    %-20s %9.3f / %9.3f ms (min / median)\n", name, t.min * 1e3, t.median * 1e3);
}

const char* isa_name(morvex::matmul_detail::Isa isa) {
  switch (isa) {
    case morvex::matmul_detail::Isa::Portable: return "portable";
    case morvex::matmul_detail::Isa::Avx2: return "avx2";
    case morvex::matmul_detail::Isa::Avx512: return "avx512";
  }
  return "?";
}

bool run_case(std::size_t size, int reps) {
  namespace md = morvex::matmul_detail;
  const std::size_t m = size, k = size, n = size;
  std::mt19937_64 rng(size);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> a(m * k), b(k * n);
  for (double& x : a) x = dist(rng);
  for (double& x : b) x = dist(rng);
  std::vector<double> ours(m * n), plain(m * n), blas(m * n);

  const auto run_plain = [&] { plain_loop(a.data(), b.data(), plain.data(), m, k, n); };
  const auto run_blas = [&] {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n),
                0.0, blas.data(), static_cast<int>(n));
  };
  run_once(plain, run_plain);
  run_once(blas, run_blas);
  double worst = 0.0;
  for (std::size_t i = 0; i < plain.size(); ++i) worst = std::max(worst, std::fabs(plain[i] - blas[i]));
  if (worst > 1e-9 * static_cast<double>(k)) {
    std::printf("matmul f64 %zux%zux%zu: FAILED, OpenBLAS differs from the plain loop by %g\n", m, k, n, worst);
    return false;
  }
  std::printf("matmul f64 %zux%zux%zu\n", m, k, n);
  const protocol::Timing t_plain = timed(reps, plain, run_plain);
  const protocol::Timing t_blas = timed(reps, blas, run_blas);
  print_timing("plain loop", t_plain);
  print_timing("OpenBLAS (1 thread)", t_blas);

  // The entry point with the variant chosen at run time, then each variant on its own.
  struct Variant {
    bool chosen;
    md::Isa isa;
  };
  std::vector<Variant> variants{{true, md::best_isa()}};
  for (const auto isa : {md::Isa::Portable, md::Isa::Avx2, md::Isa::Avx512}) {
    if (md::supported(isa)) variants.push_back({false, isa});
  }
  bool ok = true;
  for (const auto& v : variants) {
    const auto run_ours = [&] {
      if (v.chosen) {
        morvex::matmul_host_float_block(a, b, ours, {m, k, n});
      } else {
        md::block_product(v.isa, md::Path::Auto, std::span<const double>(a), std::span<const double>(b),
                          ours, {m, k, n});
      }
    };
    const std::string label = std::string(isa_name(v.isa)) + (v.chosen ? " (chosen)" : "");
    run_once(ours, run_ours);
    if (std::memcmp(ours.data(), plain.data(), ours.size() * sizeof(double)) != 0) {
      std::printf("matmul f64 %zux%zux%zu %s: FAILED, result differs from the plain loop\n", m, k, n,
                  label.c_str());
      ok = false;
      continue;
    }
    const protocol::Timing t_ours = timed(reps, ours, run_ours);
    print_timing(label.c_str(), t_ours);
    std::printf(
        "    %-20s ours/plain loop = %.3f (min) %.3f (median), ours/OpenBLAS = %.3f (min) %.3f (median)\n",
        "", t_ours.min / t_plain.min, t_ours.median / t_plain.median, t_ours.min / t_blas.min,
        t_ours.median / t_blas.median);
  }
  return ok;
}

}  // namespace

int main() {
  protocol::one_thread_everywhere();
  openblas_set_num_threads(1);
  const int core = protocol::pin_to_one_core();
  std::printf("matmul_bench: core %d, ", core);
  protocol::print_load();
  bool ok = run_case(256, 20);
  ok = run_case(1024, 5) && ok;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
