// Host dense linear algebra against LAPACK: eigh, SVD, QR and LU determinants of n x n
// float64 matrices, n = 16, 64, 256, 512, and the eigenvalues and singular values alone.
//
// Times ours, the plain implementation the fast one replaced (the tests' frozen copy), the
// reference LAPACK (over the reference BLAS) and OpenBLAS's LAPACK on one thread, all in
// this process (linalg_bench_driver.cpp says which routines and how results are checked
// before timing). Every round runs each implementation once, interleaved; after the
// warm-up and the checks, at least five rounds give the minimum and the median of each.
// Ratios are of the minima, ours / theirs (below 1: ours is faster). A last table gives
// our values-alone kinds against our full decompositions.
//
// The process pins itself to one core and gives every library one thread
// (bench_protocol.hpp). Run:
//   ./build/release/bench/linalg_bench
// bench/linalg_bench.py adds NumPy to the same table, in one process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_protocol.hpp"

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
constexpr int kKinds = 6;
const char* const kKindNames[kKinds] = {"eigh", "svd", "qr", "det", "eigvals", "svdvals"};
constexpr int kSizes[] = {16, 64, 256, 512};

// More rounds for small matrices, whose times are short and noisy.
int rounds(int n) { return n <= 16 ? 201 : n <= 64 ? 41 : n <= 256 ? 7 : 5; }

using Stats = protocol::Timing;

}  // namespace

int main() {
  protocol::one_thread_everywhere();
  const int core = protocol::pin_to_one_core();
  std::printf("linalg_bench: core %d, ", core);
  protocol::print_load();
  const int mask = linalg_bench_available();
  for (int impl = 2; impl < kImpls; ++impl) {
    if (mask & (1 << impl)) {
      std::printf("%-9s %s\n", kImplNames[impl], linalg_bench_describe(impl));
    } else {
      std::printf("%-9s not installed, skipped\n", kImplNames[impl]);
    }
  }
  std::printf("times in ms, min / median of the rounds; ratios ours / theirs of the minima\n");
  std::printf("%-7s %4s %17s %17s %17s %17s %7s %7s %7s\n", "kind", "n", "ours", "plain", "refLAPACK",
              "OpenBLAS", "/plain", "/ref", "/OpenBL");
  Stats ours[kKinds][4];
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int size = 0; size < 4; ++size) {
      const int n = kSizes[size];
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
      std::printf("%-7s %4d", kKindNames[kind], n);
      for (int impl = 0; impl < kImpls; ++impl) {
        if (times[impl].empty()) {
          std::printf(" %17s", "-");
          continue;
        }
        s[impl] = protocol::timing(times[impl]);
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
      ours[kind][size] = s[0];
    }
  }
  std::printf("values alone / full decomposition, ours (min / median)\n");
  for (const auto& [values, full] : {std::pair{4, 0}, std::pair{5, 1}}) {
    std::printf("%-7s", kKindNames[values]);
    for (int size = 0; size < 4; ++size) {
      std::printf("  n=%d %.2f / %.2f", kSizes[size], ours[values][size].min / ours[full][size].min,
                  ours[values][size].median / ours[full][size].median);
    }
    std::printf("\n");
  }
  return 0;
}
