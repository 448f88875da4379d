/*
 * Computes QR and Jacobi SVD factorisations of a batch of matrices through cuSOLVER and writes the
 * factor asked for into the output. `launch` dispatches on the kind. `qr` and `svd` both begin
 * with `load_column_major`, allocate zeroed buffers that live for one call, take the solver lock,
 * query a workspace size, then call the routine once per matrix through offset pointers.
 * `check_info` reads the per-matrix status words afterwards. Sign-fixing and layout kernels from
 * the shared module then run on the same stream before the result is copied or written to
 * `output`. `as_i32` guards every dimension handed to the library, whose arguments are 32-bit
 * ints.
 */
#include "cuda/backend/solver/decompositions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cuda/backend/blas_products.hpp"
#include "cuda/text/kernel_names.hpp"
#include "solver_steps.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend::decompositions {

namespace {

using solver_steps::Calls;
using solver_steps::checked_product;
using solver_steps::launch_helper;
using solver_steps::workspace_elements;
using solver_steps::zeroed;

// The failure of a library call: "{what}: {status}".
std::unexpected<std::string> library_failed(std::string_view what, const std::string& status) {
  return fail(std::string(what) + ": " + status);
}

// Factors in place. geqrf leaves R in the upper triangle and the reflectors below it, with their
// scalars in tau. For the Q kinds, orgqr then turns that same storage into Q.
template <class T>
Result<void> qr(const std::shared_ptr<const driver::Stream>& stream, const driver::Module& module,
                const SharedSolver<T>& solver, LinalgKind kind, const driver::DeviceBuffer<T>& input,
                const driver::DeviceBuffer<T>& output, const Dimensions& dimensions) {
  const auto [batch, m, n] = dimensions;
  const std::string_view name = kind_name(kind);
  const std::uint64_t k = std::min(m, n);
  // A complete Q has m columns, which orgqr builds inside the factor.
  const std::uint64_t q_columns = kind == LinalgKind::QrQComplete ? m : k;
  const std::string too_large = format("CUSOLVER {} matrix size overflows usize", name);
  // Each matrix slot holds m rows and enough columns for both the n-column input and a complete Q.
  // For example, a complete QR of a 5 x 3 matrix has k = 3, q_columns = 5 and stride = 5 * max(3,
  // 5) = 25.
  const std::uint64_t stride = MORVEX_TRY(checked_product({m, std::max(n, q_columns)}, too_large));
  // Checks that the whole factor buffer's size fits; the later products batch * stride and b *
  // stride stay within it.
  MORVEX_TRY(checked_product({batch, stride}, too_large));

  const driver::DeviceBuffer<T> factor =
      MORVEX_TRY(load_column_major(stream, module, input, dimensions, stride));
  const std::string allocation_failed = format("failed to allocate CUSOLVER {} buffer", name);
  // tau holds one reflector scalar per diagonal entry and signs one sign per diagonal entry, so
  // each has k entries per matrix.
  const driver::DeviceBuffer<T> tau = MORVEX_TRY(zeroed<T>(stream, batch * k, allocation_failed));
  const driver::DeviceBuffer<T> signs = MORVEX_TRY(zeroed<T>(stream, batch * k, allocation_failed));
  const driver::DeviceBuffer<int> statuses =
      MORVEX_TRY(zeroed<int>(stream, batch, format("failed to allocate CUSOLVER {} status", name)));
  // The conversions happen before the lock is taken, so a dimension outside the i32 range fails
  // without touching the handle.
  const int rows = MORVEX_TRY(as_i32(m, "QR rows"));
  const int columns = MORVEX_TRY(as_i32(n, "QR columns"));
  const int rank = MORVEX_TRY(as_i32(k, "QR rank"));
  const int q_count = MORVEX_TRY(as_i32(q_columns, "QR columns"));

  // The lock is held until the function returns, so every library call and kernel launch below
  // runs under it.
  auto state = MORVEX_TRY(solver->lock());
  const Calls calls(*state->handle);
  const Result<int> factor_size =
      calls.binding.geqrf_buffer_size(calls.context, calls.handle, rows, columns, factor.pointer(), rows);
  if (!factor_size) return library_failed("CUSOLVER geqrf workspace query failed", factor_size.error());
  int q_size = 0;
  // orgqr's workspace is queried only when Q is wanted. For QrR, q_size stays 0 and geqrf's size
  // alone sets the workspace.
  if (kind != LinalgKind::QrR) {
    const Result<int> size = calls.binding.orgqr_buffer_size(calls.context, calls.handle, rows, q_count, rank,
                                                             factor.pointer(), rows, tau.pointer());
    if (!size) return library_failed("CUSOLVER orgqr workspace query failed", size.error());
    q_size = *size;
  }
  // One workspace serves both phases.
  const int size = std::max(*factor_size, q_size);
  const std::uint64_t elements = MORVEX_TRY(workspace_elements(size));
  const driver::DeviceBuffer<T> work = MORVEX_TRY(zeroed<T>(stream, elements, allocation_failed));
  // Each matrix in order, then the statuses; the first failing call stops the loop.
  const auto each_matrix = [&](std::string_view routine, const auto& call) -> Result<void> {
    // Matrix b's factor starts at b * stride, its tau at b * k and its status word at b. A nonzero
    // status does not stop the loop; it is found by `check_info` after all calls.
    for (std::uint64_t b = 0; b < batch; ++b) {
      if (Result<void> done =
              call(factor.pointer() + b * stride, tau.pointer() + b * k, statuses.pointer() + b);
          !done) {
        return fail(format("CUSOLVER {} failed: {}", routine, done.error()));
      }
    }
    return check_info(statuses, batch, routine);
  };
  // R (extent n) or Q (extent q_columns), row-major from the factor with its signs.
  const auto factor_out = [&](std::string_view kernel, std::uint64_t extent, std::uint64_t threads,
                              std::string_view failure) {
    // The argument order must match the kernel's parameter list in the module; extent is the
    // column count of the factor produced.
    driver::KernelArgs args;
    args.pointer(factor.address())
        .pointer(signs.address())
        .pointer(output.address())
        .u64(batch)
        .u64(m)
        .u64(extent)
        .u64(k)
        .u64(stride);
    return launch_helper(*stream, module, kernel, threads, args, failure);
  };
  MORVEX_TRY(each_matrix(
      "geqrf", [&](driver::DevicePointer<T> a, driver::DevicePointer<T> t, driver::DevicePointer<int> info) {
        return calls.binding.geqrf(calls.context, calls.handle, rows, columns, a, rows, t, work.pointer(),
                                   size, info);
      }));
  // The signs come from R's diagonal before orgqr overwrites it.
  driver::KernelArgs sign_args;
  // One thread per diagonal entry (batch * k). It must run before orgqr, while the factor still
  // holds R.
  sign_args.pointer(factor.address()).pointer(signs.address()).u64(batch).u64(m).u64(k).u64(stride);
  MORVEX_TRY(launch_helper(*stream, module, text::kQrSignsKernel, batch * k, sign_args,
                           "failed to launch CUDA QR sign kernel"));
  // For QrR the result is taken from the factor's upper triangle and orgqr is skipped.
  if (kind == LinalgKind::QrR)
    return factor_out(text::kQrRKernel, n, batch * k * n, "failed to launch CUDA QR R kernel");
  MORVEX_TRY(each_matrix(
      "orgqr", [&](driver::DevicePointer<T> a, driver::DevicePointer<T> t, driver::DevicePointer<int> info) {
        return calls.binding.orgqr(calls.context, calls.handle, rows, q_count, rank, a, rows, t,
                                   work.pointer(), size, info);
      }));
  // One thread per element of each m x q_columns Q. For the complete kind, orgqr has also built
  // the extra m - k columns.
  return factor_out(text::kQrQKernel, q_columns, batch * m * q_columns, "failed to launch CUDA QR Q kernel");
}

// The extents of an SVD call: reduced kinds keep k = min(m, n) vectors on each side,
// full kinds m left and n right ones.
struct SvdShape {
  Dimensions dimensions;
  std::uint64_t k = 0;
  // For example, with m = 4 and n = 3, the reduced kinds have k = u_columns = vh_rows = 3, while
  // the full kinds have u_columns = 4 and vh_rows = 3.
  std::uint64_t u_columns = 0;
  std::uint64_t vh_rows = 0;
  bool economy = true;
  // The i32 forms of m and n, filled in by `svd` once they pass `as_i32`.
  int rows = 0;
  int columns = 0;
};

// The buffers of an SVD call: the column-major factor, the singular values, U (m x
// u_columns) and V (n x vh_rows), both column-major, and the status words.
template <class T>
struct SvdBuffers {
  driver::DeviceBuffer<T> factor;
  driver::DeviceBuffer<T> values;
  driver::DeviceBuffer<T> left;
  driver::DeviceBuffer<T> right;
  driver::DeviceBuffer<int> statuses;
};

// The Jacobi sweeps of every matrix with one parameter object, sorting on.
template <class T>
Result<void> jacobi_sweeps(const std::shared_ptr<const driver::Stream>& stream, const Calls& calls,
                           driver::RawGesvdjInfo parameters, const SvdShape& shape,
                           const SvdBuffers<T>& buffers, std::string_view allocation_failed) {
  const auto [batch, m, n] = shape.dimensions;
  const int rows = shape.rows;
  const int columns = shape.columns;
  // Sorting is set before the workspace query and the sweeps, so every matrix of the batch is
  // processed with it.
  if (Result<void> sorted = calls.binding.gesvdj_sort(parameters, true); !sorted) {
    return library_failed("CUSOLVER gesvdj sort setting failed", sorted.error());
  }
  // One workspace query and one buffer serve every matrix, since all share a shape.
  const Result<int> size = calls.binding.gesvdj_buffer_size(
      calls.context, calls.handle, shape.economy, rows, columns, buffers.factor.pointer(), rows,
      buffers.values.pointer(), buffers.left.pointer(), rows, buffers.right.pointer(), columns, parameters);
  if (!size) return library_failed("CUSOLVER gesvdj workspace query failed", size.error());
  const std::uint64_t elements = MORVEX_TRY(workspace_elements(*size));
  const driver::DeviceBuffer<T> work = MORVEX_TRY(zeroed<T>(stream, elements, allocation_failed));
  // Unlike QR there is no padding: matrix b starts at b * m * n, its values at b * k, U at b * m *
  // u_columns and V at b * n * vh_rows.
  for (std::uint64_t b = 0; b < batch; ++b) {
    if (Result<void> done = calls.binding.gesvdj(
            calls.context, calls.handle, shape.economy, rows, columns, buffers.factor.pointer() + b * m * n,
            rows, buffers.values.pointer() + b * shape.k, buffers.left.pointer() + b * m * shape.u_columns,
            rows, buffers.right.pointer() + b * n * shape.vh_rows, columns, work.pointer(), *size,
            buffers.statuses.pointer() + b, parameters);
        !done) {
      return library_failed("CUSOLVER gesvdj failed", done.error());
    }
  }
  return {};
}

template <class T>
Result<void> svd(const std::shared_ptr<const driver::Stream>& stream, const driver::Module& module,
                 const SharedSolver<T>& solver, LinalgKind kind, const driver::DeviceBuffer<T>& input,
                 const driver::DeviceBuffer<T>& output, const Dimensions& dimensions) {
  const auto [batch, m, n] = dimensions;
  const std::string_view name = kind_name(kind);
  const bool full = kind == LinalgKind::SvdUFull || kind == LinalgKind::SvdVhFull;
  SvdShape shape{dimensions, std::min(m, n), 0, 0, !full, 0, 0};
  shape.u_columns = full ? m : shape.k;
  shape.vh_rows = full ? n : shape.k;
  const std::string too_large = format("CUSOLVER {} matrix size overflows usize", name);
  // For example, a batch of 2 full 4 x 3 SVDs gives u_count = 4 * 2 * 4 = 32 and v_count = 3 * 2 *
  // 3 = 18.
  const std::uint64_t u_count = MORVEX_TRY(checked_product({m, batch, shape.u_columns}, too_large));
  const std::uint64_t v_count = MORVEX_TRY(checked_product({n, batch, shape.vh_rows}, too_large));

  driver::DeviceBuffer<T> factor = MORVEX_TRY(load_column_major(stream, module, input, dimensions, m * n));
  const std::string allocation_failed = format("failed to allocate CUSOLVER {} buffer", name);
  driver::DeviceBuffer<T> values = MORVEX_TRY(zeroed<T>(stream, batch * shape.k, allocation_failed));
  driver::DeviceBuffer<T> left = MORVEX_TRY(zeroed<T>(stream, u_count, allocation_failed));
  driver::DeviceBuffer<T> right = MORVEX_TRY(zeroed<T>(stream, v_count, allocation_failed));
  driver::DeviceBuffer<int> statuses =
      MORVEX_TRY(zeroed<int>(stream, batch, format("failed to allocate CUSOLVER {} status", name)));
  const SvdBuffers<T> buffers{std::move(factor), std::move(values), std::move(left), std::move(right),
                              std::move(statuses)};
  shape.rows = MORVEX_TRY(as_i32(m, "SVD rows"));
  shape.columns = MORVEX_TRY(as_i32(n, "SVD columns"));
  {
    auto state = MORVEX_TRY(solver->lock());
    const Calls calls(*state->handle);
    const Result<driver::RawGesvdjInfo> parameters = calls.binding.gesvdj_info_create();
    if (!parameters) return library_failed("CUSOLVER gesvdj parameter creation failed", parameters.error());
    const Result<void> swept = jacobi_sweeps(stream, calls, *parameters, shape, buffers, allocation_failed);
    // The parameter object is destroyed before the sweep result is examined, so it is released on
    // either outcome. A sweep failure is reported in preference to a release failure.
    const Result<void> released = calls.binding.gesvdj_info_destroy(*parameters);
    MORVEX_TRY(swept);
    if (!released) return library_failed("CUSOLVER gesvdj parameter release failed", released.error());
  }
  MORVEX_TRY(check_info(buffers.statuses, batch, "gesvdj"));
  // The singular values are already the output's layout, k per matrix, so they are copied as they
  // are.
  if (kind == LinalgKind::SvdS) {
    if (Result<void> copied = output.copy_from(buffers.values); !copied) {
      return library_failed("failed to copy CUDA singular values", copied.error());
    }
    return {};
  }
  // U column-major is its transpose read row-major; V column-major already is Vh
  // row-major.
  const driver::DeviceBuffer<T> left_rows = MORVEX_TRY(zeroed<T>(stream, u_count, allocation_failed));
  // Each m x u_columns column-major U becomes row-major in left_rows.
  MORVEX_TRY(launch_transpose_copy(*stream, module, buffers.left, left_rows, batch, shape.u_columns, m));
  driver::KernelArgs args;
  args.pointer(left_rows.address())
      .pointer(buffers.right.address())
      .u64(batch)
      .u64(m)
      .u64(shape.u_columns)
      .u64(n)
      .u64(shape.vh_rows)
      .u64(shape.k);
  // One thread per vector pair among the first k. It edits left_rows and V in place, and must
  // follow the transpose so it reads U row-major.
  MORVEX_TRY(launch_helper(*stream, module, text::kSvdSignsKernel, batch * shape.k, args,
                           "failed to launch CUDA SVD sign kernel"));
  const bool left_factor = kind == LinalgKind::SvdU || kind == LinalgKind::SvdUFull;
  if (Result<void> copied = output.copy_from(left_factor ? left_rows : buffers.right); !copied) {
    return fail(format("failed to copy CUDA {} output: {}", name, copied.error()));
  }
  return {};
}

}  // namespace

// 2147483647 is the largest int value. The check is done on the unsigned 64-bit value, so no
// negative result can arise.
Result<int> as_i32(std::uint64_t value, std::string_view label) {
  if (value > 2147483647) return fail(format("CUSOLVER {} exceeds i32", label));
  return static_cast<int>(value);
}

Result<void> check_info(const driver::DeviceBuffer<int>& statuses, std::uint64_t batch,
                        std::string_view routine) {
  const std::vector<int> reported =
      MORVEX_TRY(solver_steps::read_statuses(statuses, format("failed to read CUSOLVER {} status", routine)));
  // Only the lowest-index failing matrix is reported.
  for (std::uint64_t i = 0; i < batch; ++i) {
    if (reported[i] != 0) {
      return fail(format("CUSOLVER {} failed with devInfo={} for batch element {}", routine, reported[i], i));
    }
  }
  return {};
}

template <class T>
Result<driver::DeviceBuffer<T>> load_column_major(const std::shared_ptr<const driver::Stream>& stream,
                                                  const driver::Module& module,
                                                  const driver::DeviceBuffer<T>& input,
                                                  const Dimensions& dimensions, std::uint64_t stride) {
  const auto [batch, m, n] = dimensions;
  // Zero-filled, so the columns beyond n in a padded QR slot start as zeros.
  driver::DeviceBuffer<T> factor =
      MORVEX_TRY(zeroed<T>(stream, batch * stride, "failed to allocate CUSOLVER factor buffer"));
  driver::KernelArgs args;
  args.pointer(input.address()).pointer(factor.address()).u64(batch).u64(m).u64(n).u64(stride);
  // One thread per input element (m * batch * n), each writing its value to the column-major
  // position.
  MORVEX_TRY(launch_helper(*stream, module, text::kColumnMajorLoadKernel, m * batch * n, args,
                           "failed to launch CUDA column-major load"));
  return factor;
}

template <class T>
Result<void> launch(const std::shared_ptr<const driver::Stream>& stream, const driver::Module& module,
                    const SharedSolver<T>& solver, LinalgKind kind, const driver::DeviceBuffer<T>& input,
                    const driver::DeviceBuffer<T>& output, const Dimensions& dimensions) {
  switch (kind) {
    case LinalgKind::QrQ:
    case LinalgKind::QrR:
    case LinalgKind::QrQComplete: return qr(stream, module, solver, kind, input, output, dimensions);
    case LinalgKind::SvdU:
    case LinalgKind::SvdS:
    case LinalgKind::SvdVh:
    case LinalgKind::SvdUFull:
    case LinalgKind::SvdVhFull: return svd(stream, module, solver, kind, input, output, dimensions);
    case LinalgKind::DetSign:
    case LinalgKind::LogAbsDet:
    case LinalgKind::EighValues:
    case LinalgKind::EighVectors: break;
  }
  // Determinant and eigh kinds are not served by this procedure, so reaching this point is a
  // programming error.
  MORVEX_UNREACHABLE("a determinant or eigh kind in the QR and SVD procedure");
}

// Explicit instantiations for float and double let the template definitions stay in this file.
#define MORVEX_CUDA_DECOMPOSITION_INSTANCES(T)                                                             \
  template Result<void> launch(const std::shared_ptr<const driver::Stream>&, const driver::Module&,        \
                               const SharedSolver<T>&, LinalgKind, const driver::DeviceBuffer<T>&,         \
                               const driver::DeviceBuffer<T>&, const Dimensions&);                         \
  template Result<driver::DeviceBuffer<T>> load_column_major(                                              \
      const std::shared_ptr<const driver::Stream>&, const driver::Module&, const driver::DeviceBuffer<T>&, \
      const Dimensions&, std::uint64_t);
MORVEX_CUDA_DECOMPOSITION_INSTANCES(float)
MORVEX_CUDA_DECOMPOSITION_INSTANCES(double)
#undef MORVEX_CUDA_DECOMPOSITION_INSTANCES

}  // namespace morvex::cuda::backend::decompositions
