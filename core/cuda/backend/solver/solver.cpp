/*
 * Holds the plan-wide cuSOLVER state: creating the shared handle, the batched LU solve and the
 * determinant and eigh procedure. A solve locks the solver and reuses or rebuilds the single
 * cached SolveWorkspace for its (batch, n, k). It transposes the operands into column-major
 * layout, runs getrf then getrs matrix by matrix, reads every status word back in one read and
 * transposes the solutions out. The determinant and eigh procedure instead allocates its
 * LinalgBuffers on each call, runs getrf or syevd per matrix, and finishes in linalg_output with a
 * copy or a small kernel.
 */
#include "cuda/backend/solver/solver.hpp"

#include <string>
#include <vector>

#include "cuda/backend/blas_products.hpp"
#include "cuda/text/kernel_names.hpp"
#include "solver_steps.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

using solver_steps::Calls;
using solver_steps::checked_product;
using solver_steps::launch_helper;
using solver_steps::read_statuses;
using solver_steps::workspace_elements;
using solver_steps::zeroed;

// 2^31 - 1, the largest int; every size passed to the library goes through an int parameter.
constexpr std::uint64_t kI32Max = 2147483647;

// The buffers of one solve shape, in field order, each step failing with its own message;
// what was built before a failure is freed with it.
template <class T>
Result<SolveWorkspace<T>> build_workspace(const std::shared_ptr<const driver::Stream>& stream,
                                          const Calls& calls, const SolveShape& shape) {
  const auto [batch, n, k] = shape;
  // The narrowing cast relies on launch_cusolver_solve having rejected n above kI32Max before any
  // workspace is built.
  const int rows = static_cast<int>(n);
  driver::DeviceBuffer<T> factor =
      MORVEX_TRY(zeroed<T>(stream, batch * n * n, "failed to allocate CUSOLVER factor buffer"));
  // The query is made once, on the first matrix, and the one workspace it sizes serves every
  // matrix, since all share the same n.
  const Result<int> size =
      calls.binding.getrf_buffer_size(calls.context, calls.handle, rows, rows, factor.pointer(), rows);
  if (!size) return fail("CUSOLVER Sgetrf workspace query failed: " + size.error());
  const std::uint64_t elements = MORVEX_TRY(workspace_elements(*size));
  driver::DeviceBuffer<T> right_hand_side =
      MORVEX_TRY(zeroed<T>(stream, batch * n * k, "failed to allocate CUSOLVER right-hand-side buffer"));
  driver::DeviceBuffer<int> pivots =
      MORVEX_TRY(zeroed<int>(stream, batch * n, "failed to allocate CUSOLVER pivot buffer"));
  driver::DeviceBuffer<int> status =
      MORVEX_TRY(zeroed<int>(stream, 2 * batch, "failed to allocate CUSOLVER status buffer"));
  driver::DeviceBuffer<T> workspace =
      MORVEX_TRY(zeroed<T>(stream, elements, "failed to allocate CUSOLVER workspace"));
  return SolveWorkspace<T>{std::move(factor), std::move(right_hand_side), std::move(pivots),
                           std::move(status), std::move(workspace)};
}

// The first nonzero status of a solve, matrix by matrix: the factorisation's, then the
// solve's.
Result<void> check_solve_statuses(const std::vector<int>& statuses, std::uint64_t batch) {
  // The vector must hold 2 * batch words. With batch 3 and statuses [0, 2, 0, 0, 5, 0], matrix 0
  // is clean on both, and matrix 1's factorisation status 2 wins over its solve's 5, giving
  // "devInfo=2 for batch element 1"; matrix 2 is never reached.
  for (std::uint64_t i = 0; i < batch; ++i) {
    const int status = statuses[i] != 0 ? statuses[i] : statuses[batch + i];
    if (status == 0) continue;
    // A single matrix gets the shorter message without an index.
    if (batch == 1) return fail(format("CUSOLVER solve failed with devInfo={}", status));
    return fail(format("CUSOLVER solve failed with devInfo={} for batch element {}", status, i));
  }
  return {};
}

bool is_eigh(LinalgKind kind) { return kind == LinalgKind::EighValues || kind == LinalgKind::EighVectors; }

// The temporaries of a determinant or eigendecomposition call, freed when it ends.
template <class T>
struct LinalgBuffers {
  // The working copy of the input, overwritten by the LU factors or, for eigh, by the eigenvectors
  // in its columns.
  driver::DeviceBuffer<T> factor;
  driver::DeviceBuffer<int> statuses;
  driver::DeviceBuffer<int> pivots;
  driver::DeviceBuffer<T> eigenvalues;
};

// One value per matrix from the LU factors, or the eigenvalues, or the sign-fixed
// eigenvectors turned row-major.
template <class T>
Result<void> linalg_output(const driver::Stream& stream, const driver::Module& module, LinalgKind kind,
                           const LinalgBuffers<T>& buffers, const driver::DeviceBuffer<T>& output,
                           std::uint64_t batch, std::uint64_t n) {
  // The eigenvalues are already laid out n per matrix in batch order, so a straight copy fills the
  // output.
  if (kind == LinalgKind::EighValues) {
    if (Result<void> copied = output.copy_from(buffers.eigenvalues); !copied) {
      return fail("failed to copy CUDA eigenvalues: " + copied.error());
    }
    return {};
  }
  if (kind == LinalgKind::EighVectors) {
    // Column j of each factor holds the eigenvector of eigenvalue j; read row-major it is
    // the transpose of the output.
    MORVEX_TRY(launch_transpose_copy(stream, module, buffers.factor, output, batch, n, n));
    driver::KernelArgs args;
    args.pointer(output.address()).u64(batch).u64(n);
    // batch * n is the number of eigenvectors in the stack.
    return launch_helper(stream, module, text::kEigenvectorSignsKernel, batch * n, args,
                         "failed to launch CUDA eigenvector sign kernel");
  }
  driver::KernelArgs args;
  args.pointer(buffers.factor.address())
      .pointer(buffers.pivots.address())
      .pointer(output.address())
      .u64(batch)
      .u64(n)
      .i32(kind == LinalgKind::DetSign ? 1 : 0);
  return launch_helper(stream, module, text::kLuSlogdetKernel, batch, args,
                       "failed to launch CUDA slogdet kernel");
}

}  // namespace

bool is_lu_or_eigh_kind(LinalgKind kind) {
  // With no default, a kind missing from this list reaches the unreachable marker instead of
  // silently taking one branch.
  switch (kind) {
    case LinalgKind::DetSign:
    case LinalgKind::LogAbsDet:
    case LinalgKind::EighValues:
    case LinalgKind::EighVectors: return true;
    case LinalgKind::QrQ:
    case LinalgKind::QrR:
    case LinalgKind::QrQComplete:
    case LinalgKind::SvdU:
    case LinalgKind::SvdS:
    case LinalgKind::SvdVh:
    case LinalgKind::SvdUFull:
    case LinalgKind::SvdVhFull: return false;
  }
  MORVEX_UNREACHABLE("linalg kind outside its list");
}

template <class T>
Result<std::optional<SharedSolver<T>>> solver_handle(std::shared_ptr<const driver::Stream> stream) {
  // An absent library is a success with an empty optional, so the plan can still run every node
  // that needs no solver; only a handle that fails to open with the library present is an error.
  if (!stream->binding().library_available("cusolver")) return std::optional<SharedSolver<T>>();
  Result<driver::LibraryHandle<driver::SolverHandle>> handle =
      driver::SolverHandle::create(std::move(stream));
  if (!handle) return fail(format("failed to initialize CUSOLVER: {}", handle.error()));
  // The arguments after the poison message match Solver's two fields in order: an empty workspace
  // map and the handle.
  return std::optional<SharedSolver<T>>(std::make_shared<PoisonMutex<Solver<T>>>(
      std::string(kSolverLockPoisoned), std::map<SolveShape, SolveWorkspace<T>>(), std::move(*handle)));
}

template <class T>
Result<void> launch_cusolver_solve(const std::shared_ptr<const driver::Stream>& stream,
                                   const driver::Module& module, const std::optional<SharedSolver<T>>& solver,
                                   const driver::DeviceBuffer<T>& matrix, const driver::DeviceBuffer<T>& rhs,
                                   const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                   std::uint64_t n, std::uint64_t k) {
  // All the size checks run before the lock is taken, so an oversized request never touches the
  // cached workspace.
  if (!solver) return fail("CUDA solve requires CUSOLVER, but libcusolver could not be loaded");
  if (n > kI32Max) return fail("CUSOLVER solve dimension exceeds i32");
  if (k > kI32Max) return fail("CUSOLVER solve right-hand-side columns exceed i32");
  // The two status words per matrix count with the factor.
  MORVEX_TRY(checked_product({batch, n, n}, "CUSOLVER solve factor size overflows usize"));
  MORVEX_TRY(checked_product({batch, 2}, "CUSOLVER solve factor size overflows usize"));
  MORVEX_TRY(checked_product({batch, n, k}, "CUSOLVER solve right-hand-side size overflows usize"));

  // The lock is held until return; the workspace reference taken below is valid only under it.
  auto state = MORVEX_TRY((*solver)->lock());
  const Calls calls(*state->handle);
  const SolveShape shape{batch, n, k};
  auto found = state->workspaces.find(shape);
  if (found == state->workspaces.end()) {
    // Clearing before the build keeps at most one workspace alive: solving (1, 3, 1) then (1, 4,
    // 1) frees the first set of buffers before allocating the second, and a failed build leaves
    // the cache empty.
    state->workspaces.clear();
    SolveWorkspace<T> built = MORVEX_TRY(build_workspace<T>(stream, calls, shape));
    found = state->workspaces.emplace(shape, std::move(built)).first;
  }
  const SolveWorkspace<T>& workspace = found->second;

  // Both row-major operands are rewritten column-major with leading dimension n, the layout getrf
  // and getrs read.
  MORVEX_TRY(launch_transpose_copy(*stream, module, matrix, workspace.factor, batch, n, n));
  MORVEX_TRY(launch_transpose_copy(*stream, module, rhs, workspace.right_hand_side, batch, n, k));
  // The cached status words still hold the previous call's values, so they are zeroed before the
  // loop writes this call's.
  const std::vector<int> zeros(2 * batch, 0);
  if (Result<void> reset = workspace.status.upload(zeros); !reset) {
    return fail("failed to reset CUSOLVER status: " + reset.error());
  }
  const int rows = static_cast<int>(n);
  const int columns = static_cast<int>(k);
  // Matrices run one after another on the same stream, which lets them share the single workspace.
  // For b = 2, n = 3, k = 2 the factor starts at element 18, the pivots at 6, the right-hand side
  // at 12, and the statuses at 2 and batch + 2.
  for (std::uint64_t b = 0; b < batch; ++b) {
    const driver::DevicePointer<T> factor = workspace.factor.pointer() + b * n * n;
    const driver::DevicePointer<int> pivots = workspace.pivots.pointer() + b * n;
    if (Result<void> done =
            calls.binding.getrf(calls.context, calls.handle, rows, rows, factor, rows,
                                workspace.workspace.pointer(), pivots, workspace.status.pointer() + b);
        !done) {
      return fail("CUSOLVER Sgetrf failed: " + done.error());
    }
    if (Result<void> done = calls.binding.getrs(
            calls.context, calls.handle, driver::Transpose::No, rows, columns, factor, rows, pivots,
            workspace.right_hand_side.pointer() + b * n * k, rows, workspace.status.pointer() + batch + b);
        !done) {
      return fail("CUSOLVER Sgetrs failed: " + done.error());
    }
  }
  // This read is where the host waits for the stream; every earlier call was only queued.
  const std::vector<int> statuses =
      MORVEX_TRY(read_statuses(workspace.status, "failed to read CUSOLVER status"));
  // Statuses are checked only after all matrices ran, so a failing matrix does not stop the queued
  // work of the others.
  MORVEX_TRY(check_solve_statuses(statuses, batch));
  // Each column-major n x k solution is a row-major k x n matrix; its transpose is X.
  return launch_transpose_copy(*stream, module, workspace.right_hand_side, output, batch, k, n);
}

// Unlike the solve, nothing is cached: every call allocates its buffers under the lock and frees
// them on return, success or failure.
template <class T>
Result<void> launch_cusolver_linalg(const std::shared_ptr<const driver::Stream>& stream,
                                    const driver::Module& module,
                                    const std::optional<SharedSolver<T>>& solver, LinalgKind kind,
                                    const driver::DeviceBuffer<T>& input,
                                    const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                    std::uint64_t n) {
  // The kind's name appears only in failure messages.
  const std::string_view name = kind_name(kind);
  MORVEX_ASSERT(is_lu_or_eigh_kind(kind), "the determinant and eigh procedure runs only its own kinds");
  if (!solver) return fail(format("CUDA {} requires CUSOLVER, but libcusolver could not be loaded", name));
  if (n > kI32Max) return fail(format("CUSOLVER {} dimension exceeds i32", name));
  // count is the factor's size and also the element count of the symmetrization launch.
  const std::uint64_t count =
      MORVEX_TRY(checked_product({batch, n, n}, format("CUSOLVER {} matrix size overflows usize", name)));

  auto state = MORVEX_TRY((*solver)->lock());
  const Calls calls(*state->handle);
  const bool eigh = is_eigh(kind);
  const std::string allocation_failed = format("failed to allocate CUSOLVER {} buffer", name);
  driver::DeviceBuffer<T> factor = MORVEX_TRY(zeroed<T>(stream, count, allocation_failed));
  driver::DeviceBuffer<int> statuses = MORVEX_TRY(zeroed<int>(stream, batch, allocation_failed));
  // Eigh needs no pivots and the determinants need no eigenvalues, so the unused buffer takes one
  // element.
  driver::DeviceBuffer<int> pivots = MORVEX_TRY(zeroed<int>(stream, eigh ? 1 : batch * n, allocation_failed));
  driver::DeviceBuffer<T> eigenvalues =
      MORVEX_TRY(zeroed<T>(stream, eigh ? batch * n : 1, allocation_failed));
  const LinalgBuffers<T> buffers{std::move(factor), std::move(statuses), std::move(pivots),
                                 std::move(eigenvalues)};
  const int rows = static_cast<int>(n);
  if (eigh) {
    // The symmetric part is its own transpose: no change of layout is needed.
    driver::KernelArgs args;
    args.pointer(input.address()).pointer(buffers.factor.address()).u64(batch).u64(n);
    MORVEX_TRY(launch_helper(*stream, module, text::kSymmetricPartKernel, count, args,
                             "failed to launch CUDA symmetrization"));
  } else if (Result<void> copied = buffers.factor.copy_from(input); !copied) {
    return fail(format("failed to copy CUDA {} input: {}", name, copied.error()));
  }

  // One query on the first matrix sizes the work buffer shared by every matrix of the stack.
  const Result<int> size =
      eigh ? calls.binding.syevd_buffer_size(calls.context, calls.handle, rows, buffers.factor.pointer(),
                                             rows, buffers.eigenvalues.pointer())
           : calls.binding.getrf_buffer_size(calls.context, calls.handle, rows, rows,
                                             buffers.factor.pointer(), rows);
  if (!size) return fail(format("CUSOLVER {} workspace query failed: {}", name, size.error()));
  const std::uint64_t elements = MORVEX_TRY(workspace_elements(*size));
  const driver::DeviceBuffer<T> work = MORVEX_TRY(zeroed<T>(stream, elements, allocation_failed));
  for (std::uint64_t b = 0; b < batch; ++b) {
    const driver::DevicePointer<T> matrix = buffers.factor.pointer() + b * n * n;
    const driver::DevicePointer<int> status = buffers.statuses.pointer() + b;
    // syevd takes the queried size as its work length; getrf takes none.
    const Result<void> done =
        eigh ? calls.binding.syevd(calls.context, calls.handle, rows, matrix, rows,
                                   buffers.eigenvalues.pointer() + b * n, work.pointer(), *size, status)
             : calls.binding.getrf(calls.context, calls.handle, rows, rows, matrix, rows, work.pointer(),
                                   buffers.pivots.pointer() + b * n, status);
    if (!done) return fail(format("CUSOLVER {} failed: {}", name, done.error()));
  }

  const std::vector<int> reported =
      MORVEX_TRY(read_statuses(buffers.statuses, format("failed to read CUSOLVER {} status", name)));
  for (std::uint64_t i = 0; i < batch; ++i) {
    // A positive status of the factorisation is an exactly zero pivot: a singular matrix,
    // whose determinant the next step makes 0.
    if (reported[i] < 0 || (eigh && reported[i] != 0)) {
      return fail(format("CUSOLVER {} failed with devInfo={} for batch element {}", name, reported[i], i));
    }
  }
  // The statuses were read back above, so the output step starts only after every factorisation is
  // known to have succeeded.
  return linalg_output(*stream, module, kind, buffers, output, batch, n);
}

// The three entry points are instantiated for float and double.
#define MORVEX_CUDA_SOLVER_INSTANCES(T)                                                                      \
  template Result<std::optional<SharedSolver<T>>> solver_handle<T>(std::shared_ptr<const driver::Stream>);   \
  template Result<void> launch_cusolver_solve(                                                               \
      const std::shared_ptr<const driver::Stream>&, const driver::Module&,                                   \
      const std::optional<SharedSolver<T>>&, const driver::DeviceBuffer<T>&, const driver::DeviceBuffer<T>&, \
      const driver::DeviceBuffer<T>&, std::uint64_t, std::uint64_t, std::uint64_t);                          \
  template Result<void> launch_cusolver_linalg(                                                              \
      const std::shared_ptr<const driver::Stream>&, const driver::Module&,                                   \
      const std::optional<SharedSolver<T>>&, LinalgKind, const driver::DeviceBuffer<T>&,                     \
      const driver::DeviceBuffer<T>&, std::uint64_t, std::uint64_t);
MORVEX_CUDA_SOLVER_INSTANCES(float)
MORVEX_CUDA_SOLVER_INSTANCES(double)
#undef MORVEX_CUDA_SOLVER_INSTANCES

}  // namespace morvex::cuda::backend
