// Host dense linear algebra against LAPACK: eigh, SVD, QR and LU determinants of n x n
// float64 matrices, n = 16, 64, 256, 512.
//
// Times ours, the plain implementation the fast one replaced (the tests' frozen copy), the
// reference LAPACK (over the reference BLAS) and OpenBLAS's LAPACK on one thread, all in
// this process (linalg_bench_driver.cpp says which routines and how results are checked
// before timing). Every round runs each implementation once, interleaved; after the
// warm-up and the checks, at least five rounds give the minimum and the median of each.
// Ratios are of the minima, ours / theirs (below 1: ours is faster).
//
// Run pinned to one core with every library on one thread:
//   OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 taskset -c 2 ./build/release/bench/linalg_bench
// bench/linalg_bench.py adds NumPy to the same table, in one process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
int linalg_bench_available();
const char* linalg_bench_describe(int impl);
int linalg_bench_prepare(int kind, int n);
const char* linalg_bench_error();
double linalg_bench_time(int impl);
}

namespace {

constexpr int kImpls = 4;
const char* const kImplNames[kImpls] = {"ours", "plain", "refLAPACK", "OpenBLAS"};
const char* const kKindNames[] = {"eigh", "svd", "qr", "det"};

// More rounds for small matrices, whose times are short and noisy.
int rounds(int n) { return n <= 16 ? 201 : n <= 64 ? 41 : n <= 256 ? 7 : 5; }

struct Stats {
  double min = 0.0, median = 0.0;
};

Stats stats(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

}  // namespace

int main() {
  const int mask = linalg_bench_available();
  for (int impl = 2; impl < kImpls; ++impl) {
    if (mask & (1 << impl)) {
      std::printf("%-9s %s\n", kImplNames[impl], linalg_bench_describe(impl));
    } else {
      std::printf("%-9s not installed, skipped\n", kImplNames[impl]);
    }
  }
  std::printf("times in ms, min / median of the rounds; ratios ours / theirs of the minima\n");
  std::printf("%-4s %4s %17s %17s %17s %17s %7s %7s %7s\n", "kind", "n", "ours", "plain", "refLAPACK",
              "OpenBLAS", "/plain", "/ref", "/OpenBL");
  for (int kind = 0; kind < 4; ++kind) {
    for (int n : {16, 64, 256, 512}) {
      if (linalg_bench_prepare(kind, n) != 0) {
        std::fprintf(stderr, "%s %d: %s\n", kKindNames[kind], n, linalg_bench_error());
        return 1;
      }
      std::vector<double> times[kImpls];
      for (int round = 0; round < rounds(n); ++round) {
        for (int impl = 0; impl < kImpls; ++impl) {
          if (mask & (1 << impl)) times[impl].push_back(linalg_bench_time(impl));
        }
      }
      Stats s[kImpls];
      std::printf("%-4s %4d", kKindNames[kind], n);
      for (int impl = 0; impl < kImpls; ++impl) {
        if (times[impl].empty()) {
          std::printf(" %17s", "-");
          continue;
        }
        s[impl] = stats(times[impl]);
        std::printf(" %8.3f/%8.3f", s[impl].min * 1e3, s[impl].median * 1e3);
      }
      for (int impl = 1; impl < kImpls; ++impl) {
        if (times[impl].empty()) {
          std::printf(" %7s", "-");
        } else {
          std::printf(" %7.2f", s[0].min / s[impl].min);
        }
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
