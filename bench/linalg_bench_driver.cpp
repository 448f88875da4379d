// The cases of the host linear-algebra benchmark, behind a small C interface that the
// C++ benchmark (linalg_bench.cpp) and the NumPy comparison (linalg_bench.py, through
// ctypes) both drive, so that every implementation is timed in one process.
//
// Implementations: ours (linalg::eigh, svd, qr, slogdet), the plain implementation as it
// was before the fast one (the tests' frozen copy, reference_linalg.hpp), the reference
// LAPACK over the reference BLAS (Debian's liblapack3 and libblas3) and OpenBLAS's
// LAPACK (Debian's libopenblas0-pthread). The two LAPACKs are opened by path with
// RTLD_LOCAL | RTLD_DEEPBIND, so each resolves its BLAS calls in its own scope; a
// missing one is skipped. LAPACK runs the equivalent work: dsyev (all vectors), dgesvd
// (thin U and Vt), dgeqrf followed by dorgqr (R in place and Q formed), dgetrf with the
// sign and log-magnitude read off the pivots. OpenBLAS is set to one thread. Two more
// kinds take the values alone: the eigenvalues (ours linalg::eigh_values, LAPACK dsyev
// without vectors) and the singular values (linalg::svd_values, dgesvd without vectors);
// the plain implementation has no such form and runs its full decomposition there.
//
// linalg_bench_prepare makes the case's float64 matrix (uniform in [-1, 1), symmetrised
// for eigh), runs every available implementation once (the warm-up) and checks that
// they agree with ours (eigenvalues, singular values, |diag R|, determinant sign and
// log-magnitude within 64 n eps of the largest value) before anything is timed.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference_linalg.hpp"
#include "tensor_ir/linalg/linalg.hpp"

namespace {

using Vec = std::vector<double>;

// Fortran LAPACK entry points (column-major, arguments by address, hidden lengths of
// character arguments last).
using Dsyev = void(const char*, const char*, const int*, double*, const int*, double*, double*, const int*,
                   int*, std::size_t, std::size_t);
using Dgesvd = void(const char*, const char*, const int*, const int*, double*, const int*, double*, double*,
                    const int*, double*, const int*, double*, const int*, int*, std::size_t, std::size_t);
using Dgeqrf = void(const int*, const int*, double*, const int*, double*, double*, const int*, int*);
using Dorgqr = void(const int*, const int*, const int*, double*, const int*, double*, double*, const int*,
                    int*);
using Dgetrf = void(const int*, const int*, double*, const int*, int*, int*);

struct Lapack {
  bool loaded = false;
  std::string description;
  Dsyev* dsyev = nullptr;
  Dgesvd* dgesvd = nullptr;
  Dgeqrf* dgeqrf = nullptr;
  Dorgqr* dorgqr = nullptr;
  Dgetrf* dgetrf = nullptr;
};

std::string file_of(void* symbol) {
  Dl_info info{};
  return symbol != nullptr && dladdr(symbol, &info) != 0 && info.dli_fname ? info.dli_fname : "?";
}

// Opens `lapack` (after `blas`, when given, so that its BLAS dependency resolves to it).
Lapack open_lapack(const char* blas, const char* lapack) {
  Lapack out;
  if (blas != nullptr && dlopen(blas, RTLD_NOW | RTLD_LOCAL) == nullptr) return out;
  void* handle = dlopen(lapack, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) return out;
  out.dsyev = reinterpret_cast<Dsyev*>(dlsym(handle, "dsyev_"));
  out.dgesvd = reinterpret_cast<Dgesvd*>(dlsym(handle, "dgesvd_"));
  out.dgeqrf = reinterpret_cast<Dgeqrf*>(dlsym(handle, "dgeqrf_"));
  out.dorgqr = reinterpret_cast<Dorgqr*>(dlsym(handle, "dorgqr_"));
  out.dgetrf = reinterpret_cast<Dgetrf*>(dlsym(handle, "dgetrf_"));
  if (!out.dsyev || !out.dgesvd || !out.dgeqrf || !out.dorgqr || !out.dgetrf) return out;
  using SetThreads = void(int);
  if (auto set = reinterpret_cast<SetThreads*>(dlsym(handle, "openblas_set_num_threads"))) set(1);
  out.description =
      "LAPACK " + file_of(reinterpret_cast<void*>(out.dsyev)) + ", BLAS " + file_of(dlsym(handle, "dgemm_"));
  out.loaded = true;
  return out;
}

enum Impl : int { kOurs, kPlain, kReferenceLapack, kOpenblasLapack, kImplCount };
enum Kind : int { kEigh, kSvd, kQr, kDet, kEighValues, kSvdValues };

Lapack& lapack(int impl) {
  static Lapack reference = open_lapack("/usr/lib/x86_64-linux-gnu/blas/libblas.so.3",
                                        "/usr/lib/x86_64-linux-gnu/lapack/liblapack.so.3");
  static Lapack openblas = open_lapack(nullptr, "/usr/lib/x86_64-linux-gnu/openblas-pthread/liblapack.so.3");
  return impl == kReferenceLapack ? reference : openblas;
}

bool available(int impl) { return impl < kReferenceLapack || lapack(impl).loaded; }

// The prepared case: input, LAPACK's column-major copy and workspaces, and the values
// each implementation gave in the warm-up run.
struct State {
  Kind kind = kEigh;
  int n = 0;
  Vec a;       // row-major input
  Vec column;  // the same matrix column-major, for LAPACK
  Vec work, lwork_space, out1, out2, out3;
  std::vector<int> ipiv;
  Vec values[kImplCount];
  std::string error;
};
State state;

Vec random_matrix(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Vec a(n * n);
  for (double& x : a) x = std::ldexp(static_cast<double>(rng() >> 11), -52) - 1.0;
  return a;
}

Vec sorted(Vec v) {
  std::sort(v.begin(), v.end());
  return v;
}

int query_lwork(double size) { return static_cast<int>(size) + 1; }

// One run of `impl` on the prepared case; returns the values that are compared.
Vec run(int impl) {
  State& s = state;
  const std::size_t n = static_cast<std::size_t>(s.n);
  const int ni = s.n;
  int info = 0;
  const int lwork = static_cast<int>(s.lwork_space.size());
  switch (s.kind) {
    case kEigh: {
      if (impl == kOurs) return morvex::linalg::eigh(s.a, n).values;
      if (impl == kPlain) return morvex::reference_linalg::eigh(s.a, n).values;
      s.work = s.column;
      lapack(impl).dsyev("V", "U", &ni, s.work.data(), &ni, s.out1.data(), s.lwork_space.data(), &lwork,
                         &info, 1, 1);
      return info == 0 ? Vec(s.out1.begin(), s.out1.begin() + s.n) : Vec{};
    }
    case kEighValues: {
      if (impl == kOurs) return morvex::linalg::eigh_values(s.a, n);
      if (impl == kPlain) return morvex::reference_linalg::eigh(s.a, n).values;
      s.work = s.column;
      lapack(impl).dsyev("N", "U", &ni, s.work.data(), &ni, s.out1.data(), s.lwork_space.data(), &lwork,
                         &info, 1, 1);
      return info == 0 ? Vec(s.out1.begin(), s.out1.begin() + s.n) : Vec{};
    }
    case kSvdValues: {
      if (impl == kOurs) return morvex::linalg::svd_values(s.a, n, n);
      if (impl == kPlain) return morvex::reference_linalg::svd(s.a, n, n, false).s;
      s.work = s.column;
      lapack(impl).dgesvd("N", "N", &ni, &ni, s.work.data(), &ni, s.out1.data(), s.out2.data(), &ni,
                          s.out3.data(), &ni, s.lwork_space.data(), &lwork, &info, 1, 1);
      return info == 0 ? Vec(s.out1.begin(), s.out1.begin() + s.n) : Vec{};
    }
    case kSvd: {
      if (impl == kOurs) return morvex::linalg::svd(s.a, n, n, false).s;
      if (impl == kPlain) return morvex::reference_linalg::svd(s.a, n, n, false).s;
      s.work = s.column;
      lapack(impl).dgesvd("S", "S", &ni, &ni, s.work.data(), &ni, s.out1.data(), s.out2.data(), &ni,
                          s.out3.data(), &ni, s.lwork_space.data(), &lwork, &info, 1, 1);
      return info == 0 ? Vec(s.out1.begin(), s.out1.begin() + s.n) : Vec{};
    }
    case kQr: {
      Vec r;
      if (impl == kOurs) r = morvex::linalg::qr(s.a, n, n, false).r;
      if (impl == kPlain) r = morvex::reference_linalg::qr(s.a, n, n, false).r;
      if (impl >= kReferenceLapack) {
        s.work = s.column;
        lapack(impl).dgeqrf(&ni, &ni, s.work.data(), &ni, s.out1.data(), s.lwork_space.data(), &lwork, &info);
        s.out2 = s.work;  // R, before Q overwrites it
        lapack(impl).dorgqr(&ni, &ni, &ni, s.work.data(), &ni, s.out1.data(), s.lwork_space.data(), &lwork,
                            &info);
        if (info != 0) return {};
        r = s.out2;  // column-major: the diagonal sits at the same places
      }
      Vec diagonal(n);
      for (std::size_t i = 0; i < n; ++i) diagonal[i] = std::fabs(r[i * n + i]);
      return diagonal;
    }
    case kDet: {
      if (impl == kOurs) {
        const auto d = morvex::linalg::slogdet(s.a, n);
        return {d.sign, d.log_abs};
      }
      if (impl == kPlain) {
        const auto d = morvex::reference_linalg::slogdet(s.a, n);
        return {d.sign, d.log_abs};
      }
      s.work = s.column;
      lapack(impl).dgetrf(&ni, &ni, s.work.data(), &ni, s.ipiv.data(), &info);
      if (info < 0) return {};
      double sign = 1.0, log_abs = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = s.work[i * n + i];
        if (d == 0.0) return {0.0, -std::numeric_limits<double>::infinity()};
        if (d < 0.0) sign = -sign;
        if (s.ipiv[i] != static_cast<int>(i) + 1) sign = -sign;
        log_abs += std::log(std::fabs(d));
      }
      return {sign, log_abs};
    }
  }
  return {};
}

bool agree(const Vec& ours, const Vec& theirs, std::size_t n, Kind kind) {
  if (ours.size() != theirs.size() || ours.empty()) return false;
  if (kind == kDet) {
    return ours[0] == theirs[0] &&
           std::fabs(ours[1] - theirs[1]) <=
               64.0 * n * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(theirs[1]));
  }
  const Vec a = sorted(ours), b = sorted(theirs);
  double largest = 0.0, difference = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    largest = std::max(largest, std::fabs(b[i]));
    difference = std::max(difference, std::fabs(a[i] - b[i]));
  }
  return difference <= 64.0 * n * std::numeric_limits<double>::epsilon() * largest;
}

}  // namespace

extern "C" {

// Bit i set when implementation i (ours, plain, reference LAPACK, OpenBLAS) is there.
__attribute__((visibility("default"))) int linalg_bench_available() {
  int mask = 0;
  for (int i = 0; i < kImplCount; ++i) mask |= available(i) ? 1 << i : 0;
  return mask;
}

// Which library file serves the LAPACK and BLAS calls of implementation `impl`.
__attribute__((visibility("default"))) const char* linalg_bench_describe(int impl) {
  return available(impl) && impl >= kReferenceLapack ? lapack(impl).description.c_str() : "";
}

// Makes the case (kind 0 eigh, 1 svd, 2 qr, 3 det, 4 eigenvalues alone, 5 singular values
// alone; n x n), runs every available
// implementation once and checks them against ours. Returns 0, or -1 with the reason in
// linalg_bench_error().
__attribute__((visibility("default"))) int linalg_bench_prepare(int kind, int n) {
  State& s = state;
  s = State{};
  s.kind = static_cast<Kind>(kind);
  s.n = n;
  const std::size_t un = static_cast<std::size_t>(n);
  // Each values-only kind decomposes the matrix of its full kind.
  const Kind matrix_kind = s.kind == kEighValues ? kEigh : s.kind == kSvdValues ? kSvd : s.kind;
  s.a = random_matrix(un, 1000 * static_cast<std::uint64_t>(matrix_kind) + un);
  if (matrix_kind == kEigh) {
    for (std::size_t i = 0; i < un; ++i)
      for (std::size_t j = 0; j < i; ++j) s.a[j * un + i] = s.a[i * un + j];
  }
  s.column.resize(un * un);
  for (std::size_t i = 0; i < un; ++i)
    for (std::size_t j = 0; j < un; ++j) s.column[j * un + i] = s.a[i * un + j];
  s.out1.resize(un * un);
  s.out2.resize(un * un);
  s.out3.resize(un * un);
  s.ipiv.resize(un);
  s.lwork_space.resize(1);
  // Workspace sizes from LAPACK's own queries (lwork = -1), the largest of both.
  double best = static_cast<double>(64 * un);
  for (int impl = kReferenceLapack; impl < kImplCount; ++impl) {
    if (!available(impl)) continue;
    Lapack& l = lapack(impl);
    const int query = -1;
    int info = 0;
    double size = 0.0;
    s.work = s.column;
    if (matrix_kind == kEigh) {
      l.dsyev("V", "U", &n, s.work.data(), &n, s.out1.data(), &size, &query, &info, 1, 1);
    }
    if (matrix_kind == kSvd) {
      l.dgesvd("S", "S", &n, &n, s.work.data(), &n, s.out1.data(), s.out2.data(), &n, s.out3.data(), &n,
               &size, &query, &info, 1, 1);
    }
    if (s.kind == kQr) {
      l.dgeqrf(&n, &n, s.work.data(), &n, s.out1.data(), &size, &query, &info);
      best = std::max(best, size);
      l.dorgqr(&n, &n, &n, s.work.data(), &n, s.out1.data(), &size, &query, &info);
    }
    best = std::max(best, size);
  }
  s.lwork_space.resize(static_cast<std::size_t>(query_lwork(best)));
  for (int impl = 0; impl < kImplCount; ++impl) {
    if (!available(impl)) continue;
    s.values[impl] = run(impl);
    if (!agree(s.values[kOurs], s.values[impl], un, s.kind)) {
      s.error = "implementation " + std::to_string(impl) + " disagrees with ours";
      return -1;
    }
  }
  return 0;
}

__attribute__((visibility("default"))) const char* linalg_bench_error() { return state.error.c_str(); }

// Our values of the prepared case (count written to *count; at most `capacity`), for a
// check against another library.
__attribute__((visibility("default"))) int linalg_bench_values(double* out, int capacity) {
  const Vec& v = state.values[kOurs];
  const int count = std::min(capacity, static_cast<int>(v.size()));
  std::copy(v.begin(), v.begin() + count, out);
  return count;
}

// The prepared case's input, n x n row-major.
__attribute__((visibility("default"))) void linalg_bench_matrix(double* out) {
  std::copy(state.a.begin(), state.a.end(), out);
}

// Seconds that one run of `impl` on the prepared case takes.
__attribute__((visibility("default"))) double linalg_bench_time(int impl) {
  const auto start = std::chrono::steady_clock::now();
  const Vec values = run(impl);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return values.empty() ? -1.0 : seconds;
}

}  // extern "C"
