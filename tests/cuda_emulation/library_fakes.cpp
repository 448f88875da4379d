// The library half of the emulation: cuBLAS products, cuSOLVER dense routines and NCCL
// all-reduce as plain column-major reference loops over the exact call parameters. A
// call is checked as the library checks it (dimensions, leading dimensions, buffers
// inside live allocations), then run on, or recorded for, the stream of its handle.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "emulation_state.hpp"
#include "support/format.hpp"

namespace morvex::cuda::emulation {

namespace {

std::unexpected<std::string> blas_failure(const char* status) { return fail(status); }

// Column-major element (row, column) of a matrix with leading dimension `ld`.
template <class T>
T& at(T* matrix, int ld, int row, int column) {
  return matrix[static_cast<std::size_t>(row) + static_cast<std::size_t>(column) * static_cast<std::size_t>(ld)];
}

// The elements a column-major rows x columns matrix with leading dimension ld spans.
std::size_t span_elements(int rows, int columns, int ld) {
  if (rows <= 0 || columns <= 0) return 0;
  return static_cast<std::size_t>(ld) * static_cast<std::size_t>(columns - 1) + static_cast<std::size_t>(rows);
}

template <class T>
Result<T*> matrix(EmulationState& s, int device, DevicePointer<T> pointer, std::size_t elements, const char* what) {
  if (elements == 0) return static_cast<T*>(nullptr);
  return reinterpret_cast<T*>(MORVEX_TRY(s.host_range(device, pointer.address, elements * sizeof(T), what)));
}

template <class T>
void gemm_loops(const GemmConfig<T>& g, const T* a, const T* b, T* c) {
  for (int j = 0; j < g.n; ++j) {
    for (int i = 0; i < g.m; ++i) {
      T sum = 0;
      for (int p = 0; p < g.k; ++p) {
        const T x = g.transpose_a == Transpose::No ? a[i + static_cast<std::size_t>(p) * g.lda]
                                                   : a[p + static_cast<std::size_t>(i) * g.lda];
        const T y = g.transpose_b == Transpose::No ? b[p + static_cast<std::size_t>(j) * g.ldb]
                                                   : b[j + static_cast<std::size_t>(p) * g.ldb];
        sum += x * y;
      }
      T& out = at(c, g.ldc, i, j);
      // As BLAS: with beta zero, C is not read, so whatever it held (NaN too) is dropped.
      out = g.beta == T(0) ? g.alpha * sum : g.alpha * sum + g.beta * out;
    }
  }
}

template <class T>
Result<void> check_gemm(const GemmConfig<T>& g) {
  const int a_rows = g.transpose_a == Transpose::No ? g.m : g.k;
  const int b_rows = g.transpose_b == Transpose::No ? g.k : g.n;
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.lda < std::max(1, a_rows) || g.ldb < std::max(1, b_rows) ||
      g.ldc < std::max(1, g.m))
    return blas_failure("CUBLAS_STATUS_INVALID_VALUE");
  return {};
}

template <class T>
Result<void> run_gemm(EmulationState& s, int device, const StridedBatchedGemmConfig<T>& config, DevicePointer<T> a,
                      DevicePointer<T> b, DevicePointer<T> c) {
  const GemmConfig<T>& g = config.gemm;
  const int a_columns = g.transpose_a == Transpose::No ? g.k : g.m;
  const int a_rows = g.transpose_a == Transpose::No ? g.m : g.k;
  const int b_columns = g.transpose_b == Transpose::No ? g.n : g.k;
  const int b_rows = g.transpose_b == Transpose::No ? g.k : g.n;
  for (int batch = 0; batch < config.batch_count; ++batch) {
    const auto offset = [&](long long stride) { return static_cast<std::size_t>(stride * batch); };
    T* ha = MORVEX_TRY(matrix(s, device, a + offset(config.stride_a), span_elements(a_rows, a_columns, g.lda), "gemm A"));
    T* hb = MORVEX_TRY(matrix(s, device, b + offset(config.stride_b), span_elements(b_rows, b_columns, g.ldb), "gemm B"));
    T* hc = MORVEX_TRY(matrix(s, device, c + offset(config.stride_c), span_elements(g.m, g.n, g.ldc), "gemm C"));
    if (g.m == 0 || g.n == 0) continue;
    gemm_loops(g, ha, hb, hc);
  }
  return {};
}

}  // namespace

// ---- cuBLAS ---------------------------------------------------------------------------------

Result<RawBlas> EmulatedBinding::blas_create(RawContext context) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  if (!state_->options.blas_available) return blas_failure("CUBLAS_STATUS_NOT_INITIALIZED");
  const RawBlas handle = state_->new_handle<RawBlas>();
  state_->blas[handle] = BlasHandleState{device, RawStream{}};
  return handle;
}

Result<void> EmulatedBinding::blas_set_stream(RawContext context, RawBlas handle, RawStream stream) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->blas.find(handle);
  if (found == state_->blas.end()) return blas_failure("CUBLAS_STATUS_NOT_INITIALIZED");
  if (!state_->stream_of(context, stream)) return blas_failure("CUBLAS_STATUS_INVALID_VALUE");
  found->second.stream = stream;
  return {};
}

Result<void> EmulatedBinding::blas_destroy(RawContext, RawBlas handle) {
  std::lock_guard lock(state_->mutex);
  if (state_->blas.erase(handle) == 0) return blas_failure("CUBLAS_STATUS_NOT_INITIALIZED");
  return {};
}

namespace {

template <class T>
Result<void> issue_gemm(EmulationState& s, RawContext context, RawBlas handle, const StridedBatchedGemmConfig<T>& config,
                        DevicePointer<T> a, DevicePointer<T> b, DevicePointer<T> c, const char* name) {
  std::lock_guard lock(s.mutex);
  const auto found = s.blas.find(handle);
  if (found == s.blas.end()) return blas_failure("CUBLAS_STATUS_NOT_INITIALIZED");
  Stream* stream = MORVEX_TRY(s.stream_of(context, found->second.stream));
  MORVEX_TRY(check_gemm(config.gemm));
  if (config.batch_count < 0) return blas_failure("CUBLAS_STATUS_INVALID_VALUE");
  const int device = stream->device;
  return s.issue(*stream, LibraryOp{name, [&s, device, config, a, b, c] { return run_gemm(s, device, config, a, b, c); }});
}

}  // namespace

Result<void> EmulatedBinding::gemm(RawContext context, RawBlas handle, const GemmConfig<float>& config,
                                   DevicePointer<float> a, DevicePointer<float> b, DevicePointer<float> c) {
  return issue_gemm(*state_, context, handle, StridedBatchedGemmConfig<float>{config, 0, 0, 0, 1}, a, b, c, "cublasSgemm");
}

Result<void> EmulatedBinding::gemm(RawContext context, RawBlas handle, const GemmConfig<double>& config,
                                   DevicePointer<double> a, DevicePointer<double> b, DevicePointer<double> c) {
  return issue_gemm(*state_, context, handle, StridedBatchedGemmConfig<double>{config, 0, 0, 0, 1}, a, b, c,
                    "cublasDgemm");
}

Result<void> EmulatedBinding::gemm_strided_batched(RawContext context, RawBlas handle,
                                                   const StridedBatchedGemmConfig<float>& config, DevicePointer<float> a,
                                                   DevicePointer<float> b, DevicePointer<float> c) {
  return issue_gemm(*state_, context, handle, config, a, b, c, "cublasSgemmStridedBatched");
}

Result<void> EmulatedBinding::gemm_strided_batched(RawContext context, RawBlas handle,
                                                   const StridedBatchedGemmConfig<double>& config,
                                                   DevicePointer<double> a, DevicePointer<double> b,
                                                   DevicePointer<double> c) {
  return issue_gemm(*state_, context, handle, config, a, b, c, "cublasDgemmStridedBatched");
}

// ---- cuSOLVER -------------------------------------------------------------------------------

namespace {

std::unexpected<std::string> solver_failure(const char* status) { return fail(status); }

// LU with partial pivoting, unblocked, as LAPACK's getf2: 1-based pivots; info is the
// first zero pivot (1-based), or 0.
template <class T>
int lu_in_place(T* a, int m, int n, int lda, int* pivots) {
  int info = 0;
  for (int j = 0; j < std::min(m, n); ++j) {
    int p = j;
    for (int i = j + 1; i < m; ++i)
      if (std::abs(at(a, lda, i, j)) > std::abs(at(a, lda, p, j))) p = i;
    pivots[j] = p + 1;
    if (at(a, lda, p, j) != T(0)) {
      if (p != j)
        for (int k = 0; k < n; ++k) std::swap(at(a, lda, j, k), at(a, lda, p, k));
      for (int i = j + 1; i < m; ++i) at(a, lda, i, j) /= at(a, lda, j, j);
    } else if (info == 0) {
      info = j + 1;
    }
    for (int k = j + 1; k < n; ++k)
      for (int i = j + 1; i < m; ++i) at(a, lda, i, k) -= at(a, lda, i, j) * at(a, lda, j, k);
  }
  return info;
}

template <class T>
void lu_solve(Transpose trans, const T* a, int n, int lda, const int* pivots, T* b, int nrhs, int ldb) {
  for (int r = 0; r < nrhs; ++r) {
    T* x = b + static_cast<std::size_t>(r) * ldb;
    if (trans == Transpose::No) {
      for (int i = 0; i < n; ++i) std::swap(x[i], x[pivots[i] - 1]);
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < i; ++k) x[i] -= at(a, lda, i, k) * x[k];
      for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k) x[i] -= at(a, lda, i, k) * x[k];
        x[i] /= at(a, lda, i, i);
      }
    } else {
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k) x[i] -= at(a, lda, k, i) * x[k];
        x[i] /= at(a, lda, i, i);
      }
      for (int i = n - 1; i >= 0; --i)
        for (int k = i + 1; k < n; ++k) x[i] -= at(a, lda, k, i) * x[k];
      for (int i = n - 1; i >= 0; --i) std::swap(x[i], x[pivots[i] - 1]);
    }
  }
}

// A solver call: checked, then run on (or recorded for) the handle's stream.
template <class Run>
Result<void> issue_solver(EmulationState& s, RawContext context, RawSolver handle, const char* name, Run run) {
  const auto found = s.solvers.find(handle);
  if (found == s.solvers.end()) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  Stream* stream = MORVEX_TRY(s.stream_of(context, found->second.stream));
  const int device = stream->device;
  return s.issue(*stream, LibraryOp{name, [run, device] { return run(device); }});
}

Result<int*> device_int(EmulationState& s, int device, DevicePointer<int> pointer, std::size_t count, const char* what) {
  return matrix(s, device, pointer, count, what);
}

}  // namespace

Result<RawSolver> EmulatedBinding::solver_create(RawContext context) {
  std::lock_guard lock(state_->mutex);
  const int device = MORVEX_TRY(state_->device_of(context));
  if (!state_->options.solver_available) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  const RawSolver handle = state_->new_handle<RawSolver>();
  state_->solvers[handle] = BlasHandleState{device, RawStream{}};
  return handle;
}

Result<void> EmulatedBinding::solver_set_stream(RawContext context, RawSolver handle, RawStream stream) {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->solvers.find(handle);
  if (found == state_->solvers.end()) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  if (!state_->stream_of(context, stream)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  found->second.stream = stream;
  return {};
}

Result<void> EmulatedBinding::solver_destroy(RawContext, RawSolver handle) {
  std::lock_guard lock(state_->mutex);
  if (state_->solvers.erase(handle) == 0) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  return {};
}

namespace {

template <class T>
Result<int> getrf_size(EmulationState& s, RawSolver handle, int m, int n, int lda) {
  std::lock_guard lock(s.mutex);
  if (!s.solvers.contains(handle)) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  if (m < 0 || n < 0 || lda < std::max(1, m)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return std::max(1, n);
}

template <class T>
Result<void> getrf_call(EmulationState& s, RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,
                        int lda, DevicePointer<T> workspace, DevicePointer<int> pivots, DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  if (m < 0 || n < 0 || lda < std::max(1, m)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(s, context, handle, "getrf", [&s, m, n, a, lda, workspace, pivots, info](int device) -> Result<void> {
    T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(m, n, lda), "getrf A"));
    MORVEX_TRY(matrix(s, device, workspace, static_cast<std::size_t>(std::max(1, n)), "getrf workspace"));
    int* hp = MORVEX_TRY(device_int(s, device, pivots, static_cast<std::size_t>(std::min(m, n)), "getrf pivots"));
    int* hi = MORVEX_TRY(device_int(s, device, info, 1, "getrf info"));
    *hi = lu_in_place(ha, m, n, lda, hp);
    return {};
  });
}

template <class T>
Result<void> getrs_call(EmulationState& s, RawContext context, RawSolver handle, Transpose trans, int n, int nrhs,
                        DevicePointer<T> a, int lda, DevicePointer<int> pivots, DevicePointer<T> b, int ldb,
                        DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  if (n < 0 || nrhs < 0 || lda < std::max(1, n) || ldb < std::max(1, n))
    return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(s, context, handle, "getrs",
                      [&s, trans, n, nrhs, a, lda, pivots, b, ldb, info](int device) -> Result<void> {
                        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(n, n, lda), "getrs A"));
                        int* hp = MORVEX_TRY(device_int(s, device, pivots, static_cast<std::size_t>(n), "getrs pivots"));
                        T* hb = MORVEX_TRY(matrix(s, device, b, span_elements(n, nrhs, ldb), "getrs B"));
                        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "getrs info"));
                        if (n > 0) lu_solve(trans, ha, n, lda, hp, hb, nrhs, ldb);
                        *hi = 0;
                        return {};
                      });
}

}  // namespace

#define MORVEX_EMULATED_SOLVER(T)                                                                                    \
  Result<int> EmulatedBinding::getrf_buffer_size(RawContext, RawSolver handle, int m, int n, DevicePointer<T>,        \
                                                 int lda) {                                                           \
    return getrf_size<T>(*state_, handle, m, n, lda);                                                                 \
  }                                                                                                                   \
  Result<void> EmulatedBinding::getrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a, int lda, \
                                      DevicePointer<T> workspace, DevicePointer<int> pivots, DevicePointer<int> info) { \
    return getrf_call<T>(*state_, context, handle, m, n, a, lda, workspace, pivots, info);                            \
  }                                                                                                                   \
  Result<void> EmulatedBinding::getrs(RawContext context, RawSolver handle, Transpose trans, int n, int nrhs,         \
                                      DevicePointer<T> a, int lda, DevicePointer<int> pivots, DevicePointer<T> b,     \
                                      int ldb, DevicePointer<int> info) {                                             \
    return getrs_call<T>(*state_, context, handle, trans, n, nrhs, a, lda, pivots, b, ldb, info);                     \
  }                                                                                                                   \
  Result<int> EmulatedBinding::syevd_buffer_size(RawContext, RawSolver, int, DevicePointer<T>, int, DevicePointer<T>) { \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<void> EmulatedBinding::syevd(RawContext, RawSolver, int, DevicePointer<T>, int, DevicePointer<T>,           \
                                      DevicePointer<T>, int, DevicePointer<int>) {                                    \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<int> EmulatedBinding::geqrf_buffer_size(RawContext, RawSolver, int, int, DevicePointer<T>, int) {           \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<void> EmulatedBinding::geqrf(RawContext, RawSolver, int, int, DevicePointer<T>, int, DevicePointer<T>,      \
                                      DevicePointer<T>, int, DevicePointer<int>) {                                    \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<int> EmulatedBinding::orgqr_buffer_size(RawContext, RawSolver, int, int, int, DevicePointer<T>, int,        \
                                                 DevicePointer<T>) {                                                  \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<void> EmulatedBinding::orgqr(RawContext, RawSolver, int, int, int, DevicePointer<T>, int, DevicePointer<T>, \
                                      DevicePointer<T>, int, DevicePointer<int>) {                                    \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<int> EmulatedBinding::gesvdj_buffer_size(RawContext, RawSolver, bool, int, int, DevicePointer<T>, int,      \
                                                  DevicePointer<T>, DevicePointer<T>, int, DevicePointer<T>, int,     \
                                                  RawGesvdjInfo) {                                                    \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }                                                                                                                   \
  Result<void> EmulatedBinding::gesvdj(RawContext, RawSolver, bool, int, int, DevicePointer<T>, int, DevicePointer<T>, \
                                       DevicePointer<T>, int, DevicePointer<T>, int, DevicePointer<T>, int,           \
                                       DevicePointer<int>, RawGesvdjInfo) {                                           \
    return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED");                                                           \
  }
MORVEX_EMULATED_SOLVER(float)
MORVEX_EMULATED_SOLVER(double)
#undef MORVEX_EMULATED_SOLVER

Result<RawGesvdjInfo> EmulatedBinding::gesvdj_info_create() { return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED"); }
Result<void> EmulatedBinding::gesvdj_info_destroy(RawGesvdjInfo) { return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED"); }
Result<void> EmulatedBinding::gesvdj_sort(RawGesvdjInfo, bool) { return solver_failure("CUSOLVER_STATUS_NOT_SUPPORTED"); }

// ---- NCCL -----------------------------------------------------------------------------------

Result<std::vector<RawComm>> EmulatedBinding::nccl_init_all(std::span<const int>) { return fail("ncclInvalidUsage"); }
Result<void> EmulatedBinding::nccl_group_start() { return fail("ncclInvalidUsage"); }
Result<void> EmulatedBinding::nccl_group_end() { return fail("ncclInvalidUsage"); }
Result<void> EmulatedBinding::nccl_all_reduce(DevicePointer<float>, DevicePointer<float>, std::size_t, NcclReduction,
                                              RawComm, RawStream) {
  return fail("ncclInvalidUsage");
}
Result<void> EmulatedBinding::nccl_abort(RawComm) { return fail("ncclInvalidUsage"); }

}  // namespace morvex::cuda::emulation
