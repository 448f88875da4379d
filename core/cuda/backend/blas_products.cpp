/*
 * Issues row-major matrix products as cuBLAS calls and launches the generated transpose-copy
 * kernel. `cublas_batched_matmul_dimensions` reads both operand shapes from the plan and uses
 * `cublas_batch_stride` to decide whether a batched Matmul fits one strided-batched call,
 * producing the `CublasBatchedDimensions` that `launch_cublas_batched_matmul` takes. Both product
 * launchers first check every size against the library's integer widths and build the same
 * swapped-operand problem with `transposed_problem`. They then lock the shared handle, rebind it
 * to the caller's stream and call `Real<T>`. The transpose copy does not use the handle; it loads
 * its kernel from the module it is given.
 */
#include "cuda/backend/blas_products.hpp"

#include <algorithm>
#include <limits>

#include "cuda/backend/buffer_pool.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

// Limits are held as u64 so sizes compare without casts: i32 for cuBLAS counts and leading
// dimensions, i64 for its `long long` strides, u32 for the elementwise launch count.
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// An empty span gives 1, so a shape with no batch extents counts as one matrix; for example [2, 3,
// 4] gives 24, and any overflowing step gives nothing.
std::optional<std::uint64_t> checked_product(std::span<const std::size_t> extents) {
  std::uint64_t product = 1;
  for (const std::size_t extent : extents) {
    if (__builtin_mul_overflow(product, extent, &product)) return std::nullopt;
  }
  return product;
}

// The column-major problem of row-major out = lhs @ rhs: C (cols x rows) = A (cols x
// inner, the rhs) times B (inner x rows, the lhs), every size already within i32.
template <class T>
driver::GemmConfig<T> transposed_problem(std::uint64_t rows, std::uint64_t inner, std::uint64_t cols) {
  driver::GemmConfig<T> config;
  // For rows 2, inner 3, cols 4: m 4, n 2, k 3. A is the rhs [3, 4], read as 4 by 3 with lda 4. B
  // is the lhs [2, 3], read as 3 by 2 with ldb 3. C is 4 by 2 with ldc 4, which read row-major is
  // [2, 4].
  config.m = static_cast<int>(cols);
  config.n = static_cast<int>(rows);
  config.k = static_cast<int>(inner);
  config.alpha = T(1);
  config.lda = static_cast<int>(cols);
  config.ldb = static_cast<int>(inner);
  // With beta 0 the library ignores whatever `out` held before, so the product overwrites it
  // instead of accumulating.
  config.beta = T(0);
  config.ldc = static_cast<int>(cols);
  return config;
}

// Points the handle at `stream` when it is bound to another one, as after a recording
// whose move back to the run's stream failed: a product then still queues behind the
// run's kernels instead of on a stream unordered with them.
Result<void> bind_to_stream(driver::BlasHandle& handle, const std::shared_ptr<const driver::Stream>& stream) {
  // Raw stream handles are compared, so a handle already on the run's stream needs no library
  // call.
  if (handle.stream()->raw() == stream->raw()) return {};
  if (Result<void> set = handle.set_stream(stream); !set) {
    return fail(format("failed to set the cuBLAS stream of a matrix product: {}", set.error()));
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> cublas_batch_stride(std::span<const std::size_t> operand,
                                                 std::span<const std::size_t> batch) {
  if (operand.size() < 2) return std::nullopt;
  // `own` holds the operand's batch extents, everything before its last two matrix dimensions.
  const std::span<const std::size_t> own = operand.first(operand.size() - 2);
  if (own.size() > batch.size()) return std::nullopt;
  // Batch extents are matched from the right, as in broadcasting: an operand [3, 4, 5] in a batch
  // [2, 3] lines its 3 up with the batch's 3.
  const std::span<const std::size_t> aligned = batch.last(own.size());
  bool all_ones = true;
  for (std::size_t d = 0; d < own.size(); ++d) {
    // Each extent must be 1 or equal to the batch extent it lines up with; any other value cannot
    // broadcast at all.
    if (own[d] != 1 && own[d] != aligned[d]) return std::nullopt;
    all_ones = all_ones && own[d] == 1;
  }
  // This also covers an operand with no batch extents, such as a plain [4, 5] matrix.
  if (all_ones) return 0;
  // A full batch: every batch extent present and equal, none broadcast.
  if (own.size() != batch.size() || !std::ranges::equal(own, batch)) return std::nullopt;
  // For an operand [2, 3, 4, 5] in a batch [2, 3] the stride is 4 * 5 = 20 elements.
  return checked_product(operand.last(2));
}

std::optional<CublasBatchedDimensions> cublas_batched_matmul_dimensions(const TensorExecutionPlan& plan,
                                                                        NodeId lhs, NodeId rhs,
                                                                        std::span<const std::size_t> shape) {
  const NodeList& nodes = *plan.nodes;
  const Shape& left = nodes[lhs].shape;
  const Shape& right = nodes[rhs].shape;
  // An output of rank 2 has no batch extent, so it gets nothing here.
  if (left.size() < 2 || shape.size() < 3 || right.size() < 2) return std::nullopt;
  const std::span<const std::size_t> batch_shape = shape.first(shape.size() - 2);
  CublasBatchedDimensions dimensions;
  const std::optional<std::uint64_t> batch = checked_product(batch_shape);
  if (!batch) return std::nullopt;
  // The count of products is the product of the output's batch extents; for example [2, 3, 4, 5]
  // gives 6.
  dimensions.batch = *batch;
  // Rows and inner size come from the lhs's last two extents and columns from the rhs's last one.
  dimensions.rows = left[left.size() - 2];
  dimensions.inner = left.back();
  dimensions.cols = right.back();
  const std::optional<std::uint64_t> lhs_stride = cublas_batch_stride(left, batch_shape);
  if (!lhs_stride) return std::nullopt;
  const std::optional<std::uint64_t> rhs_stride = cublas_batch_stride(right, batch_shape);
  if (!rhs_stride) return std::nullopt;
  dimensions.lhs_stride = *lhs_stride;
  dimensions.rhs_stride = *rhs_stride;
  // Output matrices are packed one after another, so their stride is rows * cols.
  if (__builtin_mul_overflow(dimensions.rows, dimensions.cols, &dimensions.output_stride))
    return std::nullopt;
  return dimensions;
}

template <class T>
Result<void> launch_cublas_matmul(const std::shared_ptr<const driver::Stream>& stream,
                                  PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>& handle,
                                  driver::DevicePointer<T> lhs, driver::DevicePointer<T> rhs,
                                  driver::DevicePointer<T> out, std::uint64_t rows, std::uint64_t inner,
                                  std::uint64_t cols) {
  // These bounds make the `int` casts in `transposed_problem` exact, and they are checked before
  // the lock is taken.
  if (rows > kI32Max) return fail("cuBLAS matmul rows exceed i32");
  if (inner > kI32Max) return fail("cuBLAS matmul inner size exceeds i32");
  if (cols > kI32Max) return fail("cuBLAS matmul columns exceed i32");
  const driver::GemmConfig<T> config = transposed_problem<T>(rows, inner, cols);
  // The guard keeps the lock held until return, so rebinding the stream and the gemm call happen
  // as one step that no other product can split.
  auto guard = MORVEX_TRY(handle.lock());
  MORVEX_TRY(bind_to_stream(**guard, stream));
  // The rhs goes in as A and the lhs as B, matching the swapped problem that `transposed_problem`
  // builds.
  if (Result<void> done = Real<T>::gemm(**guard, config, rhs, lhs, out); !done) {
    return fail(format("cuBLAS SGEMM failed: {}", done.error()));
  }
  return {};
}

template <class T>
Result<void> launch_cublas_batched_matmul(const std::shared_ptr<const driver::Stream>& stream,
                                          PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>& handle,
                                          driver::DevicePointer<T> lhs, driver::DevicePointer<T> rhs,
                                          driver::DevicePointer<T> out,
                                          const CublasBatchedDimensions& dimensions) {
  if (dimensions.rows > kI32Max) return fail("cuBLAS batched matmul rows exceed i32");
  if (dimensions.inner > kI32Max) return fail("cuBLAS batched matmul inner size exceeds i32");
  if (dimensions.cols > kI32Max) return fail("cuBLAS batched matmul columns exceed i32");
  // `batch_count` is an `int`, so the count must fit i32 as well.
  if (dimensions.batch > kI32Max) return fail("cuBLAS batched matmul batch count exceeds i32");
  // The stride fields are `long long`, so each stride must fit i64 before the casts below.
  if (dimensions.rhs_stride > kI64Max) return fail("cuBLAS rhs stride exceeds i64");
  if (dimensions.lhs_stride > kI64Max) return fail("cuBLAS lhs stride exceeds i64");
  if (dimensions.output_stride > kI64Max) return fail("cuBLAS output stride exceeds i64");
  driver::StridedBatchedGemmConfig<T> config;
  config.gemm = transposed_problem<T>(dimensions.rows, dimensions.inner, dimensions.cols);
  // Stride A belongs to the rhs and stride B to the lhs, because the operands are swapped;
  // exchanging them would step each operand by the other's matrix size.
  config.stride_a = static_cast<long long>(dimensions.rhs_stride);
  config.stride_b = static_cast<long long>(dimensions.lhs_stride);
  config.stride_c = static_cast<long long>(dimensions.output_stride);
  config.batch_count = static_cast<int>(dimensions.batch);
  auto guard = MORVEX_TRY(handle.lock());
  MORVEX_TRY(bind_to_stream(**guard, stream));
  if (Result<void> done = Real<T>::gemm_strided_batched(**guard, config, rhs, lhs, out); !done) {
    return fail(format("cuBLAS strided-batched SGEMM failed: {}", done.error()));
  }
  return {};
}

driver::KernelArgs transpose_copy_arguments(driver::DevicePtr input, driver::DevicePtr output,
                                            std::uint64_t batch, std::uint64_t rows, std::uint64_t columns) {
  driver::KernelArgs args;
  // The order must match the kernel's parameter list: input, output, batch, rows, columns.
  args.pointer(input).pointer(output).u64(batch).u64(rows).u64(columns);
  return args;
}

template <class T>
Result<void> launch_transpose_copy(const driver::Stream& stream, const driver::Module& module,
                                   const driver::DeviceBuffer<T>& input,
                                   const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                   std::uint64_t rows, std::uint64_t columns) {
  std::uint64_t total = 0;
  // total = rows * columns * batch, and it fails if either multiplication overflows; for example 4
  // * 5 * 6 = 120.
  if (__builtin_mul_overflow(rows, columns, &total) || __builtin_mul_overflow(total, batch, &total)) {
    return fail("CUDA transpose element count overflows usize");
  }
  // The launch helper takes a u32 element count, and this check makes the cast below exact.
  if (total > kU32Max) return fail("CUDA transpose element count exceeds u32");
  Result<driver::Function> function = module.function(std::string(text::kTransposeCopyKernel));
  if (!function) return fail(format("failed to load CUDA transpose kernel: {}", function.error()));
  const driver::KernelArgs args =
      transpose_copy_arguments(input.address(), output.address(), batch, rows, columns);
  const driver::LaunchConfig config = MORVEX_TRY(
      elementwise_launch(*function, static_cast<std::uint32_t>(std::max<std::uint64_t>(total, 1))));
  // The launch belongs to no node, so its size errors carry `kNoNode`.
  MORVEX_TRY(grid_within_limits(config, kNoNode));
  if (Result<void> launched = function->launch(config, stream, args); !launched) {
    return fail(format("failed to launch CUDA transpose kernel: {}", launched.error()));
  }
  return {};
}

#define MORVEX_CUDA_BLAS_INSTANCES(T)                                                                        \
  template Result<void> launch_cublas_matmul(                                                                \
      const std::shared_ptr<const driver::Stream>&, PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>&, \
      driver::DevicePointer<T>, driver::DevicePointer<T>, driver::DevicePointer<T>, std::uint64_t,           \
      std::uint64_t, std::uint64_t);                                                                         \
  template Result<void> launch_cublas_batched_matmul(                                                        \
      const std::shared_ptr<const driver::Stream>&, PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>&, \
      driver::DevicePointer<T>, driver::DevicePointer<T>, driver::DevicePointer<T>,                          \
      const CublasBatchedDimensions&);                                                                       \
  template Result<void> launch_transpose_copy(                                                               \
      const driver::Stream&, const driver::Module&, const driver::DeviceBuffer<T>&,                          \
      const driver::DeviceBuffer<T>&, std::uint64_t, std::uint64_t, std::uint64_t);
// The templates are defined only in this file, so each element type the header offers is
// instantiated here.
MORVEX_CUDA_BLAS_INSTANCES(float)
MORVEX_CUDA_BLAS_INSTANCES(double)
#undef MORVEX_CUDA_BLAS_INSTANCES

}  // namespace morvex::cuda::backend
