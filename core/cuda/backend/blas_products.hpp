// Matrix products through cuBLAS, and the batched transpose copy.
//
// Tensors are row-major and cuBLAS is column-major, so a product is issued as the
// transposed problem: read column-major, a row-major [rows, inner] lhs is an inner by rows
// matrix and a row-major [inner, cols] rhs a cols by inner one, and C = rhs' * lhs' is the
// cols by rows column-major matrix whose row-major reading is lhs @ rhs. Nothing is copied
// or rearranged: operand order and leading dimensions absorb the layout. A batch of
// products is one strided-batched call when every operand is either one matrix for the
// whole batch (stride 0) or a full batch of the output's batch shape; a partial broadcast
// ([2, 1, ...] against a batch of [2, 3]) cannot be written with one stride and is left to
// the generated kernel.
//
// Sizes are checked against the library's 32- and 64-bit parameters before the handle's
// lock is taken, so a refused product never touches the handle; the lock is held for the
// one library call. Every product is queued on the stream it is given: a handle left bound
// to another stream (a recording's capture stream, when moving it back failed) is pointed
// at that stream first, under the same lock. The status messages name the
// single-precision routine for both element types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/library_handle.hpp"
#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::backend {

// One strided-batched product: `batch` products of [rows, inner] by [inner, cols], each
// operand's matrices `*_stride` elements apart (0: one matrix for the whole batch).
struct CublasBatchedDimensions {
  std::uint64_t rows = 0;
  std::uint64_t inner = 0;
  std::uint64_t cols = 0;
  std::uint64_t batch = 0;
  std::uint64_t lhs_stride = 0;
  std::uint64_t rhs_stride = 0;
  std::uint64_t output_stride = 0;
  bool operator==(const CublasBatchedDimensions&) const = default;
};

// The batched form of the Matmul of nodes `lhs` and `rhs` with output `shape`, or nothing
// when it is not one strided-batched call (an operand or output of too low a rank, a
// partially broadcast operand, a size that overflows). Never fails.
std::optional<CublasBatchedDimensions> cublas_batched_matmul_dimensions(const TensorExecutionPlan& plan,
                                                                        NodeId lhs, NodeId rhs,
                                                                        std::span<const std::size_t> shape);

// The distance between consecutive matrices of an operand of shape `operand` in a batch of
// shape `batch`: 0 when it has no batch extents or all of them are 1; its matrix size when
// its batch extents are exactly `batch`; nothing otherwise (a partial broadcast, more batch
// extents than the output, an overflow).
std::optional<std::uint64_t> cublas_batch_stride(std::span<const std::size_t> operand,
                                                 std::span<const std::size_t> batch);

// out = lhs @ rhs for row-major [rows, inner] and [inner, cols], on `stream`. Failures, in
// order: "cuBLAS matmul rows exceed i32", "cuBLAS matmul inner size exceeds i32", "cuBLAS
// matmul columns exceed i32", the handle's poisoned-lock message, "failed to set the cuBLAS
// stream of a matrix product: {}", "cuBLAS SGEMM failed: {}".
template <class T>
Result<void> launch_cublas_matmul(const std::shared_ptr<const driver::Stream>& stream,
                                  PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>& handle,
                                  driver::DevicePointer<T> lhs, driver::DevicePointer<T> rhs,
                                  driver::DevicePointer<T> out, std::uint64_t rows, std::uint64_t inner,
                                  std::uint64_t cols);

// The batch of products `dimensions` describes, on `stream`. Failures, in order: the
// "cuBLAS batched matmul ... exceed(s) i32" messages for rows, inner size, columns and
// batch count, then "cuBLAS rhs stride exceeds i64", "cuBLAS lhs stride exceeds i64",
// "cuBLAS output stride exceeds i64", the poisoned-lock message, the stream message above,
// "cuBLAS strided-batched SGEMM failed: {}".
template <class T>
Result<void> launch_cublas_batched_matmul(const std::shared_ptr<const driver::Stream>& stream,
                                          PoisonMutex<driver::LibraryHandle<driver::BlasHandle>>& handle,
                                          driver::DevicePointer<T> lhs, driver::DevicePointer<T> rhs,
                                          driver::DevicePointer<T> out,
                                          const CublasBatchedDimensions& dimensions);

// The arguments of the transpose copy (`text::kTransposeCopyParameters`): input, output,
// batch, rows, columns.
driver::KernelArgs transpose_copy_arguments(driver::DevicePtr input, driver::DevicePtr output,
                                            std::uint64_t batch, std::uint64_t rows, std::uint64_t columns);

// Writes the transpose of each of the `batch` row-major [rows, columns] matrices of
// `input` into the same block of `output`, one thread per element. Failures: "CUDA
// transpose element count overflows usize", "CUDA transpose element count exceeds u32",
// "failed to load CUDA transpose kernel: {}", the launch-size messages, "failed to launch
// CUDA transpose kernel: {}".
template <class T>
Result<void> launch_transpose_copy(const driver::Stream& stream, const driver::Module& module,
                                   const driver::DeviceBuffer<T>& input,
                                   const driver::DeviceBuffer<T>& output, std::uint64_t batch,
                                   std::uint64_t rows, std::uint64_t columns);

}  // namespace morvex::cuda::backend
