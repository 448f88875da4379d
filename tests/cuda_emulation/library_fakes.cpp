// The library half of the emulation: cuBLAS products, cuSOLVER dense routines and NCCL
// all-reduce as plain column-major reference loops over the exact call parameters. A
// call is checked as the library checks it (dimensions, leading dimensions, buffers
// inside live allocations), then run on, or recorded for, the stream of its handle.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "emulation_state.hpp"
#include "reference_linalg.hpp"
#include "support/format.hpp"

namespace morvex::cuda::emulation {

namespace {

// Turns a cuBLAS status word into the failed result that the gemm paths return. The cuSOLVER paths
// have their own wrapper, solver_failure, so the two libraries' error paths stay apart.
std::unexpected<std::string> blas_failure(const char* status) { return fail(status); }

// Column-major element (row, column) of a matrix with leading dimension `ld`.
template <class T>
T& at(T* matrix, int ld, int row, int column) {
  // The offset is row + column × ld, worked out in std::size_t so that column × ld cannot overflow
  // int on large matrices. For example, row 2, column 3 and ld 5 give index 2 + 15 = 17.
  return matrix[static_cast<std::size_t>(row) +
                static_cast<std::size_t>(column) * static_cast<std::size_t>(ld)];
}

// The elements a column-major rows x columns matrix with leading dimension ld spans.
std::size_t span_elements(int rows, int columns, int ld) {
  // An empty matrix spans nothing, so matrix() checks no range for it. Otherwise only the last
  // column needs its rows and not a full ld. With rows 3, columns 4 and ld 5 that is 5 × 3 + 3 =
  // 18 elements, not 20.
  if (rows <= 0 || columns <= 0) return 0;
  return static_cast<std::size_t>(ld) * static_cast<std::size_t>(columns - 1) +
         static_cast<std::size_t>(rows);
}

// Maps a device range of `elements` values of T to the host memory behind it through host_range,
// which labels any failure with `what`. Zero elements gives a null pointer with no check, so an
// empty operand may carry any address and is never dereferenced.
template <class T>
Result<T*> matrix(EmulationState& s, int device, driver::DevicePointer<T> pointer, std::size_t elements,
                  const char* what) {
  if (elements == 0) return static_cast<T*>(nullptr);
  return reinterpret_cast<T*>(MORVEX_TRY(s.host_range(device, pointer.address, elements * sizeof(T), what)));
}

// Computes C = alpha·op(A)·op(B) + beta·C one element at a time. op is picked per read:
// untransposed A holds (i, p) at i + p·lda, and transposed A holds it at p + i·lda, stored k × m.
// B works the same way with ldb.
template <class T>
void gemm_loops(const driver::GemmConfig<T>& g, const T* a, const T* b, T* c) {
  for (int j = 0; j < g.n; ++j) {
    for (int i = 0; i < g.m; ++i) {
      // The dot product builds up in T, so float products are summed in float, just as the device
      // routine would keep them.
      T sum = 0;
      for (int p = 0; p < g.k; ++p) {
        const T x = g.transpose_a == driver::Transpose::No ? a[i + static_cast<std::size_t>(p) * g.lda]
                                                           : a[p + static_cast<std::size_t>(i) * g.lda];
        const T y = g.transpose_b == driver::Transpose::No ? b[p + static_cast<std::size_t>(j) * g.ldb]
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
Result<void> check_gemm(const driver::GemmConfig<T>& g) {
  // The stored A is m × k when untransposed and k × m when transposed, so lda has to cover
  // whichever of m or k is its row count. B works the same way with k or n.
  const int a_rows = g.transpose_a == driver::Transpose::No ? g.m : g.k;
  const int b_rows = g.transpose_b == driver::Transpose::No ? g.k : g.n;
  // std::max(1, …) keeps a leading dimension of 0 invalid even when the row count is 0. For
  // example, m = 0 with ldc = 0 is refused, and ldc = 1 is accepted.
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.lda < std::max(1, a_rows) || g.ldb < std::max(1, b_rows) ||
      g.ldc < std::max(1, g.m))
    return blas_failure("CUBLAS_STATUS_INVALID_VALUE");
  return {};
}

// This runs later, as the stream's op, so pointer ranges are checked here and not when the call is
// issued. A buffer freed between issue and run fails here.
template <class T>
Result<void> run_gemm(EmulationState& s, int device, const driver::StridedBatchedGemmConfig<T>& config,
                      driver::DevicePointer<T> a, driver::DevicePointer<T> b, driver::DevicePointer<T> c) {
  const driver::GemmConfig<T>& g = config.gemm;
  // These give the stored shapes of op(A) and op(B) before any transpose. span_elements uses them,
  // so each range check covers exactly the memory the loops read.
  const int a_columns = g.transpose_a == driver::Transpose::No ? g.k : g.m;
  const int a_rows = g.transpose_a == driver::Transpose::No ? g.m : g.k;
  const int b_columns = g.transpose_b == driver::Transpose::No ? g.n : g.k;
  const int b_rows = g.transpose_b == driver::Transpose::No ? g.k : g.n;
  // Batch b moves A, B and C by b times their own strides. A plain gemm arrives as one batch with
  // zero strides, and zero batches checks and touches nothing.
  for (int batch = 0; batch < config.batch_count; ++batch) {
    // The product stride × batch is formed in long long and then cast, so large strides on later
    // batches do not overflow int.
    const auto offset = [&](long long stride) { return static_cast<std::size_t>(stride * batch); };
    T* ha = MORVEX_TRY(
        matrix(s, device, a + offset(config.stride_a), span_elements(a_rows, a_columns, g.lda), "gemm A"));
    T* hb = MORVEX_TRY(
        matrix(s, device, b + offset(config.stride_b), span_elements(b_rows, b_columns, g.ldb), "gemm B"));
    T* hc =
        MORVEX_TRY(matrix(s, device, c + offset(config.stride_c), span_elements(g.m, g.n, g.ldc), "gemm C"));
    // The loops are skipped only when C is empty. With k = 0 they still run, so that sum stays 0
    // and C becomes beta·C, or 0 when beta is zero. A null ha from an empty A is never read,
    // because the inner loop has no steps.
    if (g.m == 0 || g.n == 0) continue;
    gemm_loops(g, ha, hb, hc);
  }
  // Succeeds only after every batch's A, B and C ranges have passed.
  return {};
}

// The statuses a library answers a bad handle or argument with.
struct HandleStatuses {
  // The status returned for an unknown handle, or when the library is unavailable or an injected
  // failure is due at create.
  const char* not_initialized;
  // The status returned for a stream that does not belong to the context.
  const char* invalid_value;
};
// cuBLAS words, used by the shared create, set-stream and destroy helpers and by the injected
// stream failure.
constexpr HandleStatuses kBlasStatuses{"CUBLAS_STATUS_NOT_INITIALIZED", "CUBLAS_STATUS_INVALID_VALUE"};
// cuSOLVER words for the same helpers. Solver routines name their statuses directly, through
// solver_failure.
constexpr HandleStatuses kSolverStatuses{"CUSOLVER_STATUS_NOT_INITIALIZED", "CUSOLVER_STATUS_INVALID_VALUE"};

// cuBLAS and cuSOLVER handles alike: made on a context's device, bound to one of its
// streams, destroyed.
template <class Raw>
Result<Raw> create_handle(EmulationState& s, driver::RawContext context,
                          std::map<Raw, LibraryHandleState>& handles, bool available, HandleStatuses statuses,
                          std::size_t EmulationFaults::*fault, std::size_t& created) {
  // The state mutex guards the handle maps and counters. Because the context's device is resolved
  // first, a bad context fails with its own error before availability or an injected failure is
  // checked.
  std::lock_guard lock(s.mutex);
  const int device = MORVEX_TRY(s.device_of(context));
  if (!available || s.fault_due(fault)) return fail(statuses.not_initialized);
  // Counts only creations that succeed: an unavailable library or an injected failure returns
  // before this line.
  ++created;
  const Raw handle = s.new_handle<Raw>();
  // A new handle records its device and a value-initialized stream. Library calls resolve whatever
  // stream the handle holds, so the stream takes effect only after set_stream.
  handles[handle] = LibraryHandleState{device, driver::RawStream{}};
  return handle;
}

template <class Raw>
Result<void> set_handle_stream(EmulationState& s, driver::RawContext context,
                               std::map<Raw, LibraryHandleState>& handles, Raw handle,
                               driver::RawStream stream, HandleStatuses statuses) {
  // The handle's stream changes only after both checks pass. An unknown handle reports
  // not_initialized, and a stream that stream_of does not find for the context reports
  // invalid_value.
  std::lock_guard lock(s.mutex);
  const auto found = handles.find(handle);
  if (found == handles.end()) return fail(statuses.not_initialized);
  if (!s.stream_of(context, stream)) return fail(statuses.invalid_value);
  found->second.stream = stream;
  return {};
}

template <class Raw>
Result<void> destroy_handle(EmulationState& s, std::map<Raw, LibraryHandleState>& handles, Raw handle,
                            HandleStatuses statuses) {
  std::lock_guard lock(s.mutex);
  // erase returns how many entries it removed. Destroying a handle twice, or one never made,
  // therefore fails with not_initialized.
  if (handles.erase(handle) == 0) return fail(statuses.not_initialized);
  return {};
}

}  // namespace

// ---- cuBLAS ---------------------------------------------------------------------------------

Result<driver::RawBlas> EmulatedBinding::blas_create(driver::RawContext context) {
  // Passes the cuBLAS handle map, the availability option, the blas_at fault counter and the
  // cuBLAS creation counter to the shared creator.
  return create_handle(*state_, context, state_->blas, state_->options.blas_available, kBlasStatuses,
                       &EmulationFaults::blas_at, state_->counters.blas_creates);
}

Result<void> EmulatedBinding::blas_set_stream(driver::RawContext context, driver::RawBlas handle,
                                              driver::RawStream stream) {
  {
    // The injected stream failure is checked in its own block, whose lock is released before
    // set_handle_stream takes the same mutex again.
    std::lock_guard lock(state_->mutex);
    if (state_->fault_due(&EmulationFaults::blas_stream_at))
      return fail(format("{} (injected failure)", kBlasStatuses.invalid_value));
  }
  return set_handle_stream(*state_, context, state_->blas, handle, stream, kBlasStatuses);
}

// The context is not consulted: the handle alone finds the entry to remove.
Result<void> EmulatedBinding::blas_destroy(driver::RawContext, driver::RawBlas handle) {
  return destroy_handle(*state_, state_->blas, handle, kBlasStatuses);
}

namespace {

template <class T>
Result<void> issue_gemm(EmulationState& s, driver::RawContext context, driver::RawBlas handle,
                        const driver::StridedBatchedGemmConfig<T>& config, driver::DevicePointer<T> a,
                        driver::DevicePointer<T> b, driver::DevicePointer<T> c, const char* name) {
  // Checks run in order: the handle, then its stream, then the gemm shape, then the batch count.
  // Each check returns before anything is recorded.
  std::lock_guard lock(s.mutex);
  const auto found = s.blas.find(handle);
  if (found == s.blas.end()) return blas_failure("CUBLAS_STATUS_NOT_INITIALIZED");
  // The stream is the one bound to the handle, and its device is the one whose memory the op later
  // checks.
  Stream* stream = MORVEX_TRY(s.stream_of(context, found->second.stream));
  MORVEX_TRY(check_gemm(config.gemm));
  if (config.batch_count < 0) return blas_failure("CUBLAS_STATUS_INVALID_VALUE");
  // Records which stream each library call went to, before issuing. Tests can then see the binding
  // a call used.
  s.counters.library_streams.emplace_back(name, found->second.stream);
  const int device = stream->device;
  // The lambda copies the config and the device pointers and keeps only the state by reference.
  // The caller's config may therefore be gone by the time a recorded op runs.
  return s.issue(*stream, LibraryOp{name, [&s, device, config, a, b, c] {
                                      return run_gemm(s, device, config, a, b, c);
                                    }});
}

}  // namespace

Result<void> EmulatedBinding::gemm(driver::RawContext context, driver::RawBlas handle,
                                   const driver::GemmConfig<float>& config, driver::DevicePointer<float> a,
                                   driver::DevicePointer<float> b, driver::DevicePointer<float> c) {
  // A single Sgemm is a strided batch of one with zero strides, so it shares every check and loop
  // with the batched calls.
  return issue_gemm(*state_, context, handle, driver::StridedBatchedGemmConfig<float>{config, 0, 0, 0, 1}, a,
                    b, c, "cublasSgemm");
}

Result<void> EmulatedBinding::gemm(driver::RawContext context, driver::RawBlas handle,
                                   const driver::GemmConfig<double>& config, driver::DevicePointer<double> a,
                                   driver::DevicePointer<double> b, driver::DevicePointer<double> c) {
  // The double-precision single gemm, issued the same way under the Dgemm name.
  return issue_gemm(*state_, context, handle, driver::StridedBatchedGemmConfig<double>{config, 0, 0, 0, 1}, a,
                    b, c, "cublasDgemm");
}

Result<void> EmulatedBinding::gemm_strided_batched(driver::RawContext context, driver::RawBlas handle,
                                                   const driver::StridedBatchedGemmConfig<float>& config,
                                                   driver::DevicePointer<float> a,
                                                   driver::DevicePointer<float> b,
                                                   driver::DevicePointer<float> c) {
  // Passes the caller's strides and batch count through unchanged. A negative count is rejected in
  // issue_gemm.
  return issue_gemm(*state_, context, handle, config, a, b, c, "cublasSgemmStridedBatched");
}

Result<void> EmulatedBinding::gemm_strided_batched(driver::RawContext context, driver::RawBlas handle,
                                                   const driver::StridedBatchedGemmConfig<double>& config,
                                                   driver::DevicePointer<double> a,
                                                   driver::DevicePointer<double> b,
                                                   driver::DevicePointer<double> c) {
  // The double-precision batched form, with the same checks as the float one.
  return issue_gemm(*state_, context, handle, config, a, b, c, "cublasDgemmStridedBatched");
}

// ---- cuSOLVER -------------------------------------------------------------------------------

namespace {

// Turns a cuSOLVER status word into a failed result.
std::unexpected<std::string> solver_failure(const char* status) { return fail(status); }

// LU with partial pivoting, unblocked, as LAPACK's getf2: 1-based pivots; info is the
// first zero pivot (1-based), or 0.
template <class T>
int lu_in_place(T* a, int m, int n, int lda, int* pivots) {
  // info stays 0 unless some column's pivot is exactly zero, and only the first such column is
  // kept.
  int info = 0;
  // For A = [[1,2],[3,4]], column 0 picks row 1 (|3| > |1|) and sets pivots[0] = 2. The swap makes
  // the rows [3,4] and [1,2], the multiplier is 1/3, and a(1,1) becomes 2 − 4/3 = 2/3. Column 1
  // then has pivot 2/3 in place, so pivots[1] = 2.
  for (int j = 0; j < std::min(m, n); ++j) {
    int p = j;
    for (int i = j + 1; i < m; ++i)
      if (std::abs(at(a, lda, i, j)) > std::abs(at(a, lda, p, j))) p = i;
    pivots[j] = p + 1;
    if (at(a, lda, p, j) != T(0)) {
      // Swaps whole rows across all n columns, including the multipliers already stored in earlier
      // columns, so L comes out in the order of the pivoted rows.
      if (p != j)
        for (int k = 0; k < n; ++k) std::swap(at(a, lda, j, k), at(a, lda, p, k));
      // Scaling by the pivot leaves the multipliers of unit-lower L below the diagonal. A zero
      // pivot skips both the swap and this division.
      for (int i = j + 1; i < m; ++i) at(a, lda, i, j) /= at(a, lda, j, j);
    } else if (info == 0) {
      info = j + 1;
    }
    // The trailing update runs for every column, including one whose pivot was zero.
    for (int k = j + 1; k < n; ++k)
      for (int i = j + 1; i < m; ++i) at(a, lda, i, k) -= at(a, lda, i, j) * at(a, lda, j, k);
  }
  return info;
}

template <class T>
void lu_solve(driver::Transpose trans, const T* a, int n, int lda, const int* pivots, T* b, int nrhs,
              int ldb) {
  // Right-hand side r is column r of B, at offset r·ldb, and each is solved in place.
  for (int r = 0; r < nrhs; ++r) {
    T* x = b + static_cast<std::size_t>(r) * ldb;
    if (trans == driver::Transpose::No) {
      // Applies the row swaps in the order getrf made them. With pivots [2,2] and b = [5,11] this
      // gives [11,5].
      for (int i = 0; i < n; ++i) std::swap(x[i], x[pivots[i] - 1]);
      // Forward substitution with unit-lower L divides nothing. Continuing the example, x1 = 5 −
      // (1/3)·11 = 4/3.
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < i; ++k) x[i] -= at(a, lda, i, k) * x[k];
      // Back substitution with U: x1 = (4/3)/(2/3) = 2 and x0 = (11 − 4·2)/3 = 1, so x = [1,2]
      // solves the original A.
      for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k) x[i] -= at(a, lda, i, k) * x[k];
        x[i] /= at(a, lda, i, i);
      }
    } else {
      // For Aᵀx = b, Uᵀ is lower triangular with U's diagonal, so this forward pass divides. Lᵀ is
      // then unit-upper and needs no division.
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k) x[i] -= at(a, lda, k, i) * x[k];
        x[i] /= at(a, lda, i, i);
      }
      for (int i = n - 1; i >= 0; --i)
        for (int k = i + 1; k < n; ++k) x[i] -= at(a, lda, k, i) * x[k];
      // The swaps are undone last, in reverse order, because Aᵀ = Uᵀ·Lᵀ·P.
      for (int i = n - 1; i >= 0; --i) std::swap(x[i], x[pivots[i] - 1]);
    }
  }
}

// The int buffers (pivots, info) go through the same range mapping as the matrices.
Result<int*> device_int(EmulationState& s, int device, driver::DevicePointer<int> pointer, std::size_t count,
                        const char* what) {
  return matrix(s, device, pointer, count, what);
}

// Returned by every injected solver failure, from workspace queries, info handles and routine
// calls alike.
constexpr const char* kInjectedSolverFailure = "CUSOLVER_STATUS_INTERNAL_ERROR (injected failure)";

// A solver routine: checked, then run on (or recorded for) the handle's stream; an
// injected status word is written over the routine's own once it has run.
template <class Run>
Result<void> issue_solver(EmulationState& s, driver::RawContext context, driver::RawSolver handle,
                          const char* name, driver::DevicePointer<int> info, Run run) {
  // Takes no lock itself; every caller holds s.mutex when it calls this. An unknown handle fails
  // before its stream is resolved.
  const auto found = s.solvers.find(handle);
  if (found == s.solvers.end()) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  Stream* stream = MORVEX_TRY(s.stream_of(context, found->second.stream));
  // An injected call failure returns before anything is recorded in library_streams or issued.
  if (s.fault_due(&EmulationFaults::solver_call_at)) return solver_failure(kInjectedSolverFailure);
  // Whether to overwrite info is decided now, at issue time, so a recorded op keeps its injected
  // value even if the fault schedule moves on before it runs.
  const std::optional<int> injected =
      s.fault_due(&EmulationFaults::solver_info_at) ? std::optional<int>(s.faults.solver_info) : std::nullopt;
  s.counters.library_streams.emplace_back(name, found->second.stream);
  const int device = stream->device;
  return s.issue(*stream, LibraryOp{name, [&s, run, device, info, injected]() -> Result<void> {
                                      // If the routine fails, info is left as the routine left it,
                                      // and the injected value is not written.
                                      MORVEX_TRY(run(device));
                                      if (injected)
                                        *MORVEX_TRY(device_int(s, device, info, 1, "info")) = *injected;
                                      return {};
                                    }});
}

}  // namespace

Result<driver::RawSolver> EmulatedBinding::solver_create(driver::RawContext context) {
  // Uses the solver handle map, availability option, fault counter and creation counter.
  return create_handle(*state_, context, state_->solvers, state_->options.solver_available, kSolverStatuses,
                       &EmulationFaults::solver_at, state_->counters.solver_creates);
}

Result<void> EmulatedBinding::solver_set_stream(driver::RawContext context, driver::RawSolver handle,
                                                driver::RawStream stream) {
  // Unlike blas_set_stream, this has no injected failure of its own.
  return set_handle_stream(*state_, context, state_->solvers, handle, stream, kSolverStatuses);
}

Result<void> EmulatedBinding::solver_destroy(driver::RawContext, driver::RawSolver handle) {
  // Like blas_destroy, this ignores the context.
  return destroy_handle(*state_, state_->solvers, handle, kSolverStatuses);
}

namespace {

template <class T>
Result<void> getrf_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle, int m, int n,
                        driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> workspace,
                        driver::DevicePointer<int> pivots, driver::DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  // The shape is checked before the handle, so a bad shape on an unknown handle reports
  // INVALID_VALUE.
  if (m < 0 || n < 0 || lda < std::max(1, m)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(
      s, context, handle, "getrf", info,
      [&s, m, n, a, lda, workspace, pivots, info](int device) -> Result<void> {
        // The ranges checked when the op runs are A's span, a workspace of the size
        // getrf_buffer_size reports, min(m, n) pivots and one info word.
        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(m, n, lda), "getrf A"));
        MORVEX_TRY(matrix(s, device, workspace, static_cast<std::size_t>(std::max(1, n)), "getrf workspace"));
        int* hp = MORVEX_TRY(
            device_int(s, device, pivots, static_cast<std::size_t>(std::min(m, n)), "getrf pivots"));
        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "getrf info"));
        *hi = lu_in_place(ha, m, n, lda, hp);
        return {};
      });
}

template <class T>
Result<void> getrs_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle,
                        driver::Transpose trans, int n, int nrhs, driver::DevicePointer<T> a, int lda,
                        driver::DevicePointer<int> pivots, driver::DevicePointer<T> b, int ldb,
                        driver::DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  // Both leading dimensions must cover the n rows of A and of B.
  if (n < 0 || nrhs < 0 || lda < std::max(1, n) || ldb < std::max(1, n))
    return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(
      s, context, handle, "getrs", info,
      [&s, trans, n, nrhs, a, lda, pivots, b, ldb, info](int device) -> Result<void> {
        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(n, n, lda), "getrs A"));
        int* hp = MORVEX_TRY(device_int(s, device, pivots, static_cast<std::size_t>(n), "getrs pivots"));
        T* hb = MORVEX_TRY(matrix(s, device, b, span_elements(n, nrhs, ldb), "getrs B"));
        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "getrs info"));
        // With n = 0 there is nothing to solve. info is set to 0 whenever the ranges pass, because
        // getrs itself reports no singularity.
        if (n > 0) lu_solve(trans, ha, n, lda, hp, hb, nrhs, ldb);
        *hi = 0;
        return {};
      });
}

// A workspace query: the handle and the shape checked, then the element count.
Result<int> workspace_size(EmulationState& s, driver::RawSolver handle, bool valid, int elements) {
  // Checks run in order: the handle, then the shape, then an injected failure. The result is a
  // count of T elements, not bytes.
  std::lock_guard lock(s.mutex);
  if (!s.solvers.contains(handle)) return solver_failure("CUSOLVER_STATUS_NOT_INITIALIZED");
  if (!valid) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  if (s.fault_due(&EmulationFaults::solver_call_at)) return solver_failure(kInjectedSolverFailure);
  return elements;
}

// Worked examples: n = 3 gives 2·9 + 18 = 36 elements, and n = 0 gives 1.
int syevd_work(int n) { return std::max(1, 2 * n * n + 6 * n); }

// The workspace a routine was handed must be as large as its size query said and lie in
// live memory, as the library relies on.
template <class T>
Result<void> check_workspace(EmulationState& s, int device, driver::DevicePointer<T> work, int size,
                             int required, const char* what) {
  // The range check covers the size the caller passed, not the required one, so a larger claimed
  // size must also lie in live memory.
  if (size < required) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  MORVEX_TRY(matrix(s, device, work, static_cast<std::size_t>(size), what));
  return {};
}

// The symmetric matrix of the lower triangle, row-major in double, for the oracle.
template <class T>
std::vector<double> lower_symmetric(const T* a, int n, int lda) {
  // Only entries with i ≥ j are read, and each one fills both (i, j) and (j, i). With n = 2,
  // a(1,0) lands in out[2] and out[1], and A's upper triangle is ignored.
  std::vector<double> out(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i)
      out[static_cast<std::size_t>(i) * n + j] = out[static_cast<std::size_t>(j) * n + i] = at(a, lda, i, j);
  return out;
}

// Eigenvalues ascending into w, vectors into the columns of A; every other vector is
// negated, so a caller that fixes signs must really do so.
template <class T>
Result<void> syevd_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle, int n,
                        driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> w,
                        driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  // The shape check happens at the call; the buffer ranges are checked when the op runs.
  if (n < 0 || lda < std::max(1, n)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(
      s, context, handle, "syevd", info, [&s, n, a, lda, w, work, size, info](int device) -> Result<void> {
        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(n, n, lda), "syevd A"));
        T* hw = MORVEX_TRY(matrix(s, device, w, static_cast<std::size_t>(n), "syevd W"));
        MORVEX_TRY(check_workspace(s, device, work, size, syevd_work(n), "syevd workspace"));
        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "syevd info"));
        // The oracle gets the symmetric matrix in double, so a float call is computed in double
        // and rounded when written back.
        const reference_linalg::EighResult eigh =
            reference_linalg::eigh(lower_symmetric(ha, n, lda), static_cast<std::size_t>(n));
        for (int j = 0; j < n; ++j) {
          // Oracle eigenvalue j goes to w[j] unchanged. Eigenvector j is column j of the oracle's
          // row-major matrix, at index i·n + j.
          hw[j] = static_cast<T>(eigh.values[static_cast<std::size_t>(j)]);
          const double sign = j % 2 == 1 ? -1.0 : 1.0;
          for (int i = 0; i < n; ++i)
            at(ha, lda, i, j) = static_cast<T>(sign * eigh.vectors[static_cast<std::size_t>(i) * n + j]);
        }
        *hi = 0;
        return {};
      });
}

// Householder QR as LAPACK's geqr2: R on and above the diagonal, reflector j below it
// with its leading 1 implied, and tau_j.
template <class T>
void householder_qr(T* a, int m, int n, int lda, T* tau) {
  // One reflector per column, up to min(m, n) of them.
  for (int j = 0; j < std::min(m, n); ++j) {
    const T alpha = at(a, lda, j, j);
    T squares = 0;
    for (int i = j + 1; i < m; ++i) squares += at(a, lda, i, j) * at(a, lda, i, j);
    // When nothing lies below the diagonal, tau is 0 and H is the identity, so the column keeps
    // its value, even a negative diagonal.
    if (squares == T(0)) {
      tau[j] = 0;
      continue;
    }
    // beta takes the sign opposite to alpha, so alpha − beta adds magnitudes instead of
    // cancelling. For the column [3,4], the norm is 5 and beta is −5.
    const T beta = -std::copysign(std::sqrt(alpha * alpha + squares), alpha);
    // For that example, tau = (−5 − 3)/−5 = 1.6 and scale = 1/8, so v = [1, 0.5] and the diagonal
    // becomes −5. Indeed (I − 1.6·vvᵀ)[3,4] = [−5, 0].
    tau[j] = (beta - alpha) / beta;
    const T scale = T(1) / (alpha - beta);
    for (int i = j + 1; i < m; ++i) at(a, lda, i, j) *= scale;
    at(a, lda, j, j) = beta;
    // Applies H = I − tau·v·vᵀ to each later column. The dot product starts from a(j, g) because
    // v's implied leading entry is 1.
    for (int g = j + 1; g < n; ++g) {
      T dot = at(a, lda, j, g);
      for (int i = j + 1; i < m; ++i) dot += at(a, lda, i, j) * at(a, lda, i, g);
      dot *= tau[j];
      at(a, lda, j, g) -= dot;
      for (int i = j + 1; i < m; ++i) at(a, lda, i, g) -= at(a, lda, i, j) * dot;
    }
  }
}

// The first n columns of Q = H_0 ... H_(k-1), formed in place as LAPACK's org2r.
template <class T>
void householder_q(T* a, int m, int n, int k, int lda, const T* tau) {
  // Columns k to n − 1 start as columns of the identity, so reflectors applied to them build those
  // columns of Q.
  for (int j = k; j < n; ++j)
    for (int i = 0; i < m; ++i) at(a, lda, i, j) = i == j ? T(1) : T(0);
  // Reflectors are applied last to first, so that each step only touches rows i and below of the
  // columns to its right.
  for (int i = k - 1; i >= 0; --i) {
    if (i < n - 1) {
      // Writes v's implied leading 1 so that the loops below can read v straight from column i.
      at(a, lda, i, i) = 1;
      for (int g = i + 1; g < n; ++g) {
        T dot = 0;
        for (int r = i; r < m; ++r) dot += at(a, lda, r, i) * at(a, lda, r, g);
        dot *= tau[i];
        for (int r = i; r < m; ++r) at(a, lda, r, g) -= at(a, lda, r, i) * dot;
      }
    }
    // Column i becomes H_i·e_i: below the diagonal −tau·v, 1 − tau on it, and zeros above. With v
    // = [1, 0.5] and tau = 1.6 this is [−0.6, −0.8], which is [3,4]/−5.
    for (int r = i + 1; r < m; ++r) at(a, lda, r, i) *= -tau[i];
    at(a, lda, i, i) = T(1) - tau[i];
    for (int r = 0; r < i; ++r) at(a, lda, r, i) = 0;
  }
}

template <class T>
Result<void> geqrf_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle, int m, int n,
                        driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau,
                        driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  // tau holds min(m, n) values and the workspace must hold max(1, n) elements, the size
  // geqrf_buffer_size reports.
  if (m < 0 || n < 0 || lda < std::max(1, m)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(
      s, context, handle, "geqrf", info,
      [&s, m, n, a, lda, tau, work, size, info](int device) -> Result<void> {
        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(m, n, lda), "geqrf A"));
        T* ht = MORVEX_TRY(matrix(s, device, tau, static_cast<std::size_t>(std::min(m, n)), "geqrf tau"));
        MORVEX_TRY(check_workspace(s, device, work, size, std::max(1, n), "geqrf workspace"));
        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "geqrf info"));
        householder_qr(ha, m, n, lda, ht);
        *hi = 0;
        return {};
      });
}

bool orgqr_shape_valid(int m, int n, int k, int lda) {
  // n ≤ m because at most m orthonormal columns exist, and k ≤ n because only k reflectors are
  // stored.
  return m >= 0 && n >= 0 && n <= m && k >= 0 && k <= n && lda >= std::max(1, m);
}

template <class T>
Result<void> orgqr_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle, int m, int n,
                        int k, driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau,
                        driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info) {
  std::lock_guard lock(s.mutex);
  // The same rule backs orgqr_buffer_size, so a size query and a call on the same shape agree.
  if (!orgqr_shape_valid(m, n, k, lda)) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return issue_solver(s, context, handle, "orgqr", info,
                      [&s, m, n, k, a, lda, tau, work, size, info](int device) -> Result<void> {
                        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(m, n, lda), "orgqr A"));
                        T* ht = MORVEX_TRY(matrix(s, device, tau, static_cast<std::size_t>(k), "orgqr tau"));
                        MORVEX_TRY(check_workspace(s, device, work, size, std::max(1, n), "orgqr workspace"));
                        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "orgqr info"));
                        householder_q(ha, m, n, k, lda, ht);
                        *hi = 0;
                        return {};
                      });
}

// The shape of a gesvdj call, shared by the size query and the call so that both validate alike.
struct SvdShape {
  bool economy;
  int m, n, lda, ldu, ldv;
  int k() const { return std::min(m, n); }
  // Economy mode keeps k columns of U; otherwise U is square, m × m.
  int u_columns() const { return economy ? k() : m; }
  // V is treated the same way: k columns in economy mode, n otherwise.
  int v_columns() const { return economy ? k() : n; }
  bool valid() const {
    // lda and ldu must cover m rows, and ldv must cover n rows.
    return m >= 0 && n >= 0 && lda >= std::max(1, m) && ldu >= std::max(1, m) && ldv >= std::max(1, n);
  }
};

// The Jacobi SVD through the oracle: U, the singular values and V (not its transpose).
// Pairs of vectors come with alternating signs, and without sorting the values come in
// ascending order, so neither order nor sign can be taken for granted by a caller.
template <class T>
Result<void> gesvdj_call(EmulationState& s, driver::RawContext context, driver::RawSolver handle,
                         SvdShape shape, driver::DevicePointer<T> a, driver::DevicePointer<T> sv,
                         driver::DevicePointer<T> u, driver::DevicePointer<T> v,
                         driver::DevicePointer<T> work, int size, driver::DevicePointer<int> info,
                         driver::RawGesvdjInfo params) {
  std::lock_guard lock(s.mutex);
  const auto found = s.gesvdj_infos.find(params);
  // Unknown params or a bad shape both give INVALID_VALUE.
  if (found == s.gesvdj_infos.end() || !shape.valid()) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  // The sort flag is read at issue time, so gesvdj_sort after issuing does not change a recorded
  // call.
  const bool sort = found->second;
  return issue_solver(
      s, context, handle, "gesvdj", info,
      [&s, shape, a, sv, u, v, work, size, info, sort](int device) -> Result<void> {
        const auto [economy, m, n, lda, ldu, ldv] = shape;
        T* ha = MORVEX_TRY(matrix(s, device, a, span_elements(m, n, lda), "gesvdj A"));
        T* hs = MORVEX_TRY(matrix(s, device, sv, static_cast<std::size_t>(shape.k()), "gesvdj S"));
        T* hu = MORVEX_TRY(matrix(s, device, u, span_elements(m, shape.u_columns(), ldu), "gesvdj U"));
        T* hv = MORVEX_TRY(matrix(s, device, v, span_elements(n, shape.v_columns(), ldv), "gesvdj V"));
        MORVEX_TRY(check_workspace(s, device, work, size, std::max(1, m * n), "gesvdj workspace"));
        int* hi = MORVEX_TRY(device_int(s, device, info, 1, "gesvdj info"));
        std::vector<double> row_major(static_cast<std::size_t>(m) * n);
        for (int i = 0; i < m; ++i)
          for (int j = 0; j < n; ++j) row_major[static_cast<std::size_t>(i) * n + j] = at(ha, lda, i, j);
        // The last argument asks the oracle for full U and V when economy is off.
        const reference_linalg::SvdResult svd = reference_linalg::svd(row_major, static_cast<std::size_t>(m),
                                                                      static_cast<std::size_t>(n), !economy);
        const int k = shape.k();
        const int cu = shape.u_columns();
        const int cv = shape.v_columns();
        // Output column j holds the oracle's column `from(j)`: reversed among the first k
        // when unsorted; the completing columns beyond k stay in place.
        auto from = [&](int j) { return !sort && j < k ? k - 1 - j : j; };
        for (int j = 0; j < k; ++j) hs[j] = static_cast<T>(svd.s[static_cast<std::size_t>(from(j))]);
        for (int j = 0; j < cu; ++j) {
          const double sign = j % 2 == 1 ? -1.0 : 1.0;
          for (int i = 0; i < m; ++i)
            at(hu, ldu, i, j) = static_cast<T>(sign * svd.u[static_cast<std::size_t>(i) * cu + from(j)]);
        }
        for (int j = 0; j < cv; ++j) {
          const double sign = j % 2 == 1 ? -1.0 : 1.0;
          for (int i = 0; i < n; ++i)
            at(hv, ldv, i, j) = static_cast<T>(sign * svd.vh[static_cast<std::size_t>(from(j)) * n + i]);
        }
        *hi = 0;
        return {};
      });
}

}  // namespace

// Defines every solver member of EmulatedBinding for one element type. Each buffer-size query
// checks its shape by the same rule as its routine and returns a count of elements.
#define MORVEX_EMULATED_SOLVER(T)                                                                            \
  Result<int> EmulatedBinding::getrf_buffer_size(driver::RawContext, driver::RawSolver handle, int m, int n, \
                                                 driver::DevicePointer<T>, int lda) {                        \
    return workspace_size(*state_, handle, m >= 0 && n >= 0 && lda >= std::max(1, m), std::max(1, n));       \
  }                                                                                                          \
  Result<void> EmulatedBinding::getrf(driver::RawContext context, driver::RawSolver handle, int m, int n,    \
                                      driver::DevicePointer<T> a, int lda,                                   \
                                      driver::DevicePointer<T> workspace, driver::DevicePointer<int> pivots, \
                                      driver::DevicePointer<int> info) {                                     \
    return getrf_call<T>(*state_, context, handle, m, n, a, lda, workspace, pivots, info);                   \
  }                                                                                                          \
  Result<void> EmulatedBinding::getrs(                                                                       \
      driver::RawContext context, driver::RawSolver handle, driver::Transpose trans, int n, int nrhs,        \
      driver::DevicePointer<T> a, int lda, driver::DevicePointer<int> pivots, driver::DevicePointer<T> b,    \
      int ldb, driver::DevicePointer<int> info) {                                                            \
    return getrs_call<T>(*state_, context, handle, trans, n, nrhs, a, lda, pivots, b, ldb, info);            \
  }                                                                                                          \
  Result<int> EmulatedBinding::syevd_buffer_size(driver::RawContext, driver::RawSolver handle, int n,        \
                                                 driver::DevicePointer<T>, int lda,                          \
                                                 driver::DevicePointer<T>) {                                 \
    return workspace_size(*state_, handle, n >= 0 && lda >= std::max(1, n), syevd_work(n));                  \
  }                                                                                                          \
  Result<void> EmulatedBinding::syevd(driver::RawContext context, driver::RawSolver handle, int n,           \
                                      driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> w,       \
                                      driver::DevicePointer<T> work, int size,                               \
                                      driver::DevicePointer<int> info) {                                     \
    return syevd_call<T>(*state_, context, handle, n, a, lda, w, work, size, info);                          \
  }                                                                                                          \
  Result<int> EmulatedBinding::geqrf_buffer_size(driver::RawContext, driver::RawSolver handle, int m, int n, \
                                                 driver::DevicePointer<T>, int lda) {                        \
    return workspace_size(*state_, handle, m >= 0 && n >= 0 && lda >= std::max(1, m), std::max(1, n));       \
  }                                                                                                          \
  Result<void> EmulatedBinding::geqrf(driver::RawContext context, driver::RawSolver handle, int m, int n,    \
                                      driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> tau,     \
                                      driver::DevicePointer<T> work, int size,                               \
                                      driver::DevicePointer<int> info) {                                     \
    return geqrf_call<T>(*state_, context, handle, m, n, a, lda, tau, work, size, info);                     \
  }                                                                                                          \
  Result<int> EmulatedBinding::orgqr_buffer_size(driver::RawContext, driver::RawSolver handle, int m, int n, \
                                                 int k, driver::DevicePointer<T>, int lda,                   \
                                                 driver::DevicePointer<T>) {                                 \
    return workspace_size(*state_, handle, orgqr_shape_valid(m, n, k, lda), std::max(1, n));                 \
  }                                                                                                          \
  Result<void> EmulatedBinding::orgqr(driver::RawContext context, driver::RawSolver handle, int m, int n,    \
                                      int k, driver::DevicePointer<T> a, int lda,                            \
                                      driver::DevicePointer<T> tau, driver::DevicePointer<T> work, int size, \
                                      driver::DevicePointer<int> info) {                                     \
    return orgqr_call<T>(*state_, context, handle, m, n, k, a, lda, tau, work, size, info);                  \
  }                                                                                                          \
  Result<int> EmulatedBinding::gesvdj_buffer_size(                                                           \
      driver::RawContext, driver::RawSolver handle, bool economy, int m, int n, driver::DevicePointer<T>,    \
      int lda, driver::DevicePointer<T>, driver::DevicePointer<T>, int ldu, driver::DevicePointer<T>,        \
      int ldv, driver::RawGesvdjInfo) {                                                                      \
    return workspace_size(*state_, handle, SvdShape{economy, m, n, lda, ldu, ldv}.valid(),                   \
                          std::max(1, m * n));                                                               \
  }                                                                                                          \
  Result<void> EmulatedBinding::gesvdj(                                                                      \
      driver::RawContext context, driver::RawSolver handle, bool economy, int m, int n,                      \
      driver::DevicePointer<T> a, int lda, driver::DevicePointer<T> s, driver::DevicePointer<T> u, int ldu,  \
      driver::DevicePointer<T> v, int ldv, driver::DevicePointer<T> work, int size,                          \
      driver::DevicePointer<int> info, driver::RawGesvdjInfo params) {                                       \
    return gesvdj_call<T>(*state_, context, handle, SvdShape{economy, m, n, lda, ldu, ldv}, a, s, u, v,      \
                          work, size, info, params);                                                         \
  }
// Instantiates the members for float and double. The macro is undefined right after, so it stays
// local to this file.
MORVEX_EMULATED_SOLVER(float)
MORVEX_EMULATED_SOLVER(double)
#undef MORVEX_EMULATED_SOLVER

Result<driver::RawGesvdjInfo> EmulatedBinding::gesvdj_info_create() {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::solver_call_at)) return solver_failure(kInjectedSolverFailure);
  // Each info handle is a fresh value from the state's handle counter.
  const driver::RawGesvdjInfo info = state_->new_handle<driver::RawGesvdjInfo>();
  state_->gesvdj_infos[info] = true;  // the library sorts unless told otherwise
  return info;
}

Result<void> EmulatedBinding::gesvdj_info_destroy(driver::RawGesvdjInfo info) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::solver_call_at)) return solver_failure(kInjectedSolverFailure);
  // An unknown or already-destroyed info handle gives INVALID_VALUE.
  if (state_->gesvdj_infos.erase(info) == 0) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  return {};
}

Result<void> EmulatedBinding::gesvdj_sort(driver::RawGesvdjInfo info, bool sort) {
  std::lock_guard lock(state_->mutex);
  if (state_->fault_due(&EmulationFaults::solver_call_at)) return solver_failure(kInjectedSolverFailure);
  const auto found = state_->gesvdj_infos.find(info);
  if (found == state_->gesvdj_infos.end()) return solver_failure("CUSOLVER_STATUS_INVALID_VALUE");
  // Only calls issued after this see the new flag.
  found->second = sort;
  return {};
}

// ---- NCCL -----------------------------------------------------------------------------------
//
// Communicators made together form a clique. An all-reduce posted by every rank of its
// clique runs at once, summing in rank order; inside a group, posts wait for the group's
// end, which fails when a collective is still missing a rank (the library would hang).

namespace {

std::unexpected<std::string> nccl_failure(const std::string& detail) {
  // Every usage error carries the ncclInvalidUsage prefix, followed by a detail.
  return fail("ncclInvalidUsage: " + detail);
}

// The group depth is per calling thread and sits outside the state mutex, so a group opened on one
// thread does not defer the posts of another.
thread_local int nccl_group_depth = 0;

}  // namespace

Result<std::vector<driver::RawComm>> EmulatedBinding::nccl_init_all(std::span<const int> devices) {
  std::lock_guard lock(state_->mutex);
  if (!state_->options.nccl_available) return fail("ncclSystemError");
  if (state_->fault_due(&EmulationFaults::nccl_init_at)) return fail("ncclSystemError: injected failure");
  // The new clique's index is the current count, and each rank is a device's position in
  // `devices`; a device may appear twice.
  const std::size_t clique = state_->cliques.size();
  state_->cliques.emplace_back();
  std::vector<driver::RawComm> comms;
  for (std::size_t rank = 0; rank < devices.size(); ++rank) {
    if (devices[rank] < 0 || devices[rank] >= state_->options.device_count)
      return fail("ncclInvalidArgument: no such device");
    const driver::RawComm comm = state_->new_handle<driver::RawComm>();
    state_->comms[comm] = Communicator{clique, rank, devices[rank]};
    comms.push_back(comm);
  }
  // The rank count is written only after every device has passed its check.
  state_->cliques[clique].ranks = devices.size();
  return comms;
}

Result<void> EmulatedBinding::nccl_group_start() {
  // Needs no lock, because it touches only this thread's depth.
  ++nccl_group_depth;
  return {};
}

Result<void> EmulatedBinding::nccl_group_end() {
  // An end without a matching start fails; nested ends only lower the depth.
  if (nccl_group_depth == 0) return nccl_failure("group end without a group start");
  if (--nccl_group_depth > 0) return {};
  std::lock_guard lock(state_->mutex);
  // Only the outermost end runs ready collectives, here for every clique.
  for (Clique& clique : state_->cliques) {
    MORVEX_TRY(state_->reduce_ready(clique));
    if (!clique.posts.empty()) {
      // Leftover posts are cleared so that a later collective is not matched against them.
      clique.posts.clear();
      return nccl_failure("a collective of the group was not posted by every rank");
    }
  }
  return {};
}

Result<void> EmulatedBinding::nccl_all_reduce(driver::DevicePointer<float> send,
                                              driver::DevicePointer<float> receive, std::size_t count,
                                              driver::NcclReduction reduction, driver::RawComm comm,
                                              driver::RawStream stream) {
  std::lock_guard lock(state_->mutex);
  // Checks run in order: an injected failure, the communicator, then the stream, which must be on
  // the communicator's device.
  if (state_->fault_due(&EmulationFaults::all_reduce_at)) return fail("ncclSystemError: injected failure");
  const auto found = state_->comms.find(comm);
  if (found == state_->comms.end()) return nccl_failure("unknown communicator");
  const Communicator& c = found->second;
  const auto on = state_->streams.find(stream);
  if (on == state_->streams.end() || on->second.device != c.device)
    return nccl_failure("the stream is not on the communicator's device");
  // Both buffers are checked on the communicator's device when posted, and again in reduce_ready,
  // where a freed buffer fails.
  MORVEX_TRY(state_->host_range(c.device, send.address, count * sizeof(float), "an all-reduce source"));
  MORVEX_TRY(
      state_->host_range(c.device, receive.address, count * sizeof(float), "an all-reduce destination"));
  Clique& clique = state_->cliques[c.clique];
  clique.posts.push_back(CollectivePost{c.rank, c.device, send.address, receive.address, count, reduction});
  // Outside a group, each post tries to reduce at once. The reduce happens only when the last rank
  // posts, and that call writes every rank's receive buffer.
  if (nccl_group_depth == 0) MORVEX_TRY(state_->reduce_ready(clique));
  return {};
}

Result<void> EmulatedBinding::nccl_abort(driver::RawComm comm) {
  std::lock_guard lock(state_->mutex);
  // Removes only the communicator: its clique and any posts it made stay behind.
  if (state_->comms.erase(comm) == 0) return nccl_failure("unknown communicator");
  return {};
}

Result<void> EmulationState::reduce_ready(Clique& clique) {
  while (true) {
    // The first post of every rank, if each has one.
    std::vector<std::size_t> first(clique.ranks, clique.posts.size());
    // Scans backward so each rank keeps its earliest post, and posts.size() means no post. For
    // ranks [1, 0, 1] the result is first = [1, 0].
    for (std::size_t i = clique.posts.size(); i-- > 0;) first[clique.posts[i].rank] = i;
    if (clique.ranks == 0 ||
        std::any_of(first.begin(), first.end(), [&](std::size_t i) { return i == clique.posts.size(); }))
      return {};
    // Rank 0's post sets the count and the operation every rank must match. A mismatch fails and
    // leaves all posts in place.
    const CollectivePost& lead = clique.posts[first[0]];
    std::vector<float> total(lead.count, 0.0f);
    for (std::size_t rank = 0; rank < clique.ranks; ++rank) {
      const CollectivePost& post = clique.posts[first[rank]];
      if (post.count != lead.count || post.reduction != lead.reduction)
        return nccl_failure("ranks disagree on an all-reduce's count or operation");
      const auto* values = reinterpret_cast<const float*>(
          MORVEX_TRY(host_range(post.device, post.send, post.count * sizeof(float), "an all-reduce source")));
      // Sums in float in rank order 0, 1, …, so the result does not depend on the order ranks
      // posted in.
      for (std::size_t i = 0; i < post.count; ++i) total[i] += values[i];
    }
    // Only Avg divides, by the rank count; any other reduction leaves the sum.
    if (lead.reduction == driver::NcclReduction::Avg)
      for (float& x : total) x /= static_cast<float>(clique.ranks);
    // Each receive buffer is written only after every send has been read, so an in-place
    // all-reduce still gets the full total.
    for (std::size_t rank = 0; rank < clique.ranks; ++rank) {
      const CollectivePost& post = clique.posts[first[rank]];
      char* target = MORVEX_TRY(
          host_range(post.device, post.receive, post.count * sizeof(float), "an all-reduce destination"));
      std::memcpy(target, total.data(), post.count * sizeof(float));
    }
    // Indices are sorted and then erased from the largest down, so that earlier indices stay
    // valid. The loop then looks for the next complete round.
    std::sort(first.begin(), first.end());
    for (std::size_t i = first.size(); i-- > 0;)
      clique.posts.erase(clique.posts.begin() + static_cast<std::ptrdiff_t>(first[i]));
  }
}

}  // namespace morvex::cuda::emulation
