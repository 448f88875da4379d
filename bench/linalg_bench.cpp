// Host SVD and symmetric eigendecomposition against LAPACK.
//
// Measures linalg::svd (one-sided Jacobi) against LAPACK's dgesvd and linalg::eigh
// (two-sided Jacobi) against dsyev, with all vectors computed on both sides, on random
// 64 x 64 and 256 x 256 matrices. Before a ratio is printed, both sides must agree on the
// singular values or eigenvalues within 64 n eps times the largest. Each time is the
// fastest of several interleaved runs. Ours runs on one thread, so a threaded BLAS
// under LAPACK (OpenBLAS) is set to one thread too.
//
// Needs LAPACKE (Debian's liblapacke-dev, which brings the reference LAPACK and BLAS);
// the CMake target `linalg_bench` exists only where it is found. Run from the
// repository root: ./build/release/linalg_bench
#include <dlfcn.h>
#include <lapacke.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "tensor_ir/linalg/linalg.hpp"

namespace {

using Vec = std::vector<double>;
using Clock = std::chrono::steady_clock;

Vec random_matrix(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Vec a(n * n);
  for (double& x : a) x = std::ldexp(static_cast<double>(rng() >> 11), -52) - 1.0;
  return a;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fails the run when the two value lists differ by more than the tolerance.
void check_agreement(const char* what, std::size_t n, Vec ours, Vec theirs) {
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  double largest = 0.0, difference = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    largest = std::max(largest, std::fabs(theirs[i]));
    difference = std::max(difference, std::fabs(ours[i] - theirs[i]));
  }
  const double tol = 64.0 * n * std::numeric_limits<double>::epsilon() * largest;
  if (!(difference <= tol)) {
    std::fprintf(stderr, "%s %zux%zu: values differ by %g (tolerance %g)\n", what, n, n,
                 difference, tol);
    std::exit(1);
  }
}

struct Timing {
  double ours = 1e300, theirs = 1e300;
};

template <class Ours, class Theirs>
Timing race(int runs, Ours&& ours, Theirs&& theirs) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    best.ours = std::min(best.ours, seconds(ours));
    best.theirs = std::min(best.theirs, seconds(theirs));
  }
  return best;
}

void report(const char* what, const char* reference, std::size_t n, Timing t) {
  std::printf("%-5s %3zux%-3zu  ours %9.3f ms  %-6s %8.3f ms  ratio %7.2f\n", what, n, n,
              t.ours * 1e3, reference, t.theirs * 1e3, t.ours / t.theirs);
}

void bench_svd(std::size_t n, int runs) {
  const Vec a = random_matrix(n, 1000 + n);
  const int ni = static_cast<int>(n);
  Vec s(n), u(n * n), vt(n * n), superb(n), work;
  auto lapack = [&] {
    work = a;
    if (LAPACKE_dgesvd(LAPACK_ROW_MAJOR, 'S', 'S', ni, ni, work.data(), ni, s.data(), u.data(), ni,
                       vt.data(), ni, superb.data()) != 0) {
      std::fprintf(stderr, "dgesvd failed\n");
      std::exit(1);
    }
  };
  morvex::linalg::SvdResult result;
  auto ours = [&] { result = morvex::linalg::svd(a, n, n, false); };
  ours();
  lapack();
  check_agreement("svd", n, result.s, s);
  report("svd", "dgesvd", n, race(runs, ours, lapack));
}

void bench_eigh(std::size_t n, int runs) {
  Vec a = random_matrix(n, 2000 + n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  const int ni = static_cast<int>(n);
  Vec w(n), work;
  auto lapack = [&] {
    work = a;
    if (LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'V', 'U', ni, work.data(), ni, w.data()) != 0) {
      std::fprintf(stderr, "dsyev failed\n");
      std::exit(1);
    }
  };
  morvex::linalg::EighResult result;
  auto ours = [&] { result = morvex::linalg::eigh(a, n); };
  ours();
  lapack();
  check_agreement("eigh", n, result.values, w);
  report("eigh", "dsyev", n, race(runs, ours, lapack));
}

// One BLAS thread, where the BLAS behind LAPACK is OpenBLAS.
void single_threaded_blas() {
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(1);
  }
}

}  // namespace

int main() {
  single_threaded_blas();
  std::printf("host linear algebra, ours / LAPACK (below 1 means ours is faster)\n");
  bench_svd(64, 20);
  bench_eigh(64, 20);
  bench_svd(256, 3);
  bench_eigh(256, 3);
  return 0;
}
