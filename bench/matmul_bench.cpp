// Matrix product benchmark.
//
// Measures `matmul_host_float_block` on float64 square products (256 and 1024) against
// two references in the same run: the plain i-p-j triple loop that defines the result
// bits, and single-threaded OpenBLAS `dgemm` (benchmark-only dependency: Debian's
// libopenblas-dev). Besides the variant chosen at run time, every instruction-set
// variant the processor supports is measured on its own. Before any ratio is printed,
// each of our results must be bit-identical to the plain loop, and OpenBLAS's must agree
// with it to rounding. Each time is the best of several repetitions; the printed ratios
// are ours / reference (below 1: faster).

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

#include "tensor_ir/host_storage/matmul.hpp"
#include "tensor_ir/host_storage/matmul_kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

// Best wall time in seconds of `reps` runs of fn, each on a zeroed output.
template <class Fn>
double best_time(int reps, std::vector<double>& out, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    std::fill(out.begin(), out.end(), 0.0);
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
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

  const double t_plain = best_time(reps, plain, [&] { plain_loop(a.data(), b.data(), plain.data(), m, k, n); });
  const double t_blas = best_time(reps, blas, [&] {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n),
                0.0, blas.data(), static_cast<int>(n));
  });
  double worst = 0.0;
  for (std::size_t i = 0; i < plain.size(); ++i) worst = std::max(worst, std::fabs(plain[i] - blas[i]));
  if (worst > 1e-9 * static_cast<double>(k)) {
    std::printf("matmul f64 %zux%zux%zu: FAILED, OpenBLAS differs from the plain loop by %g\n", m, k, n, worst);
    return false;
  }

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
    const double t_ours = best_time(reps, ours, [&] {
      if (v.chosen) {
        morvex::matmul_host_float_block(a, b, ours, {m, k, n});
      } else {
        md::block_product(v.isa, md::Path::Auto, std::span<const double>(a), std::span<const double>(b),
                          ours, {m, k, n});
      }
    });
    const std::string label = std::string(isa_name(v.isa)) + (v.chosen ? " (chosen)" : "");
    if (std::memcmp(ours.data(), plain.data(), ours.size() * sizeof(double)) != 0) {
      std::printf("matmul f64 %zux%zux%zu %s: FAILED, result differs from the plain loop\n", m, k, n,
                  label.c_str());
      ok = false;
      continue;
    }
    std::printf("matmul f64 %zux%zux%zu %-18s ours/plain loop = %.3f, ours/OpenBLAS (1 thread) = %.3f\n", m,
                k, n, (label + ":").c_str(), t_ours / t_plain, t_ours / t_blas);
  }
  return ok;
}

}  // namespace

int main() {
  openblas_set_num_threads(1);
  bool ok = run_case(256, 20);
  ok = run_case(1024, 3) && ok;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
