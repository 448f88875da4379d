// A plan's cuSOLVER state, and the LU solves, determinants and symmetric
// eigendecompositions it runs for single nodes.
//
// Every compiled plan (branch and region plans included) creates its own `Solver` when the
// cuSOLVER library opens, bound to the plan's stream, and shares it behind a mutex with
// every run of the plan; a plan without one still runs every node that needs no solver.
// The solver caches the buffers of the last solve shape only, so a plan that solves the
// same shape again and again allocates once, and one that alternates shapes rebuilds each
// time without ever holding two.
//
// Device tensors are row-major and the library works on column-major matrices; each
// procedure says where it transposes. Every library call is issued one matrix of a stack
// at a time, in order, on the plan's stream, in the precision of T (the S routines for
// float, the D routines for double; messages name the S routines for both). The host
// waits only where it reads the status words back. The lock order is the plan's state
// lock, then the solver's. A failure frees what the call allocated (a workspace fully
// built and cached stays), releases the lock and returns its message.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/library_handle.hpp"
#include "support/poison_mutex.hpp"
#include "support/result.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"

namespace morvex::cuda::backend {

// The buffers of one solve shape: batch matrices of n x n, right-hand sides of n x k, all
// column-major with leading dimension n, matrix b at b times its size. Zero-filled when
// built.
template <class T>
struct SolveWorkspace {
  // The matrices, overwritten by their LU factors.
  driver::DeviceBuffer<T> factor;
  // The right-hand sides, overwritten by the solutions.
  driver::DeviceBuffer<T> right_hand_side;
  // 1-based pivot rows, n per matrix.
  driver::DeviceBuffer<int> pivots;
  // 2 batch status words: the factorisation's of matrix b at b, the solve's at batch + b.
  // Kept apart so the solve of a singular matrix cannot overwrite the factorisation's
  // report of its zero pivot.
  driver::DeviceBuffer<int> status;
  // max(the factorisation's workspace query, 1) elements, shared by the matrices.
  driver::DeviceBuffer<T> workspace;
};

// The key of a cached workspace, ordered as three unsigned sizes.
struct SolveShape {
  std::uint64_t batch = 0;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  auto operator<=>(const SolveShape&) const = default;
};

template <class T>
struct Solver {
  // At most one entry: a solve of another shape clears the map before building its own.
  // Declared before the handle, so the handle is destroyed first.
  std::map<SolveShape, SolveWorkspace<T>> workspaces;
  driver::LibraryHandle<driver::SolverHandle> handle;
};

template <class T>
using SharedSolver = std::shared_ptr<PoisonMutex<Solver<T>>>;

inline constexpr std::string_view kSolverLockPoisoned = "CUSOLVER handle lock is poisoned";

// No solver (success) when no cuSOLVER library opens; otherwise a handle bound to
// `stream` with no workspace, or "failed to initialize CUSOLVER: {}" with the library's
// status. The stream reference is consumed either way.
template <class T>
Result<std::optional<SharedSolver<T>>> solver_handle(std::shared_ptr<const driver::Stream> stream);

// Solves matrix_b X_b = rhs_b for the batch matrices [n, n] of `matrix` and right-hand
// sides [n, k] of `rhs` by LU with partial pivoting, and writes every X_b row-major into
// `output` (batch * n * k elements). Failures, in order: "CUDA solve requires CUSOLVER,
// but libcusolver could not be loaded"; "CUSOLVER solve dimension exceeds i32",
// "CUSOLVER solve right-hand-side columns exceed i32", "CUSOLVER solve factor size
// overflows usize", "CUSOLVER solve right-hand-side size overflows usize"; the poisoned
// lock; building the workspace ("failed to allocate CUSOLVER factor buffer: {}",
// "CUSOLVER Sgetrf workspace query failed: {}", "CUSOLVER returned a negative workspace
// size", the right-hand-side, pivot and status buffers and "failed to allocate CUSOLVER
// workspace: {}"); the transposes; "failed to reset CUSOLVER status: {}"; "CUSOLVER Sgetrf
// failed: {}", "CUSOLVER Sgetrs failed: {}"; "failed to read CUSOLVER status: {}"; then,
// for the first matrix whose factorisation (an exactly zero pivot) or solve reports a
// nonzero status, "CUSOLVER solve failed with devInfo={}" for a single matrix and
// "CUSOLVER solve failed with devInfo={} for batch element {}" for a stack.
template <class T>
Result<void> launch_cusolver_solve(const std::shared_ptr<const driver::Stream>& stream,
                                   const driver::Module& module, const std::optional<SharedSolver<T>>& solver,
                                   const driver::DeviceBuffer<T>& matrix, const driver::DeviceBuffer<T>& rhs,
                                   const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                   std::uint64_t n, std::uint64_t k);

// Whether `launch_cusolver_linalg` computes `kind` (the determinants and eigh); the QR
// and SVD kinds go to decompositions.hpp.
bool is_lu_or_eigh_kind(LinalgKind kind);

// `det_sign`, `log_abs_det` (one value per matrix, from the LU factors of the matrices as
// stored, that is of their transposes, whose determinants are the same), `eigh_values`
// (n ascending values per matrix) or `eigh_vectors` (the matrix of column eigenvectors,
// each with its entry of largest magnitude non-negative, the smaller row winning a tie)
// of the batch n x n matrices of `input`, into `output`; the eigendecomposition reads the
// symmetric part (A + A^T) / 2. A singular matrix is no error: its sign is 0 and its log
// -inf; a non-finite factor diagonal gives NaN for both. Failures name the kind: "CUDA {}
// requires CUSOLVER, but libcusolver could not be loaded", "CUSOLVER {} dimension exceeds
// i32", "CUSOLVER {} matrix size overflows usize", the poisoned lock, "failed to allocate
// CUSOLVER {} buffer: {}", "failed to launch CUDA symmetrization: {}", "failed to copy
// CUDA {} input: {}", "CUSOLVER {} workspace query failed: {}", "CUSOLVER returned a
// negative workspace size", "CUSOLVER {} failed: {}", "failed to read CUSOLVER {}
// status: {}", "CUSOLVER {} failed with devInfo={} for batch element {}" (the
// determinants fail only on a negative status), "failed to launch CUDA slogdet kernel:
// {}", "failed to copy CUDA eigenvalues: {}", the transpose's messages and "failed to
// launch CUDA eigenvector sign kernel: {}".
template <class T>
Result<void> launch_cusolver_linalg(const std::shared_ptr<const driver::Stream>& stream,
                                    const driver::Module& module,
                                    const std::optional<SharedSolver<T>>& solver, LinalgKind kind,
                                    const driver::DeviceBuffer<T>& input,
                                    const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                    std::uint64_t n);

}  // namespace morvex::cuda::backend
