// The dlopen binding's cuBLAS, cuSOLVER and NCCL calls. Each library is opened on first
// use; a library that cannot be opened makes the call fail with the list of attempts.
#include "dlopen_binding_impl.hpp"
#include "status_text.hpp"

namespace morvex::cuda::driver::detail {

namespace {

// Evaluates a cuBLAS call once. On any status other than success it returns the rendered status
// from the enclosing function; unlike the driver and NCCL macros, it needs no symbol table to
// render.
#define MORVEX_CUBLAS(call)                                                                              \
  do {                                                                                                   \
    if (const abi::cublasStatus_t morvex_status_ = (call); morvex_status_ != abi::CUBLAS_STATUS_SUCCESS) \
      return fail(blas_status_text(morvex_status_));                                                     \
  } while (false)

// The same pattern for cuSOLVER statuses, rendered through solver_status_text.
#define MORVEX_CUSOLVER(call)                                                                                \
  do {                                                                                                       \
    if (const abi::cusolverStatus_t morvex_status_ = (call); morvex_status_ != abi::CUSOLVER_STATUS_SUCCESS) \
      return fail(solver_status_text(morvex_status_));                                                       \
  } while (false)

int operation(Transpose transpose) {
  // Transpose::Yes selects cuBLAS's transpose operation; every other value selects no transpose.
  // getrs relies on this mapping too.
  return transpose == Transpose::Yes ? abi::CUBLAS_OP_T : abi::CUBLAS_OP_N;
}

// The shared body of both gemm overloads. routines.get<T>() picks the routine table for float or
// double, so one template serves both precisions.
template <class T>
Result<void> run_gemm(const BlasSymbols& symbols, RawBlas handle, const GemmConfig<T>& config,
                      DevicePointer<T> a, DevicePointer<T> bm, DevicePointer<T> out) {
  // alpha and beta are passed by the address of config's members, which outlive the call. The
  // dimensions and leading dimensions go through unchanged, without checks here.
  MORVEX_CUBLAS(symbols.routines.get<T>().gemm(
      to_abi<abi::cublasHandle_t>(handle), operation(config.transpose_a), operation(config.transpose_b),
      config.m, config.n, config.k, &config.alpha, device_address(a), config.lda, device_address(bm),
      config.ldb, &config.beta, device_address(out), config.ldc));
  return {};
}

template <class T>
Result<void> run_gemm_strided_batched(const BlasSymbols& symbols, RawBlas handle,
                                      const StridedBatchedGemmConfig<T>& config, DevicePointer<T> a,
                                      DevicePointer<T> bm, DevicePointer<T> out) {
  // The strided form reuses the plain gemm fields and adds a stride for each matrix plus a batch
  // count, each stride passed beside the matrix it belongs to.
  const GemmConfig<T>& gemm = config.gemm;
  // Batch i reads a at stride_a times i elements past its start, and likewise b and out. For
  // example, with stride_a 16 and batch_count 3, the three a matrices start at element offsets 0,
  // 16 and 32.
  MORVEX_CUBLAS(symbols.routines.get<T>().gemm_strided_batched(
      to_abi<abi::cublasHandle_t>(handle), operation(gemm.transpose_a), operation(gemm.transpose_b), gemm.m,
      gemm.n, gemm.k, &gemm.alpha, device_address(a), gemm.lda, config.stride_a, device_address(bm), gemm.ldb,
      config.stride_b, &gemm.beta, device_address(out), gemm.ldc, config.stride_c, config.batch_count));
  return {};
}

// Converts the opaque handle to cuSOLVER's dense handle type, which keeps the many calls below
// short.
abi::cusolverDnHandle_t solver_handle(RawSolver handle) { return to_abi<abi::cusolverDnHandle_t>(handle); }

// Maps each reduction to the code passed to all_reduce; the switch has no default.
int nccl_operation(NcclReduction reduction) {
  switch (reduction) {
    case NcclReduction::Sum: return 0;
    case NcclReduction::Avg: return 4;
  }
  // A value outside the enumeration falls back to 0, the same code as Sum.
  return 0;
}

}  // namespace

// cuBLAS symbols are loaded through blas_ and the shared loader, from the candidate libraries for
// the base name cublas.
Result<const BlasSymbols*> DlopenBinding::blas() { return blas_.get(*loader_, library_candidates("cublas")); }

// The same lookup for cuSOLVER, from the candidates for the base name cusolver.
Result<const SolverSymbols*> DlopenBinding::solver() {
  return solver_.get(*loader_, library_candidates("cusolver"));
}

// NCCL uses its own candidate list, nccl_candidates, rather than library_candidates.
Result<const NcclSymbols*> DlopenBinding::nccl() { return nccl_.get(*loader_, nccl_candidates()); }

// ---- cuBLAS -----------------------------------------------------------------------------

Result<RawBlas> DlopenBinding::blas_create(RawContext context) {
  // The library is opened before the context is bound, so a missing cuBLAS fails without touching
  // the driver.
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  // Binding makes the given context current, so the handle is created while that context is
  // current.
  MORVEX_TRY(bound(context));
  abi::cublasHandle_t handle = nullptr;
  // create writes the new handle, which is handed out as an opaque RawBlas; blas_destroy takes it
  // back.
  MORVEX_CUBLAS(symbols->create(&handle));
  return to_raw<RawBlas>(handle);
}

Result<void> DlopenBinding::blas_set_stream(RawContext context, RawBlas handle, RawStream stream) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // Later work on this handle, such as the gemm calls below, is queued on stream.
  MORVEX_CUBLAS(symbols->set_stream(to_abi<abi::cublasHandle_t>(handle), to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::blas_destroy(RawContext context, RawBlas handle) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // The same context is bound before the handle is destroyed, in the same order as in creation.
  MORVEX_CUBLAS(symbols->destroy(to_abi<abi::cublasHandle_t>(handle)));
  return {};
}

Result<void> DlopenBinding::gemm(RawContext context, RawBlas handle, const GemmConfig<float>& config,
                                 DevicePointer<float> a, DevicePointer<float> b, DevicePointer<float> c) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // This wrapper only looks up the symbols and binds the context; run_gemm does the call and
  // checks its status.
  return run_gemm(*symbols, handle, config, a, b, c);
}

Result<void> DlopenBinding::gemm(RawContext context, RawBlas handle, const GemmConfig<double>& config,
                                 DevicePointer<double> a, DevicePointer<double> b, DevicePointer<double> c) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // The double overload is identical apart from the element type, which selects the other routine
  // table.
  return run_gemm(*symbols, handle, config, a, b, c);
}

Result<void> DlopenBinding::gemm_strided_batched(RawContext context, RawBlas handle,
                                                 const StridedBatchedGemmConfig<float>& config,
                                                 DevicePointer<float> a, DevicePointer<float> b,
                                                 DevicePointer<float> c) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // Binds the context, then hands the whole batched configuration to the shared template.
  return run_gemm_strided_batched(*symbols, handle, config, a, b, c);
}

Result<void> DlopenBinding::gemm_strided_batched(RawContext context, RawBlas handle,
                                                 const StridedBatchedGemmConfig<double>& config,
                                                 DevicePointer<double> a, DevicePointer<double> b,
                                                 DevicePointer<double> c) {
  const BlasSymbols* symbols = MORVEX_TRY(blas());
  MORVEX_TRY(bound(context));
  // The double-precision form of the strided batched call, with the same order of steps.
  return run_gemm_strided_batched(*symbols, handle, config, a, b, c);
}

// ---- cuSOLVER dense ---------------------------------------------------------------------

Result<RawSolver> DlopenBinding::solver_create(RawContext context) {
  // Same order as cuBLAS: open cuSOLVER, bind the context, then create the handle.
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  MORVEX_TRY(bound(context));
  abi::cusolverDnHandle_t handle = nullptr;
  MORVEX_CUSOLVER(symbols->create(&handle));
  return to_raw<RawSolver>(handle);
}

Result<void> DlopenBinding::solver_set_stream(RawContext context, RawSolver handle, RawStream stream) {
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  MORVEX_TRY(bound(context));
  // Later solver routines on this handle are queued on stream.
  MORVEX_CUSOLVER(symbols->set_stream(solver_handle(handle), to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::solver_destroy(RawContext context, RawSolver handle) {
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  MORVEX_TRY(bound(context));
  // Binds the context first, as every other handle operation here does.
  MORVEX_CUSOLVER(symbols->destroy(solver_handle(handle)));
  return {};
}

// Opens cuSOLVER, binds the context and runs one routine of the precision T; a failing
// status is rendered.
template <class T, class Call>
Result<void> DlopenBinding::solver_call(RawContext context, Call&& call) {
  // The library is opened first, then the context is bound; either failure returns before call
  // runs.
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  MORVEX_TRY(bound(context));
  // call receives the routine table for T and returns a cuSOLVER status, which the macro checks.
  // The lambda lets each routine pass its own arguments while sharing this setup.
  MORVEX_CUSOLVER(call(symbols->routines.get<T>()));
  return {};
}

// Each routine in both precisions.
#define MORVEX_CUDA_SOLVER_BODIES(T)                                                                         \
  Result<int> DlopenBinding::getrf_buffer_size(RawContext context, RawSolver handle, int m, int n,           \
                                               DevicePointer<T> a, int lda) {                                \
    int size = 0;                                                                                            \
    MORVEX_TRY(solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                              \
      return routines.getrf_buffer_size(solver_handle(handle), m, n, device_address(a), lda, &size);         \
    }));                                                                                                     \
    return size;                                                                                             \
  }                                                                                                          \
  Result<void> DlopenBinding::getrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,  \
                                    int lda, DevicePointer<T> workspace, DevicePointer<int> pivots,          \
                                    DevicePointer<int> info) {                                               \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.getrf(solver_handle(handle), m, n, device_address(a), lda, device_address(workspace),  \
                            device_address(pivots), device_address(info));                                   \
    });                                                                                                      \
  }                                                                                                          \
  Result<void> DlopenBinding::getrs(RawContext context, RawSolver handle, Transpose trans, int n, int nrhs,  \
                                    DevicePointer<T> a, int lda, DevicePointer<int> pivots,                  \
                                    DevicePointer<T> b, int ldb, DevicePointer<int> info) {                  \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.getrs(solver_handle(handle), operation(trans), n, nrhs, device_address(a), lda,        \
                            device_address(pivots), device_address(b), ldb, device_address(info));           \
    });                                                                                                      \
  }                                                                                                          \
  Result<int> DlopenBinding::syevd_buffer_size(RawContext context, RawSolver handle, int n,                  \
                                               DevicePointer<T> a, int lda, DevicePointer<T> w) {            \
    int size = 0;                                                                                            \
    MORVEX_TRY(solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                              \
      return routines.syevd_buffer_size(solver_handle(handle), abi::CUSOLVER_EIG_MODE_VECTOR,                \
                                        abi::CUBLAS_FILL_MODE_LOWER, n, device_address(a), lda,              \
                                        device_address(w), &size);                                           \
    }));                                                                                                     \
    return size;                                                                                             \
  }                                                                                                          \
  Result<void> DlopenBinding::syevd(RawContext context, RawSolver handle, int n, DevicePointer<T> a,         \
                                    int lda, DevicePointer<T> w, DevicePointer<T> work, int size,            \
                                    DevicePointer<int> info) {                                               \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.syevd(solver_handle(handle), abi::CUSOLVER_EIG_MODE_VECTOR,                            \
                            abi::CUBLAS_FILL_MODE_LOWER, n, device_address(a), lda, device_address(w),       \
                            device_address(work), size, device_address(info));                               \
    });                                                                                                      \
  }                                                                                                          \
  Result<int> DlopenBinding::geqrf_buffer_size(RawContext context, RawSolver handle, int m, int n,           \
                                               DevicePointer<T> a, int lda) {                                \
    int size = 0;                                                                                            \
    MORVEX_TRY(solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                              \
      return routines.geqrf_buffer_size(solver_handle(handle), m, n, device_address(a), lda, &size);         \
    }));                                                                                                     \
    return size;                                                                                             \
  }                                                                                                          \
  Result<void> DlopenBinding::geqrf(RawContext context, RawSolver handle, int m, int n, DevicePointer<T> a,  \
                                    int lda, DevicePointer<T> tau, DevicePointer<T> work, int size,          \
                                    DevicePointer<int> info) {                                               \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.geqrf(solver_handle(handle), m, n, device_address(a), lda, device_address(tau),        \
                            device_address(work), size, device_address(info));                               \
    });                                                                                                      \
  }                                                                                                          \
  Result<int> DlopenBinding::orgqr_buffer_size(RawContext context, RawSolver handle, int m, int n, int k,    \
                                               DevicePointer<T> a, int lda, DevicePointer<T> tau) {          \
    int size = 0;                                                                                            \
    MORVEX_TRY(solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                              \
      return routines.orgqr_buffer_size(solver_handle(handle), m, n, k, device_address(a), lda,              \
                                        device_address(tau), &size);                                         \
    }));                                                                                                     \
    return size;                                                                                             \
  }                                                                                                          \
  Result<void> DlopenBinding::orgqr(RawContext context, RawSolver handle, int m, int n, int k,               \
                                    DevicePointer<T> a, int lda, DevicePointer<T> tau,                       \
                                    DevicePointer<T> work, int size, DevicePointer<int> info) {              \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.orgqr(solver_handle(handle), m, n, k, device_address(a), lda, device_address(tau),     \
                            device_address(work), size, device_address(info));                               \
    });                                                                                                      \
  }                                                                                                          \
  Result<int> DlopenBinding::gesvdj_buffer_size(                                                             \
      RawContext context, RawSolver handle, bool economy, int m, int n, DevicePointer<T> a, int lda,         \
      DevicePointer<T> sv, DevicePointer<T> u, int ldu, DevicePointer<T> v, int ldv, RawGesvdjInfo params) { \
    int size = 0;                                                                                            \
    MORVEX_TRY(solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                              \
      return routines.gesvdj_buffer_size(solver_handle(handle), abi::CUSOLVER_EIG_MODE_VECTOR,               \
                                         economy ? 1 : 0, m, n, device_address(a), lda, device_address(sv),  \
                                         device_address(u), ldu, device_address(v), ldv, &size,              \
                                         to_abi<abi::gesvdjInfo_t>(params));                                 \
    }));                                                                                                     \
    return size;                                                                                             \
  }                                                                                                          \
  Result<void> DlopenBinding::gesvdj(RawContext context, RawSolver handle, bool economy, int m, int n,       \
                                     DevicePointer<T> a, int lda, DevicePointer<T> sv, DevicePointer<T> u,   \
                                     int ldu, DevicePointer<T> v, int ldv, DevicePointer<T> work, int size,  \
                                     DevicePointer<int> info, RawGesvdjInfo params) {                        \
    return solver_call<T>(context, [&](const SolverRoutines<T>& routines) {                                  \
      return routines.gesvdj(solver_handle(handle), abi::CUSOLVER_EIG_MODE_VECTOR, economy ? 1 : 0, m, n,    \
                             device_address(a), lda, device_address(sv), device_address(u), ldu,             \
                             device_address(v), ldv, device_address(work), size, device_address(info),       \
                             to_abi<abi::gesvdjInfo_t>(params));                                             \
    });                                                                                                      \
  }
// Expanded once for float and once for double. Each buffer-size query captures size by reference,
// lets the routine write it, and returns it only after a successful status, so a failure never
// yields the initial zero. syevd always asks for eigenvectors of the lower triangle, gesvdj always
// computes vectors and turns economy into 1 or 0, and getrs maps trans through operation.
MORVEX_CUDA_SOLVER_BODIES(float)
MORVEX_CUDA_SOLVER_BODIES(double)
#undef MORVEX_CUDA_SOLVER_BODIES

Result<RawGesvdjInfo> DlopenBinding::gesvdj_info_create() {
  // No context is bound here: creating, destroying and configuring the gesvdj parameter object
  // uses only the library's symbols.
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  abi::gesvdjInfo_t info = nullptr;
  MORVEX_CUSOLVER(symbols->create_gesvdj_info(&info));
  return to_raw<RawGesvdjInfo>(info);
}

Result<void> DlopenBinding::gesvdj_info_destroy(RawGesvdjInfo info) {
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  MORVEX_CUSOLVER(symbols->destroy_gesvdj_info(to_abi<abi::gesvdjInfo_t>(info)));
  return {};
}

Result<void> DlopenBinding::gesvdj_sort(RawGesvdjInfo info, bool sort) {
  const SolverSymbols* symbols = MORVEX_TRY(solver());
  // The sort flag becomes 1 or 0 for the library. The object configured here is the last argument
  // of both gesvdj and gesvdj_buffer_size.
  MORVEX_CUSOLVER(symbols->gesvdj_set_sort(to_abi<abi::gesvdjInfo_t>(info), sort ? 1 : 0));
  return {};
}

// ---- NCCL -------------------------------------------------------------------------------

#define MORVEX_NCCL(symbols, call)                                                           \
  do {                                                                                       \
    if (const abi::ncclResult_t morvex_result_ = (call); morvex_result_ != abi::ncclSuccess) \
      return fail(nccl_result_text(symbols, morvex_result_));                                \
  } while (false)

// Creates one communicator per device in a single call, in the order of devices. The vector is
// sized to the span and filled with nulls before the library writes into it.
Result<std::vector<RawComm>> DlopenBinding::nccl_init_all(std::span<const int> devices) {
  const NcclSymbols* symbols = MORVEX_TRY(nccl());
  std::vector<abi::ncclComm_t> comms(devices.size(), nullptr);
  // comms.data() receives exactly devices.size() handles, one for each device ordinal in the span.
  MORVEX_NCCL(symbols,
              symbols->comm_init_all(comms.data(), static_cast<int>(devices.size()), devices.data()));
  std::vector<RawComm> out;
  out.reserve(comms.size());
  // Each handle is wrapped in the same order, so out[i] belongs to devices[i].
  for (abi::ncclComm_t comm : comms) out.push_back(to_raw<RawComm>(comm));
  return out;
}

Result<void> DlopenBinding::nccl_group_start() {
  const NcclSymbols* symbols = MORVEX_TRY(nccl());
  // group_start and group_end bracket collectives that are issued together; each of the two only
  // fetches the symbols and checks the result.
  MORVEX_NCCL(symbols, symbols->group_start());
  return {};
}

Result<void> DlopenBinding::nccl_group_end() {
  const NcclSymbols* symbols = MORVEX_TRY(nccl());
  MORVEX_NCCL(symbols, symbols->group_end());
  return {};
}

Result<void> DlopenBinding::nccl_all_reduce(DevicePointer<float> send, DevicePointer<float> receive,
                                            std::size_t count, NcclReduction reduction, RawComm comm,
                                            RawStream stream) {
  // Unlike the driver calls, no context is bound before the collective; only the NCCL symbols are
  // fetched.
  const NcclSymbols* symbols = MORVEX_TRY(nccl());
  // Elements are always float32, and count counts elements, not bytes. The reduction is mapped
  // through nccl_operation, and the operation is queued on stream.
  MORVEX_NCCL(symbols, symbols->all_reduce(device_address(send), device_address(receive), count,
                                           abi::ncclFloat32, nccl_operation(reduction),
                                           to_abi<abi::ncclComm_t>(comm), to_abi<abi::CUstream>(stream)));
  return {};
}

Result<void> DlopenBinding::nccl_abort(RawComm comm) {
  const NcclSymbols* symbols = MORVEX_TRY(nccl());
  // Aborts the communicator through NCCL and reports a failing result as rendered text.
  MORVEX_NCCL(symbols, symbols->comm_abort(to_abi<abi::ncclComm_t>(comm)));
  return {};
}

#undef MORVEX_NCCL
#undef MORVEX_CUSOLVER
#undef MORVEX_CUBLAS

}  // namespace morvex::cuda::driver::detail
